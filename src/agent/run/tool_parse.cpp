#include "agent/run/tool_parse.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include "agent/text.hpp"
#include "log/logging.hpp"
#include "util/ids.hpp"
#include "util/json_repair.hpp"

namespace nolva::agent::runner {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("agent::runner"); }

const RE2& text_tool_use_re() {
  static const RE2 re(R"(\[tool_use:\s*(\w+)\s*\(([^)]*)\)\]\s*(\{[\s\S]*?\})(?:\s*$|\s*\n))");
  return re;
}
const RE2& tool_use_marker_re() {
  static const RE2 re(R"(\[tool_use:\s*\w+\s*\([^)]*\)\]\s*\{[^}]*\})");
  return re;
}
const RE2& dsml_block_re() {
  static const RE2 re(R"((?s)<[^>]*?DSML[^>]*>.*?</[^>]*?DSML[^>]*>)");
  return re;
}
const RE2& dsml_tag_re() {
  static const RE2 re(R"(</?[^>]*?DSML[^>]*>)");
  return re;
}

constexpr std::string_view kToolCallsMarker = "{\"tool_calls\"";
constexpr std::string_view kNameMarker = "{\"name\"";
constexpr std::string_view kFence = "```";

bool bracketed(std::string_view s) {
  return s.size() >= 2 &&
         ((s.front() == '[' && s.back() == ']') || (s.front() == '{' && s.back() == '}'));
}

std::optional<bj::value> strict(std::string_view s) {
  auto v = util::parse_strict(s);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The tail from the last `marker` (not at the very start), when it is a JSON object.
std::optional<std::size_t> json_tail_at(std::string_view text, std::string_view marker) {
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto tail = trim_space(text.substr(at));
  if (tail.empty() || tail.back() != '}' || !strict(tail)) return std::nullopt;
  return at;
}

std::optional<std::vector<ToolCall>> read_list(const bj::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<ToolCall> out;
  for (const auto& item : v.get_array()) {
    auto call = tool_call_from_json(item);
    if (!call) return std::nullopt;
    out.push_back(std::move(*call));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string_view> fenced_candidate(std::string_view text) {
  const auto open = text.find(kFence);
  if (open == std::string_view::npos) return std::nullopt;
  auto body = text.find('\n', open + kFence.size());
  body = body == std::string_view::npos ? open + kFence.size() : body + 1;
  const auto close = text.find(kFence, body);
  if (close == std::string_view::npos) return std::nullopt;
  const auto c = trim_space(text.substr(body, close - body));
  if (c.empty() || (c.front() != '{' && c.front() != '[')) return std::nullopt;
  return c;
}

}  // namespace

std::optional<ToolCall> tool_call_from_json(const bj::value& v, std::string* error) {
  auto fail = [&](std::string e) -> std::optional<ToolCall> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  if (const auto* a = v.if_array()) {
    if (a->size() != 3 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
      return fail("invalid tool call array");
    }
    return ToolCall{std::string((*a)[0].get_string()), std::string((*a)[1].get_string()), (*a)[2]};
  }
  const auto* o = v.if_object();
  if (!o) return fail("invalid type: expected struct ToolCall");
  const bj::value* fields[3] = {};
  constexpr std::string_view names[3] = {"id", "name", "arguments"};
  for (const auto& kv : *o) {
    for (int i = 0; i < 3; ++i) {
      if (kv.key() != names[i]) continue;
      if (fields[i]) return fail(fmt::format("duplicate field `{}`", names[i]));
      fields[i] = &kv.value();
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!fields[i]) return fail(fmt::format("missing field `{}`", names[i]));
  }
  if (!fields[0]->is_string() || !fields[1]->is_string())
    return fail("invalid type: expected a string");
  return ToolCall{std::string(fields[0]->get_string()), std::string(fields[1]->get_string()),
                  *fields[2]};
}

std::optional<std::vector<ToolCall>> parse_tool_calls(std::string_view text) {
  // 1. Bracketed markers.
  std::vector<ToolCall> marked;
  re2::StringPiece input(text.data(), text.size());
  std::string name, id, args;
  while (RE2::FindAndConsume(&input, text_tool_use_re(), &name, &id, &args)) {
    auto parsed = strict(args);
    if (!parsed) continue;
    std::string call_id(trim_space(id));
    if (call_id.empty()) call_id = "tc_" + util::uuid_v4().substr(0, 8);
    marked.push_back(ToolCall{std::move(call_id), name, std::move(*parsed)});
  }
  if (!marked.empty()) return marked;

  // 2./3. One JSON candidate.
  std::optional<std::string_view> candidate;
  const auto stripped = util::strip_code_fence(text);
  if (util::locate_first_json(stripped, util::JsonShape::Object)) {
    candidate = fenced_candidate(text);
    if (!candidate) {
      candidate = util::locate_first_json(text, util::JsonShape::Object);
    }
  }
  if (!candidate) {
    const auto whole = trim_space(text);
    if (bracketed(whole)) {
      candidate = whole;
    } else if (auto at = json_tail_at(text, kToolCallsMarker)) {
      candidate = trim_space(text.substr(*at));
    } else if (auto at2 = json_tail_at(text, kNameMarker)) {
      candidate = trim_space(text.substr(*at2));
    } else {
      return std::nullopt;
    }
  }

  // 4. Reading it.
  auto value = strict(*candidate);
  if (!value) return std::nullopt;
  if (const auto* o = value->if_object()) {
    if (const auto* calls = o->if_contains("tool_calls")) return read_list(*calls);
    return std::nullopt;
  }
  return read_list(*value);
}

std::string clean_provider_markers(std::string_view text) {
  std::string out(text);
  for (std::string_view lit :
       {std::string_view("minimax:tool_call\n"), std::string_view("minimax:tool_call"),
        std::string_view("<tool_call>"), std::string_view("</tool_call>")}) {
    for (auto at = out.find(lit); at != std::string::npos; at = out.find(lit, at)) {
      out.erase(at, lit.size());
    }
  }
  RE2::GlobalReplace(&out, tool_use_marker_re(), "");
  RE2::GlobalReplace(&out, dsml_block_re(), "");
  RE2::GlobalReplace(&out, dsml_tag_re(), "");
  return out;
}

std::string strip_json_suffix(std::string_view text) {
  for (std::string_view open : {std::string_view("\n["), std::string_view("\n{")}) {
    const auto at = text.rfind(open);
    if (at == std::string_view::npos) continue;
    const auto tail = trim_space(text.substr(at + 1));
    if (bracketed(tail) && tail.front() == open[1] && strict(tail)) {
      return std::string(trim_space(text.substr(0, at)));
    }
  }
  for (std::string_view marker : {kToolCallsMarker, kNameMarker}) {
    if (auto at = json_tail_at(text, marker)) return std::string(trim_space(text.substr(0, *at)));
  }
  if (const auto at = text.find(kFence); at != std::string_view::npos) {
    return std::string(trim_space(text.substr(0, at)));
  }
  return std::string(text);
}

void auto_unwrap_stringified_args(bj::value& args, std::string_view tool_name) {
  auto* o = args.if_object();
  if (!o) return;
  for (auto& kv : *o) {
    const auto* s = kv.value().if_string();
    if (!s) continue;
    const auto t = trim_space(std::string_view(*s));
    if (t.empty() || (t.front() != '{' && t.front() != '[')) continue;
    auto decoded = strict(t);
    if (!decoded || !(decoded->is_object() || decoded->is_array())) continue;
    log()->warn(
        "auto-unwrapped stringified tool arg — provider/model is double-encoding JSON tool={} "
        "field={} bytes={}",
        tool_name, std::string_view(kv.key()), s->size());
    kv.value() = std::move(*decoded);
  }
}

}  // namespace nolva::agent::runner
