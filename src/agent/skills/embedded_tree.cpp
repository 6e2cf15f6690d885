#include "agent/skills/embedded_tree.hpp"

#include <algorithm>

namespace nolva::embedded {

EmbeddedTree::EmbeddedTree(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
}

const EmbeddedTree& EmbeddedTree::skills() {
  static const EmbeddedTree tree(
      std::vector<EmbeddedFile>(skill_bundle_files().begin(), skill_bundle_files().end()));
  return tree;
}

std::optional<std::string_view> EmbeddedTree::file(std::string_view path) const {
  const auto it =
      std::lower_bound(files_.begin(), files_.end(), path,
                       [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

bool EmbeddedTree::is_dir(std::string_view path) const {
  if (path.empty()) return true;
  const std::string prefix = std::string(path) + "/";
  const auto it =
      std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                       [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

std::vector<EmbeddedTree::Entry> EmbeddedTree::children(std::string_view dir) const {
  const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::vector<Entry> out;
  for (const auto& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    const std::string_view rest = f.path.substr(prefix.size());
    const auto slash = rest.find('/');
    Entry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Entry& x) {
      return x.name == e.name && x.is_dir == e.is_dir;
    });
    if (!seen) out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace nolva::embedded
