#pragma once

// The knowledge base's two stored records. Each is kept as the JSON value of one
// rag_kv row under its id; chunk records also travel in responses and tool results.
// Members are written in declaration order; optional members are left out when
// absent (never written as null) and read absent from a missing member or null.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_record.hpp"

namespace nolva::rag::store {

enum class ChunkKind : std::uint8_t { Text, Image, Table };

struct ChunkKindCodec {
  static constexpr std::array<std::string_view, 3> kNames = {"text", "image", "table"};
  static std::string expecting() { return "variant identifier"; }
  static void read(const boost::json::value& v, ChunkKind& out, util::json::Reader& r) {
    out = static_cast<ChunkKind>(util::json::read_unit_variant(v, kNames, r));
  }
  static boost::json::value write(ChunkKind k, util::json::Writer&) {
    return boost::json::value(kNames[static_cast<std::size_t>(k)]);
  }
};

enum class DocumentStatus : std::uint8_t { Pending, Processing, Processed, Failed };

struct DocumentStatusCodec {
  static constexpr std::array<std::string_view, 4> kNames = {"PENDING", "PROCESSING", "PROCESSED",
                                                             "FAILED"};
  static std::string expecting() { return "variant identifier"; }
  static void read(const boost::json::value& v, DocumentStatus& out, util::json::Reader& r) {
    out = static_cast<DocumentStatus>(util::json::read_unit_variant(v, kNames, r));
  }
  static boost::json::value write(DocumentStatus s, util::json::Writer&) {
    return boost::json::value(kNames[static_cast<std::size_t>(s)]);
  }
};

// Any JSON value, kept as it is (a document's free-form metadata).
struct AnyJsonCodec {
  static std::string expecting() { return "any value"; }
  static void read(const boost::json::value& v, boost::json::value& out, util::json::Reader&) {
    out = v;
  }
  static boost::json::value write(const boost::json::value& v, util::json::Writer&) { return v; }
};

struct Chunk {
  std::string id;
  std::string full_doc_id;
  std::string content;
  std::uint64_t tokens = 0;
  std::uint64_t chunk_order_index = 0;
  std::optional<std::string> file_path;
  std::optional<std::uint64_t> start_offset;
  std::optional<std::uint64_t> end_offset;
  std::optional<std::string> llm_model;
  std::optional<std::string> embedding_model;
  std::optional<std::uint64_t> embedding_dimension;
  ChunkKind kind = ChunkKind::Text;
  std::optional<std::string> image_blob_hash;
  std::optional<std::string> row_ref;
  std::optional<std::string> heading_path;
  std::int64_t created_at = 0;

  // A text chunk; its id is "chunk-" + MD5 of the content alone, so equal texts
  // share one id whatever their document or position.
  static Chunk text(std::string_view full_doc_id, std::string content,
                    std::uint64_t chunk_order_index, std::uint64_t tokens);
  // An image chunk; its id hashes document, image and position but not the
  // description, so rewriting the description keeps the id.
  static Chunk image(std::string full_doc_id, std::string image_blob_hash,
                     std::uint64_t chunk_order_index, std::string content);

  static constexpr std::string_view kRecordName = "Chunk";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{
        field<&Chunk::id>("id").required(),
        field<&Chunk::full_doc_id>("full_doc_id").required(),
        field<&Chunk::content>("content").required(),
        field<&Chunk::tokens>("tokens").required(),
        field<&Chunk::chunk_order_index>("chunk_order_index").required(),
        field<&Chunk::file_path>("file_path").omit_when_absent(),
        field<&Chunk::start_offset>("start_offset").omit_when_absent(),
        field<&Chunk::end_offset>("end_offset").omit_when_absent(),
        field<&Chunk::llm_model>("llm_model").omit_when_absent(),
        field<&Chunk::embedding_model>("embedding_model").omit_when_absent(),
        field<&Chunk::embedding_dimension>("embedding_dimension").omit_when_absent(),
        field<&Chunk::kind, ChunkKindCodec>("kind"),
        field<&Chunk::image_blob_hash>("image_blob_hash").omit_when_absent(),
        field<&Chunk::row_ref>("row_ref").omit_when_absent(),
        field<&Chunk::heading_path>("heading_path").omit_when_absent(),
        field<&Chunk::created_at>("created_at").required(),
    };
  }
};

struct Document {
  std::string id;
  std::string content;
  std::optional<std::string> file_path;
  DocumentStatus status = DocumentStatus::Pending;
  std::optional<std::string> track_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::uint32_t> chunks_count;
  std::optional<std::string> error;
  std::optional<std::string> content_summary;
  std::optional<std::uint64_t> content_length;
  std::optional<boost::json::value> metadata;
  std::optional<std::string> llm_model;
  std::optional<std::string> embedding_model;

  static constexpr std::string_view kRecordName = "Document";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{
        field<&Document::id>("id").required(),
        field<&Document::content>("content").required(),
        field<&Document::file_path>("file_path").omit_when_absent(),
        field<&Document::status, DocumentStatusCodec>("status").required(),
        field<&Document::track_id>("track_id").omit_when_absent(),
        field<&Document::created_at>("created_at").required(),
        field<&Document::updated_at>("updated_at").required(),
        field<&Document::chunks_count>("chunks_count").omit_when_absent(),
        field<&Document::error>("error").omit_when_absent(),
        field<&Document::content_summary>("content_summary").omit_when_absent(),
        field<&Document::content_length>("content_length").omit_when_absent(),
        field<&Document::metadata, AnyJsonCodec>("metadata").omit_when_absent(),
        field<&Document::llm_model>("llm_model").omit_when_absent(),
        field<&Document::embedding_model>("embedding_model").omit_when_absent(),
    };
  }
};

// Vector ids of graph items: "entity-" + MD5 hex of the entity name, and
// "rel-" + MD5 hex of "src|dst" (a pair and its reverse differ).
std::string entity_vector_id(std::string_view entity_name);
std::string relationship_vector_id(std::string_view src, std::string_view dst);

// JSON value trees and text; reading fails with the strict reader's texts
// ("missing field `created_at`", "unknown variant `processed`, …").
boost::json::value to_json(const Chunk& c);
boost::json::value to_json(const Document& d);
std::string to_json_text(const Chunk& c);
std::expected<Chunk, std::string> chunk_from_json(const boost::json::value& v);
std::expected<Chunk, std::string> chunk_from_json_text(std::string_view text);
std::expected<Document, std::string> document_from_json(const boost::json::value& v);

}  // namespace nolva::rag::store
