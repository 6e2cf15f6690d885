#pragma once

// The records of one knowledge-base query: the retrieval mode asked for, its
// parameters, and the result with the context it was composed from. Results
// only leave the process (HTTP body, tool output); nothing reads them back.

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"

namespace nolva::rag::store {

enum class QueryMode : std::uint8_t { Naive, Local, Global, Hybrid, Mix, Bypass };

// The lower-case name ("naive" … "bypass"), also the mode's display text.
std::string_view mode_name(QueryMode m);

struct QueryModeCodec {
  static constexpr std::array<std::string_view, 6> kNames = {"naive",  "local", "global",
                                                             "hybrid", "mix",   "bypass"};
  static std::string expecting() { return "variant identifier"; }
  static void read(const boost::json::value& v, QueryMode& out, util::json::Reader& r) {
    out = static_cast<QueryMode>(util::json::read_unit_variant(v, kNames, r));
  }
  static boost::json::value write(QueryMode m, util::json::Writer&) {
    return boost::json::value(kNames[static_cast<std::size_t>(m)]);
  }
};

struct QueryParams {
  QueryMode mode = QueryMode::Mix;
  std::size_t top_k = 60;        // entities (local) or relationships (global) kept
  std::size_t chunk_top_k = 20;  // chunks kept
  // Bounds the answer's length and the context handed to the model.
  std::optional<std::size_t> max_total_tokens;
  std::optional<std::string> language;
  bool stream = false;

  static constexpr std::string_view kRecordName = "QueryParams";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{
        field<&QueryParams::mode, QueryModeCodec>("mode"),
        field<&QueryParams::top_k>("top_k"),
        field<&QueryParams::chunk_top_k>("chunk_top_k"),
        field<&QueryParams::max_total_tokens>("max_total_tokens"),
        field<&QueryParams::language>("language"),
        field<&QueryParams::stream>("stream"),
    };
  }
};

// Every member optional; a repeated member fails ("duplicate field `top_k`").
std::expected<QueryParams, std::string> query_params_from_json_text(std::string_view text);

struct ContextChunk {
  std::string id;
  std::string content;
  std::optional<std::string> file_path;
  float score = 0;  // the cosine similarity; 0 for a chunk only the keyword index found
};

struct ContextEntity {
  std::string name;
  std::string entity_type;
  std::string description;
  std::vector<std::string> source_ids;
};

struct ContextRelationship {
  std::string src;
  std::string dst;
  std::string description;
  float weight = 1.0F;
};

// Each list keeps the order retrieval produced it in.
struct QueryContext {
  std::vector<ContextEntity> entities;
  std::vector<ContextRelationship> relationships;
  std::vector<ContextChunk> chunks;
};

struct QueryResult {
  std::string answer;
  QueryContext context;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t tokens_used = 0;  // no step reports a count; always written
};

// Member order as declared; a chunk without file_path leaves the member out;
// a non-finite score or weight is written as null.
boost::json::value to_json(const ContextChunk& c);
boost::json::value to_json(const ContextEntity& e);
boost::json::value to_json(const ContextRelationship& r);
boost::json::value to_json(const QueryContext& c);
boost::json::value to_json(const QueryResult& r);
std::string to_json_text(const QueryResult& r);

}  // namespace nolva::rag::store
