#include "agent/tools/meta/feedback_ops.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "agent/definitions/json_codecs.hpp"
#include "agent/hooks/types.hpp"
#include "agent/text.hpp"
#include "agent/tools/items.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "platform/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::agent::tools::meta {
namespace {

struct SubmitData {
  std::string category;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> severity;
  std::optional<boost::json::value> context;
  static constexpr std::string_view kRecordName = "SubmitData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SubmitData;
    return std::tuple{field<&R::category>("category").required(),
                      field<&R::content>("content").required(), field<&R::title>("title"),
                      field<&R::severity>("severity"),
                      field<&R::context, hooks::AnyJsonCodec>("context")};
  }
};

constexpr std::array<std::string_view, 5> kCategories = {"bug", "feature", "improvement",
                                                         "question", "other"};
constexpr std::array<std::string_view, 4> kSeverities = {"low", "medium", "high", "critical"};

}  // namespace
}  // namespace nolva::agent::tools::meta

namespace nolva::util::json {

void Codec<agent::tools::meta::FeedbackItem>::read(const bj::value& v,
                                                   agent::tools::meta::FeedbackItem& out,
                                                   Reader& r) {
  using namespace agent::tools::meta;
  static constexpr std::array<std::string_view, 2> kOps = {"submit", "list_categories"};
  const auto item = read_typed_item(v, kOps, false, r);
  out.op = static_cast<FeedbackItem::Op>(item.op);
  if (out.op == FeedbackItem::Op::ListCategories) {
    require_no_data(item.data, r);
    return;
  }
  if (item.data == nullptr) r.fail("missing field `data`");
  auto d = read_item_data<SubmitData>(*item.data, r);
  out.category = std::move(d.category);
  out.content = std::move(d.content);
  out.title = std::move(d.title);
  out.severity = std::move(d.severity);
  // A JSON null context counts as absent.
  if (d.context && !d.context->is_null()) out.context = std::move(d.context);
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::meta {

namespace bj = boost::json;

namespace {

bj::array names(std::span<const std::string_view> list) {
  bj::array out;
  for (auto n : list) out.emplace_back(n);
  return out;
}

bool listed(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

struct ItemFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

boost::asio::awaitable<bj::value> UnwiredFeedbackSubmitter::post_feedback(bj::object,
                                                                          const AgentContext&) {
  throw std::runtime_error(
      "feedback cannot be sent yet: this build has no connection to the platform's feedback "
      "service");
  co_return bj::value();
}

boost::asio::awaitable<bj::value> PlatformFeedbackSubmitter::post_feedback(
    bj::object body, const AgentContext& ctx) {
  if (!ctx.platform) throw std::runtime_error("not authenticated");
  auto reply = co_await ctx.platform->post("/feedback", bj::value(std::move(body)));
  co_return std::move(reply.value);
}

std::string FeedbackOpsTool::description() const {
  return "Submit experience feedback to the platform. Use when you encounter tool errors, "
         "unintuitive APIs, unnecessary steps, or missing capabilities. Read the `feedback` skill "
         "first for report format and trigger rules.";
}

bj::value FeedbackOpsTool::parameters_schema() const {
  bj::object data_props;
  data_props["category"] = bj::object{
      {"type", "string"}, {"enum", names(kCategories)}, {"description", "Feedback category"}};
  data_props["content"] =
      bj::object{{"type", "string"}, {"description", "Feedback body (5-5000 chars)"}};
  data_props["title"] = bj::object{{"type", "string"}, {"description", "Optional short title"}};
  data_props["severity"] = bj::object{
      {"type", "string"}, {"enum", names(kSeverities)}, {"description", "Severity level"}};
  data_props["context"] = bj::object{
      {"type", "object"},
      {"description", "Arbitrary context payload (conversation_id, error traces, etc.)"}};
  bj::object data{{"type", "object"},
                  {"properties", std::move(data_props)},
                  {"required", bj::array{"category", "content"}}};
  bj::object submit{{"type", "object"},
                    {"properties", bj::object{{"type", bj::object{{"const", "submit"}}},
                                              {"data", std::move(data)}}},
                    {"required", bj::array{"type", "data"}}};
  bj::object list{{"type", "object"},
                  {"properties", bj::object{{"type", bj::object{{"const", "list_categories"}}}}},
                  {"required", bj::array{"type"}}};
  return bj::object{
      {"type", "object"},
      {"properties",
       bj::object{
           {"items", bj::object{{"type", "array"},
                                {"items", bj::object{{"oneOf", bj::array{std::move(submit),
                                                                         std::move(list)}}}}}}}},
      {"required", bj::array{"items"}}};
}

boost::asio::awaitable<ToolResult> FeedbackOpsTool::execute(bj::value args,
                                                            const AgentContext& ctx) {
  auto input = util::json::read<ItemsInput<FeedbackItem>>(args, util::json::Form::Json);
  if (!input) throw ToolArgsError(fmt::format("bad params: {}", input.error().text()));
  bj::array entries;
  bool any_ok = false;
  for (const auto& item : input->items) {
    bj::object entry;
    try {
      bj::object data;
      if (item.op == FeedbackItem::Op::ListCategories) {
        data = bj::object{{"categories", names(kCategories)}, {"severities", names(kSeverities)}};
      } else {
        data = co_await submit(item, ctx);
      }
      entry = bj::object{{"ok", true}, {"data", std::move(data)}};
      any_ok = true;
    } catch (const std::exception& e) {
      entry = bj::object{{"ok", false}, {"error", e.what()}};
    }
    entries.push_back(std::move(entry));
  }
  auto text = util::json::dump_pretty(bj::object{{"results", std::move(entries)}});
  if (any_ok) co_return ToolResult::success(std::move(text));
  ToolResult failed;
  failed.content = std::move(text);
  failed.is_error = true;
  co_return failed;
}

boost::asio::awaitable<bj::object> FeedbackOpsTool::submit(const FeedbackItem& item,
                                                           const AgentContext& ctx) {
  if (!listed(kCategories, item.category)) {
    throw ItemFailure(fmt::format("invalid category '{}'; must be one of: {}", item.category,
                                  fmt::join(kCategories, ", ")));
  }
  const std::string content(trim_space(item.content));
  const auto chars = util::char_count(content);
  if (chars < 5) throw ItemFailure("content too short (min 5 chars)");
  if (chars > 5000) throw ItemFailure("content too long (max 5000 chars)");
  if (item.severity && !listed(kSeverities, *item.severity)) {
    throw ItemFailure(fmt::format("invalid severity '{}'; must be one of: {}", *item.severity,
                                  fmt::join(kSeverities, ", ")));
  }
  bj::object body{{"source", "desktop_agent"},
                  {"category", item.category},
                  {"content", content},
                  {"app_version", kFeedbackAppVersion},
                  {"os", "linux"},
                  {"os_version", "unix"}};
  if (item.title) {
    if (const auto title = trim_space(*item.title); !title.empty()) body["title"] = title;
  }
  if (item.severity) body["severity"] = *item.severity;  // the accepted values are lower case
  bj::value context = item.context ? *item.context : bj::value(bj::object{});
  if (context.is_object()) {
    context.get_object()["agent_id"] = ctx.identity_id;
    context.get_object()["session_id"] = ctx.conversation_id;
  }
  body["context"] = std::move(context);
  bj::value reply;
  try {
    reply = co_await submitter_->post_feedback(std::move(body), ctx);
  } catch (const std::exception& e) {
    throw ItemFailure(fmt::format("platform /feedback request failed: {}", e.what()));
  }
  co_return bj::object{
      {"submitted", true}, {"category", item.category}, {"platform_response", std::move(reply)}};
}

}  // namespace nolva::agent::tools::meta
