#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Read-only folders of text files compiled into the program (cmake/EmbedText.cmake).
namespace nolva::embedded {

struct EmbeddedFile {
  std::string_view path;  // relative, "/" separated
  std::string_view data;
};

// The skill bundle (resources/skills) and the agent presets: built-in agent
// definitions, their prompts and the built-in conversation kinds
// (resources/agents).
std::span<const EmbeddedFile> skill_bundle_files();
std::span<const EmbeddedFile> agent_bundle_files();

// A tree view over a list of files. Folders exist implicitly as the path
// prefixes of their files. Entries are listed in ascending byte order of names.
class EmbeddedTree {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };

  EmbeddedTree() = default;
  explicit EmbeddedTree(std::vector<EmbeddedFile> files);
  static const EmbeddedTree& skills();
  static const EmbeddedTree& agents();  // defined by the agent definitions library

  // The content of the file at `path`, or nothing (also for a folder).
  std::optional<std::string_view> file(std::string_view path) const;
  bool is_dir(std::string_view path) const;
  // The entries directly inside folder `dir` ("" for the root).
  std::vector<Entry> children(std::string_view dir) const;

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

}  // namespace nolva::embedded
