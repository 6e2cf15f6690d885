#include "llm/service.hpp"

// g++ 12 inlines Asio's coroutine-frame deallocation into send() and then misreads the
// recycling allocator's aligned_alloc/free pair as mismatched; the pairing is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>

#include "log/logging.hpp"
#include "llm/protocol/factory.hpp"
#include "util/json.hpp"

namespace nolva::llm::service {

namespace asio = boost::asio;
namespace json = boost::json;
using error::LlmError;
using instance::ModelInstance;
using instance::ModelRole;
using types::InferenceConfig;
using types::LlmResponse;
using types::Message;

namespace {

constexpr std::string_view kLogTarget = "llm::service";
constexpr std::string_view kPromptTarget = "llm::prompt";

using SteadyClock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

std::string via(const ModelInstance& i) {
  return i.source == instance::ModelSource::Gateway ? "gateway" : "direct";
}

void record_usage(CallRecord& rec, const types::TokenUsage& usage, SteadyClock::time_point start) {
  rec.input = usage.input_tokens;
  rec.output = usage.output_tokens;
  rec.sum = usage.input_tokens + usage.output_tokens;
  rec.duration_ms = elapsed_ms(start);
}

void fail(CallRecord& rec, const LlmError& e, SteadyClock::time_point start) {
  rec.error = e.display();
  rec.duration_ms = elapsed_ms(start);
  rec.status = "failed";
}

// Emits the record when the call ends, however it ends (a dropped call included).
class RecordScope {
 public:
  explicit RecordScope(std::function<void(const CallRecord&)> emit) : emit_(std::move(emit)) {}
  ~RecordScope() { emit_(record); }
  CallRecord record;

 private:
  std::function<void(const CallRecord&)> emit_;
};

json::value prompt_json(const std::vector<Message>& messages) {
  json::array out;
  for (const auto& m : messages) {
    json::array parts;
    for (const auto& part : m.content) {
      if (const auto* img = std::get_if<types::ImagePart>(&part)) {
        parts.push_back(json::object{{"type", "image"},
                                     {"media_type", img->media_type},
                                     {"base64_bytes", img->base64.size()}});
      } else {
        parts.push_back(json::value_from(part));
      }
    }
    json::object msg{{"role", types::to_json_text(m.role)}, {"content", std::move(parts)}};
    if (m.reasoning_content) msg.emplace("reasoning_content", *m.reasoning_content);
    out.push_back(std::move(msg));
  }
  return out;
}

// Holds the instance's permit and writes the stream's one record.
struct StreamMonitor {
  std::mutex mu;
  CallRecord record;
  SteadyClock::time_point started;
  std::optional<rate_limiter::RatePermit> permit;
  std::optional<types::TokenUsage> usage;
  bool emitted = false;
  std::function<void(const CallRecord&)> emit;

  void emit_with_status(const char* status) {
    emitted = true;
    CallRecord r = record;
    const auto u = usage.value_or(types::TokenUsage{});
    r.input = u.input_tokens;
    r.output = u.output_tokens;
    r.sum = u.input_tokens + u.output_tokens;
    r.duration_ms = elapsed_ms(started);
    r.status = status;
    emit(r);
  }
  ~StreamMonitor() {
    if (!emitted) emit_with_status("cancelled");
  }
};

class MonitoredStream final : public protocol::ChunkStream {
 public:
  MonitoredStream(protocol::ChunkStreamPtr inner, std::unique_ptr<StreamMonitor> monitor)
      : monitor_(std::move(monitor)), inner_(std::move(inner)) {}

  asio::awaitable<std::optional<protocol::StreamItem>> next() override {
    auto item = co_await inner_->next();
    if (item && item->has_value()) {
      std::lock_guard lock(monitor_->mu);
      const auto& chunk = **item;
      if (chunk.usage) monitor_->usage = chunk.usage;
      if (chunk.is_final && !monitor_->emitted) monitor_->emit_with_status("completed");
    }
    co_return item;
  }

 private:
  // Declared first so it is destroyed last: the transfer stops before the permit is returned.
  std::unique_ptr<StreamMonitor> monitor_;
  protocol::ChunkStreamPtr inner_;
};

}  // namespace

LlmService::LlmService(std::shared_ptr<router::ModelRouter> router, ServiceOptions options)
    : router_(std::move(router)),
      factory_(options.factory
                   ? std::move(options.factory)
                   : ProtocolFactory([](const ModelInstance& i, const registry::ModelRegistry& r) {
                       return protocol::create_protocol(i, r);
                     })),
      sink_(std::move(options.record_sink)),
      rate_limiter_(options.rate_clock ? *options.rate_clock : runtime::steady_clock()) {}

std::expected<ModelInstance, LlmError> LlmService::resolve_instance(ModelRole role) const {
  auto i = router_->resolve(role);
  if (!i) {
    return std::unexpected(
        LlmError::all_models_unavailable(std::string(instance::debug_name(role)), i.error()));
  }
  return std::move(*i);
}

std::expected<std::shared_ptr<protocol::LlmProtocol>, LlmError> LlmService::get_or_create_protocol(
    const ModelInstance& instance) {
  {
    std::lock_guard lock(protocols_mu_);
    if (const auto it = protocols_.find(instance.id); it != protocols_.end()) return it->second;
  }
  // Built outside the lock: two first calls may both build one; the later insertion is kept.
  auto created = factory_(instance, *router_->registry());
  if (!created) return std::unexpected(std::move(created.error()));
  std::lock_guard lock(protocols_mu_);
  protocols_.insert_or_assign(instance.id, *created);
  return *created;
}

void LlmService::clear_protocols() {
  std::lock_guard lock(protocols_mu_);
  protocols_.clear();
}

std::optional<InferenceConfig> LlmService::clamp_config_for_instance(
    const ModelInstance& instance, const InferenceConfig& config) const {
  const auto limit = router_->max_output_for_instance(instance.id, instance.model_id);
  if (!limit || *limit == 0 || *limit >= config.max_tokens) return std::nullopt;
  logging::get(kLogTarget)
      ->debug("max_tokens 超出实例输出上限,按实例钳制 instance={} requested={} clamped={}",
              instance.id, config.max_tokens, *limit);
  InferenceConfig copy = config;
  copy.max_tokens = *limit;
  return copy;
}

bool LlmService::role_has_dedicated_assignment(ModelRole role) const {
  const auto roles = router_->get_role_assignments();
  const auto it = roles.find(role);
  return it != roles.end() && (!it->second.primary.empty() || !it->second.fallbacks.empty());
}

void LlmService::emit(const CallRecord& r) const {
  logging::get(kLogTarget)
      ->info(
          "llm.call model={} via={} role={} stream={} input={} output={} sum={} duration_ms={} "
          "error={} caller_kind={} agent_id={} dispatch_id={} origin_conversation_id={} status={}",
          r.model, r.via, r.role, r.stream, r.input, r.output, r.sum,
          r.duration_ms ? std::to_string(*r.duration_ms) : "", r.error.value_or(""), r.caller_kind,
          r.agent_id.value_or(""), r.dispatch_id.value_or(""),
          r.origin_conversation_id.value_or(""), r.status.value_or(""));
  if (sink_) sink_(r);
}

asio::awaitable<std::expected<LlmResponse, LlmError>> LlmService::send_once(
    const std::string& instance_id, const protocol::LlmProtocol& client,
    const std::vector<Message>& messages, const InferenceConfig& config) {
  auto permit = co_await rate_limiter_.acquire(instance_id);
  auto result = co_await client.send_message(messages, config);
  // Returned before anything else: a slow router report never holds the slot.
  permit = {};
  co_return result;
}

asio::awaitable<std::expected<LlmResponse, LlmError>> LlmService::send(
    ModelRole role, const std::vector<Message>& messages, const InferenceConfig& config,
    CallerContext caller) {
  const auto start = SteadyClock::now();
  RecordScope scope([this](const CallRecord& r) { emit(r); });
  CallRecord& rec = scope.record;
  rec.role = instance::debug_name(role);
  rec.stream = false;

  auto primary = resolve_instance(role);
  if (!primary) co_return std::unexpected(std::move(primary.error()));
  rec.model = primary->model_id;
  rec.via = via(*primary);
  rec.caller_kind = caller.caller_kind;
  rec.agent_id = caller.agent_id;
  rec.dispatch_id = caller.dispatch_id;
  rec.origin_conversation_id = caller.origin_conversation_id;
  rec.account_id = caller.account_id;

  auto client = get_or_create_protocol(*primary);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto clamped = clamp_config_for_instance(*primary, config);
  const InferenceConfig& effective = clamped ? *clamped : config;
  log_prompt_payload(messages, effective);

  auto result = co_await send_once(primary->id, **client, messages, effective);
  if (result) {
    router_->report_success(primary->id);
    record_usage(rec, result->usage, start);
    rec.status = "completed";
    co_return result;
  }
  const LlmError first = std::move(result.error());
  router_->report_error(primary->id, first);

  auto second = resolve_instance(role);
  if (!second || second->id == primary->id) {
    // The provider's own error tells the caller more than "nothing else is available".
    fail(rec, first, start);
    co_return std::unexpected(first);
  }
  rec.model = second->model_id;
  rec.via = via(*second);
  auto client2 = get_or_create_protocol(*second);
  if (!client2) co_return std::unexpected(std::move(client2.error()));
  const auto clamped2 = clamp_config_for_instance(*second, config);
  auto result2 = co_await send_once(second->id, **client2, messages, clamped2 ? *clamped2 : config);
  if (result2) {
    router_->report_success(second->id);
    record_usage(rec, result2->usage, start);
    rec.status = "completed";
    co_return result2;
  }
  router_->report_error(second->id, result2.error());
  fail(rec, result2.error(), start);
  co_return result2;
}

asio::awaitable<std::expected<protocol::ChunkStreamPtr, LlmError>> LlmService::open_stream(
    const ModelInstance& inst, ModelRole role, const std::vector<Message>& messages,
    const InferenceConfig& config, const CallerContext& caller, SteadyClock::time_point start,
    bool log_prompt) {
  auto client = get_or_create_protocol(inst);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto clamped = clamp_config_for_instance(inst, config);
  const InferenceConfig& effective = clamped ? *clamped : config;
  if (log_prompt) log_prompt_payload(messages, effective);
  auto permit = co_await rate_limiter_.acquire(inst.id);
  auto opened = co_await (*client)->stream_message(messages, effective);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  router_->report_success(inst.id);
  auto monitor = std::make_unique<StreamMonitor>();
  monitor->record.model = inst.model_id;
  monitor->record.via = via(inst);
  monitor->record.role = instance::debug_name(role);
  monitor->record.stream = true;
  monitor->record.caller_kind = caller.caller_kind;
  monitor->record.agent_id = caller.agent_id.value_or("");
  monitor->record.dispatch_id = caller.dispatch_id.value_or("");
  monitor->record.origin_conversation_id = caller.origin_conversation_id.value_or("");
  monitor->started = start;
  monitor->permit.emplace(std::move(permit));
  monitor->emit = [this](const CallRecord& r) { emit(r); };
  protocol::ChunkStreamPtr stream =
      std::make_unique<MonitoredStream>(std::move(*opened), std::move(monitor));
  co_return std::move(stream);
}

asio::awaitable<std::expected<protocol::ChunkStreamPtr, LlmError>> LlmService::stream(
    ModelRole role, const std::vector<Message>& messages, const InferenceConfig& config,
    CallerContext caller) {
  const auto start = SteadyClock::now();
  auto primary = resolve_instance(role);
  if (!primary) co_return std::unexpected(std::move(primary.error()));
  auto opened = co_await open_stream(*primary, role, messages, config, caller, start, true);
  if (opened) co_return std::move(opened);
  const LlmError first = std::move(opened.error());
  router_->report_error(primary->id, first);
  auto second = resolve_instance(role);
  if (!second || second->id == primary->id) co_return std::unexpected(first);
  auto opened2 = co_await open_stream(*second, role, messages, config, caller, start, false);
  if (!opened2) router_->report_error(second->id, opened2.error());
  co_return std::move(opened2);
}

asio::awaitable<std::expected<LlmResponse, LlmError>> LlmService::send(
    ModelRole role, const std::vector<Message>& messages, const InferenceConfig& config) {
  return send(role, messages, config, CallerContext());
}

asio::awaitable<std::expected<protocol::ChunkStreamPtr, LlmError>> LlmService::stream(
    ModelRole role, const std::vector<Message>& messages, const InferenceConfig& config) {
  return stream(role, messages, config, CallerContext());
}

void log_prompt_payload(const std::vector<Message>& messages, const InferenceConfig& config) {
  if (!logging::get(kLogTarget)->should_log(spdlog::level::trace)) return;
  std::string text;
  try {
    text = util::json::dump(prompt_json(messages));
  } catch (const std::exception& e) {
    text = fmt::format("<serialize error: {}>", e.what());
  }
  logging::get(kPromptTarget)
      ->trace("llm.call.prompt\n{} msg_count={} tool_count={} temperature={} max_tokens={}", text,
              messages.size(), config.tools.size(), config.temperature, config.max_tokens);
}

}  // namespace nolva::llm::service
