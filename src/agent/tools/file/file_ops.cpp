#include "agent/tools/file/file_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>

#include "agent/tools/file/envelope.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "log/logging.hpp"
#include "platform/http.hpp"
#include "rag/ingest/pipeline.hpp"
#include "storage/scoped_store.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::util::json {

void Codec<agent::tools::file::FileItem>::read(const bj::value& v,
                                               agent::tools::file::FileItem& out, Reader& r) {
  using namespace agent::tools::file;
  using agent::tools::meta::read_item_data;
  static constexpr std::array<std::string_view, 9> kOps = {
      "import", "list", "read", "search", "delete", "parse", "write", "edit", "batch_add_services"};
  const auto item = agent::tools::meta::read_typed_item(v, kOps, true, r);
  const auto& data = *item.data;
  out.op = static_cast<FileItem::Op>(item.op);
  switch (out.op) {
    case FileItem::Op::Import:
      out.import = read_item_data<ImportData>(data, r);
      break;
    case FileItem::Op::List:
      out.list = read_item_data<ListFilesData>(data, r);
      break;
    case FileItem::Op::Read:
      out.read = read_item_data<ReadFileData>(data, r);
      break;
    case FileItem::Op::Search:
      out.search = read_item_data<SearchFilesData>(data, r);
      break;
    case FileItem::Op::Delete:
      out.del = read_item_data<DeleteFileData>(data, r);
      break;
    case FileItem::Op::Parse:
      out.parse = read_item_data<ParseData>(data, r);
      break;
    case FileItem::Op::Write:
      out.write = read_item_data<WriteFileData>(data, r);
      break;
    case FileItem::Op::Edit:
      out.edit = read_item_data<EditFileData>(data, r);
      break;
    case FileItem::Op::BatchAdd:
      (void)read_item_data<BatchAddData>(data, r);
      break;
  }
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::file {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("agent::tools::file"); }

constexpr std::uint64_t kMaxReadBytes = 52'428'800;
constexpr std::uint64_t kMaxWriteBytes = 8'388'608;
constexpr std::size_t kDefaultWindow = 16000;
constexpr std::size_t kDefaultContext = 300;
constexpr std::size_t kDefaultResults = 20;
constexpr std::size_t kSearchOutputChars = 4000;
constexpr std::size_t kDefaultParseChars = 8000;

// The error result of an operation: "Error: {message}".
ToolResult fail(std::string_view message) { return ToolResult::error(message); }

ToolResult success(std::string text, bj::value data) {
  return ToolResult::success_with_data(ToolResult::maybe_truncate(std::move(text)),
                                       std::move(data));
}

// The byte offset of character `n` of UTF-8 `s` (its size when `n` is past the end).
std::size_t byte_at_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return i;
  }
  return s.size();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& p) {
  try {
    return util::read_file(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string mime_of(const fs::path& p) {
  static const std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{
      {{".md", "text/markdown"},
       {".txt", "text/plain"},
       {".csv", "text/csv"},
       {".json", "application/json"},
       {".html", "text/html"},
       {".htm", "text/html"},
       {".log", "text/plain"},
       {".xml", "application/xml"},
       {".pdf", "application/pdf"},
       {".png", "image/png"},
       {".jpg", "image/jpeg"},
       {".jpeg", "image/jpeg"},
       {".gif", "image/gif"},
       {".webp", "image/webp"}}};
  const auto ext = lower_ascii(p.extension().native());
  for (const auto& [e, m] : kTypes) {
    if (e == ext) return std::string(m);
  }
  return "application/octet-stream";
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::json::dump(bj::value(items[i]));
  }
  return out + "]";
}

// Creates `dir` with its parents; the error text on failure.
std::optional<std::string> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Creates the missing folders between `root` and the confined `target`, each checked
// again once it exists.
std::expected<fs::path, std::string> confined_with_parents(const fs::path& root,
                                                           std::string_view rel) {
  auto target = confine(root, rel);
  if (!target) return target;
  if (auto err = ensure_dir(target->parent_path())) return std::unexpected(*err);
  return confine(root, rel);
}

std::expected<std::string, std::string> write_bytes(const fs::path& target, std::string_view bytes,
                                                    bool append) {
  std::error_code ec;
  const auto existing = append && fs::exists(target, ec) ? fs::file_size(target, ec) : 0;
  if (existing + bytes.size() > kMaxWriteBytes) {
    return std::unexpected(fmt::format("文件超过单文件上限 {} 字节", kMaxWriteBytes));
  }
  try {
    if (append) {
      std::ofstream f(target, std::ios::binary | std::ios::app);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      f.close();
      if (!f) return std::unexpected(std::string("写文件出错"));
    } else {
      util::write_file_atomic(target, bytes);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::string();
}

std::string name_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const auto name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return lossy_utf8(name.empty() ? rel : name);
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

std::string unique_filename(std::string_view name) {
  const fs::path p{std::string(name)};
  auto stem = p.stem().native();
  auto ext = p.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "file";
  if (ext.empty() || !util::is_valid_utf8(ext)) ext = "bin";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return fmt::format("{}_{}.{}", stem, now < 0 ? 0 : now, ext);
}

void collect_text_files(const fs::path& folder, std::vector<fs::path>& out) {
  static constexpr std::array<std::string_view, 5> kExts = {".txt", ".csv", ".log", ".md", ".json"};
  walk_files(folder, [&](const fs::path& p) {
    const auto ext = p.extension().native();
    if (std::find(kExts.begin(), kExts.end(), ext) != kExts.end()) out.push_back(p);
    return false;
  });
}

ToolResult exec_read(const ReadFileData& d, const AgentContext& ctx,
                     const std::optional<fs::path>& project_root) {
  const auto text = std::string(trim(d.file_path));
  if (text.empty()) return fail("read_file 缺少 file_path");
  const auto path = resolve_file_path_scoped(text, ctx, project_root);
  if (!path) {
    return fail(
        fmt::format("文件未找到: {}（已搜索 session 目录、images 目录、media "
                    "目录;账号数据目录外的绝对路径会被拒 "
                    "—— 外部文件请用 import 搬入或让用户在聊天里发送）",
                    text));
  }
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) return fail(ec.message());
  if (size > kMaxReadBytes) return fail("文件过大（>50MB），请使用 parse 解析");
  const auto content = lossy_utf8(read_text(*path).value_or(std::string()));
  const auto total = util::char_count(content);
  const std::size_t limit = d.max_chars ? std::max<std::size_t>(*d.max_chars, 1) : kDefaultWindow;
  const std::size_t start = d.offset ? std::min<std::size_t>(*d.offset, total) : 0;
  const auto from = byte_at_char(content, start);
  const auto to = byte_at_char(content, start + limit);
  const std::string_view chunk = std::string_view(content).substr(from, to - from);
  const auto end = start + util::char_count(chunk);
  std::string body;
  if (end < total) {
    body = fmt::format("{}…（窗口 [{}..{}] / 共 {} 字符,续读传 offset:{}）", chunk, start, end,
                       total, end);
  } else if (start > 0) {
    body = fmt::format("{}（窗口 [{}..{}] / 共 {} 字符,已到末尾）", chunk, start, total, total);
  } else {
    body = std::string(chunk);
  }
  bj::object data{{"file_path", path_text(*path)},
                  {"char_count", total},
                  {"offset", start},
                  {"next_offset", end < total ? bj::value(end) : bj::value(nullptr)},
                  {"truncated", end < total}};
  return success(fmt::format("文件: {} ({} 字符)\n---\n{}", path_text(*path), total, body),
                 std::move(data));
}

ToolResult exec_search(const SearchFilesData& d, const AgentContext& ctx,
                       const std::optional<fs::path>& project_root) {
  if (d.keywords.empty()) return fail("search_files 缺少 keywords 参数");
  const std::size_t context = d.context_chars.value_or(kDefaultContext);
  const std::size_t max_results = d.max_results.value_or(kDefaultResults);
  std::vector<fs::path> files;
  if (!d.file_paths.empty()) {
    for (const auto& entry : d.file_paths) {
      if (auto p = resolve_file_path_scoped(entry, ctx, project_root)) files.push_back(*p);
    }
  } else {
    if (project_root) collect_text_files(*project_root, files);
    collect_text_files(conversation_dir(ctx), files);
  }
  if (files.empty()) return ToolResult::success("会话目录下无可搜索的文本文件。");

  std::vector<std::string> entries;
  std::size_t output = 0;
  bool done = false;
  for (const auto& file : files) {
    if (done) break;
    const auto content = read_text(file);
    if (!content || !util::is_valid_utf8(*content)) continue;
    const auto last = file.filename().native();
    const std::string name = util::is_valid_utf8(last) ? last : "?";
    const auto lowered = lower_ascii(*content);
    const auto total = util::char_count(*content);
    for (const auto& keyword : d.keywords) {
      if (done) break;
      const auto needle = lower_ascii(keyword);
      const auto k = util::char_count(keyword);
      std::size_t pos = 0;
      while (!done && pos <= lowered.size()) {
        const auto m = lowered.find(needle, pos);
        if (m == std::string::npos) break;
        const auto c = util::char_count(std::string_view(*content).substr(0, m));
        const auto from = byte_at_char(*content, c > context ? c - context : 0);
        const auto to = byte_at_char(*content, std::min(total, c + k + context));
        const auto snippet = trim(std::string_view(*content).substr(from, to - from));
        auto entry = fmt::format("📄 {} [关键字: {}]\n{}", name, keyword, snippet);
        output += util::char_count(entry);
        if (output > kSearchOutputChars) {
          entries.push_back(fmt::format("...（已达输出上限 {} 字符，共找到 {} 条结果）",
                                        kSearchOutputChars, entries.size()));
          done = true;
          break;
        }
        entries.push_back(std::move(entry));
        if (entries.size() >= std::max<std::size_t>(max_results, 1)) done = true;
        // An empty keyword moves on by one whole character.
        pos = needle.empty() ? byte_at_char(*content, c + 1) + (m >= content->size() ? 1 : 0)
                             : m + needle.size();
      }
    }
  }
  std::string text;
  if (!entries.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) joined += "\n\n---\n\n";
      joined += entries[i];
    }
    text =
        fmt::format("搜索到 {} 条结果（{} 个文件）:\n\n{}", entries.size(), files.size(), joined);
  } else {
    text = fmt::format("在 {} 个文件中未找到关键字 {}", files.size(), json_list(d.keywords));
  }
  return ToolResult::success(ToolResult::maybe_truncate(std::move(text)));
}

ToolResult exec_write(const WriteFileData& d, const AgentContext& ctx) {
  const std::string mode = d.mode.value_or("create");
  const auto project_root = resolve_project_root(ctx);
  auto rel = to_session_rel(ctx, d.file_path);
  if (!rel) return fail(rel.error());
  const auto root = project_root.value_or(conversation_dir(ctx));
  if (auto err = ensure_dir(root)) return fail(fmt::format("写入失败: {}", *err));
  auto target = confined_with_parents(root, *rel);
  if (!target) return fail(fmt::format("写入失败: {}", target.error()));
  std::error_code ec;
  const bool exists = fs::exists(*target, ec);
  bool append = false;
  if (mode == "create") {
    if (exists) {
      return fail(fmt::format(
          "`{}` 已存在。改内容用 edit;整体重写传 mode:\"overwrite\";续写传 mode:\"append\"", *rel));
    }
  } else if (mode == "append") {
    append = true;
  } else if (mode != "overwrite") {
    return fail(fmt::format("未知 mode `{}`(可用: create / overwrite / append)", mode));
  }
  if (auto w = write_bytes(*target, d.content, append); !w) {
    return fail(fmt::format("写入失败: {}", w.error()));
  }
  const auto name = name_of(*rel);
  const auto size = size_of(*target);
  bj::object data{{"saved_path", path_text(*target)},
                  {"rel_path", *rel},
                  {"name", name},
                  {"size_bytes", size},
                  {"mime", mime_of(*target)},
                  {"mode", mode},
                  {"task_artifact_key", nullptr}};
  return success(fmt::format("file `{}` 已{}到{}({} 字节)", name, append ? "追加" : "写入",
                             project_root ? "项目目录" : "会话目录", size),
                 std::move(data));
}

ToolResult exec_edit(const EditFileData& d, const AgentContext& ctx) {
  auto rel = to_session_rel(ctx, d.file_path);
  if (!rel) return fail(rel.error());
  const auto project_root = resolve_project_root(ctx);
  const auto conv = conversation_dir(ctx);
  fs::path root = conv;
  if (project_root) {
    std::error_code ec;
    root = *project_root;
    if (!fs::exists(*project_root / *rel, ec) && fs::exists(conv / *rel, ec)) root = conv;
  }
  auto target = confine(root, *rel);
  if (!target) return fail(fmt::format("edit 失败: {}", target.error()));
  std::error_code ec;
  if (!fs::is_regular_file(*target, ec)) {
    return fail(fmt::format("edit 失败: 文件不存在: {}", *rel));
  }
  auto text = read_text(*target);
  if (!text) return fail(fmt::format("edit 失败: 无法读取 {}", *rel));
  if (d.old_string.empty()) return fail("edit 失败: old_string 不能为空");
  if (d.old_string == d.new_string) return fail("edit 失败: old_string 与 new_string 相同");
  std::size_t count = 0;
  for (auto p = text->find(d.old_string); p != std::string::npos;
       p = text->find(d.old_string, p + d.old_string.size())) {
    ++count;
  }
  if (count == 0) return fail("edit 失败: 未找到 old_string");
  if (count > 1 && !d.replace_all) {
    return fail(fmt::format(
        "edit 失败: old_string 命中 {} 处,须唯一 —— 补充上下文,或传 replace_all:true", count));
  }
  std::string out;
  std::size_t from = 0;
  for (auto p = text->find(d.old_string); p != std::string::npos;
       p = text->find(d.old_string, from)) {
    out.append(*text, from, p - from);
    out += d.new_string;
    from = p + d.old_string.size();
    if (!d.replace_all) break;
  }
  out.append(*text, from);
  if (auto w = write_bytes(*target, out, false); !w) {
    return fail(fmt::format("edit 写回失败: {}", w.error()));
  }
  const auto name = name_of(*rel);
  const auto size = size_of(*target);
  bj::object data{{"saved_path", path_text(*target)},
                  {"rel_path", *rel},
                  {"name", name},
                  {"size_bytes", size},
                  {"replaced", count}};
  return success(fmt::format("file `{}` 已替换 {} 处({} 字节)", name, count, size),
                 std::move(data));
}

ToolResult exec_import(const ImportData& d, const AgentContext& ctx, const ImportGate& gate) {
  auto sub = std::string(trim(d.subdirectory.value_or("")));
  if (sub.empty()) sub = "media";
  const auto source = std::string(trim(d.source_path));
  if (source.empty()) return fail("import 缺少 source_path");
  std::error_code ec;
  const auto status =
      source.find('\0') == std::string::npos ? fs::status(source, ec) : fs::file_status{};
  if (ec || !fs::exists(status)) return fail(fmt::format("源文件不存在: {}", source));
  // Only the account's own files, or those the user picked or registered, are taken in;
  // any other readable path of the machine is refused before anything is copied.
  const auto canonical = fs::canonical(source, ec);
  const auto data_dir = resolve_data_dir(ctx);
  const auto data_root = fs::weakly_canonical(data_dir, ec);
  const bool admitted =
      !canonical.empty() &&
      ((!data_root.empty() && is_within(canonical, data_root)) || (gate && gate(canonical)));
  if (!admitted) {
    return fail(fmt::format(
        "导入被拒绝: {} 不在账号目录内,也不是用户选择或登记过的文件。请让用户在聊天里发送该文件",
        source));
  }
  if (!fs::is_regular_file(canonical, ec)) return fail("导入失败: 源路径不是普通文件");
  const auto last = fs::path(source).filename().native();
  const std::string source_name = !last.empty() && util::is_valid_utf8(last) ? last : "file.bin";
  const auto stored = unique_filename(source_name);
  if (auto err = ensure_dir(data_dir)) return fail(fmt::format("导入失败: {}", *err));
  auto target = confined_with_parents(data_dir, sub + "/" + stored);
  if (!target) return fail(fmt::format("导入失败: {}", target.error()));
  fs::copy_file(canonical, *target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("导入失败: {}", ec.message()));
  const auto size = size_of(*target);
  bj::object data{{"filename", stored}, {"path", path_text(*target)}, {"size", size}};
  return success(
      fmt::format("已导入文件「{}」→「{}」({} bytes)", source_name, path_text(*target), size),
      std::move(data));
}

ToolResult exec_delete(const DeleteFileData& d, const AgentContext& ctx) {
  auto sub = std::string(trim(d.subdirectory.value_or("")));
  if (sub.empty()) sub = "media";
  const auto name = std::string(trim(d.filename));
  if (name.empty()) return fail("delete_file 缺少 filename");
  fs::path root;
  std::string rel;
  if (sub == "media") {
    root = media_dir(ctx);
    rel = name;
  } else if (sub == "session" || sub.starts_with("session/")) {
    root = conversation_dir(ctx);
    std::string_view rest = std::string_view(sub).substr(7);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    rel = rest.empty() ? name : fmt::format("{}/{}", rest, name);
  } else {
    return fail(fmt::format(
        "delete 仅限本工具管理的目录(subdirectory: media | session[/子目录]),收到 `{}`。workspace "
        "产物请走 task_ops,浏览器存档请走 vault_ops",
        sub));
  }
  auto target = confine(root, rel);
  std::error_code ec;
  if (!target || !fs::is_regular_file(fs::symlink_status(*target, ec)) ||
      !fs::remove(*target, ec) || ec) {
    return fail(fmt::format("文件不存在: {}", name));
  }
  return ToolResult::success(ToolResult::maybe_truncate(fmt::format("已删除文件「{}」", name)));
}

ToolResult exec_list(const ListFilesData& d, const AgentContext& ctx,
                     const std::optional<fs::path>& project_root) {
  auto requested = std::string(trim(d.subdirectory.value_or("")));
  if (requested.empty()) requested = "session";
  fs::path folder;
  if (requested == "session") {
    folder = !d.subdirectory && project_root ? *project_root : conversation_dir(ctx);
  } else if (requested == "project") {
    folder = project_root.value_or(conversation_dir(ctx));
  } else if (requested == "session/images") {
    folder = session_images_dir(ctx);
  } else {
    folder = resolve_data_dir(ctx) / requested;
  }
  std::error_code ec;
  const bool exists = requested.find('\0') == std::string::npos && fs::exists(folder, ec);
  bj::array files, dirs, attachments;
  std::vector<std::string> lines;
  if (exists) {
    const auto canonical = fs::canonical(folder, ec);
    bool inside = false;
    if (!ec) {
      for (const auto& root : {std::optional<fs::path>(resolve_data_dir(ctx)), project_root}) {
        if (!root) continue;
        std::error_code e;
        const auto r = fs::canonical(*root, e);
        if (!e && is_within(canonical, r)) inside = true;
      }
    }
    if (!inside) {
      return fail(fmt::format(
          "目录在账号数据目录外: {}(list 只列 session / session/images / media 等账号内目录)",
          requested));
    }
    std::vector<std::string> file_lines;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto st = entry.symlink_status();
      const auto name = path_text(entry.path().filename());
      if (fs::is_directory(st)) {
        std::size_t items = 0;
        std::error_code e;
        for (fs::directory_iterator it(entry.path(), e), end; !e && it != end; it.increment(e))
          ++items;
        dirs.push_back(bj::object{{"name", name}, {"items", items}});
        lines.push_back(fmt::format("  📁 {}/ ({} items)", name, items));
      } else if (fs::is_regular_file(st)) {
        const auto size = entry.file_size();
        files.push_back(bj::object{{"name", name},
                                   {"size", size},
                                   {"path", path_text(entry.path())},
                                   {"source", "conversation_dir"}});
        file_lines.push_back(fmt::format("  📄 {} ({} bytes)", name, size));
      }
    }
    lines.insert(lines.end(), file_lines.begin(), file_lines.end());
  }
  std::vector<std::string> att_lines;
  const auto* atts = ctx.meta("attachments");
  if (requested == "session" && atts != nullptr && atts->is_array()) {
    for (const auto& a : atts->get_array()) {
      if (!a.is_object()) continue;
      const auto& o = a.get_object();
      const auto* lp = o.if_contains("localPath");
      if (lp == nullptr || !lp->is_string()) continue;
      const auto path = std::string(trim(lp->get_string()));
      if (path.empty()) continue;
      std::string name = "unnamed";
      if (const auto* f = o.if_contains("fileName"); f != nullptr && f->is_string()) {
        name = std::string(f->get_string());
      } else if (auto last = fs::path(path).filename().native();
                 !last.empty() && util::is_valid_utf8(last)) {
        name = last;
      }
      const auto* size = o.if_contains("size");
      bj::object entry{{"name", name},
                       {"size", size != nullptr ? *size : bj::value(nullptr)},
                       {"path", path},
                       {"source", "chat_attachment"}};
      if (const auto* m = o.if_contains("mimeType"); m != nullptr && m->is_string())
        entry["mimeType"] = *m;
      const auto* vault = o.if_contains("vaultFileId");
      if (vault != nullptr && vault->is_string()) entry["vault_file_id"] = *vault;
      att_lines.push_back(fmt::format(
          "  📎 {}{}{}\n     path={}", name,
          size != nullptr && (size->is_uint64() || (size->is_int64() && size->as_int64() >= 0))
              ? fmt::format(" {} bytes", util::json::dump(*size))
              : "",
          vault != nullptr && vault->is_string()
              ? fmt::format(" vault_file_id={}", std::string_view(vault->get_string()))
              : "",
          path));
      attachments.push_back(std::move(entry));
    }
  }
  if (files.empty() && dirs.empty() && attachments.empty()) {
    return ToolResult::success(
        exists
            ? std::string("目录为空，且本轮也没有 chat 附件。")
            : fmt::format("目录 {} 不存在，暂无文件，且本轮也没有 chat 附件。", path_text(folder)));
  }
  if (!att_lines.empty()) {
    lines.emplace_back();
    lines.emplace_back(
        "📎 本轮 chat 附件（虚拟条目，物理路径不在 conversation_dir，但已被允许的工具白名单："
        "vault_import/file_path）：");
    lines.insert(lines.end(), att_lines.begin(), att_lines.end());
    lines.emplace_back(
        "提示：调 product_draft_ops.extract / knowledge_ops.vault_import 时，可直接传上面 path "
        "作为 "
        "file_path（无需让用户重新上传）。如果有 vault_file_id 就直接用 vault_file_id，跳过 import "
        "环节。");
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += '\n';
    body += lines[i];
  }
  const auto header = exists ? fmt::format("目录 {}", path_text(folder))
                             : fmt::format("目录 {}（不存在）", path_text(folder));
  bj::object data{{"files", std::move(files)},
                  {"directories", std::move(dirs)},
                  {"chat_attachments", std::move(attachments)}};
  return success(fmt::format("{}:\n{}", header, body), std::move(data));
}

ToolResult exec_parse(const ParseData& d, const AgentContext& ctx,
                      const std::optional<fs::path>& project_root) {
  const auto file_path = std::string(trim(d.file_path.value_or("")));
  const auto file_url = std::string(trim(d.file_url.value_or("")));
  if (file_path.empty() && file_url.empty()) return fail("需要提供 file_path 或 file_url 参数");
  if (file_path.empty()) return fail("parse 的 file_url 需经下载后解析");
  fs::path given(file_path);
  if (!given.is_absolute()) given = media_dir(ctx) / given;
  const auto path = ensure_readable_scoped(given, ctx, project_root);
  if (!path) {
    return fail(fmt::format(
        "路径在账号数据目录外(或不存在): {}。外部文件请用 import 搬入,或让用户在聊天里发送该文件",
        file_path));
  }
  return parse_document(*path, d.max_chars.value_or(kDefaultParseChars), ctx);
}

ToolResult parse_document(const fs::path& file, std::size_t max_chars, const AgentContext& ctx) {
  const auto* path = &file;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return fail(fmt::format("文件不存在: {}", path_text(*path)));
  rag::ingest::pipeline::IngestPipeline pipeline(256, 50, 10);
  std::expected<rag::ingest::pipeline::IngestResult, std::string> parsed;
  try {
    parsed = pipeline.process_file(*path);
  } catch (const std::exception& e) {
    log()->warn("parser failed path={} error={}", path_text(*path), e.what());
    return fail("文件解析器内部崩溃，无法处理此文件格式");
  }
  if (!parsed) return fail(fmt::format("解析失败: {}", parsed.error()));
  const auto& r = *parsed;
  const auto total = util::char_count(r.text);
  std::string content =
      total > max_chars
          ? fmt::format("{}…（已截断，共 {} 字符）",
                        std::string_view(r.text).substr(0, byte_at_char(r.text, max_chars)), total)
          : r.text;

  // Pictures already in a web format are saved as they are; others, and icons, are left out.
  bj::array images;
  std::vector<std::string> saved;
  if (!r.images.empty()) {
    const auto dir = session_images_dir(ctx);
    (void)ensure_dir(dir);
    auto stem = path->stem().native();
    if (stem.empty() || !util::is_valid_utf8(stem)) stem = "file";
    for (const auto& img : r.images) {
      std::string ext;
      if (img.format == "png" || img.format == "gif" || img.format == "webp") ext = img.format;
      if (img.format == "jpeg") ext = "jpg";
      if (ext.empty()) continue;
      const bool page = img.context && img.context->starts_with("page");
      if (!page) {
        if (img.width && img.height && *img.width < 64 && *img.height < 64) continue;
        if ((!img.width || !img.height) && img.data.size() < 4096) continue;
      }
      const auto target = dir / fmt::format("{}_{:03}.{}", stem, saved.size(), ext);
      try {
        util::write_file_atomic(target, img.data);
      } catch (const std::exception&) {
        continue;
      }
      saved.push_back(path_text(target));
      images.push_back(
          bj::object{{"local_path", saved.back()},
                     {"width", img.width ? bj::value(*img.width) : bj::value(nullptr)},
                     {"height", img.height ? bj::value(*img.height) : bj::value(nullptr)},
                     {"format", img.format}});
    }
  }
  std::string report = fmt::format("文件: {}\n类型: {}\n分段: {} | tokens: {}\n", path_text(*path),
                                   r.file_type, r.chunk_count, r.total_tokens);
  if (!r.tables.empty()) report += fmt::format("包含 {} 个表格\n", r.tables.size());
  if (!saved.empty()) report += fmt::format("提取了 {} 张图片（已保存到本地）\n", saved.size());
  if (!r.warnings.empty()) report += fmt::format("警告: {}\n", fmt::join(r.warnings, "; "));
  report += "\n--- 文件内容 ---\n" + content;
  if (!saved.empty()) {
    report += "\n\n--- 提取的图片（本地路径）---\n";
    for (std::size_t i = 0; i < saved.size(); ++i)
      report += fmt::format("图片{}: {}\n", i + 1, saved[i]);
  }
  bj::array tables;
  for (const auto& t : r.tables) {
    bj::array headers(t.headers.begin(), t.headers.end());
    bj::array sample;
    for (std::size_t i = 0; i < t.rows.size() && i < 5; ++i)
      sample.push_back(bj::array(t.rows[i].begin(), t.rows[i].end()));
    tables.push_back(bj::object{{"sheet", t.title ? bj::value(*t.title) : bj::value(nullptr)},
                                {"headers", std::move(headers)},
                                {"row_count", t.rows.size()},
                                {"sample_rows", std::move(sample)}});
  }
  bj::object data{{"file_path", path_text(*path)},
                  {"file_type", r.file_type},
                  {"char_count", r.text.size()},
                  {"chunk_count", r.chunk_count},
                  {"token_count", r.total_tokens},
                  {"tables", std::move(tables)},
                  {"images", std::move(images)},
                  {"warnings", bj::array(r.warnings.begin(), r.warnings.end())}};
  return success(std::move(report), std::move(data));
}

namespace {
bool reads_only(const std::optional<std::string>& op) {
  return op && (*op == "list" || *op == "read" || *op == "search" || *op == "parse");
}
}  // namespace

ToolPermission FileOps::op_permission(const std::optional<std::string>& op) const {
  return reads_only(op) ? ToolPermission::ReadOnly : ToolPermission::Write;
}

OpRisk FileOps::op_risk(const std::optional<std::string>& op) const {
  return reads_only(op) ? OpRisk{} : OpRisk{0x0001, 1};
}

boost::asio::awaitable<ToolResult> parse_download(const ParseData& d, const AgentContext& ctx) {
  const auto url = std::string(trim(d.file_url.value_or("")));
  if (!ctx.platform) co_return fail("下载文件失败: 平台客户端不可用");
  std::string bytes, failure;
  try {
    // The platform client's download refuses other schemes and internal addresses.
    auto download = ctx.platform->get_raw(url);
    bytes = co_await std::move(download);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return fail(fmt::format("下载文件失败: {}", failure));
  const auto slash = url.rfind('/');
  auto name = storage::scoped_store::sanitize_unicode(
      slash == std::string::npos ? url : std::string_view(url).substr(slash + 1));
  if (name.empty() || name == "." || name == "_") name = "download.bin";
  const auto folder = fs::temp_directory_path() / "nolvaai_parse";
  if (auto err = ensure_dir(folder)) co_return fail(*err);
  const auto target = folder / name;
  try {
    util::write_file_atomic(target, bytes, 0600);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("写入临时文件失败: {}", e.what()));
  }
  auto result = parse_document(target, d.max_chars.value_or(kDefaultParseChars), ctx);
  std::error_code ec;
  fs::remove(target, ec);
  co_return result;
}

std::string FileOps::description() const {
  return "文件管理与解析，items 按列表顺序依次执行。type: import | list_files | read_file | "
         "delete_file | parse | batch_add_services";
}

bj::value FileOps::parameters_schema() const {
  static constexpr std::array<std::string_view, 8> kGuide = {
      "import: 导入文件。data = {source_path(str,必填): 本地文件路径, "
      "subdirectory(str,可选,默认media): "
      "子目录}",
      "list: 列出文件。data = {subdirectory(str,可选;归属项目时默认列**项目根**,显式 project "
      "同义;session=会话私有区,过渡期排障): 子目录。'session'=当前会话目录(同时会列出本轮 chat "
      "附件 📎 "
      "— 即使附件物理上不在 session 目录，也会显示并标 source=chat_attachment), "
      "'session/images'=会话图片目录, 'media'=全局媒体目录}。注意：如果用户刚通过 chat "
      "输入框发了文件，session 视图会包含 📎 项，直接拿那一行的 path 用作 file_path "
      "即可，**不要**让用户"
      "「重新上传到 session」。",
      "read: 读取文本文件内容(md/txt/json/csv等)。data = {file_path(str,必填): "
      "文件名或路径(自动从session/images/media目录查找), max_chars(int,可选,默认16000): "
      "最大返回字符数, "
      "offset(int,可选,默认0): 字符偏移——大文件分页读,结果带 next_offset 续读}",
      "write: 写文件(s718 统一落点:会话归属项目时**直接落项目路径**;无项目才落会话私有区——过渡期,"
      "后期退役)。data = {file_path(str,必填): 相对路径如 notes/draft.md, content(str,必填), "
      "mode(str,可选,默认create): create=新建(已存在报错)|overwrite=整体重写|append=追加}。≤8MB。⭐ "
      "项目路径下的文件用户在项目「文件」tab "
      "直接可见;私有区文件用户看不到。**在任务上下文里(SubAgent "
      "执行 step)写文件会自动登记任务黑板**(回包 task_artifact_key),主 Agent "
      "从任务产物直接可见,无需你再操心;**主 Agent:交付物(报告/文档/最终成果)写完后再调 "
      "task_ops.publish "
      "{key, file_path: <回包的 saved_path>} 发布到项目**(绑定文件夹的项目会落到用户目录 "
      "deliverables/)。SubAgent 不 publish——你的产出是给主 Agent 的参考材料",
      "edit: 精确替换文件内容(先 read 确认原文)。data = {file_path(str,必填), "
      "old_string(str,必填,须唯一命中——含足够上下文), new_string(str,必填), "
      "replace_all(bool,可选): "
      "多处命中时全替换}。限会话目录",
      "search: 在会话文件中搜索关键字（grep模式）。data = {keywords(array[str],必填): "
      "搜索关键字列表, "
      "file_paths(array[str],可选): 文件名或路径列表(自动查找,默认搜索session下所有文本文件), "
      "context_chars(int,可选,默认300): 关键字上下文字符数, max_results(int,可选,默认20): "
      "最大返回条数}",
      "delete: 删除文件。data = {filename(str,必填): 文件名, subdirectory(str,可选,默认media): "
      "子目录}",
      "parse: 解析文件(PDF/Word/Excel等复杂格式)。data = {file_path(str,可选): 本地路径, "
      "file_url(str,可选): 文件URL, max_chars(int,可选,默认8000): 最大字符数}"};
  std::string guide;
  for (std::size_t i = 0; i < kGuide.size(); ++i) {
    if (i > 0) guide += '\n';
    guide += kGuide[i];
  }
  return envelope_schema(bj::array{"import", "list", "read", "write", "edit", "search", "delete",
                                   "parse", "batch_add_services"},
                         guide, "按顺序执行的文件操作列表");
}

boost::asio::awaitable<ToolResult> FileOps::execute(bj::value args, const AgentContext& ctx) {
  const auto items = read_envelope<FileItem>(
      args,
      R"({"items":[{"type":"list_files|read_file|search_files|import|delete_file|parse|batch_add_services","data":{...}}]})");
  const auto project_root = resolve_project_root(ctx);
  std::vector<std::string> texts;
  bj::array records;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    ToolResult r;
    try {
      switch (item.op) {
        case FileItem::Op::Import:
          r = exec_import(item.import, ctx, gate_);
          break;
        case FileItem::Op::List:
          r = exec_list(item.list, ctx, project_root);
          break;
        case FileItem::Op::Read:
          r = exec_read(item.read, ctx, project_root);
          break;
        case FileItem::Op::Search:
          r = exec_search(item.search, ctx, project_root);
          break;
        case FileItem::Op::Delete:
          r = exec_delete(item.del, ctx);
          break;
        case FileItem::Op::Parse:
          if (std::string(trim(item.parse.file_path.value_or(""))).empty() &&
              !std::string(trim(item.parse.file_url.value_or(""))).empty()) {
            auto download = parse_download(item.parse, ctx);
            r = co_await std::move(download);
          } else {
            r = exec_parse(item.parse, ctx, project_root);
          }
          break;
        case FileItem::Op::Write:
          r = exec_write(item.write, ctx);
          break;
        case FileItem::Op::Edit:
          r = exec_edit(item.edit, ctx);
          break;
        case FileItem::Op::BatchAdd:
          r = fail(
              "file_ops.batch_add_services 已停用:旧 /agents/me 端点已下线。新平台 capability "
              "publish (POST /api/v1/capabilities) 尚未在 desktop 侧实现(Phase 2 任务)。");
          break;
      }
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    if (r.is_error) co_return prefix_index(i, std::move(r));
    texts.push_back(fmt::format("[{}] {}", i, r.content));
    records.push_back(bj::object{
        {"index", i}, {"ok", true}, {"data", r.data ? std::move(*r.data) : bj::value(nullptr)}});
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  co_return ToolResult::success_with_data(ToolResult::maybe_truncate(std::move(joined)),
                                          bj::object{{"results", std::move(records)}});
}

}  // namespace nolva::agent::tools::file
