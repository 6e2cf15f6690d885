#pragma once

// Where the files of an agent run live and which paths a run may touch. Every answer is
// computed afresh from the run's context and the file system; nothing is kept.
//
// Reading: a path is canonicalised (links and ".." resolved) and must then lie in the
// project root, the account's data directory, or be exactly a file attached to the
// current chat turn. Writing: a relative path is confined to its root one component at a
// time, so neither ".." nor a link inside the root leads out of it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.hpp"

namespace nolva::agent::tools::file {

namespace fs = std::filesystem;
using types::AgentContext;
using types::ToolResult;

// Metadata "data_dir" as it stands; without it the user's data home / "nolvaai-agent".
fs::path resolve_data_dir(const AgentContext& ctx);
// data directory / "sessions" / conversation id.
fs::path conversation_dir(const AgentContext& ctx);
// conversation directory / "images".
fs::path session_images_dir(const AgentContext& ctx);
// data directory / "media".
fs::path media_dir(const AgentContext& ctx);
// The root of the conversation's project: metadata "project_root" trimmed when not
// blank, else data directory / "projects" / metadata "project_id"; none without project.
std::optional<fs::path> resolve_project_root(const AgentContext& ctx);

// The canonical form of `path` when the run may read it (inside the project root or the
// data directory, or a current chat attachment), else none. A path holding NUL, or one
// that does not exist, is never readable.
std::optional<fs::path> ensure_readable_scoped(const fs::path& path, const AgentContext& ctx,
                                               const std::optional<fs::path>& project_root);

// A name or path from the model turned into a readable regular file: absolute paths as
// they stand; relative ones under the project root, then the conversation directory,
// then by their last component in the project root, images, conversation and media
// folders. None when nothing readable is found.
std::optional<fs::path> resolve_file_path_scoped(std::string_view text, const AgentContext& ctx,
                                                 const std::optional<fs::path>& project_root);

// Calls `on_file` with every regular file under `folder` (links followed), depth-first in
// the order the file system lists them, until it answers true. Every folder is visited
// once, so link cycles end.
void walk_files(const fs::path& folder, const std::function<bool(const fs::path&)>& on_file);

// The first regular file named `name` (exact bytes) in the tree under `folder`,
// depth-first; directory links are followed but every folder is visited once.
std::optional<fs::path> find_file_by_name(const fs::path& folder, std::string_view name);

// A path given for writing, relative to the write root: leading "./" removed; an
// absolute path only inside the conversation directory. Errors are the texts for the
// model.
std::expected<std::string, std::string> to_session_rel(const AgentContext& ctx,
                                                       std::string_view file_path);

// root / rel when every component of `rel` is a plain name (no empty segment, ".", "..",
// backslash or NUL; not absolute) and every existing prefix, links resolved, stays
// inside the canonical root. The root itself must exist.
std::expected<fs::path, std::string> confine(const fs::path& root, std::string_view rel);

// Whether canonical `path` is `root` or below it, by whole components.
bool is_within(const fs::path& path, const fs::path& root);

// "[{index}] {content}", everything else unchanged.
ToolResult prefix_index(std::size_t index, ToolResult result);

// `text` with every byte of an invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// Text of a path with invalid UTF-8 replaced.
std::string path_text(const fs::path& p);
// Trimmed of ASCII and common Unicode white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace nolva::agent::tools::file
