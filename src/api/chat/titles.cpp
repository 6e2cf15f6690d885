#include "api/chat/titles.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/text.hpp"

namespace nolva::api::chat {

namespace {

constexpr std::size_t kTitleBytes = 30;
constexpr std::size_t kNamesChars = 30;
constexpr std::size_t kNamesKeptChars = 28;
constexpr std::size_t kNamedAttachments = 3;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset just past the first `n` characters (the whole text when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++seen) {
    if (seen == n) return i;
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return i;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

}  // namespace

std::string generate_session_title(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = agent::trim_space(line);
  if (line.empty()) return std::string(kDefaultTitle);
  // Characters starting below byte 30 are kept, so the cut never splits one.
  std::size_t end = 0;
  while (end < line.size() && end < kTitleBytes) {
    ++end;
    while (end < line.size() && is_continuation(line[end])) ++end;
  }
  if (end == line.size()) return std::string(line);
  return fmt::format("{}…", line.substr(0, end));
}

std::string generate_title_with_attachments(std::string_view message,
                                            const std::vector<AttachmentInput>& attachments) {
  if (!agent::trim_space(message).empty()) return generate_session_title(message);
  if (attachments.empty()) return std::string(kDefaultTitle);
  std::vector<std::string_view> names;
  for (const auto& a : attachments) {
    if (names.size() == kNamedAttachments) break;
    if (a.file_name) names.emplace_back(*a.file_name);
  }
  if (names.empty()) return fmt::format("上传了 {} 个文件", attachments.size());
  const std::string joined = fmt::format("{}", fmt::join(names, "、"));
  if (count_chars(joined) > kNamesChars) {
    return fmt::format("{}…",
                       std::string_view(joined).substr(0, prefix_bytes(joined, kNamesKeptChars)));
  }
  if (names.size() >= attachments.size()) return joined;
  return fmt::format("{} 等{}个文件", joined, attachments.size());
}

}  // namespace nolva::api::chat
