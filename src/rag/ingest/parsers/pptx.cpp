// Presentations: one segment per slide (titles, subtitles, bullets, then the speaker
// notes), each slide's tables, and every stored picture tied to the first slide using it.

#include <fmt/format.h>

#include <algorithm>
#include <map>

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

auto log() { return logging::get("rag::ingest::pptx"); }

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";

bool parse_bool_attr(const pugi::xml_node& n, std::string_view name) {
  const auto v = attr_val(n, name);
  return v && (*v == "1" || *v == "true" || *v == "True" || *v == "TRUE");
}

std::vector<std::string> slide_xml_paths(const parsers::Package& package) {
  std::vector<std::pair<std::optional<std::uint32_t>, std::string>> found;
  for (auto& name : package.names()) {
    if (!name.starts_with(kSlidePrefix) || !name.ends_with(".xml")) continue;
    std::string_view middle(name);
    while (middle.starts_with(kSlidePrefix)) middle.remove_prefix(kSlidePrefix.size());
    while (middle.ends_with(".xml")) middle.remove_suffix(4);
    const auto n = read_unsigned(middle, 0xFFFFFFFFu);
    found.emplace_back(n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n))
                         : std::nullopt,
                       std::move(name));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first < *b.first;
    return a.first.has_value() && !b.first.has_value();
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

struct SlideContent {
  std::vector<std::string> paragraphs;
  std::vector<TableData> tables;
};

class SlideWalk {
 public:
  void start(const pugi::xml_node& n, bool empty) {
    const auto name = local_name(n.name());
    if (name == "p") {
      paragraph_.clear();
      level_ = 0;
      bullet_ = Bullet::kNone;
      in_paragraph_ = true;
      if (empty) end_paragraph();
    } else if (name == "pPr") {
      if (in_paragraph_) {
        if (const auto v = attr_val(n, "lvl"))
          if (const auto l = read_unsigned(*v, 0xFFFFFFFFu)) level_ = static_cast<std::uint32_t>(*l);
        in_ppr_ = !empty;
      }
    } else if (name == "buNone" || name == "buChar" || name == "buAutoNum") {
      if (in_ppr_ && empty)
        bullet_ = name == "buNone" ? Bullet::kNone
                  : name == "buChar" ? Bullet::kChar
                                     : Bullet::kAuto;
    } else if (name == "r") {
      if (in_paragraph_) in_run_ = !empty;
    } else if (name == "br") {
      if (in_paragraph_ && !in_cell_) paragraph_ += '\n';
    } else if (name == "t") {
      if (empty) return;
      if (in_cell_)
        in_cell_text_ = true;
      else if (in_run_)
        in_text_ = true;
    } else if (name == "sp") {
      if (!empty) shapes_.push_back(Shape::kOther);
    } else if (name == "ph") {
      if (!shapes_.empty() && empty) {
        const auto type = attr_val(n, "type");
        shapes_.back() = type && (*type == "title" || *type == "ctrTitle") ? Shape::kTitle
                         : type && *type == "subTitle"                      ? Shape::kSubtitle
                                                                            : Shape::kOther;
      }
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
        if (const auto v = attr_val(n, "gridSpan"))
          if (const auto r = read_unsigned(*v, ~std::uint64_t{0})) span_ = std::max<std::uint64_t>(*r, 1);
        hmerge_ = parse_bool_attr(n, "hMerge");
        vmerge_ = parse_bool_attr(n, "vMerge");
        in_cell_ = true;
        if (empty) close_cell();
      }
    }
  }

  void end(const pugi::xml_node& n) {
    const auto name = local_name(n.name());
    if (name == "p") {
      end_paragraph();
    } else if (name == "pPr") {
      in_ppr_ = false;
    } else if (name == "r") {
      in_run_ = false;
    } else if (name == "t") {
      in_text_ = in_cell_text_ = false;
    } else if (name == "sp") {
      if (!shapes_.empty()) shapes_.pop_back();
    } else if (name == "tbl") {
      end_table();
    } else if (name == "tr") {
      if (in_table_) grid_.end_row();
    } else if (name == "tc") {
      if (in_table_) close_cell();
    }
  }

  void text(std::string_view t) {
    if (in_cell_text_)
      cell_text_ += t;
    else if (in_text_)
      paragraph_ += t;
  }

  SlideContent take() { return std::move(out_); }

 private:
  enum class Bullet { kNone, kChar, kAuto };
  enum class Shape { kTitle, kSubtitle, kOther };

  void end_paragraph() {
    if (in_table_) {
      if (in_cell_ && !cell_text_.empty() && !cell_text_.ends_with('\n')) cell_text_ += '\n';
    } else {
      const auto text = trim_ws(paragraph_);
      if (!text.empty()) {
        const auto shape = shapes_.empty() ? Shape::kOther : shapes_.back();
        std::string indent;
        for (std::uint32_t i = 0; i < level_ && i < 16; ++i) indent += "  ";
        if (shape == Shape::kTitle)
          out_.paragraphs.push_back(fmt::format("# {}", text));
        else if (shape == Shape::kSubtitle)
          out_.paragraphs.push_back(fmt::format("## {}", text));
        else if (bullet_ == Bullet::kChar)
          out_.paragraphs.push_back(fmt::format("{}- {}", indent, text));
        else if (bullet_ == Bullet::kAuto)
          out_.paragraphs.push_back(fmt::format("{}1. {}", indent, text));
        else
          out_.paragraphs.emplace_back(text);
      }
    }
    paragraph_.clear();
    in_paragraph_ = false;
  }

  void close_cell() {
    if (hmerge_) {
      // covered by the span of the cell before it
    } else if (vmerge_) {
      grid_.add_continued_cell();
    } else {
      grid_.add_cell(std::string(trim_ws(cell_text_)), span_);
    }
    in_cell_ = in_cell_text_ = false;
  }

  void end_table() {
    if (auto table = parsers::table_from_rows(grid_.take())) out_.tables.push_back(std::move(*table));
    in_table_ = false;
  }

  SlideContent out_;
  std::string paragraph_;
  std::uint32_t level_ = 0;
  Bullet bullet_ = Bullet::kNone;
  std::vector<Shape> shapes_;
  parsers::TableGrid grid_;
  std::string cell_text_;
  std::uint64_t span_ = 1;
  bool hmerge_ = false, vmerge_ = false;
  bool in_paragraph_ = false, in_ppr_ = false, in_run_ = false, in_text_ = false,
       in_table_ = false, in_cell_ = false, in_cell_text_ = false;
};

SlideContent parse_slide_xml(std::string_view text) {
  parsers::XmlDoc xml;
  parsers::load_xml(xml, text);
  if (!xml.error.empty()) log()->warn("XML parse error in PPTX slide: {}", xml.error);
  SlideWalk walk;
  parsers::walk_xml(
      xml.doc, [&](const pugi::xml_node& n, bool empty) { walk.start(n, empty); },
      [&](const pugi::xml_node& n) { walk.end(n); }, [&](std::string_view t) { walk.text(t); });
  return walk.take();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The relationship target of a part, by relationship id and type.
struct Relationship {
  std::string id, type, target;
};

std::vector<Relationship> read_rels(std::string_view text) {
  parsers::XmlDoc xml;
  parsers::load_xml(xml, text);
  std::vector<Relationship> out;
  parsers::walk_xml(
      xml.doc,
      [&](const pugi::xml_node& n, bool) {
        if (local_name(n.name()) != "Relationship") return;
        const auto target = attr_val(n, "Target");
        if (!target) return;
        out.push_back({std::string(attr_val(n, "Id").value_or("")),
                       std::string(attr_val(n, "Type").value_or("")), std::string(*target)});
      },
      [](const pugi::xml_node&) {}, [](std::string_view) {});
  return out;
}

// The notes part of a slide: the one its relationships name, else the one at its position.
std::string notes_part(parsers::Package& package, const std::string& slide, std::size_t position) {
  if (auto rels = package.read_text("ppt/slides/_rels/" + file_name_of(slide) + ".rels"))
    for (const auto& r : read_rels(*rels))
      if (r.type.find("/notesSlide") != std::string::npos)
        return parsers::normalise_rel_target(slide, r.target);
  return fmt::format("ppt/notesSlides/notesSlide{}.xml", position);
}

}  // namespace

ParseResult PptxParser::parse(const std::filesystem::path& path) const {
  auto package = parsers::Package::open(path);
  if (!package) return std::unexpected(parsers::open_error("PPTX", path, package.error()));
  const auto slides = slide_xml_paths(*package);
  ParseOutput out;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const auto position = static_cast<std::uint32_t>(i + 1);
    auto xml = package->read_text(slides[i]);
    if (!xml) continue;
    auto content = parse_slide_xml(*xml);
    std::string text = join(content.paragraphs, "\n\n");
    if (auto notes_xml = package->read_text(notes_part(*package, slides[i], position))) {
      const auto notes = join(parse_slide_xml(*notes_xml).paragraphs, "\n\n");
      const auto trimmed = trim_ws(notes);
      if (!trimmed.empty()) {
        if (!text.empty()) text += "\n\n";
        (text += "【备注】\n") += trimmed;
      }
    }
    const auto label = fmt::format("slide_{}", position);
    if (!trim_ws(text).empty()) out.segments.push_back({std::move(text), position, label});
    for (auto& table : content.tables) {
      table.caption = label;
      table.page_number = position;
      out.tables.push_back(std::move(table));
    }
  }

  std::map<std::string, std::uint32_t> media;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    auto rels = package->read_text("ppt/slides/_rels/" + file_name_of(slides[i]) + ".rels");
    if (!rels) continue;
    for (const auto& r : read_rels(*rels))
      if (r.type.find("/image") != std::string::npos)
        media.emplace(parsers::normalise_rel_target(slides[i], r.target),
                      static_cast<std::uint32_t>(i + 1));
  }
  auto images = parsers::media_images(*package, "ppt/media/", true);
  for (auto& named : images)
    if (auto it = media.find(named.name); it != media.end()) named.image.anchor = it->second;
  std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) {
    if (a.image.anchor && b.image.anchor) return *a.image.anchor < *b.image.anchor;
    return a.image.anchor.has_value() && !b.image.anchor.has_value();
  });
  for (auto& named : images) out.images.push_back(std::move(named.image));
  if (!slides.empty()) out.metadata.page_count = static_cast<std::uint32_t>(slides.size());
  return out;
}

std::vector<std::string_view> PptxParser::supported_types() const { return {"pptx"}; }

}  // namespace nolva::rag::ingest
