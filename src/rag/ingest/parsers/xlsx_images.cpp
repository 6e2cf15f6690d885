#include "rag/ingest/parsers/xlsx_images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "rag/ingest/parsers/ooxml_common.hpp"
#include "rag/ingest/parsers/parsers.hpp"
#include "rag/ingest/parsers/xml_walk.hpp"
#include "rag/vault/unicode_space.hpp"

namespace nolva::rag::ingest::parsers {

namespace {

// The relationship part of a package part: dir/_rels/name.rels.
std::string rels_of(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

struct Anchor {
  std::string picture;
  std::uint32_t from_row, from_col, to_row, to_col;
};

std::vector<Anchor> read_anchors(std::string_view text,
                                 const std::map<std::string, std::string>& pictures) {
  XmlDoc xml;
  load_xml(xml, text);
  std::vector<Anchor> out;
  enum class Pending { kNone, kFromRow, kFromCol, kToRow, kToCol };
  bool in_anchor = false, one_cell = false, in_from = false, in_to = false;
  Pending pending = Pending::kNone;
  std::optional<std::string> rel;
  std::optional<std::uint32_t> from_row, from_col, to_row, to_col;
  auto clear = [&] {
    in_anchor = one_cell = in_from = in_to = false;
    pending = Pending::kNone;
    rel.reset();
    from_row = from_col = to_row = to_col = std::nullopt;
  };
  auto finish = [&] {
    if (rel && from_row && from_col)
      if (const auto it = pictures.find(*rel); it != pictures.end())
        out.push_back({it->second, *from_row, *from_col,
                       one_cell || !to_row ? *from_row : *to_row,
                       one_cell || !to_col ? *from_col : *to_col});
    clear();
  };
  walk_xml(
      xml.doc,
      [&](const pugi::xml_node& n, bool empty) {
        const auto name = local_name(n.name());
        if (name == "twoCellAnchor" || name == "oneCellAnchor") {
          clear();
          in_anchor = true;
          one_cell = name == "oneCellAnchor";
          if (empty) finish();
        } else if (!in_anchor) {
          return;
        } else if (name == "from") {
          in_from = !empty;
        } else if (name == "to") {
          in_to = !empty;
        } else if (name == "row") {
          pending = in_from ? Pending::kFromRow : in_to ? Pending::kToRow : Pending::kNone;
        } else if (name == "col") {
          pending = in_from ? Pending::kFromCol : in_to ? Pending::kToCol : Pending::kNone;
        } else if (name == "blip") {
          if (const auto embed = n.attribute("r:embed"); !embed.empty())
            rel = std::string(embed.value());
        }
      },
      [&](const pugi::xml_node& n) {
        const auto name = local_name(n.name());
        if (name == "from") in_from = false;
        if (name == "to") in_to = false;
        if (name == "row" || name == "col") pending = Pending::kNone;
        if (name == "twoCellAnchor" || name == "oneCellAnchor") finish();
      },
      [&](std::string_view t) {
        if (pending == Pending::kNone) return;
        if (const auto v = read_unsigned(vault::trim_ws(t), 0xFFFFFFFFu)) {
          const auto value = static_cast<std::uint32_t>(*v);
          if (pending == Pending::kFromRow) from_row = value;
          if (pending == Pending::kFromCol) from_col = value;
          if (pending == Pending::kToRow) to_row = value;
          if (pending == Pending::kToCol) to_col = value;
        }
        pending = Pending::kNone;
      });
  return out;
}

// The relationships of a part whose type contains `type`, in document order.
std::vector<std::pair<std::string, std::string>> relationships(Package& package,
                                                               std::string_view part,
                                                               std::string_view type) {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = package.read_text(rels_of(part));
  if (!text) return out;
  XmlDoc xml;
  load_xml(xml, *text);
  walk_xml(
      xml.doc,
      [&](const pugi::xml_node& n, bool) {
        if (local_name(n.name()) != "Relationship") return;
        if (std::string_view(n.attribute("Type").value()).find(type) == std::string_view::npos)
          return;
        const auto target = n.attribute("Target");
        out.emplace_back(n.attribute("Id").value(),
                         target.empty() ? std::string() : normalise_rel_target(part, target.value()));
      },
      [](const pugi::xml_node&) {}, [](std::string_view) {});
  return out;
}

}  // namespace

std::vector<ExtractedImage> extract_images(Package& package, const std::vector<SheetPart>& sheets) {
  std::map<std::string, std::string> context;  // picture path → row reference of first anchor
  for (const auto& sheet : sheets) {
    const auto drawings = relationships(package, sheet.part, "/drawing");
    if (drawings.empty() || drawings.front().second.empty()) continue;
    const auto drawing = drawings.front().second;
    std::map<std::string, std::string> pictures;
    for (auto& [id, target] : relationships(package, drawing, "/image"))
      if (!id.empty() && !target.empty()) pictures[id] = target;
    auto text = package.read_text(drawing);
    if (!text) continue;
    for (const auto& a : read_anchors(*text, pictures))
      context.try_emplace(a.picture,
                          fmt::format("{}!{}{}:{}{}", sheet.name, column_letters(a.from_col),
                                      std::uint64_t{a.from_row} + 1, column_letters(a.to_col),
                                      std::uint64_t{a.to_row} + 1));
  }
  auto named = media_images(package, "xl/media/", true);
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<ExtractedImage> out;
  for (auto& n : named) {
    if (const auto it = context.find(n.name); it != context.end()) n.image.context = it->second;
    out.push_back(std::move(n.image));
  }
  return out;
}

}  // namespace nolva::rag::ingest::parsers
