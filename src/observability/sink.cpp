#include "observability/sink.hpp"

#include <map>
#include <shared_mutex>

#include "log/logging.hpp"

namespace nolva::observability::sink {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::weak_ptr<CallLogWriter>, std::less<>> writers;
  std::string current;
  bool any_installed = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void install(const std::shared_ptr<CallLogWriter>& writer) {
  auto& r = registry();
  bool replaced = false;
  {
    std::unique_lock lock(r.mu);
    std::erase_if(r.writers, [](const auto& kv) { return kv.second.expired(); });
    replaced = r.any_installed;
    r.writers[writer->account_id()] = writer;
    r.current = writer->account_id();
    r.any_installed = true;
  }
  const auto log = logging::get("observability::sink");
  if (replaced) {
    log->info("agent_call_log sink replaced (account re-mount)");
  } else {
    log->info("agent_call_log sink installed");
  }
}

std::string current_account() {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  return r.current;
}

Sent send(std::string_view account_id, AgentCallRecord record) {
  auto& r = registry();
  std::shared_ptr<CallLogWriter> writer;
  {
    std::shared_lock lock(r.mu);
    const auto it = r.writers.find(account_id.empty() ? std::string_view(r.current) : account_id);
    if (it == r.writers.end()) return Sent::NoSink;
    writer = it->second.lock();
  }
  // The send happens outside the registry lock.
  if (!writer) return Sent::Closed;
  switch (writer->offer(std::move(record))) {
    case CallLogWriter::Offer::Accepted:
      return Sent::Accepted;
    case CallLogWriter::Offer::Full:
      return Sent::Full;
    case CallLogWriter::Offer::Closed:
      break;
  }
  return Sent::Closed;
}

std::shared_ptr<CallLogWriter> spawn_agent_call_log_sink(std::string account_id,
                                                         db::DbPool business,
                                                         const runtime::CancellationToken& token,
                                                         WriterOptions options) {
  auto writer = CallLogWriter::start(std::move(account_id), pool_batch_write(std::move(business)),
                                     token, options);
  install(writer);
  return writer;
}

void clear() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.writers.clear();
  r.current.clear();
  r.any_installed = false;
}

}  // namespace nolva::observability::sink
