#include "rag/ingest/parsers/xml_walk.hpp"

#include <limits>

namespace nolva::rag::ingest::parsers {

std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::optional<std::string_view> attr_val(const pugi::xml_node& node, std::string_view name) {
  for (const auto& a : node.attributes())
    if (local_name(a.name()) == name) return std::string_view(a.value());
  return std::nullopt;
}

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void load_xml(XmlDoc& out, std::string_view text) {
  // No parse_doctype: a document type declaration is skipped, never interpreted.
  const unsigned options =
      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;
  const auto result = out.doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result) out.error = result.description();
}

}  // namespace nolva::rag::ingest::parsers
