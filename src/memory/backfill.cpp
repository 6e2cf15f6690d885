#include "memory/backfill.hpp"

#include <set>

#include "log/logging.hpp"
#include "runtime/blocking.hpp"

namespace nolva::memory::backfill {

namespace {
auto log() { return logging::get("memory::backfill"); }
}  // namespace

std::string body_of(std::string_view content) {
  if (!content.starts_with("---\n")) return std::string(content);
  const auto end = content.find("\n---\n", 3);
  if (end == std::string_view::npos) return std::string(content);
  std::string_view rest = content.substr(end + 5);
  if (rest.starts_with("\n")) rest.remove_prefix(1);
  return std::string(rest);
}

std::size_t backfill_identity(db::memories::MemoryStore& store, const std::string& identity_id,
                              const std::function<bool()>& stopped) {
  const auto provider = store.embedding_provider();
  if (!provider) return 0;
  std::set<std::string> failed;
  std::size_t done = 0;
  while (!stopped()) {
    auto pending = store.list_pending_embedding_ids(
        identity_id, static_cast<int64_t>(kBatch + failed.size()));
    std::erase_if(pending, [&](const auto& p) { return failed.contains(p.id); });
    if (pending.empty()) break;
    if (pending.size() > kBatch) pending.resize(kBatch);
    std::vector<std::string> texts;
    for (const auto& p : pending) {
      texts.push_back(db::memories::embed_text_for(p.name, p.description, body_of(p.content)));
    }
    auto batch = provider->embed(texts);
    std::size_t stored = 0;
    if (!batch || batch->embeddings.size() != pending.size()) {
      log()->warn("memory backfill: embedding failed identity_id={} count={} error={}", identity_id,
                  pending.size(), batch ? std::string("vector count mismatch") : batch.error().message());
      for (const auto& p : pending) failed.insert(p.id);
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) {
        try {
          db::memories::persist_embedding_raw(store.pool(), pending[i].id, batch->embeddings[i],
                                              provider->config().id);
          ++stored;
        } catch (const std::exception& e) {
          log()->warn("memory backfill: persist failed memory_id={} error={}", pending[i].id,
                      e.what());
          failed.insert(pending[i].id);
        }
      }
    }
    done += stored;
    // A batch that stored nothing leaves the identity for the next run.
    if (stored == 0) break;
  }
  return done;
}

boost::asio::awaitable<void> run(std::shared_ptr<db::memories::MemoryStore> store,
                                 runtime::CancellationToken token) {
  const auto stopped = [token] { return token.is_cancelled(); };
  std::size_t total = 0;
  try {
    total = co_await runtime::blocking([&] {
      std::size_t n = 0;
      for (const auto& identity : store->identities_with_pending_embeddings()) {
        if (stopped()) break;
        n += backfill_identity(*store, identity, stopped);
      }
      return n;
    });
  } catch (const std::exception& e) {
    log()->warn("memory backfill failed error={}", e.what());
  }
  if (total > 0) log()->info("memory backfill embedded count={}", total);
}

}  // namespace nolva::memory::backfill
