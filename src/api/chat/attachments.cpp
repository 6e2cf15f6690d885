#include "api/chat/attachments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::api::chat {

namespace bj = boost::json;

namespace {

constexpr std::string_view kNotParsedBlock =
    "\n--- 文件未自动解析 ---\n· 想读全文 → file_ops.parse(path=...) 或 file_ops.read_file\n· 想做 "
    "OCR / 视觉分析 → media_ops.analyze\n· 想入知识库 → knowledge_ops.vault_import_session\n· "
    "想转交 SubAgent 处理 → subagent_ops.dispatch";

constexpr std::string_view kProcessingHint =
    "[附件处理提示] 本轮所有附件均未自动解析，仅注入元信息。请根据用户意图按需选择：\n· "
    "文档/PDF/Office 全文 → file_ops.parse 或 file_ops.read_file\n· 图片 / 截图 / 扫描页 → "
    "media_ops.analyze（vision 分析）\n· 想长期复用 → knowledge_ops.vault_import_session "
    "入知识库后用 search/list_chunks\n· 大文件 / 专门技能 → subagent_ops.dispatch 转交合适的 "
    "SubAgent\n· "
    "用户只是顺手发了文件没明确意图时，先简短确认意图再决定（不要默认全文解析，PDF "
    "解析很慢且耗 token）。";

void put_text(bj::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

std::optional<std::string> opt_string(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string())
    throw AppError::bad_request(fmt::format("invalid type for `{}`, expected a string", key));
  return std::string(it->value().as_string());
}

const KbImportResult* result_for(const AttachmentInput& a, const KbResults& results) {
  const auto key = attachment_key(a);
  auto it = results.find(key);
  return it == results.end() ? nullptr : &it->second;
}

std::string kb_note(const AttachmentInput& a, const KbImportResult* r) {
  if (!r) return {};
  if (r->error) return fmt::format(" [⚠ 知识库处理失败: {}]", *r->error);
  const auto doc = r->document_id ? fmt::format(" document_id={}", *r->document_id) : "";
  if (!a.vault_file_id)
    return fmt::format(" [已加入知识库: vault_file_id={} display={} job={}{}]", r->vault_file_id,
                       r->display_path, r->ingest_job_id.value_or("ready"), doc);
  return fmt::format(" [来自知识库: vault_file_id={} display={}{}]", r->vault_file_id,
                     r->display_path, doc);
}

// Lines of a text: a final line without a break counts; a break at the very end opens none.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

// The first `n` characters (UTF-8 sequences kept whole; other bytes count one each).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < n && i < text.size(); ++c) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

AttachmentInput attachment_from_json(const bj::value& v) {
  if (!v.is_object()) throw AppError::bad_request("attachment: expected an object");
  const auto& o = v.as_object();
  AttachmentInput a;
  a.local_path = opt_string(o, "localPath");
  a.url = opt_string(o, "url");
  a.file_name = opt_string(o, "fileName");
  a.mime_type = opt_string(o, "mimeType");
  auto media = opt_string(o, "mediaType");
  if (!media) throw AppError::bad_request("missing field `mediaType`");
  a.media_type = *media;
  if (auto it = o.find("size"); it != o.end() && !it->value().is_null()) {
    if (it->value().is_uint64())
      a.size = it->value().as_uint64();
    else if (it->value().is_int64() && it->value().as_int64() >= 0)
      a.size = static_cast<std::uint64_t>(it->value().as_int64());
    else
      throw AppError::bad_request("invalid type for `size`, expected u64");
  }
  a.text = opt_string(o, "text");
  a.preview = opt_string(o, "preview");
  a.data_url = opt_string(o, "dataUrl");
  if (auto it = o.find("addToKb"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_bool()) throw AppError::bad_request("invalid type for `addToKb`");
    a.add_to_kb = it->value().as_bool();
  }
  a.vault_file_id = opt_string(o, "vaultFileId");
  return a;
}

bj::object attachment_to_json(const AttachmentInput& a) {
  bj::object o;
  auto put = [&o](std::string_view k, const std::optional<std::string>& v) { put_text(o, k, v); };
  put("localPath", a.local_path);
  put("url", a.url);
  put("fileName", a.file_name);
  put("mimeType", a.mime_type);
  o["mediaType"] = a.media_type;
  if (a.size) o["size"] = *a.size;
  put("text", a.text);
  put("preview", a.preview);
  put("dataUrl", a.data_url);
  o["addToKb"] = a.add_to_kb;
  put("vaultFileId", a.vault_file_id);
  return o;
}

std::string attachment_key(const AttachmentInput& a) {
  if (a.local_path) return std::string(util::trim(*a.local_path));
  if (a.url) return std::string(util::trim(*a.url));
  return {};
}

void check_attachments(const std::vector<AttachmentInput>& attachments) {
  const auto files = static_cast<std::size_t>(std::count_if(
      attachments.begin(), attachments.end(), [](const auto& a) { return !a.is_pasted(); }));
  if (files > kMaxFileAttachments)
    throw AppError::bad_request(
        fmt::format("最多同时处理 {} 个文件，当前 {} 个", kMaxFileAttachments, files));
  for (const auto& a : attachments) {
    if (a.is_pasted() || a.vault_file_id || !a.size || *a.size <= kMaxAttachmentSize) continue;
    throw AppError::bad_request(fmt::format(
        "文件 {} 超过 {}MB 限制", a.file_name.value_or("unnamed"), kMaxAttachmentSize / 1048576));
  }
}

std::string size_text(std::optional<std::uint64_t> size) {
  if (!size) return {};
  if (*size >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(*size) / 1048576.0);
  if (*size >= 1024) return fmt::format("{:.1f} KB", static_cast<double>(*size) / 1024.0);
  return fmt::format("{} B", *size);
}

Annotations annotate(const std::vector<AttachmentInput>& attachments, const KbResults& results) {
  Annotations out;
  for (const auto& a : attachments) {
    const auto name = a.file_name.value_or("unnamed");
    const auto* r = result_for(a, results);
    if (a.media_type == "image") {
      out.annotations.push_back(fmt::format("[附件图片: {}, path={}, {}]{}", name,
                                            attachment_key(a), size_text(a.size), kb_note(a, r)));
      out.names.push_back(fmt::format("图片 {}", name));
    } else if (a.media_type == "pasted") {
      const std::string_view text = a.text ? std::string_view(*a.text) : std::string_view();
      const auto lines = line_count(text);
      if (text.size() > 8000) {
        const auto kept = first_chars(text, 6000);
        out.annotations.push_back(fmt::format(
            "[Pasted text: {} lines, {} bytes — showing first {} bytes ({} truncated). If you "
            "need the rest, ask the user to re-send in chunks or save to a vault file.]\n{}",
            lines, text.size(), kept.size(), text.size() - kept.size(), kept));
      } else {
        out.annotations.push_back(
            fmt::format("[Pasted text: {} lines, {} bytes — full content below]\n{}", lines,
                        text.size(), text));
      }
    } else if (a.media_type == "document" || a.media_type == "video" || a.media_type == "audio") {
      auto note = fmt::format("[附件文档: {}, path={}, {}]{}", name, attachment_key(a),
                              size_text(a.size), kb_note(a, r));
      if (a.preview) {
        if (!a.preview->empty()) note += fmt::format("\n--- 文件内容摘要 ---\n{}", *a.preview);
      } else if (!a.vault_file_id) {
        note += kNotParsedBlock;
      } else {
        const auto approx =
            a.size ? fmt::format("（约 {:.1f}MB）", static_cast<double>(*a.size) / 1048576.0) : "";
        const std::string doc = r && r->document_id
                                    ? *r->document_id
                                    : std::string("(尚未索引完成, 用 knowledge_ops.list_files 查)");
        note += fmt::format(
            "\n--- 知识库文件{}, 已在向量库索引, 不要重新解析 ---\n· 摘要式问答 / 语义匹配 → "
            "knowledge_ops.search(query=...)\n· 读全文 / 看分块 → "
            "knowledge_ops.list_chunks(document_id={})\n· 看文档元信息 → "
            "knowledge_ops.get_document(document_id={})\n禁止 file_ops.parse 或 media_ops.analyze "
            "该文件 (它们会重新解析磁盘上的原始字节, 浪费 token 且回答晚)",
            approx, doc, doc);
      }
      out.annotations.push_back(std::move(note));
      out.names.push_back(fmt::format("文件 {}", name));
    }
  }
  return out;
}

std::string stored_user_text(std::string_view message, const std::vector<std::string>& names) {
  if (names.empty()) return std::string(message);
  std::string list = fmt::format("我上传了{}个文件：\n{}", names.size(), fmt::join(names, "\n"));
  if (message.empty()) return list;
  return fmt::format("{}\n\n{}", message, list);
}

std::optional<std::string> stored_attachments_json(const std::vector<AttachmentInput>& attachments,
                                                   const KbResults& results) {
  bj::array arr;
  for (const auto& a : attachments) {
    bj::object o{{"mediaType", a.media_type}};
    auto put = [&o](std::string_view k, const std::optional<std::string>& v) { put_text(o, k, v); };
    put("localPath", a.local_path);
    put("url", a.url);
    put("fileName", a.file_name);
    put("mimeType", a.mime_type);
    if (a.size) o["size"] = *a.size;
    put("text", a.text);
    put("preview", a.preview);
    if (a.add_to_kb) o["addToKb"] = true;
    const auto key = attachment_key(a);
    if (!key.empty()) {
      if (auto it = results.find(key); it != results.end()) {
        const auto& r = it->second;
        if (!r.vault_file_id.empty()) {
          o["vaultFileId"] = r.vault_file_id;
          o["vaultDisplayPath"] = r.display_path;
          if (r.ingest_job_id) o["vaultIngestJobId"] = *r.ingest_job_id;
        }
        if (r.error) o["vaultImportError"] = *r.error;
      }
    }
    arr.push_back(std::move(o));
  }
  try {
    return util::json::dump(arr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bj::array run_descriptors(const std::vector<AttachmentInput>& attachments,
                          const KbResults& results) {
  bj::array arr;
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  for (const auto& a : attachments) {
    bj::object o{{"mediaType", a.media_type},
                 {"localPath", or_null(a.local_path)},
                 {"url", or_null(a.url)},
                 {"fileName", or_null(a.file_name)},
                 {"mimeType", or_null(a.mime_type)},
                 {"size", a.size ? bj::value(*a.size) : bj::value(nullptr)}};
    if (a.add_to_kb) o["addToKb"] = true;
    const auto key = attachment_key(a);
    if (!key.empty()) {
      if (auto it = results.find(key); it != results.end() && !it->second.vault_file_id.empty()) {
        o["vaultFileId"] = it->second.vault_file_id;
        o["vaultDisplayPath"] = it->second.display_path;
      }
    }
    arr.push_back(std::move(o));
  }
  return arr;
}

bj::array run_annotations(const std::vector<std::string>& annotations) {
  bj::array arr;
  for (const auto& a : annotations) arr.push_back(bj::string(a));
  arr.push_back(bj::string(kProcessingHint));
  return arr;
}

std::optional<std::string> rebuild_history_attachment_annotations(
    const std::optional<std::string>& attachments_json) {
  if (!attachments_json || util::trim(*attachments_json).empty()) return std::nullopt;
  boost::system::error_code ec;
  auto v = bj::parse(*attachments_json, ec);
  if (ec || !v.is_array() || v.as_array().empty()) return std::nullopt;
  auto str = [](const bj::object& o, std::string_view k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().as_string());
  };
  std::vector<std::string> lines;
  for (const auto& e : v.as_array()) {
    static const bj::object kEmpty;
    const auto& o = e.is_object() ? e.as_object() : kEmpty;
    const auto media = str(o, "mediaType").value_or("");
    const std::string_view label = media == "image"   ? "附件图片"
                                   : media == "video" ? "附件视频"
                                   : media == "audio" ? "附件音频"
                                                      : "附件文档";
    auto line = fmt::format("[{}: {}", label, str(o, "fileName").value_or("(未命名)"));
    if (auto p = str(o, "localPath"); p && !p->empty()) line += ", path=" + *p;
    if (auto u = str(o, "url"); u && !u->empty()) line += ", url=" + *u;
    if (auto id = str(o, "vaultFileId"); id && !id->empty()) {
      line += ", vault_file_id=" + *id;
      if (auto d = str(o, "vaultDisplayPath"); d && !d->empty()) line += ", vault_display=" + *d;
    }
    line += "]";
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace nolva::api::chat
