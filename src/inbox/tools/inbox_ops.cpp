#include "inbox/tools/inbox_ops.hpp"

#include <fmt/format.h>

#include "inbox/tools/common.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::inbox::tools {

namespace bj = boost::json;

namespace {

constexpr std::string_view kOps[] = {"deliver", "list", "mark_read", "mark_acted", "archive"};

std::optional<std::string> opt_string(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string())
    throw ItemError{fmt::format("invalid type: {}, expected a string for `{}`", json_type_name(it->value()), key), true};
  return std::string(it->value().get_string());
}

std::vector<std::string> split_states(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = std::min(text.find(',', start), text.size());
    auto piece = text.substr(start, end - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

struct Batch {
  const service::InboxService& service;
  std::string agent_id;
  int64_t now_ms;
  std::optional<std::string> ctx_dispatch;
  std::optional<std::string> ctx_trace;

  bj::object run(std::string_view op, const bj::object& data) const {
    bj::object out;
    out["op"] = op;
    if (op == "deliver") {
      auto delivery = service::delivery_from_json(data, true);
      if (!delivery) throw ItemError{delivery.error(), true};
      if (!data.contains("dispatch_id") || data.at("dispatch_id").is_null()) delivery->dispatch_id = ctx_dispatch;
      if (!data.contains("trace_id") || data.at("trace_id").is_null()) delivery->trace_id = ctx_trace;
      delivery->source = service::SourceAgent{agent_id};
      const auto event_type = delivery->event_type;
      auto receipt = service.deliver(std::move(*delivery), now_ms);
      out["event_type"] = event_type;
      out["inbox_id"] = receipt.id;
      out["is_new"] = receipt.is_new;
      out["catalog_version"] = receipt.catalog_version ? bj::value(*receipt.catalog_version) : bj::value();
      return out;
    }
    if (op == "list") {
      store::ListFilter filter;
      if (auto states = opt_string(data, "states")) filter.states = split_states(*states);
      filter.event_type = opt_string(data, "event_type");
      filter.trace_id = opt_string(data, "trace_id");
      if (auto it = data.find("limit"); it != data.end() && !it->value().is_null()) {
        const auto& l = it->value();
        if (l.is_uint64()) {
          filter.limit = l.get_uint64();
        } else if (l.is_int64() && l.get_int64() >= 0) {
          filter.limit = static_cast<std::size_t>(l.get_int64());
        } else {
          throw ItemError{fmt::format("invalid type: {}, expected usize for `limit`", json_type_name(l)), true};
        }
      }
      bj::array items;
      for (const auto& item : service.store()->list(filter)) items.push_back(store::to_json(item));
      out["items"] = std::move(items);
      return out;
    }
    auto id = opt_string(data, "inbox_id");
    if (!id) throw ItemError{"missing field `inbox_id`", true};
    out["inbox_id"] = *id;
    if (op == "mark_read") {
      out["changed"] = service.mark_read(*id, now_ms);
    } else if (op == "mark_acted") {
      const auto actor = "agent:" + agent_id;
      out["changed"] = service.mark_acted(*id, actor, now_ms);
      out["actor"] = actor;
    } else {
      out["changed"] = service.archive(*id, now_ms);
    }
    return out;
  }
};

std::optional<std::string> meta_nonempty(const agent::tools::AgentContext& ctx, std::string_view key) {
  auto v = ctx.meta_string(key);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::string InboxOps::description() const {
  return "通用 Inbox 操作（PR-9）：deliver 主动给用户推一条 inbox 卡片（适合 Agent 自创事件，需先用 "
         "event_catalog_ops.register 登记）；list 查看 当前 inbox；mark_read/mark_acted/archive 改状态。"
         "source_agent 由后端 从调用上下文注入，不接受参数中的覆盖。";
}

bj::value InboxOps::parameters_schema() const { return items_schema(kOps); }

boost::asio::awaitable<agent::tools::ToolResult> InboxOps::execute(bj::value args,
                                                                   const agent::tools::AgentContext& ctx) {
  const bj::array* items = nullptr;
  if (args.is_object()) {
    auto it = args.get_object().find("items");
    if (it != args.get_object().end() && it->value().is_array()) items = &it->value().get_array();
  }
  if (!items)
    co_return agent::tools::ToolResult::error(
        "invalid inbox_ops input: missing or non-array `items`. Shape: "
        "{\"items\":[{\"type\":\"deliver|list|mark_read|mark_acted|archive\",\"data\":{...}}]}.");
  auto agent_id = resolve_agent_id(ctx);
  if (!agent_id) co_return agent::tools::ToolResult::error(agent_id.error());
  auto service = resolve_();
  if (!service) co_return agent::tools::ToolResult::error("inbox unavailable: no account is mounted");
  Batch batch{*service, *agent_id, util::now_ms(), meta_nonempty(ctx, "dispatch_id"),
              meta_nonempty(ctx, "trace_id")};
  ItemsSpec spec;
  spec.ops = kOps;
  spec.parse_failed = [](std::size_t i, const std::string& why, const bj::value& item) {
    return fmt::format("items[{}] parse failed: {}. You sent: {}", i, why, util::json::dump(item));
  };
  auto outcome = co_await runtime::blocking([&] {
    return run_items(*items, spec, [&](const std::string& op, const bj::object& data) { return batch.run(op, data); });
  });
  auto summary = batch_summary("inbox_ops", outcome.results.size(), outcome.failed,
                               "re-delivering succeeded ones produces duplicate cards");
  co_return agent::tools::ToolResult::success_with_data(agent::tools::ToolResult::maybe_truncate(summary),
                                                        bj::object{{"results", std::move(outcome.results)}});
}

}  // namespace nolva::inbox::tools
