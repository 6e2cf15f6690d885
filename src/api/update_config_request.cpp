#include "api/update_config_request.hpp"

#include <algorithm>
#include <array>

#include "api/syntax_path.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::api::config {

namespace bj = boost::json;
namespace uj = util::json;

namespace {

constexpr std::string_view kRecord = "struct UpdateConfigRequest";
constexpr std::array<std::string_view, 5> kMembers = {"general", "chat", "autoReply",
                                                      "notification", "knowledge"};

std::optional<bj::value>& member(UpdateConfigRequest& r, std::size_t i) {
  std::array<std::optional<bj::value>*, 5> slots = {&r.general, &r.chat, &r.auto_reply,
                                                    &r.notification, &r.knowledge};
  return *slots[i];
}

// Line and column (1-based) of the byte just before `end`: where reading stopped once
// the body's value was complete.
void locate(std::string_view text, std::size_t end, uj::ReadError& e) {
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = end > line_start ? end - line_start : 0;
}

uj::ReadError error_at(uj::ReadError::Kind kind, std::string message, std::string_view text,
                       std::size_t end) {
  uj::ReadError e;
  e.kind = kind;
  e.message = std::move(message);
  locate(text, end, e);
  return e;
}

// Where the body's own value ends: trailing text is ignored, so parse once strictly to
// learn where it starts.
std::size_t value_end(std::string_view text) {
  auto strict = uj::parse(text);
  std::size_t end = strict ? text.size() : strict.error().offset;
  // JSON's own white space before the stop does not belong to the value.
  return util::trim_end_chars(text.substr(0, end), " \t\n\r").size();
}

}  // namespace

std::expected<UpdateConfigRequest, uj::ReadError> read_update_config_request(
    std::string_view body) {
  // The body is level one; member values may nest down to level 127.
  auto doc = uj::parse(body, uj::ParseOptions{.max_depth = 127, .reject_trailing = false});
  if (!doc) {
    uj::ReadError e;
    e.kind = uj::ReadError::Kind::Syntax;
    e.message = doc.error().message;
    e.path = syntax_error_path(body, doc.error().offset, [](std::string_view key) {
      return std::find(kMembers.begin(), kMembers.end(), key) != kMembers.end();
    });
    e.line = doc.error().line;
    e.column = doc.error().column;
    return std::unexpected(std::move(e));
  }
  const bj::value& v = doc->value;
  UpdateConfigRequest out;
  const auto take = [&](std::size_t i, const bj::value& value) {
    if (!value.is_null()) member(out, i) = value;
  };
  if (v.is_object()) {
    const auto& obj = v.get_object();
    for (const auto& kv : obj) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (kv.key() != kMembers[i]) continue;
        if (doc->duplicates->repeated(obj, kMembers[i])) {
          return std::unexpected(error_at(uj::ReadError::Kind::Data,
                                          "duplicate field `" + std::string(kMembers[i]) + "`",
                                          body, value_end(body)));
        }
        take(i, kv.value());
      }
    }
    return out;
  }
  if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.size() > kMembers.size()) {
      return std::unexpected(
          error_at(uj::ReadError::Kind::Syntax, "trailing characters", body, value_end(body)));
    }
    if (arr.size() < kMembers.size()) {
      return std::unexpected(error_at(uj::ReadError::Kind::Data,
                                      "invalid length " + std::to_string(arr.size()) +
                                          ", expected " + std::string(kRecord) + " with 5 elements",
                                      body, value_end(body)));
    }
    for (std::size_t i = 0; i < arr.size(); ++i) take(i, arr[i]);
    return out;
  }
  return std::unexpected(
      error_at(uj::ReadError::Kind::Data, uj::invalid_type(v, kRecord), body, value_end(body)));
}

}  // namespace nolva::api::config
