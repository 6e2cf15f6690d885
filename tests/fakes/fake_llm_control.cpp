// The JSON form of a scripted reply, for the provider's control routes.
#include <boost/json.hpp>

#include "fakes/fake_llm_provider.hpp"

namespace nolva::fakes {

namespace json = boost::json;

namespace {

using Fail = std::unexpected<std::string>;

std::expected<std::string, std::string> text_of(const json::value& v, std::string_view what) {
  if (!v.is_string()) return Fail(std::string(what) + " must be a string");
  return std::string(v.get_string());
}

std::expected<ScriptedToolCall, std::string> tool_call_from_json(const json::value& v) {
  if (!v.is_object()) return Fail("a tool call must be an object");
  ScriptedToolCall call;
  for (const auto& [key, value] : v.get_object()) {
    if (key == "id" || key == "name") {
      auto s = text_of(value, key);
      if (!s) return Fail(s.error());
      (key == "id" ? call.id : call.name) = std::move(*s);
    } else if (key == "arguments") {
      // An object is sent as its JSON text; a string as it is (it may be broken on purpose).
      call.fragments = {value.is_string() ? std::string(value.get_string())
                                          : json::serialize(value)};
    } else {
      return Fail("unknown tool call member `" + std::string(key) + "`");
    }
  }
  if (call.name.empty()) return Fail("a tool call needs a name");
  if (call.fragments.empty()) call.fragments = {"{}"};
  return call;
}

}  // namespace

std::expected<Reply, std::string> reply_from_json(const json::value& v,
                                                  std::shared_ptr<Gate> hold_gate) {
  if (!v.is_object()) return Fail("a reply must be an object");
  Reply reply;
  bool hold = false;
  for (const auto& [key, value] : v.get_object()) {
    if (key == "text") {
      if (value.is_string()) {
        reply.text = {std::string(value.get_string())};
        continue;
      }
      if (!value.is_array()) return Fail("text must be a string or an array of strings");
      for (const auto& piece : value.get_array()) {
        auto s = text_of(piece, "each text piece");
        if (!s) return Fail(s.error());
        reply.text.push_back(std::move(*s));
      }
    } else if (key == "reasoning" || key == "error_body" || key == "finish_reason") {
      auto s = text_of(value, key);
      if (!s) return Fail(s.error());
      (key == "reasoning"    ? reply.reasoning
       : key == "error_body" ? reply.error_body
                             : reply.finish_reason) = std::move(*s);
    } else if (key == "marker") {
      auto s = text_of(value, key);
      if (!s) return Fail(s.error());
      reply.marker = std::move(*s);
    } else if (key == "tool_calls") {
      if (!value.is_array()) return Fail("tool_calls must be an array");
      for (const auto& c : value.get_array()) {
        auto call = tool_call_from_json(c);
        if (!call) return Fail(call.error());
        reply.tool_calls.push_back(std::move(*call));
      }
    } else if (key == "status" || key == "hold_after") {
      const auto n = value.if_int64();
      if (!n || *n < 0 || (key == "status" && (*n < 100 || *n > 599))) {
        return Fail(std::string(key) + " must be " +
                    (key == "status" ? "an HTTP status" : "a count of events"));
      }
      if (key == "status") {
        reply.status = static_cast<int>(*n);
      } else {
        reply.gate_after = static_cast<std::size_t>(*n);
      }
    } else if (key == "hold" || key == "streamed") {
      if (!value.is_bool()) return Fail(std::string(key) + " must be true or false");
      if (key == "hold") {
        hold = value.get_bool();
      } else {
        reply.streamed = value.get_bool();
      }
    } else {
      return Fail("unknown reply member `" + std::string(key) + "`");
    }
  }
  if (hold) reply.gate = std::move(hold_gate);
  return reply;
}

}  // namespace nolva::fakes
