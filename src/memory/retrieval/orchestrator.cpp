#include "memory/retrieval/orchestrator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <set>

#include "agent/skills/skill_registry.hpp"
#include "db/memory_retrieval.hpp"
#include "log/logging.hpp"
#include "memory/unicode.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace nolva::memory::retrieval {

namespace {

auto log() { return logging::get("memory::retrieval::orchestrator"); }

using Materials = std::vector<Material>;

// One source under its bound; a time-out or an escaped error gives nothing.
boost::asio::awaitable<Materials> bounded(boost::asio::awaitable<Materials> work,
                                          std::string_view name) {
  try {
    auto raced = co_await runtime::with_timeout(kSourceBound, std::move(work));
    if (raced) co_return std::move(*raced);
    log()->debug("retrieval: {} source timed out", name);
  } catch (const std::exception& e) {
    log()->debug("retrieval: {} source failed error={}", name, e.what());
  }
  co_return Materials{};
}

}  // namespace

boost::asio::awaitable<RetrievalResult> RetrievalOrchestrator::retrieve(
    intent::IntentResult intent, std::string identity_id) const {
  using namespace boost::asio::experimental::awaitable_operators;
  if (intent.empty()) co_return RetrievalResult{};
  auto memory = bounded(retrieve_memory(intent, identity_id), "memory");
  auto skill = bounded(retrieve_skill(intent), "skill");
  auto rag = bounded(retrieve_rag(intent), "rag");
  auto graph = bounded(retrieve_graph(intent), "graph");
  auto all = std::move(memory) && std::move(skill) && std::move(rag) && std::move(graph);
  auto [m, s, r, g] = co_await std::move(all);
  co_return RetrievalResult{std::move(m), std::move(s), std::move(r), std::move(g)};
}

boost::asio::awaitable<Materials> RetrievalOrchestrator::retrieve_memory(
    intent::IntentResult intent, std::string identity_id) const {
  if (!memory_store_) co_return Materials{};
  std::vector<std::string> queries;
  for (const auto& q : intent.queries) {
    if (!unicode::trim(q).empty()) queries.push_back(q);
  }
  auto store = memory_store_;
  auto keys = std::move(intent.keys);
  auto search = runtime::blocking([store, identity_id, queries, keys] {
    return db::memories::retrieve_memory(store.get(), identity_id, queries, keys);
  });
  std::vector<db::memories::MemoryMaterial> found;
  try {
    found = co_await std::move(search);
  } catch (const std::exception& e) {
    log()->debug("memory retrieval failed error={}", e.what());
  }
  Materials out;
  for (auto& m : found) {
    Material material{std::move(m.id), std::move(m.name), std::move(m.description),
                      std::move(m.content), m.score, Source::Memory};
    out.push_back(std::move(material));
  }
  co_return out;
}

std::vector<Material> grep_skills(const intent::IntentResult& intent) {
  std::vector<std::string> terms;
  std::set<std::string> seen_terms;
  auto collect = [&](const std::vector<std::string>& list) {
    for (const auto& raw : list) {
      const auto t = unicode::trim(raw);
      if (t.size() < 2) continue;
      if (!seen_terms.insert(unicode::to_lower(t)).second) continue;
      terms.emplace_back(t);
    }
  };
  collect(intent.keys);
  collect(intent.queries);
  Materials out;
  if (terms.empty()) return out;
  agent::skills::GrepOptions options;
  options.limit = 4;
  options.context_lines = 1;
  options.whitelist = {"*"};
  const auto& registry = agent::skills::global();
  std::set<std::string> seen;
  for (const auto& term : terms) {
    auto hits = registry.grep(term, options);
    if (!hits) continue;
    for (const auto& hit : *hits) {
      if (!seen.insert(fmt::format("{}#{}", hit.skill_id, hit.line_no)).second) continue;
      out.push_back(Material::new_skill(hit.skill_id, hit.line_no, hit.line, 1.0f, hit.snippet));
    }
  }
  log()->debug("skill retrieval (grep on keys ∪ queries) needle_count={} hit_count={}",
               terms.size(), out.size());
  return out;
}

boost::asio::awaitable<Materials> RetrievalOrchestrator::retrieve_skill(
    intent::IntentResult intent) const {
  if (intent.empty()) co_return Materials{};
  try {
    auto grep = runtime::blocking([intent] { return grep_skills(intent); });
    co_return co_await std::move(grep);
  } catch (const std::exception& e) {
    log()->debug("skill retrieval failed error={}", e.what());
  }
  co_return Materials{};
}

boost::asio::awaitable<Materials> RetrievalOrchestrator::retrieve_rag(
    intent::IntentResult intent) const {
  if (!knowledge_ || intent.queries.empty()) co_return Materials{};
  auto knowledge = knowledge_;
  co_return co_await knowledge->retrieve_rag(intent);
}

boost::asio::awaitable<Materials> RetrievalOrchestrator::retrieve_graph(
    intent::IntentResult intent) const {
  if (!knowledge_ || intent.queries.empty()) co_return Materials{};
  auto knowledge = knowledge_;
  co_return co_await knowledge->retrieve_graph(intent);
}

}  // namespace nolva::memory::retrieval
