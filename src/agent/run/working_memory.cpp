#include "agent/run/working_memory.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <boost/json.hpp>

#include "util/json.hpp"

namespace nolva::agent::memory {

namespace bj = boost::json;
using namespace llm::types;

namespace {

bj::value snap_part(const ContentPart& part) {
  bj::object o;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPart>) {
          o["Text"] = p.text;
        } else if constexpr (std::is_same_v<P, ImagePart>) {
          o["Image"] = bj::object{{"base64", p.base64}, {"media_type", p.media_type}};
        } else if constexpr (std::is_same_v<P, ToolUsePart>) {
          o["ToolUse"] = bj::object{{"id", p.id}, {"name", p.name}, {"input", p.input}};
        } else {
          o["ToolResult"] = bj::object{{"tool_use_id", p.tool_use_id}, {"content", p.content}};
        }
      },
      part);
  return o;
}

bj::value snap_message(const Message& m) {
  bj::object o;
  o["role"] = bj::string_view(to_json_text(m.role));
  bj::array parts;
  for (const auto& p : m.content) parts.push_back(snap_part(p));
  o["content"] = std::move(parts);
  if (m.reasoning_content) o["reasoning_content"] = *m.reasoning_content;
  return o;
}

struct SnapReader {
  const util::json::DuplicateKeys& dups;

  const bj::value& field(const bj::object& o, std::string_view key) const {
    const auto* v = o.if_contains(key);
    if (!v) throw std::runtime_error(fmt::format("missing field `{}`", key));
    if (dups.repeated(o, key)) throw std::runtime_error(fmt::format("duplicate field `{}`", key));
    return *v;
  }
  std::string text(const bj::object& o, std::string_view key) const {
    const auto& v = field(o, key);
    if (!v.is_string()) throw std::runtime_error(fmt::format("invalid type for `{}`", key));
    return std::string(v.get_string());
  }
  const bj::object& object(const bj::value& v, std::string_view what) const {
    if (!v.is_object()) throw std::runtime_error(fmt::format("invalid type: expected {}", what));
    return v.get_object();
  }

  ContentPart part(const bj::value& v) const {
    const auto& o = object(v, "a snapshot part");
    if (o.size() != 1) throw std::runtime_error("a snapshot part holds exactly one key");
    const auto& [key, body] = *o.begin();
    if (key == "Text") {
      if (!body.is_string()) throw std::runtime_error("invalid type: Text expects a string");
      return TextPart{std::string(body.get_string())};
    }
    const auto& b = object(body, "an object");
    if (key == "Image") return ImagePart{text(b, "base64"), text(b, "media_type")};
    if (key == "ToolUse") return ToolUsePart{text(b, "id"), text(b, "name"), field(b, "input")};
    if (key == "ToolResult") return ToolResultPart{text(b, "tool_use_id"), text(b, "content")};
    throw std::runtime_error(fmt::format(
        "unknown variant `{}`, expected one of `Text`, `Image`, `ToolUse`, `ToolResult`",
        std::string_view(key)));
  }

  Message message(const bj::value& v) const {
    const auto& o = object(v, "a snapshot message");
    Message m;
    const auto& role = field(o, "role");
    if (role == "system") {
      m.role = MessageRole::System;
    } else if (role == "user") {
      m.role = MessageRole::User;
    } else if (role == "assistant") {
      m.role = MessageRole::Assistant;
    } else {
      throw std::runtime_error("unknown variant, expected one of `system`, `user`, `assistant`");
    }
    const auto& content = field(o, "content");
    if (!content.is_array()) throw std::runtime_error("invalid type: `content` expects an array");
    for (const auto& p : content.get_array()) m.content.push_back(part(p));
    if (const auto* r = o.if_contains("reasoning_content"); r && !r->is_null()) {
      if (!r->is_string()) throw std::runtime_error("invalid type for `reasoning_content`");
      m.reasoning_content = std::string(r->get_string());
    }
    return m;
  }
};

}  // namespace

std::expected<std::string, std::string> WorkingMemory::snapshot_messages(
    std::span<const Message> messages) {
  bj::array arr;
  arr.reserve(messages.size());
  for (const auto& m : messages) arr.push_back(snap_message(m));
  const std::string json = util::json::dump(arr);
  std::string out(ZSTD_compressBound(json.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), json.data(), json.size(), 3);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  if (n > kSnapshotCap) {
    return std::unexpected(
        fmt::format("working-memory snapshot {}B exceeds cap {}B", n, kSnapshotCap));
  }
  out.resize(n);
  return out;
}

std::expected<WorkingMemory, std::string> WorkingMemory::from_snapshot(std::string_view bytes,
                                                                       std::size_t message_limit) {
  std::string json;
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  std::string error;
  for (;;) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ds, &out, &in);
    if (ZSTD_isError(rc)) {
      error = ZSTD_getErrorName(rc);
      break;
    }
    json.append(chunk.data(), out.pos);
    if (rc == 0) break;  // the frame is complete
    if (in.pos == in.size && out.pos < out.size) {
      error = "truncated zstd frame";
      break;
    }
  }
  ZSTD_freeDStream(ds);
  if (!error.empty()) return std::unexpected(std::move(error));

  auto doc = util::json::parse(json);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->value.is_array())
    return std::unexpected(std::string("invalid type: expected a sequence"));
  WorkingMemory wm;
  wm.message_limit = message_limit;
  try {
    SnapReader reader{*doc->duplicates};
    for (const auto& v : doc->value.get_array()) wm.messages.push_back(reader.message(v));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return wm;
}

namespace {
bool holds_tool_result(const Message& m) {
  return std::ranges::any_of(
      m.content, [](const ContentPart& p) { return std::holds_alternative<ToolResultPart>(p); });
}
}  // namespace

void WorkingMemory::replace_with_compact(Message summary, std::size_t keep) {
  const std::size_t n = messages.size();
  if (keep >= n) return;
  std::size_t i = n - keep;
  while (i >= 1 && holds_tool_result(messages[i])) --i;
  if (i == 0) return;
  std::vector<Message> next;
  next.reserve(n - i + 1);
  next.push_back(std::move(summary));
  std::move(messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end(),
            std::back_inserter(next));
  messages = std::move(next);
}

std::uint64_t estimate_messages_tokens(std::span<const Message> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    for (const auto& part : m.content) {
      if (const auto* t = std::get_if<TextPart>(&part)) {
        total += t->text.size() / 3;
      } else if (const auto* img = std::get_if<ImagePart>(&part)) {
        total += std::max<std::uint64_t>(img->base64.size() / 1000, 200);
      } else if (const auto* use = std::get_if<ToolUsePart>(&part)) {
        try {
          total += util::json::dump(use->input).size() / 3 + 20;
        } catch (...) {
          total += 70;
        }
      } else if (const auto* res = std::get_if<ToolResultPart>(&part)) {
        total += res->content.size() / 3;
      }
    }
  }
  return total;
}

}  // namespace nolva::agent::memory
