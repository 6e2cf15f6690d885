#include "agent/tools/file/locations.hpp"

#include <fmt/format.h>

#include <set>

#include "agent/text.hpp"
#include "config/dirs.hpp"
#include "rag/vault/path.hpp"
#include "storage/scoped_store.hpp"
#include "util/text.hpp"

namespace nolva::agent::tools::file {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  if (has_nul(p.native())) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Depth-first walk; true when `on_file` stopped it.
bool walk_in(const fs::path& folder, const std::function<bool(const fs::path&)>& on_file,
             std::set<fs::path>& visited) {
  const auto canonical = canonical_or_none(folder);
  if (!canonical || !visited.insert(*canonical).second) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::error_code e;
    const auto& p = entry.path();
    if (fs::is_regular_file(p, e)) {
      if (on_file(p)) return true;
    } else if (fs::is_directory(p, e)) {
      if (walk_in(p, on_file, visited)) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim(std::string_view s) { return trim_space(s); }

std::string path_text(const fs::path& p) { return config::path_text(p); }

std::string lossy_utf8(std::string_view s) { return rag::vault::path::lossy_text(s); }

bool is_within(const fs::path& path, const fs::path& root) {
  return storage::scoped_store::is_inside(path, root);
}

fs::path resolve_data_dir(const AgentContext& ctx) {
  if (auto d = ctx.meta_string("data_dir")) return fs::path(*d);
  return config::local_data_dir() / "nolvaai-agent";
}

fs::path conversation_dir(const AgentContext& ctx) {
  return resolve_data_dir(ctx) / "sessions" / ctx.conversation_id;
}

fs::path session_images_dir(const AgentContext& ctx) { return conversation_dir(ctx) / "images"; }

fs::path media_dir(const AgentContext& ctx) { return resolve_data_dir(ctx) / "media"; }

std::optional<fs::path> resolve_project_root(const AgentContext& ctx) {
  if (auto root = ctx.meta_string("project_root")) {
    const auto t = trim(*root);
    if (!t.empty()) return fs::path(std::string(t));
  }
  if (auto id = ctx.meta_string("project_id"); id && !id->empty()) {
    return resolve_data_dir(ctx) / "projects" / *id;
  }
  return std::nullopt;
}

std::optional<fs::path> ensure_readable_scoped(const fs::path& path, const AgentContext& ctx,
                                               const std::optional<fs::path>& project_root) {
  const auto canonical = canonical_or_none(path);
  if (!canonical) return std::nullopt;
  if (project_root) {
    if (auto root = canonical_or_none(*project_root); root && is_within(*canonical, *root))
      return canonical;
  }
  if (auto root = canonical_or_none(resolve_data_dir(ctx)); root && is_within(*canonical, *root))
    return canonical;
  if (const auto* atts = ctx.meta("attachments"); atts != nullptr && atts->is_array()) {
    for (const auto& a : atts->get_array()) {
      if (!a.is_object()) continue;
      const auto* lp = a.get_object().if_contains("localPath");
      if (lp == nullptr || !lp->is_string()) continue;
      const auto c = canonical_or_none(fs::path(std::string(lp->get_string())));
      if (c && *c == *canonical) return canonical;
    }
  }
  return std::nullopt;
}

void walk_files(const fs::path& folder, const std::function<bool(const fs::path&)>& on_file) {
  std::set<fs::path> visited;
  walk_in(folder, on_file, visited);
}

std::optional<fs::path> find_file_by_name(const fs::path& folder, std::string_view name) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  std::optional<fs::path> hit;
  walk_files(folder, [&](const fs::path& p) {
    if (p.filename().native() != name) return false;
    hit = p;
    return true;
  });
  return hit;
}

std::optional<fs::path> resolve_file_path_scoped(std::string_view text, const AgentContext& ctx,
                                                 const std::optional<fs::path>& project_root) {
  const auto t = std::string(trim(text));
  if (t.empty() || has_nul(t)) return std::nullopt;
  const fs::path given(t);
  std::optional<fs::path> candidate;
  if (given.is_absolute()) {
    if (!is_regular(given)) return std::nullopt;
    candidate = given;
  } else {
    if (project_root && is_regular(*project_root / given)) {
      return ensure_readable_scoped(*project_root / given, ctx, project_root);
    }
    const auto conv = conversation_dir(ctx);
    if (is_regular(conv / given)) {
      candidate = conv / given;
    } else {
      const auto last = given.filename().native();
      const std::string name = !last.empty() && util::is_valid_utf8(last) ? last : t;
      std::vector<fs::path> folders;
      if (project_root) folders.push_back(*project_root);
      folders.push_back(session_images_dir(ctx));
      folders.push_back(conv);
      folders.push_back(media_dir(ctx));
      for (const auto& f : folders) {
        if ((candidate = find_file_by_name(f, name))) break;
      }
      if (!candidate) return std::nullopt;
    }
  }
  return ensure_readable_scoped(*candidate, ctx, project_root);
}

std::expected<std::string, std::string> to_session_rel(const AgentContext& ctx,
                                                       std::string_view file_path) {
  auto t = trim(file_path);
  if (t.empty()) return std::unexpected(std::string("缺少 file_path"));
  const fs::path p{std::string(t)};
  if (p.is_absolute()) {
    const auto conv = conversation_dir(ctx);
    if (!is_within(p.lexically_normal(), conv.lexically_normal()) || has_nul(t)) {
      return std::unexpected(fmt::format(
          "写入仅限当前会话目录({})内 —— 传相对路径即可(如 `notes/draft.md`)。交付物写完后用 "
          "task_ops.publish {{key, file_path: <saved_path>}} 发布到项目",
          path_text(conv)));
    }
    return path_text(p.lexically_normal().lexically_relative(conv.lexically_normal()));
  }
  while (t.starts_with("./")) t.remove_prefix(2);
  return std::string(t);
}

std::expected<fs::path, std::string> confine(const fs::path& root, std::string_view rel) {
  if (has_nul(rel)) return std::unexpected(std::string("路径含有 NUL 字符"));
  if (rel.empty()) return std::unexpected(std::string("路径为空"));
  if (rel.front() == '/') return std::unexpected(fmt::format("不接受绝对路径: {}", rel));
  const auto canonical_root = canonical_or_none(root);
  if (!canonical_root) return std::unexpected(fmt::format("目录不存在: {}", path_text(root)));
  fs::path out = *canonical_root;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto end = std::min(rel.find('/', start), rel.size());
    const auto seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) {
      return std::unexpected(fmt::format("非法路径段 `{}`: {}", seg, rel));
    }
    out /= std::string(seg);
    std::error_code ec;
    const auto st = fs::symlink_status(out, ec);
    if (!ec && fs::exists(st)) {
      // An existing component, a link included, must resolve inside the root.
      const auto c = canonical_or_none(out);
      if (!c || !is_within(*c, *canonical_root)) {
        return std::unexpected(fmt::format("路径指向目录之外: {}", rel));
      }
    }
    start = end + 1;
  }
  return out;
}

ToolResult prefix_index(std::size_t index, ToolResult result) {
  result.content = fmt::format("[{}] {}", index, result.content);
  return result;
}

}  // namespace nolva::agent::tools::file
