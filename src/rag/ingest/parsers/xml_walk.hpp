#pragma once

// XML parts of OOXML packages read as a stream of events over pugixml's tree. pugixml
// never expands a document type's entities nor fetches anything: only the predefined
// entities and character references are resolved, so a billion-laughs part stays small.
// Element and attribute names are compared by their local part (after the first ":").

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nolva::rag::ingest::parsers {

std::string_view local_name(std::string_view qualified);

// The value of the first attribute whose local name is `name`.
std::optional<std::string_view> attr_val(const pugi::xml_node& node, std::string_view name);

// Reads "+" optional then decimal digits only, within the type's range.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);

struct XmlDoc {
  pugi::xml_document doc;
  // Empty when the whole text parsed; else the parser's complaint (the tree then holds
  // what came before the fault).
  std::string error;
};

// Parses `text` (kept alive by the caller for the document's life is not needed: the
// tree copies).
void load_xml(XmlDoc& out, std::string_view text);

// Walks the elements of `doc` in document order without recursion. `on_start(node,
// empty)` sees every element (`empty` when it has no children), `on_end(node)` every
// element that had children, `on_text(text)` every text node.
template <typename Start, typename End, typename Text>
void walk_xml(const pugi::xml_node& root, Start&& on_start, End&& on_end, Text&& on_text) {
  pugi::xml_node node = root.first_child();
  while (node) {
    bool descend = false;
    if (node.type() == pugi::node_element) {
      const bool empty = !node.first_child();
      on_start(node, empty);
      descend = !empty;
    } else if (node.type() == pugi::node_pcdata) {
      on_text(std::string_view(node.value()));
    }
    if (descend) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (!node || node == root) return;
      if (node.type() == pugi::node_element) on_end(node);
    }
    if (node) node = node.next_sibling();
  }
}

}  // namespace nolva::rag::ingest::parsers
