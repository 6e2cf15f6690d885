#include "rag/store/records.hpp"

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/time.hpp"

namespace nolva::rag::store {
namespace {

template <class T>
std::expected<T, std::string> text_error(std::expected<T, util::json::ReadError> r) {
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

std::string entity_vector_id(std::string_view entity_name) {
  return "entity-" + util::md5_hex(entity_name);
}

std::string relationship_vector_id(std::string_view src, std::string_view dst) {
  return "rel-" + util::md5_hex(fmt::format("{}|{}", src, dst));
}

Chunk Chunk::text(std::string_view full_doc_id, std::string content,
                  std::uint64_t chunk_order_index, std::uint64_t tokens) {
  Chunk c;
  c.id = "chunk-" + util::md5_hex(content);
  c.full_doc_id = std::string(full_doc_id);
  c.content = std::move(content);
  c.chunk_order_index = chunk_order_index;
  c.tokens = tokens;
  c.created_at = util::now_ms();
  return c;
}

Chunk Chunk::image(std::string full_doc_id, std::string image_blob_hash,
                   std::uint64_t chunk_order_index, std::string content) {
  Chunk c;
  c.id = "imgchunk-" +
         util::md5_hex(fmt::format("{}|{}|{}", full_doc_id, image_blob_hash, chunk_order_index));
  c.full_doc_id = std::move(full_doc_id);
  c.image_blob_hash = std::move(image_blob_hash);
  c.chunk_order_index = chunk_order_index;
  c.content = std::move(content);
  c.kind = ChunkKind::Image;
  c.created_at = util::now_ms();
  return c;
}

boost::json::value to_json(const Chunk& c) { return *util::json::write(c); }
boost::json::value to_json(const Document& d) { return *util::json::write(d); }
std::string to_json_text(const Chunk& c) { return util::json::to_json_text(c); }

std::expected<Chunk, std::string> chunk_from_json(const boost::json::value& v) {
  return text_error(util::json::read<Chunk>(v));
}
std::expected<Chunk, std::string> chunk_from_json_text(std::string_view text) {
  return text_error(util::json::read_json<Chunk>(text));
}
std::expected<Document, std::string> document_from_json(const boost::json::value& v) {
  return text_error(util::json::read<Document>(v));
}

}  // namespace nolva::rag::store
