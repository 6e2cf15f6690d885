// The wire text of scripted replies, in both protocols.

#include <boost/json.hpp>

#include "fakes/fake_llm_provider.hpp"
#include "util/json.hpp"

namespace nolva::fakes {

namespace json = boost::json;

namespace {

std::string data(const json::value& v) { return "data: " + util::json::dump(v) + "\n\n"; }

std::string event(std::string_view type, const json::value& v) {
  return "event: " + std::string(type) + "\n" + data(v);
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

json::object openai_usage(const Reply& r) {
  return {{"prompt_tokens", r.input_tokens},
          {"completion_tokens", r.output_tokens},
          {"total_tokens", r.input_tokens + r.output_tokens}};
}

json::object openai_delta_event(const std::string& model, json::object delta) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"model", model},
          {"choices", json::array{json::object{{"index", 0}, {"delta", std::move(delta)}}}}};
}

std::string openai_finish(const Reply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "stop" : "tool_calls";
}

std::string anthropic_stop(const Reply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "end_turn" : "tool_use";
}

}  // namespace

Reply Reply::text_reply(std::vector<std::string> pieces) {
  Reply r;
  r.text = std::move(pieces);
  return r;
}

Reply Reply::error(int status, std::string body) {
  Reply r;
  r.status = status;
  if (!body.empty()) r.error_body = std::move(body);
  return r;
}

std::vector<std::string> openai_events(const Reply& r, const std::string& model) {
  std::vector<std::string> out;
  if (!r.reasoning.empty()) {
    out.push_back(data(
        openai_delta_event(model, {{"role", "assistant"}, {"reasoning_content", r.reasoning}})));
  }
  for (const auto& piece : r.text) {
    out.push_back(data(openai_delta_event(model, {{"content", piece}})));
  }
  const std::size_t n = r.tool_calls.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t index = r.tool_calls_out_of_order ? n - 1 - k : k;
    const auto& call = r.tool_calls[index];
    for (std::size_t f = 0; f < std::max<std::size_t>(call.fragments.size(), 1); ++f) {
      json::object function;
      if (f == 0) function.emplace("name", call.name);
      function.emplace("arguments", f < call.fragments.size() ? call.fragments[f] : "");
      json::object tc{{"index", index}};
      if (f == 0 && !call.id.empty()) {
        tc.emplace("id", call.id);
        tc.emplace("type", "function");
      }
      tc.emplace("function", std::move(function));
      out.push_back(data(openai_delta_event(model, {{"tool_calls", json::array{tc}}})));
    }
  }
  if (r.truncate) return out;
  if (r.usage_at == Reply::UsageAt::BeforeFinish) {
    out.push_back(data(json::object{{"choices", json::array()}, {"usage", openai_usage(r)}}));
  }
  if (r.stream_error_type) {
    out.push_back(data(json::object{{"error", json::object{{"message", r.stream_error_message},
                                                           {"type", *r.stream_error_type}}}}));
    return out;
  }
  auto finish = openai_delta_event(model, {});
  finish["choices"].as_array()[0].as_object()["finish_reason"] = openai_finish(r);
  if (r.usage_at == Reply::UsageAt::WithFinish) finish["usage"] = openai_usage(r);
  out.push_back(data(finish));
  if (r.usage_at == Reply::UsageAt::AfterFinish) {
    out.push_back(data(json::object{
        {"id", "chatcmpl-fake"}, {"choices", json::array()}, {"usage", openai_usage(r)}}));
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::vector<std::string> anthropic_events(const Reply& r, const std::string& model) {
  std::vector<std::string> out;
  const bool usage = r.usage_at != Reply::UsageAt::None;
  json::object message{{"id", "msg_fake"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model},
                       {"content", json::array()}};
  if (usage)
    message.emplace("usage", json::object{{"input_tokens", r.input_tokens}, {"output_tokens", 1}});
  out.push_back(
      event("message_start", json::object{{"type", "message_start"}, {"message", message}}));
  int index = 0;
  auto block = [&](json::object start, const std::vector<json::object>& deltas) {
    out.push_back(event("content_block_start", json::object{{"type", "content_block_start"},
                                                            {"index", index},
                                                            {"content_block", std::move(start)}}));
    for (const auto& d : deltas) {
      out.push_back(
          event("content_block_delta",
                json::object{{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
    }
    out.push_back(event("content_block_stop",
                        json::object{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  };
  if (!r.reasoning.empty()) {
    block({{"type", "thinking"}, {"thinking", ""}},
          {json::object{{"type", "thinking_delta"}, {"thinking", r.reasoning}}});
  }
  if (!r.text.empty()) {
    std::vector<json::object> deltas;
    for (const auto& piece : r.text) deltas.push_back({{"type", "text_delta"}, {"text", piece}});
    block({{"type", "text"}, {"text", ""}}, deltas);
  }
  for (const auto& call : r.tool_calls) {
    std::vector<json::object> deltas;
    for (const auto& f : call.fragments)
      deltas.push_back({{"type", "input_json_delta"}, {"partial_json", f}});
    block({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", json::object()}},
          deltas);
  }
  if (r.truncate) return out;
  if (r.stream_error_type) {
    out.push_back(
        event("error", json::object{{"type", "error"},
                                    {"error", json::object{{"type", *r.stream_error_type},
                                                           {"message", r.stream_error_message}}}}));
    return out;
  }
  json::object delta{
      {"type", "message_delta"},
      {"delta", json::object{{"stop_reason", anthropic_stop(r)}, {"stop_sequence", nullptr}}}};
  if (usage) delta.emplace("usage", json::object{{"output_tokens", r.output_tokens}});
  out.push_back(event("message_delta", delta));
  out.push_back(event("message_stop", json::object{{"type", "message_stop"}}));
  return out;
}

std::string openai_body(const Reply& r, const std::string& model) {
  json::object message{{"role", "assistant"}};
  const auto text = joined(r.text);
  message.emplace("content", r.text.empty() && !r.tool_calls.empty() ? json::value(nullptr)
                                                                     : json::value(text));
  if (!r.reasoning.empty()) message.emplace("reasoning_content", r.reasoning);
  if (!r.tool_calls.empty()) {
    json::array calls;
    for (const auto& c : r.tool_calls) {
      json::object call;
      if (!c.id.empty()) call.emplace("id", c.id);
      call.emplace("type", "function");
      call.emplace("function", json::object{{"name", c.name}, {"arguments", joined(c.fragments)}});
      calls.push_back(std::move(call));
    }
    message.emplace("tool_calls", std::move(calls));
  }
  json::object body{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", model},
      {"choices", json::array{json::object{
                      {"index", 0}, {"message", message}, {"finish_reason", openai_finish(r)}}}}};
  if (r.usage_at != Reply::UsageAt::None) body.emplace("usage", openai_usage(r));
  return util::json::dump(body);
}

std::string anthropic_body(const Reply& r, const std::string& model) {
  json::array content;
  if (!r.reasoning.empty())
    content.push_back(json::object{{"type", "thinking"}, {"thinking", r.reasoning}});
  if (!r.text.empty()) content.push_back(json::object{{"type", "text"}, {"text", joined(r.text)}});
  for (const auto& c : r.tool_calls) {
    boost::system::error_code ec;
    auto input = json::parse(joined(c.fragments), ec);
    if (ec) input = json::object();
    content.push_back(
        json::object{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", input}});
  }
  json::object body{{"id", "msg_fake"}, {"type", "message"},  {"role", "assistant"},
                    {"model", model},   {"content", content}, {"stop_reason", anthropic_stop(r)}};
  if (r.usage_at != Reply::UsageAt::None) {
    body.emplace("usage", json::object{{"input_tokens", r.input_tokens},
                                       {"output_tokens", r.output_tokens}});
  }
  return util::json::dump(body);
}

}  // namespace nolva::fakes
