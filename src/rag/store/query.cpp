#include "rag/store/query.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>

#include "util/json.hpp"

namespace nolva::rag::store {
namespace {

boost::json::value float_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  return util::json::float_as_double(f);
}

template <class T>
boost::json::array array_of(const std::vector<T>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

}  // namespace

std::string_view mode_name(QueryMode m) {
  return QueryModeCodec::kNames[static_cast<std::size_t>(m)];
}

std::expected<QueryParams, std::string> query_params_from_json_text(std::string_view text) {
  auto r = util::json::read_json<QueryParams>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

boost::json::value to_json(const ContextChunk& c) {
  boost::json::object o;
  o["id"] = c.id;
  o["content"] = c.content;
  if (c.file_path) o["file_path"] = *c.file_path;
  o["score"] = float_value(c.score);
  return o;
}

boost::json::value to_json(const ContextEntity& e) {
  boost::json::object o;
  o["name"] = e.name;
  o["entity_type"] = e.entity_type;
  o["description"] = e.description;
  boost::json::array ids;
  for (const auto& s : e.source_ids) ids.emplace_back(s);
  o["source_ids"] = std::move(ids);
  return o;
}

boost::json::value to_json(const ContextRelationship& r) {
  boost::json::object o;
  o["src"] = r.src;
  o["dst"] = r.dst;
  o["description"] = r.description;
  o["weight"] = float_value(r.weight);
  return o;
}

boost::json::value to_json(const QueryContext& c) {
  boost::json::object o;
  o["entities"] = array_of(c.entities);
  o["relationships"] = array_of(c.relationships);
  o["chunks"] = array_of(c.chunks);
  return o;
}

boost::json::value to_json(const QueryResult& r) {
  boost::json::object o;
  o["answer"] = r.answer;
  o["context"] = to_json(r.context);
  o["elapsed_ms"] = r.elapsed_ms;
  o["tokens_used"] = r.tokens_used;
  return o;
}

std::string to_json_text(const QueryResult& r) { return util::json::dump(to_json(r)); }

}  // namespace nolva::rag::store
