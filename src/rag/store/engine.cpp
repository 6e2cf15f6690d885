#include "rag/store/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "llm/protocol/token_estimate.hpp"
#include "log/logging.hpp"
#include "rag/vault/rag_error.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace nolva::rag::store {
namespace {

constexpr std::size_t kMaxKeywordTexts = 5;
constexpr std::uint32_t kAnswerCap = 4096;
constexpr std::string_view kAnswerSystem =
    "你是一个严格基于上下文回答问题的助手。仅使用提供的上下文，未提及的信息不要编造；"
    "未找到答案就回答“资料中未提及”。回答用中文，简洁直接。";
constexpr std::string_view kBypassSystem = "你是一个直接回答问题的助手。请用中文简洁回答。";

std::size_t fetch_for(std::size_t per_text) {
  const std::size_t tripled = per_text > std::numeric_limits<std::size_t>::max() / 3
                                  ? std::numeric_limits<std::size_t>::max()
                                  : 3 * per_text;
  return std::max<std::size_t>(tripled, 8);
}

std::string str_of(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  if (const auto* v = o->if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}

std::vector<std::string> source_ids_of(const boost::json::object* o) {
  if (o == nullptr) return {};
  const auto* v = o->if_contains("source_id");
  if (v == nullptr || !v->is_string()) return {};
  std::vector<std::string> out;
  std::string_view text = v->get_string();
  for (std::size_t at = 0;;) {
    const auto comma = text.find(',', at);
    out.emplace_back(text.substr(at, comma == std::string_view::npos ? text.npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

float weight_of(const boost::json::object* o) {
  if (o == nullptr) return 1.0F;
  const auto* v = o->if_contains("weight");
  if (v == nullptr || !v->is_number()) return 1.0F;
  return static_cast<float>(v->to_number<double>());
}

ContextEntity entity_of(std::string name, const boost::json::object* props) {
  return {std::move(name), str_of(props, "entity_type"), str_of(props, "description"),
          source_ids_of(props)};
}

// Searches once per vector for rows of `type`, keeping each id once with its
// best score; returns the `top_k` best, highest first (NaN last).
std::vector<VectorSearchResult> best_of_kind(const VectorStorage& vectors,
                                             const std::vector<std::vector<float>>& queries,
                                             std::size_t min_per_text, std::size_t top_k,
                                             std::string_view type) {
  const std::size_t per_text =
      std::max(top_k / std::max<std::size_t>(queries.size(), 1), min_per_text);
  MetadataFilter filter;
  filter.type = std::string(type);
  std::vector<VectorSearchResult> merged;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& q : queries) {
    // Filtered before ranking, so rows of other kinds cannot crowd these out.
    for (auto& hit : vectors.query_filtered(q, fetch_for(per_text), nullptr, &filter)) {
      if (auto it = at.find(hit.id); it != at.end()) {
        auto& kept = merged[it->second];
        if (hit.score > kept.score) kept.score = hit.score;
      } else {
        at.emplace(hit.id, merged.size());
        merged.push_back(std::move(hit));
      }
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
  if (merged.size() > top_k) merged.resize(top_k);
  return merged;
}

template <class T, class Key>
std::vector<T> interleave(const std::vector<T>& a, const std::vector<T>& b, Key key) {
  std::vector<T> out;
  std::set<decltype(key(a.front()))> seen;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    for (const auto* list : {&a, &b}) {
      if (i < list->size() && seen.insert(key((*list)[i])).second) out.push_back((*list)[i]);
    }
  }
  return out;
}

std::uint32_t answer_tokens(QueryMode mode, const QueryParams& params) {
  std::uint32_t n = 2048;
  if (mode == QueryMode::Mix) n = 3072;
  if (mode == QueryMode::Bypass) n = 1024;
  if (params.max_total_tokens) {
    n = static_cast<std::uint32_t>(std::min<std::size_t>(*params.max_total_tokens, kAnswerCap));
  }
  return n;
}

}  // namespace

std::vector<ContextEntity> merge_entities(const std::vector<ContextEntity>& a,
                                          const std::vector<ContextEntity>& b) {
  return interleave(a, b, [](const ContextEntity& e) { return e.name; });
}

std::vector<ContextRelationship> merge_relationships(const std::vector<ContextRelationship>& a,
                                                     const std::vector<ContextRelationship>& b) {
  return interleave(a, b, [](const ContextRelationship& r) { return std::pair(r.src, r.dst); });
}

std::string render_entities(const std::vector<ContextEntity>& entities) {
  if (entities.empty()) return {};
  std::string out = "### 实体 ###\n\n";
  for (const auto& e : entities) {
    out += fmt::format("**{}** ({}): {}\n", e.name, e.entity_type, e.description);
  }
  return out + "\n";
}

std::string render_relationships(const std::vector<ContextRelationship>& relationships) {
  if (relationships.empty()) return {};
  std::string out = "### 关系 ###\n\n";
  for (const auto& r : relationships) {
    out += fmt::format("- {} → {}: {} (w={:.2f})\n", r.src, r.dst, r.description, r.weight);
  }
  return out + "\n";
}

std::string render_chunks(const std::vector<ContextChunk>& chunks) {
  if (chunks.empty()) return {};
  std::string out = "### 文档片段 ###\n\n";
  for (const auto& c : chunks) out += fmt::format("--- chunk {} ---\n{}\n\n", c.id, c.content);
  return out;
}

std::string fit_context(std::string context, std::optional<std::size_t> max_tokens) {
  if (!max_tokens || llm::protocol::count_tokens(context) <= *max_tokens) return context;
  // The estimate is bytes / 3: keep at most 3 * max_tokens + 2 bytes.
  std::size_t keep = std::min(context.size(), *max_tokens * 3 + 2);
  if (const auto nl = context.rfind('\n', keep == 0 ? 0 : keep - 1);
      nl != std::string::npos && nl > 0) {
    keep = nl + 1;
  } else {
    while (keep > 0 && (static_cast<unsigned char>(context[keep]) & 0xC0) == 0x80) --keep;
  }
  context.resize(keep);
  return context;
}

boost::asio::awaitable<std::string> synthesize(const RagLlm& llm, std::string context,
                                               std::string question, std::uint32_t max_tokens) {
  if (util::trim(context, util::Space::Unicode).empty()) context = "(无)";
  std::string user =
      "上下文:\n" + context + "\n\n问题: " + question + "\n\n请仅基于上面的上下文回答。";
  auto call =
      llm.complete(RagLlmTask::Answer, std::string(kAnswerSystem), std::move(user), max_tokens);
  co_return co_await std::move(call);
}

QueryEngine::QueryEngine(std::shared_ptr<const KvStorage> kv,
                         std::shared_ptr<const VectorStorage> vectors,
                         std::shared_ptr<const GraphStorage> graph,
                         std::shared_ptr<const RagEmbedder> embedder,
                         std::shared_ptr<const RagLlm> llm, std::optional<db::DbPool> fts)
    : kv_(kv),
      vectors_(vectors),
      graph_(std::move(graph)),
      embedder_(embedder),
      llm_(llm),
      keywords_(std::make_shared<KeywordExtractor>(std::move(llm))),
      chunks_(std::move(fts), std::move(kv), std::move(vectors), std::move(embedder)) {}

std::vector<ContextChunk> QueryEngine::chunks(std::string_view question,
                                              std::size_t chunk_top_k) const {
  return chunks_.retrieve(question, chunk_top_k);
}

QueryContext QueryEngine::local(std::string_view question,
                                const std::vector<std::string>& low_level,
                                std::size_t top_k) const {
  std::vector<std::string> texts{std::string(question)};
  for (std::size_t i = 0; i < std::min(low_level.size(), kMaxKeywordTexts); ++i) {
    texts.push_back(low_level[i]);
  }
  const auto queries = embedder_->embed(texts);
  QueryContext ctx;
  for (const auto& hit : best_of_kind(*vectors_, queries, 3, top_k, "entity")) {
    const auto* meta = hit.metadata.if_object();
    auto name = str_of(meta, "entity_name");
    if (name.empty()) continue;
    ctx.entities.push_back(entity_of(std::move(name), meta));
  }
  std::set<std::string_view> names;
  for (const auto& e : ctx.entities) names.insert(e.name);
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto& e : ctx.entities) {
    for (const auto& edge : graph_->get_node_edges(e.name)) {
      if (!names.contains(edge.src) || !names.contains(edge.dst)) continue;
      if (!taken.emplace(edge.src, edge.dst).second) continue;
      ctx.relationships.push_back(
          {edge.src, edge.dst, str_of(&edge.props, "description"), weight_of(&edge.props)});
    }
  }
  return ctx;
}

QueryContext QueryEngine::global(std::string_view question,
                                 const std::vector<std::string>& high_level,
                                 std::size_t top_k) const {
  std::vector<std::string> texts = high_level;
  if (texts.empty()) texts.emplace_back(question);
  const auto queries = embedder_->embed(texts);
  QueryContext ctx;
  for (const auto& hit : best_of_kind(*vectors_, queries, 5, top_k, "relationship")) {
    const auto* meta = hit.metadata.if_object();
    auto src = str_of(meta, "src");
    auto dst = str_of(meta, "dst");
    if (src.empty() || dst.empty()) continue;
    ctx.relationships.push_back(
        {std::move(src), std::move(dst), str_of(meta, "description"), weight_of(meta)});
  }
  std::vector<std::string> ends;
  std::set<std::string> seen;
  for (const auto& r : ctx.relationships) {
    for (const auto* name : {&r.src, &r.dst}) {
      if (seen.insert(*name).second) ends.push_back(*name);
    }
  }
  if (!ends.empty()) {
    for (const auto& node : graph_->get_nodes_by_ids(ends)) {
      ctx.entities.push_back(entity_of(node.id, &node.props));
    }
  }
  return ctx;
}

template <class F>
QueryContext QueryEngine::graph_side(F&& retrieve) const {
  try {
    return retrieve();
  } catch (const RagError& e) {
    if (e.kind() != RagError::Kind::Embedding) throw;
    logging::get("rag::store")->warn("graph retrieval skipped, no query vectors: {}", e.what());
    return {};
  }
}

boost::asio::awaitable<QueryContext> QueryEngine::retrieve_only(std::string question,
                                                                QueryParams params) const {
  const auto mode = params.mode;
  if (mode == QueryMode::Bypass) co_return QueryContext{};
  if (mode == QueryMode::Naive) {
    auto work = runtime::blocking([&] { return chunks(question, params.chunk_top_k); });
    QueryContext ctx;
    ctx.chunks = co_await std::move(work);
    co_return ctx;
  }
  auto extracting = keywords_->extract(question);
  const ExtractedKeywords kw = co_await std::move(extracting);
  if (mode == QueryMode::Global) {
    auto work = runtime::blocking(
        [&] { return graph_side([&] { return global(question, kw.high_level, params.top_k); }); });
    co_return co_await std::move(work);
  }
  auto local_work = runtime::blocking(
      [&] { return graph_side([&] { return local(question, kw.low_level, params.top_k); }); });
  QueryContext ctx = co_await std::move(local_work);
  if (mode == QueryMode::Hybrid) {
    // The second extraction of the same question is served from the cache.
    auto again = keywords_->extract(question);
    const ExtractedKeywords kw2 = co_await std::move(again);
    auto global_work = runtime::blocking(
        [&] { return graph_side([&] { return global(question, kw2.high_level, params.top_k); }); });
    const QueryContext g = co_await std::move(global_work);
    ctx.entities = merge_entities(ctx.entities, g.entities);
    ctx.relationships = merge_relationships(ctx.relationships, g.relationships);
  } else if (mode == QueryMode::Mix) {
    auto chunk_work = runtime::blocking([&] { return chunks(question, params.chunk_top_k); });
    ctx.chunks = co_await std::move(chunk_work);
  }
  co_return ctx;
}

boost::asio::awaitable<QueryContext> QueryEngine::retrieve_with_keywords(
    std::string question, std::vector<std::string> keywords, QueryParams params) const {
  auto work = runtime::blocking(
      [&] { return graph_side([&] { return local(question, keywords, params.top_k); }); });
  co_return co_await std::move(work);
}

boost::asio::awaitable<QueryResult> QueryEngine::query(std::string question,
                                                       QueryParams params) const {
  const auto started = std::chrono::steady_clock::now();
  const auto max_tokens = answer_tokens(params.mode, params);
  QueryResult result;
  if (params.mode == QueryMode::Bypass) {
    auto call =
        llm_->complete(RagLlmTask::Answer, std::string(kBypassSystem), question, max_tokens);
    result.answer = co_await std::move(call);
  } else {
    auto retrieving = retrieve_only(question, params);
    result.context = co_await std::move(retrieving);
    const auto& c = result.context;
    std::string text;
    switch (params.mode) {
      case QueryMode::Naive:
        text = render_chunks(c.chunks);
        break;
      case QueryMode::Global:
        text = render_relationships(c.relationships) + render_entities(c.entities);
        break;
      case QueryMode::Mix:
        text = render_entities(c.entities) + render_relationships(c.relationships) +
               render_chunks(c.chunks);
        break;
      default:
        text = render_entities(c.entities) + render_relationships(c.relationships);
        break;
    }
    // The rendered context is bounded like the answer: a large top_k must not
    // push the prompt past what the model accepts.
    auto answering = synthesize(*llm_, fit_context(std::move(text), params.max_total_tokens),
                                question, max_tokens);
    result.answer = co_await std::move(answering);
  }
  result.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  co_return result;
}

}  // namespace nolva::rag::store
