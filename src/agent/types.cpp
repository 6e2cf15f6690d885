#include "agent/types.hpp"

#include <fmt/format.h>

#include "agent/text.hpp"

namespace nolva::agent::types {

namespace {

// The note after a cut text; "{}" marks the original length, then the cap. Only the
// exact two-character sequence is a placeholder ("{doctype,text}" stays as it is).
constexpr std::string_view kTruncationNote =
    "\n\n… [结果已截断，原始长度 {}，上限 {}。🔎 自救:① task_ops.artifact_get 加 "
    "`summary_only:true` 看 metadata+preview / `items_offset+items_limit` 分页 items / "
    "`path:\"$.foo.bar\"` 抽子树;② html_cache_ops 用 query/find_by_text/regex 缩范围而非全 "
    "read;③ dataset_ops.query 加 limit / fields 过滤;④ browser_ops 大数据走 deliverable:emit "
    "入库再 dataset_ops.query;⑤ erpnext_read_ops 大表别全量 query:search={doctype,text} 关键词定位 "
    "/ get_count 看总量 / query 加 filters+fields+limit_start 翻页]";

std::string fill_note(std::size_t original_len) {
  return fill_placeholders(kTruncationNote, {std::to_string(original_len),
                                             std::to_string(ToolResult::kMaxContentBytes)});
}

// The largest cut at or below `limit` that does not split a UTF-8 sequence.
std::size_t char_boundary_at_or_below(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

const boost::json::value* AgentContext::meta(std::string_view key) const {
  const auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : &it->second;
}

std::optional<std::string> AgentContext::meta_string(std::string_view key) const {
  const auto* v = meta(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool AgentContext::meta_true(std::string_view key) const {
  const auto* v = meta(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::string_view error_kind_name(ToolErrorKind k) {
  static constexpr std::string_view kNames[] = {"InvalidParams", "NotFound", "PermissionDenied",
                                                "PlatformApi",   "Timeout",  "Internal"};
  return kNames[static_cast<std::size_t>(k)];
}

ToolResult ToolResult::success(std::string text) {
  return ToolResult{maybe_truncate(std::move(text)), std::nullopt, false, std::nullopt};
}

ToolResult ToolResult::success_with_data(std::string text, boost::json::value data) {
  return ToolResult{maybe_truncate(std::move(text)), std::move(data), false, std::nullopt};
}

ToolResult ToolResult::error(std::string_view message) {
  return error_with_kind(ToolErrorKind::Internal, message);
}

ToolResult ToolResult::error_with_kind(ToolErrorKind kind, std::string_view message) {
  return ToolResult{fmt::format("Error: {}", message), std::nullopt, true, kind};
}

std::string ToolResult::maybe_truncate(std::string text) {
  if (text.size() <= kMaxContentBytes) return text;
  std::string note = fill_note(text.size());
  const std::size_t budget = note.size() >= kMaxContentBytes ? 0 : kMaxContentBytes - note.size();
  text.resize(char_boundary_at_or_below(text, budget));
  text += note;
  return text;
}

}  // namespace nolva::agent::types

namespace nolva::util::json {

void Codec<domain::ApprovalMode>::read(const bj::value& v, domain::ApprovalMode& out,
                                              Reader& r) {
  if (!v.is_string()) r.fail_type(v, "a string");
  const std::string_view text(v.get_string());
  const auto mode = domain::parse_approval_mode(text);
  if (!mode) {
    r.fail(fmt::format("unknown variant `{}`, {}", text,
                       one_of(domain::kApprovalModeNames, "there are no variants")));
  }
  out = *mode;
}

}  // namespace nolva::util::json
