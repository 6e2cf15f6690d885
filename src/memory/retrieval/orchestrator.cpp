#include "memory/retrieval/orchestrator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <set>

#include "agent/skills/skill_registry.hpp"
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

boost::asio::awaitable<std::vector<std::string>> RetrievalOrchestrator::keyword_match_memory_ids(
    std::string identity_id, std::vector<std::string> keys) const {
  auto store = memory_store_;
  try {
    auto search = runtime::blocking(
        [store, identity_id, keys] { return store->substring_search_ids(identity_id, keys, 3); });
    co_return co_await std::move(search);
  } catch (const std::exception& e) {
    log()->debug("memory substring search failed error={}", e.what());
  }
  co_return std::vector<std::string>{};
}

boost::asio::awaitable<Materials> RetrievalOrchestrator::retrieve_memory(
    intent::IntentResult intent, std::string identity_id) const {
  if (!memory_store_) co_return Materials{};
  std::map<std::string, float> scores;
  std::vector<std::string> queries;
  for (const auto& q : intent.queries) {
    if (!unicode::trim(q).empty()) queries.push_back(q);
  }
  auto store = memory_store_;
  if (!queries.empty()) {
    try {
      auto prefilter = runtime::blocking([store, identity_id, queries] {
        return store->vector_prefilter_batch(identity_id, queries, 5);
      });
      auto hits = co_await std::move(prefilter);
      for (const auto& [id, score] : hits) {
        auto [it, fresh] = scores.emplace(id, score);
        if (!fresh) it->second = std::max(it->second, score);
      }
    } catch (const std::exception& e) {
      log()->debug("memory vector_prefilter_batch failed error={} query_count={}", e.what(),
                   queries.size());
    }
  }
  if (!intent.keys.empty()) {
    auto match = keyword_match_memory_ids(identity_id, intent.keys);
    auto ids = co_await std::move(match);
    for (auto& id : ids) scores.emplace(std::move(id), 0.0f);
  }
  if (scores.empty()) co_return Materials{};
  std::vector<std::pair<std::string, float>> ranked(scores.begin(), scores.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > kMemoryTopK) ranked.resize(kMemoryTopK);
  std::vector<std::string> ids;
  for (const auto& r : ranked) ids.push_back(r.first);
  std::vector<db::memories::Memory> read;
  try {
    auto reading = runtime::blocking(
        [store, identity_id, ids] { return store->read_selected(identity_id, ids); });
    read = co_await std::move(reading);
  } catch (const std::exception& e) {
    log()->debug("memory read failed error={}", e.what());
    co_return Materials{};
  }
  Materials out;
  for (const auto& m : read) {
    const auto it = scores.find(m.id);
    out.push_back(Material::new_memory(m.id, m.name, m.description, m.content,
                                       it == scores.end() ? 0.0f : it->second));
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
