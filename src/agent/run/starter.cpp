#include "agent/run/starter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "agent/definitions/registry.hpp"
#include "agent/policy.hpp"
#include "agent/run/service_model.hpp"
#include "db/projects.hpp"
#include "log/logging.hpp"

namespace nolva::agent::run_starter {

namespace bj = boost::json;

RunAssembly assemble(const RunServices& services, const RunRequest& request) {
  RunAssembly out;
  const auto* def =
      services.definitions ? services.definitions->get(request.agent_def_id) : nullptr;

  auto& config = out.config;
  std::vector<std::string> tools = def ? def->tools : std::vector<std::string>{};
  if (!tools.empty() && std::ranges::find(tools, "*") == tools.end()) {
    config.tool_whitelist = std::move(tools);
  }
  std::optional<types::ApprovalPolicy> def_policy;
  if (def) def_policy = def->approval_policy;
  auto policy = policy::resolve(request.agent_def_id, std::nullopt, def_policy, std::nullopt);
  policy.mode = request.mode;
  config.policy = std::move(policy);
  config.model_role = request.model_role;

  runner::QueryRunner runner;
  runner.model = services.model;
  // Every model call of the run is filed as this caller's, under its conversation and
  // in its own account's call log.
  if (auto service = std::dynamic_pointer_cast<runner::ServiceModel>(services.model)) {
    llm::service::CallerContext caller;
    caller.caller_kind = request.caller_kind;
    caller.dispatch_id = request.dispatch_id;
    caller.origin_conversation_id = request.conversation_id;
    caller.account_id = request.account_id;
    runner.model = service->attributed_to(std::move(caller));
  }
  runner.tools = services.tools ? services.tools : std::make_shared<tools::ToolRegistry>();
  runner.hooks = services.hooks;
  runner.hook_services = services.hook_services;
  runner.definitions = services.definitions;
  out.runner = runner.with_agent_def_id(request.agent_def_id);
  return out;
}

std::unique_ptr<types::AgentContext> make_context(const ContextInputs& inputs,
                                                  const db::DbPool& business) {
  auto ctx = std::make_unique<types::AgentContext>(inputs.conversation_id, inputs.identity,
                                                   inputs.platform);
  auto& meta = ctx->metadata;
  meta["data_dir"] = inputs.data_dir;
  meta["conversation_dir"] = inputs.conversation_dir;
  meta["conversation_id"] = inputs.conversation_id;
  meta["origin_conversation_id"] = inputs.conversation_id;
  meta["is_main_agent"] = inputs.is_main_agent;
  meta["skills"] = bj::array{"*"};
  try {
    auto conn = business.get();
    if (auto memory = db::projects::resolve_project_memory_prompt(*conn, inputs.conversation_id)) {
      meta["project_memory"] = *memory;
    }
    if (auto p = db::projects::project_of_conversation(*conn, inputs.conversation_id)) {
      meta["project_id"] = p->id;
      if (p->root_path) meta["project_root"] = *p->root_path;
      meta["project_context"] = project_context(*p);
    }
  } catch (const std::exception& e) {
    // Without these keys the run simply has no project context.
    logging::get("agent::run_starter")
        ->warn("project context unavailable conversation_id={} error={}", inputs.conversation_id,
               e.what());
  }
  return ctx;
}

std::string project_context(const db::projects::Project& p) {
  if (!p.root_path) {
    return fmt::format(
        "本会话属于项目「{}」(id: {})。文件形态交付物(报告/文档/原件等最终成果)必须经 "
        "task_ops.publish 发布到项目产物库(有任务时传 key;无任务时传 file_path "
        "直发),用户在项目主页「产物/文件」区查看;只写会话目录用户看不到。同构多条结构化记录则走 "
        "agent_emit 进数据集(「数据」页可见),已入库的数据就是交付物,不必再写成文件重复发布。",
        p.name, p.id);
  }
  return fmt::format(
      "本会话属于项目「{}」(id: {}),项目绑定本地文件夹:{}。\n文件形态交付物(报告/文档/原件等最终"
      "成果)必须发布,不能只留在会话目录:文件先 file_ops.write 写出,再 task_ops.publish(有任务时"
      "传 key 发布任务产物;无任务时传 file_path 直发)。发布后文件真身落在 "
      "{}/deliverables/ "
      "下,用户直接在自己的文件夹里看到。同构多条结构化记录(商品/条目/每期数据等)则走 agent_emit "
      "进数据集,用户在「数据」页直接可见——已入库的数据就是交付物,不必再写成文件重复发布。",
      p.name, p.id, *p.root_path, *p.root_path);
}

}  // namespace nolva::agent::run_starter
