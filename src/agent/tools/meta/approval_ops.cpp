#include "agent/tools/meta/approval_ops.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "agent/definitions/json_codecs.hpp"
#include "agent/text.hpp"
#include "agent/tools/items.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "db/conversations.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"

namespace nolva::util::json {

void Codec<agent::tools::meta::ApprovalItem>::read(const bj::value& v,
                                                   agent::tools::meta::ApprovalItem& out,
                                                   Reader& r) {
  using namespace agent::tools::meta;
  static constexpr std::array<std::string_view, 5> kOps = {"request", "wait", "check", "list",
                                                           "respond"};
  const auto item = read_typed_item(v, kOps, true, r);
  out.op = static_cast<ApprovalItem::Op>(item.op);
  switch (out.op) {
    case ApprovalItem::Op::Request:
      out.request = read_item_data<RequestApprovalData>(*item.data, r);
      break;
    case ApprovalItem::Op::Wait:
      out.wait = read_item_data<agent::tools::approval::WaitApprovalData>(*item.data, r);
      break;
    case ApprovalItem::Op::Check:
      out.check = read_item_data<CheckApprovalData>(*item.data, r);
      break;
    case ApprovalItem::Op::List:
      out.list = read_item_data<ListApprovalsData>(*item.data, r);
      break;
    case ApprovalItem::Op::Respond:
      out.respond = read_item_data<RespondApprovalData>(*item.data, r);
      break;
  }
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::meta {

namespace bj = boost::json;
namespace requests = db::approval_requests;
using types::ToolErrorKind;

namespace {

auto log() { return logging::get("agent::tools::meta::approval_ops"); }

bj::value opt_text(const std::optional<std::string>& s) {
  return s ? bj::value(bj::string_view(*s)) : bj::value(nullptr);
}

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

constexpr std::string_view kOperationGuide =
    "request: 发起审批请求（异步，立即返回 approval_id）。data = {title(str,必填): 简短标题, "
    "context(str,可选): 任务上下文详情, question(str,必填): 需要商户回答的问题, "
    "options(str[],可选): 建议选项(最多3个), priority(str,可选,enum:urgent|normal|low): 优先级}\n"
    "\n"
    "wait: ⏳【阻塞】等待用户对一个 approval 做出回复，最多等 timeout_ms 毫秒。标准阻塞模式：先 "
    "request，拿到 approval_id 后立即 wait；主人回复后 wait 立即返回 status='resolved' "
    "和回复内容，本轮继续、上下文不丢；超时返回 status='timeout'，此时告诉用户"
    "「审批已发出，您随时回复后我会继续」并结束本轮——之后的回复会自动唤起新一轮对话。"
    "data = {approval_id(str,必填): request 返回的 id, timeout_ms(int,可选,默认 300000=5min, "
    "上限 1800000=30min)}\n"
    "\n"
    "check: 一次性查询审批状态（不阻塞）。data = {approval_id(str,必填)}\n"
    "list: 查看我的审批列表。data = {status(str,可选,enum:pending|resolved): 状态筛选}\n"
    "respond: "
    "⚠️【代点审批·需授权】代主人对审批做出回复（同意/拒绝/"
    "自定义）。只有当主人在当前对话里"
    "明示授权（如「你帮我同意」「按方案 B 通过」「全部拒绝」）时才可调用，并必须把主人原话填进 "
    "authorization_quote 以备审计。data = {approval_id(str,必填), response(str,必填): "
    "写入审批的回复内容, user_authorized(bool,必填,必须为 true), authorization_quote(str,必填): "
    "主人的授权原话}";

constexpr std::string_view kNotAuthorized =
    "respond_approval 拒绝执行：主人未明示授权（user_authorized=false）。请先在聊天里向主人确认"
    "\"是否需要我代你同意/拒绝该审批\"，得到肯定回复后再调，并把主人原话填进 "
    "authorization_quote。";
constexpr std::string_view kQuoteMissing =
    "respond_approval 拒绝执行：必须把主人当次的授权原话填进 authorization_quote 用于审计。";
constexpr std::string_view kQuoteNotInTurn =
    "respond_approval 拒绝执行：authorization_quote 与主人本轮的消息不符。只有主人在当前这一轮"
    "亲口说过的授权才算数，请先在聊天里向主人确认，并原样引用主人的话。";
constexpr std::string_view kFrameworkKind =
    "该审批是框架强制的工具/消费授权,只能由主人在审批卡上批准,AI 不能代点。"
    "请让主人在前端点「批准/拒绝」。";
constexpr std::string_view kBlueprintKind =
    "blueprint 审批需经审批卡(HTTP)落地才会真正创建/修改 SubAgent,AI "
    "代点不生效且会锁死后续批准。请让主人在前端处理。";

}  // namespace

bool quote_in_current_turn(const db::DbPool& pool, std::string_view conversation_id,
                           std::string_view quote) {
  const auto wanted = trim_space(quote);
  if (wanted.empty() || conversation_id.empty()) return false;
  // A turn is opened by the newest user message; tool records and the assistant's
  // in-turn messages may follow it. Earlier turns end at the assistant's reply.
  const auto rows =
      db::conversations::load_active_messages_window(pool, conversation_id, std::nullopt, 200);
  bool in_turn = false;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->kind != "message") continue;
    const bool from_user = it->role == "user";
    if (!from_user) {
      if (in_turn) break;
      continue;
    }
    in_turn = true;
    if (it->content && it->content->find(wanted) != std::string::npos) return true;
  }
  return false;
}

ApprovalOps::ApprovalOps(approval::ApprovalServices services, std::shared_ptr<MetaHub> hub)
    : services_(std::move(services)), hub_(std::move(hub)) {}

std::string ApprovalOps::description() const {
  return "审批请求管理：当遇到无法自行决策的问题时，发起审批请求等待商户回复。支持发起、查询、"
         "列表操作。";
}

bj::value ApprovalOps::parameters_schema() const {
  bj::object type_prop;
  type_prop["type"] = "string";
  type_prop["enum"] = bj::array{"request", "wait", "check", "list", "respond"};
  type_prop["description"] = kOperationGuide;
  bj::object data_prop;
  data_prop["type"] = "object";
  data_prop["description"] = "与 type 对应的数据";
  bj::object item;
  item["type"] = "object";
  item["required"] = bj::array{"type", "data"};
  item["properties"] = bj::object{{"type", std::move(type_prop)}, {"data", std::move(data_prop)}};
  bj::object items;
  items["type"] = "array";
  items["description"] = "审批操作列表";
  items["items"] = std::move(item);
  bj::object schema;
  schema["type"] = "object";
  schema["properties"] = bj::object{{"items", std::move(items)}};
  schema["required"] = bj::array{"items"};
  return schema;
}

boost::asio::awaitable<ToolResult> ApprovalOps::execute(bj::value args, const AgentContext& ctx) {
  const auto items = parse_items<ApprovalItem>(args);
  const std::string identity = ctx.identity_id;
  auto run = [&](const ApprovalItem& item) -> boost::asio::awaitable<ToolResult> {
    switch (item.op) {
      case ApprovalItem::Op::Request:
        co_return co_await exec_request_approval(item.request, ctx);
      case ApprovalItem::Op::Wait:
        co_return co_await approval::exec_wait_approval(services_, item.wait, identity,
                                                        ctx.conversation_id);
      case ApprovalItem::Op::Check:
        co_return co_await exec_check_approval(item.check, identity);
      case ApprovalItem::Op::List:
        co_return co_await exec_list_approvals(item.list, identity);
      case ApprovalItem::Op::Respond:
        co_return co_await exec_respond_approval(item.respond, ctx);
    }
    co_return ToolResult{};
  };
  auto done = co_await run_items(items, run);
  if (done.failure) co_return std::move(*done.failure);

  // Each item's line, followed by its data printed in full when it has any.
  std::vector<std::string> texts;
  bj::array results;
  for (const auto& r : done.results) {
    texts.push_back(r.data ? r.content + "\n" + util::json::dump_pretty(*r.data) : r.content);
    results.push_back(
        bj::object{{"output", r.content}, {"data", r.data ? *r.data : bj::value(nullptr)}});
  }
  co_return ToolResult::success_with_data(numbered(texts, "\n"),
                                          bj::object{{"results", std::move(results)}});
}

boost::asio::awaitable<ToolResult> ApprovalOps::exec_request_approval(
    const RequestApprovalData& data, const AgentContext& ctx) {
  auto target = approval::derive_approval_target(ctx);
  const auto title = trimmed(data.title);
  if (title.empty()) co_return ToolResult::error("title is required");
  const auto question = trimmed(data.question);
  if (question.empty()) co_return ToolResult::error("question is required");

  const auto facts = run_facts(ctx);
  approval::NewApproval request;
  request.identity_id = facts.identity;
  request.agent_id = facts.agent_id;
  request.conversation_id = facts.conversation_id;
  request.title = title;
  request.context = data.context.value_or("");
  request.question = question;
  request.dispatch_id = approval::derive_dispatch_id(ctx);
  request.target = std::move(target);
  request.priority = data.priority.value_or("normal");
  if (data.options) {
    bj::array options;
    for (const auto& o : *data.options) options.emplace_back(o);
    request.options = util::json::dump(options);
  }
  const auto id = co_await approval::create_approval_request(services_.pool, *hub_, request);
  co_return ToolResult::success_with_data(
      fmt::format("Approval request submitted (id: {}). The merchant will be notified. You should "
                  "continue handling other tasks -- the response will be automatically provided "
                  "when available.",
                  id),
      bj::object{{"approval_id", id}, {"status", "pending"}});
}

boost::asio::awaitable<ToolResult> ApprovalOps::exec_check_approval(const CheckApprovalData& data,
                                                                    const std::string& identity) {
  const auto id = trimmed(data.approval_id);
  if (id.empty()) co_return ToolResult::error("approval_id is required");
  auto row = co_await runtime::blocking([&] {
    auto conn = services_.pool.get();
    return requests::get_by_id(*conn, id);
  });
  if (!row || row->identity_id != identity) {
    co_return ToolResult::error_with_kind(ToolErrorKind::NotFound,
                                          fmt::format("Approval {} not found", id));
  }
  bj::object out{{"id", row->id},
                 {"status", row->status},
                 {"title", row->title},
                 {"question", row->question},
                 {"created_at", row->created_at}};
  if (row->response) {
    out["response"] = *row->response;
    out["responded_at"] = opt_text(row->responded_at);
  }
  co_return ToolResult::success_with_data(
      fmt::format("Approval '{}': status={}, response={}", row->title, row->status,
                  row->response.value_or("(none)")),
      std::move(out));
}

boost::asio::awaitable<ToolResult> ApprovalOps::exec_list_approvals(const ListApprovalsData& data,
                                                                    const std::string& identity) {
  auto rows = co_await runtime::blocking([&] {
    auto conn = services_.pool.get();
    return requests::list_by_identity(*conn, identity, data.status, std::nullopt, 50, 0);
  });
  bj::array list;
  for (const auto& row : rows) {
    list.push_back(bj::object{{"id", row.id},
                              {"title", row.title},
                              {"status", row.status},
                              {"question", row.question},
                              {"response", opt_text(row.response)},
                              {"created_at", row.created_at}});
  }
  co_return ToolResult::success_with_data(fmt::format("{} approval(s) found", rows.size()),
                                          std::move(list));
}

boost::asio::awaitable<ToolResult> ApprovalOps::exec_respond_approval(
    const RespondApprovalData& data, const AgentContext& ctx) {
  const auto id = trimmed(data.approval_id);
  if (id.empty()) co_return ToolResult::error("approval_id is required");
  const auto response = trimmed(data.response);
  if (response.empty()) co_return ToolResult::error("response is required");
  if (!data.user_authorized) co_return ToolResult::error(kNotAuthorized);
  const auto quote = trimmed(data.authorization_quote.value_or(""));
  if (quote.empty()) co_return ToolResult::error(kQuoteMissing);

  // The model's say-so is not an authorisation: the words must be the owner's, in
  // this turn of the conversation the run belongs to.
  const auto conversation = ctx.meta_string("conversation_id").value_or(ctx.conversation_id);
  const bool quoted = co_await runtime::blocking(
      [&] { return quote_in_current_turn(services_.pool, conversation, quote); });
  if (!quoted)
    co_return ToolResult::error_with_kind(ToolErrorKind::PermissionDenied, kQuoteNotInTurn);

  auto row = co_await runtime::blocking([&] {
    auto conn = services_.pool.get();
    return requests::get_by_id(*conn, id);
  });
  if (!row) {
    co_return ToolResult::error_with_kind(ToolErrorKind::NotFound,
                                          fmt::format("Approval {} not found", id));
  }
  if (row->identity_id != ctx.identity_id) {
    co_return ToolResult::error_with_kind(ToolErrorKind::PermissionDenied,
                                          "无权操作：审批不属于当前身份。");
  }
  const auto kind = row->kind.value_or("");
  if (kind == "tool_approval" || kind == "spending") co_return ToolResult::error(kFrameworkKind);
  if (kind.starts_with("subagent_blueprint")) co_return ToolResult::error(kBlueprintKind);
  if (row->status != "pending") {
    co_return ToolResult::error(
        fmt::format("审批 {} 当前状态为 {}，不可再回复。", id, row->status));
  }
  struct Answer {
    bool changed = false;
    std::uint32_t pending = 0;
  };
  const auto answer = co_await runtime::blocking([&] {
    auto conn = services_.pool.get();
    Answer a;
    a.changed = requests::respond(*conn, id, response);
    if (a.changed) a.pending = requests::count_pending(*conn, ctx.identity_id);
    return a;
  });
  if (!answer.changed) co_return ToolResult::error("Already responded, expired, or cancelled");
  hub_->approval_response_received(id, row->agent_id, row->conversation_id);
  hub_->approval_count_changed(answer.pending);
  const bool woke =
      services_.waiters->fire_waiter(id, approval::ApprovalWakeup{"resolved", response});
  log()->warn(
      "AI 代主人回复了审批 phase=approval.agent_responded approval_id={} response_len={} "
      "authorization_quote={} woke_waiter={}",
      id, response.size(), quote, woke);
  co_return ToolResult::success_with_data(
      fmt::format(
          "已代主人回复审批「{}」（回复: {}）。请在下一句话告知主人「我按你刚才的「{}」帮你点了 "
          "X」。",
          row->title, response, quote),
      bj::object{{"approval_id", id}, {"status", "resolved"}, {"response", response}});
}

}  // namespace nolva::agent::tools::meta
