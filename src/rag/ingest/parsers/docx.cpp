// Word documents: body paragraphs as Markdown-flavoured text (headings, list items,
// emphasis), body tables, and every stored picture.

#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "log/logging.hpp"
#include "rag/ingest/parsers/ooxml_common.hpp"
#include "rag/ingest/parsers/parsers.hpp"
#include "rag/vault/unicode_space.hpp"

namespace nolva::rag::ingest {

namespace {

using parsers::attr_val;
using parsers::local_name;
using parsers::read_unsigned;
using vault::trim_ws;

auto log() { return logging::get("rag::ingest::docx"); }

constexpr std::uint64_t kU32 = 0xFFFFFFFFu;

struct StyleInfo {
  std::optional<std::string> based_on;
  std::optional<std::uint8_t> outline_level;
};
using StyleMap = std::unordered_map<std::string, StyleInfo>;

enum class ListKind { kBullet, kOrdered };
using NumberingMap = std::map<std::uint32_t, std::map<std::uint32_t, ListKind>>;

struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
};

bool flag_on(const pugi::xml_node& node) {
  const auto v = attr_val(node, "val");
  return !(v && (*v == "0" || *v == "false"));
}

NumberingMap load_numbering(std::string_view text) {
  parsers::XmlDoc xml;
  parsers::load_xml(xml, text);
  std::map<std::uint32_t, std::map<std::uint32_t, ListKind>> abstract;
  std::map<std::uint32_t, std::uint32_t> instances;
  std::optional<std::uint32_t> current_abstract, current_level, current_num;
  parsers::walk_xml(
      xml.doc,
      [&](const pugi::xml_node& n, bool empty) {
        const auto name = local_name(n.name());
        auto read = [&](std::string_view attr) -> std::optional<std::uint32_t> {
          const auto v = attr_val(n, attr);
          if (!v) return std::nullopt;
          const auto r = read_unsigned(*v, kU32);
          if (!r) return std::nullopt;
          return static_cast<std::uint32_t>(*r);
        };
        if (name == "abstractNum") {
          current_abstract = read("abstractNumId");
          if (empty) current_abstract.reset();
        } else if (name == "lvl" && current_abstract) {
          current_level = read("ilvl");
          if (empty) current_level.reset();
        } else if (name == "numFmt" && current_abstract && current_level) {
          const auto v = attr_val(n, "val");
          abstract[*current_abstract][*current_level] =
              (!v || *v == "bullet" || *v == "none") ? ListKind::kBullet : ListKind::kOrdered;
        } else if (name == "num") {
          current_num = read("numId");
          if (empty) current_num.reset();
        } else if (name == "abstractNumId" && current_num) {
          if (const auto a = read("val")) instances[*current_num] = *a;
        }
      },
      [&](const pugi::xml_node& n) {
        const auto name = local_name(n.name());
        if (name == "abstractNum") current_abstract.reset();
        if (name == "lvl") current_level.reset();
        if (name == "num") current_num.reset();
      },
      [](std::string_view) {});
  NumberingMap out;
  for (const auto& [num, abs] : instances)
    if (auto it = abstract.find(abs); it != abstract.end() && !it->second.empty())
      out[num] = it->second;
  return out;
}

StyleMap load_style_map(std::string_view text) {
  parsers::XmlDoc xml;
  parsers::load_xml(xml, text);
  StyleMap map;
  std::optional<std::string> id, parent;
  std::optional<std::uint8_t> level;
  bool in_ppr = false;
  auto close_style = [&] {
    if (id) map[*id] = StyleInfo{parent, level};
    id.reset();
    parent.reset();
    level.reset();
  };
  parsers::walk_xml(
      xml.doc,
      [&](const pugi::xml_node& n, bool empty) {
        const auto name = local_name(n.name());
        if (name == "style") {
          const auto v = attr_val(n, "styleId");
          id = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
          parent.reset();
          level.reset();
          in_ppr = false;
          if (empty) close_style();
        } else if (name == "pPr" && id) {
          in_ppr = !empty;
        } else if (name == "outlineLvl" && in_ppr && id) {
          if (const auto v = attr_val(n, "val"))
            if (const auto l = read_unsigned(*v, 255); l && *l < 9)
              level = static_cast<std::uint8_t>(*l);
        } else if (name == "basedOn" && id) {
          const auto v = attr_val(n, "val");
          parent = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        }
      },
      [&](const pugi::xml_node& n) {
        const auto name = local_name(n.name());
        if (name == "pPr") in_ppr = false;
        if (name == "style") close_style();
      },
      [](std::string_view) {});
  return map;
}

std::optional<std::uint8_t> heading_from_name(std::string_view style) {
  const auto id = trim_ws(style);
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "title") return 1;
  auto level_of = [](std::string_view rest) -> std::optional<std::uint8_t> {
    const auto n = read_unsigned(trim_ws(rest), 255);
    if (!n || *n < 1 || *n > 6) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
  };
  for (const std::string_view prefix : {"heading", "標題", "标题"})
    if (std::string_view(lower).starts_with(prefix))
      return level_of(std::string_view(lower).substr(prefix.size()));
  return std::nullopt;
}

std::optional<std::string> paragraph_prefix(const std::optional<std::string>& style,
                                            std::optional<std::uint32_t> num_id,
                                            std::uint32_t level, const NumberingMap& numbering,
                                            const StyleMap& styles) {
  std::optional<std::uint8_t> heading;
  if (style && !styles.empty()) {
    std::string current = *style;
    for (int lookups = 0; lookups < 8; ++lookups) {
      const auto it = styles.find(current);
      if (it == styles.end()) break;
      if (it->second.outline_level) {
        heading = static_cast<std::uint8_t>(std::min(*it->second.outline_level + 1, 6));
        break;
      }
      if (!it->second.based_on || *it->second.based_on == current) break;
      current = *it->second.based_on;
    }
  }
  if (!heading && style) heading = heading_from_name(*style);
  if (heading) return std::string(*heading, '#') + " ";
  if (num_id) {
    ListKind kind = ListKind::kBullet;
    if (auto n = numbering.find(*num_id); n != numbering.end())
      if (auto l = n->second.find(level); l != n->second.end()) kind = l->second;
    std::string indent;
    for (std::uint32_t i = 0; i < level && i < 16; ++i) indent += "  ";
    return indent + (kind == ListKind::kBullet ? "- " : "1. ");
  }
  return std::nullopt;
}

std::string compose_paragraph_body(const std::vector<Run>& runs) {
  struct PieceRun {
    std::string text;
    bool bold, italic;
  };
  std::vector<PieceRun> pieces;
  for (const auto& r : runs) {
    if (!pieces.empty() && ((pieces.back().bold == r.bold && pieces.back().italic == r.italic) ||
                            trim_ws(r.text).empty())) {
      pieces.back().text += r.text;
      continue;
    }
    pieces.push_back({r.text, r.bold, r.italic});
  }
  std::string out;
  for (const auto& p : pieces) {
    if (!p.bold && !p.italic) {
      out += p.text;
      continue;
    }
    const std::string_view marker = p.bold && p.italic ? "***" : p.bold ? "**" : "*";
    const std::string_view text = p.text;
    const auto core = trim_ws(text);
    if (core.empty()) {
      out += text;
      continue;
    }
    const auto lead = static_cast<std::size_t>(core.data() - text.data());
    out += text.substr(0, lead);
    ((out += marker) += core) += marker;
    out += text.substr(lead + core.size());
  }
  return out;
}

struct Content {
  std::vector<std::string> paragraphs;
  std::vector<TableData> tables;
};

class BodyWalk {
 public:
  BodyWalk(const NumberingMap& numbering, const StyleMap& styles)
      : numbering_(numbering), styles_(styles) {}

  void start(const pugi::xml_node& n, bool empty) {
    const auto name = local_name(n.name());
    if (name == "sdtPr") {
      if (!empty) ++skip_;
      return;
    }
    if (skip_ > 0) return;
    if (name == "p") {
      if (in_cell_) {
        if (!cell_text_.empty() && !cell_text_.ends_with('\n')) cell_text_ += '\n';
      } else if (!in_table_) {
        style_.reset();
        num_id_.reset();
        level_ = 0;
        runs_.clear();
        in_paragraph_ = true;
        if (empty) emit_paragraph();
      }
    } else if (name == "pPr") {
      if (in_paragraph_) in_ppr_ = !empty;
    } else if (name == "pStyle") {
      if (in_ppr_) {
        const auto v = attr_val(n, "val");
        style_ = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
      }
    } else if (name == "numPr") {
      if (in_ppr_) in_numpr_ = !empty;
    } else if (name == "numId") {
      if (in_numpr_) {
        const auto v = attr_val(n, "val");
        const auto r = v ? read_unsigned(*v, kU32) : std::nullopt;
        num_id_ = r ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*r)) : std::nullopt;
      }
    } else if (name == "ilvl") {
      if (in_numpr_)
        if (const auto v = attr_val(n, "val"))
          if (const auto r = read_unsigned(*v, kU32)) level_ = static_cast<std::uint32_t>(*r);
    } else if (name == "r") {
      if (in_paragraph_ && !in_table_) {
        run_ = Run{};
        in_run_ = !empty;
      }
    } else if (name == "rPr") {
      if (in_run_) in_rpr_ = !empty;
    } else if (name == "b") {
      if (in_rpr_) run_.bold = flag_on(n);
    } else if (name == "i") {
      if (in_rpr_) run_.italic = flag_on(n);
    } else if (name == "t") {
      if (empty) return;
      if (in_cell_)
        in_cell_text_ = true;
      else if (in_run_)
        in_text_ = true;
    } else if (name == "br") {
      if (in_run_) run_.text += '\n';
    } else if (name == "tab") {
      if (in_run_) run_.text += '\t';
    } else if (name == "tbl") {
      grid_.begin_table(n);
      in_table_ = true;
      if (empty) end_table();
    } else if (name == "tr") {
      if (in_table_) {
        grid_.begin_row();
        if (empty) grid_.end_row();
      }
    } else if (name == "tc") {
      if (in_table_) {
        cell_text_.clear();
        span_ = 1;
        vmerge_ = VMerge::kNone;
        in_cell_ = true;
        if (empty) close_cell();
      }
    } else if (name == "tcPr") {
      if (in_cell_) in_tcpr_ = !empty;
    } else if (name == "gridSpan") {
      if (in_tcpr_)
        if (const auto v = attr_val(n, "val"))
          if (const auto r = read_unsigned(*v, ~std::uint64_t{0})) span_ = std::max<std::uint64_t>(*r, 1);
    } else if (name == "vMerge") {
      if (in_tcpr_) {
        const auto v = attr_val(n, "val");
        vmerge_ = v && *v == "restart" ? VMerge::kRestart : VMerge::kContinue;
      }
    }
  }

  void end(const pugi::xml_node& n) {
    const auto name = local_name(n.name());
    if (name == "sdtPr") {
      if (skip_ > 0) --skip_;
      return;
    }
    if (skip_ > 0) return;
    if (name == "p") {
      if (!in_table_ && in_paragraph_) emit_paragraph();
    } else if (name == "pPr") {
      in_ppr_ = false;
    } else if (name == "numPr") {
      in_numpr_ = false;
    } else if (name == "r") {
      if (in_run_ && !run_.text.empty()) runs_.push_back(std::move(run_));
      in_run_ = false;
    } else if (name == "rPr") {
      in_rpr_ = false;
    } else if (name == "t") {
      in_text_ = in_cell_text_ = false;
    } else if (name == "tbl") {
      end_table();
    } else if (name == "tr") {
      if (in_table_) grid_.end_row();
    } else if (name == "tc") {
      if (in_table_) close_cell();
    } else if (name == "tcPr") {
      in_tcpr_ = false;
    }
  }

  void text(std::string_view t) {
    if (skip_ > 0) return;
    if (in_cell_text_)
      cell_text_ += t;
    else if (in_text_)
      run_.text += t;
  }

  Content take() { return std::move(out_); }

 private:
  enum class VMerge { kNone, kRestart, kContinue };

  void emit_paragraph() {
    const auto body = std::string(trim_ws(compose_paragraph_body(runs_)));
    if (!body.empty()) {
      const auto prefix = paragraph_prefix(style_, num_id_, level_, numbering_, styles_);
      out_.paragraphs.push_back(prefix ? *prefix + body : body);
    }
    runs_.clear();
    in_paragraph_ = false;
  }

  void close_cell() {
    grid_.add_cell(vmerge_ == VMerge::kContinue ? grid_.above() : std::string(trim_ws(cell_text_)),
                   span_);
    in_cell_ = in_cell_text_ = in_tcpr_ = false;
  }

  void end_table() {
    auto rows = grid_.take();
    if (rows.size() == 1 && rows[0].size() == 1) {
      const std::string_view value = rows[0][0];
      for (std::size_t start = 0;;) {
        const auto nl = value.find('\n', start);
        const auto piece =
            trim_ws(value.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (!piece.empty()) out_.paragraphs.emplace_back(piece);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
    } else if (auto table = parsers::table_from_rows(std::move(rows))) {
      out_.tables.push_back(std::move(*table));
    }
    in_table_ = false;
  }

  const NumberingMap& numbering_;
  const StyleMap& styles_;
  Content out_;
  // paragraph
  std::optional<std::string> style_;
  std::optional<std::uint32_t> num_id_;
  std::uint32_t level_ = 0;
  std::vector<Run> runs_;
  Run run_;
  // table (one set for the whole body, not a stack)
  parsers::TableGrid grid_;
  std::string cell_text_;
  std::uint64_t span_ = 1;
  VMerge vmerge_ = VMerge::kNone;
  bool in_paragraph_ = false, in_ppr_ = false, in_numpr_ = false, in_run_ = false,
       in_rpr_ = false, in_text_ = false, in_table_ = false, in_cell_ = false, in_tcpr_ = false,
       in_cell_text_ = false;
  std::size_t skip_ = 0;
};

std::expected<Content, std::string> extract_content(parsers::Package& package) {
  NumberingMap numbering;
  if (auto text = package.read_text("word/numbering.xml")) numbering = load_numbering(*text);
  StyleMap styles;
  if (auto text = package.read_text("word/styles.xml")) styles = load_style_map(*text);
  if (!package.contains("word/document.xml"))
    return std::unexpected(std::string("word/document.xml not found in DOCX"));
  auto body = package.read_text("word/document.xml");
  if (!body) return std::unexpected(std::string("Failed to read word/document.xml"));
  parsers::XmlDoc xml;
  parsers::load_xml(xml, *body);
  body.reset();
  if (!xml.error.empty()) log()->warn("XML parse error in DOCX: {}", xml.error);
  BodyWalk walk(numbering, styles);
  parsers::walk_xml(
      xml.doc, [&](const pugi::xml_node& n, bool empty) { walk.start(n, empty); },
      [&](const pugi::xml_node& n) { walk.end(n); }, [&](std::string_view t) { walk.text(t); });
  return walk.take();
}

}  // namespace

ParseResult DocxParser::parse(const std::filesystem::path& path) const {
  auto package = parsers::Package::open(path);
  if (!package) return std::unexpected(parsers::open_error("DOCX", path, package.error()));
  auto content = extract_content(*package);
  if (!content) return std::unexpected(content.error());
  ParseOutput out;
  for (std::size_t i = 0; i < content->paragraphs.size(); ++i)
    out.segments.push_back(
        {std::move(content->paragraphs[i]), std::nullopt, fmt::format("paragraph_{}", i + 1)});
  out.tables = std::move(content->tables);
  for (auto& named : parsers::media_images(*package, "word/media/", false))
    out.images.push_back(std::move(named.image));
  return out;
}

std::vector<std::string_view> DocxParser::supported_types() const { return {"docx"}; }

}  // namespace nolva::rag::ingest
