// HTML pages: decoded by BOM or declared charset, parsed into a DOM, the main content
// written out as Markdown-like text with tables captured both as TableData and inline.
//
// The DOM is walked with an explicit stack, never by recursion, so a page nested a
// hundred thousand elements deep costs memory, not the thread's stack. The parser's own
// allocations go through an arena freed in one sweep for the same reason (its tree
// destructor recurses).

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "rag/ingest/parsers/encoding.hpp"
#include "rag/ingest/parsers/package.hpp"
#include "rag/ingest/parsers/parsers.hpp"
#include "rag/vault/mime_sniff.hpp"
#include "rag/vault/unicode_space.hpp"

namespace nolva::rag::ingest {

namespace {

using vault::trim_ws;

// List indentation and quote prefixes stop growing past this nesting: each level adds
// to every line inside it, so a deep page would otherwise grow quadratically.
constexpr std::size_t kMaxMarkupNesting = 16;

// The HTML parser's scope checks walk its stack of open elements, so a page that opens
// elements without closing them costs time quadratic in its depth. Start tags that would
// nest deeper than this are dropped before parsing (their text stays, with their end
// tags); elements the parser closes on its own (p, li, td …) and void elements are not
// counted.
constexpr std::size_t kMaxHtmlDepth = 512;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string cap_nesting(std::string_view html) {
  static const std::unordered_set<std::string> kUncounted = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
      "track", "wbr", "p", "li", "td", "th", "tr", "option", "dt", "dd", "html", "head", "body",
      "tbody", "thead", "tfoot", "colgroup", "optgroup", "rp", "rt", "param"};
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0;
  std::unordered_map<std::string, std::size_t> dropped;
  std::size_t i = 0;
  while (i < html.size()) {
    const auto lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    out.append(html.substr(i, lt - i));
    i = lt;
    if (html.substr(lt, 4) == "<!--") {
      const auto end = html.find("-->", lt + 4);
      const auto stop = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(lt, stop - lt));
      i = stop;
      continue;
    }
    const bool closing = html[lt + 1] == '/';
    const auto name_start = lt + 1 + closing;
    if (name_start >= html.size() || !ascii_alpha(html[name_start])) {
      out += '<';
      i = lt + 1;
      continue;
    }
    auto name_end = name_start;
    while (name_end < html.size() && (std::isalnum(static_cast<unsigned char>(html[name_end])) ||
                                      html[name_end] == '-' || html[name_end] == ':'))
      ++name_end;
    const auto gt = html.find('>', name_end);
    const auto stop = gt == std::string_view::npos ? html.size() : gt + 1;
    std::string name(html.substr(name_start, name_end - name_start));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto tag = html.substr(lt, stop - lt);
    bool keep = true;
    if (!kUncounted.contains(name)) {
      if (closing) {
        if (auto it = dropped.find(name); it != dropped.end() && it->second > 0) {
          --it->second;
          keep = false;
        } else if (depth > 0) {
          --depth;
        }
      } else if (!tag.ends_with("/>")) {
        if (depth >= kMaxHtmlDepth) {
          ++dropped[name];
          keep = false;
        } else {
          ++depth;
        }
      }
    }
    if (keep) out.append(tag);
    i = stop;
    // Raw text elements: their content is no markup.
    if (!closing && (name == "script" || name == "style" || name == "textarea" ||
                     name == "title" || name == "xmp")) {
      std::size_t until = html.size();
      for (auto at = html.find("</", i); at != std::string_view::npos; at = html.find("</", at + 2)) {
        const auto candidate = html.substr(at + 2, name.size());
        if (std::equal(candidate.begin(), candidate.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
          until = at;
          break;
        }
      }
      out.append(html.substr(i, until - i));
      i = until;
    }
  }
  if (i < html.size()) out.append(html.substr(i));
  return out;
}

class Arena {
 public:
  ~Arena() {
    for (void* p : live_) std::free(p);
  }
  static void* allocate(void* self, std::size_t size) {
    void* p = std::malloc(size);
    if (p != nullptr) static_cast<Arena*>(self)->live_.insert(p);
    return p;
  }
  static void deallocate(void* self, void* p) {
    if (p != nullptr && static_cast<Arena*>(self)->live_.erase(p) > 0) std::free(p);
  }

 private:
  std::unordered_set<void*> live_;
};

std::string decode_html(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return parsers::lossy_utf8(bytes.substr(3));
  if (const auto bom = parsers::byte_order_mark(bytes))
    if (auto d = parsers::decode_to_utf8(bytes.substr(bom->second), bom->first)) return *d;
  const auto window = bytes.substr(0, 4096);
  std::string lower(window);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto at = lower.find("charset"); at != std::string::npos) {
    at += 7;
    while (at < window.size() && std::string_view("\t \"'=").find(window[at]) != std::string_view::npos)
      ++at;
    auto end = at;
    while (end < window.size() &&
           std::string_view("\t\n\r \"';>").find(window[end]) == std::string_view::npos)
      ++end;
    const auto label = window.substr(at, end - at);
    if (!label.empty())
      if (auto d = parsers::decode_to_utf8(bytes, label)) return *d;
  }
  return parsers::lossy_utf8(bytes);
}

void push_collapsed(std::string& buffer, std::string_view text) {
  bool after_space = buffer.empty() || buffer.back() == ' ';
  for (std::size_t i = 0; i < text.size();) {
    const auto start = i;
    const auto c = static_cast<unsigned char>(text[i]);
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i = std::min(i, text.size());
    const auto ch = text.substr(start, i - start);
    if (trim_ws(ch).empty()) {
      if (!after_space) buffer += ' ';
      after_space = true;
    } else {
      buffer += ch;
      after_space = false;
    }
  }
}

std::string attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a != nullptr ? std::string(trim_ws(a->value)) : std::string();
}

std::string tag_name(const GumboNode* node) {
  const auto& e = node->v.element;
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    name.assign(piece.data, piece.length);
  }
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct Builder {
  std::string out;
  std::vector<bool> lists;  // ordered?
  std::vector<std::size_t> counters;
  std::vector<TableData> tables;
  struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    bool expecting_header = true;
  };
  struct Row {
    std::vector<std::string> cells;
    std::optional<std::string> cell;
    bool header = false;
  };
  std::optional<Table> table;
  std::optional<Row> row;
  std::uint32_t suppressed = 0, table_depth = 0;
  bool pre = false, line_start = true;
  bool capture_tables = true;

  void ensure_blank_line() {
    if (!out.empty()) {
      if (!out.ends_with('\n'))
        out += "\n\n";
      else if (!out.ends_with("\n\n"))
        out += '\n';
    }
    line_start = true;
  }
  void ensure_line_start() {
    if (!line_start && !out.empty()) {
      out += '\n';
      line_start = true;
    }
  }
  std::string finish() const {
    std::string copy;
    std::size_t run = 0;
    for (const char c : out) {
      run = c == '\n' ? run + 1 : 0;
      if (run <= 2) copy += c;
    }
    return std::string(trim_ws(copy));
  }
};

// One open element of the walk: what to do once its children are done.
struct Frame {
  const GumboNode* node;
  std::size_t next_child = 0;
  std::string name;
  std::string href;  // links: their target
};

class Walker {
 public:
  explicit Walker(Builder& root) { builders_.push_back(&root); }

  void walk(const GumboNode* root) {
    stack_.push_back({root, 0, "", ""});
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const GumboVector* children = top.node->type == GUMBO_NODE_ELEMENT ||
                                            top.node->type == GUMBO_NODE_TEMPLATE
                                        ? &top.node->v.element.children
                                        : &top.node->v.document.children;
      if (top.next_child >= children->length) {
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (!stack_.empty()) leave(done);
        continue;
      }
      const auto* child = static_cast<const GumboNode*>(children->data[top.next_child++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          text(child->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          enter(child);
          break;
        default:
          break;
      }
    }
  }

 private:
  Builder& b() { return *builders_.back(); }

  void text(std::string_view t) {
    auto& m = b();
    if (m.suppressed > 0) return;
    if (m.row && m.row->cell) {
      if (m.pre)
        *m.row->cell += t;
      else
        push_collapsed(*m.row->cell, t);
      return;
    }
    if (m.pre) {
      m.out += t;
      m.line_start = !t.empty() && t.back() == '\n';
      return;
    }
    std::string collapsed;
    push_collapsed(collapsed, t);
    if (collapsed.empty()) return;
    m.out += collapsed;
    m.line_start = false;
  }

  void enter(const GumboNode* node) {
    Frame frame{node, 0, tag_name(node), ""};
    const auto& name = frame.name;
    auto& m = b();
    const auto& e = node->v.element;
    if (is_one_of(name, {"script", "style", "noscript", "template", "textarea", "head", "nav",
                         "footer", "aside", "form", "input", "button", "select", "iframe",
                         "object", "embed", "canvas", "svg", "video", "audio", "picture"})) {
      ++m.suppressed;
    } else if (is_one_of(name, {"p", "div", "main", "header", "section", "article", "address",
                                "details", "summary", "figure", "figcaption"})) {
      m.ensure_blank_line();
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      m.ensure_blank_line();
      m.out += std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " ";
      m.line_start = false;
    } else if (name == "b" || name == "strong") {
      m.out += "**";
      m.line_start = false;
    } else if (name == "i" || name == "em") {
      m.out += "*";
      m.line_start = false;
    } else if (name == "code") {
      if (!m.pre) {
        m.out += '`';
        m.line_start = false;
      }
    } else if (name == "pre") {
      m.ensure_blank_line();
      m.out += "```\n";
      m.pre = m.line_start = true;
    } else if (name == "br") {
      m.out += m.pre ? "\n" : "  \n";
      m.line_start = true;
    } else if (name == "hr") {
      m.ensure_blank_line();
      m.out += "---\n";
      m.line_start = true;
      m.ensure_blank_line();
    } else if (name == "a") {
      frame.href = attribute(e, "href");
      if (frame.href.size() >= 11 && frame.href.starts_with("javascript:")) frame.href.clear();
      if (!frame.href.empty()) {
        m.out += '[';
        m.line_start = false;
      }
    } else if (name == "img") {
      const auto src = attribute(e, "src");
      if (!src.empty()) {
        m.out += fmt::format("![{}]({})", attribute(e, "alt"), src);
        m.line_start = false;
      }
    } else if (name == "ul" || name == "ol") {
      m.ensure_blank_line();
      m.lists.push_back(name == "ol");
      m.counters.push_back(0);
    } else if (name == "li") {
      m.ensure_line_start();
      const auto depth = std::min(m.lists.size(), kMaxMarkupNesting);
      for (std::size_t i = 1; i < depth; ++i) m.out += "  ";
      if (m.lists.empty() || !m.lists.back()) {
        m.out += "- ";
      } else {
        m.out += fmt::format("{}. ", ++m.counters.back());
      }
      m.line_start = false;
    } else if (name == "blockquote") {
      m.ensure_blank_line();
      if (builders_.size() < kMaxMarkupNesting) {
        owned_.push_back(std::make_unique<Builder>());
        owned_.back()->suppressed = m.suppressed;
        owned_.back()->capture_tables = false;
        builders_.push_back(owned_.back().get());
      } else {
        frame.name = "div";  // too deep to quote: a plain block
      }
    } else if (name == "table") {
      m.ensure_blank_line();
      if (m.table_depth == 0) m.table = Builder::Table{};
      ++m.table_depth;
    } else if (name == "tr") {
      if (m.table) m.row = Builder::Row{};
    } else if (name == "th" || name == "td") {
      if (m.row) {
        m.row->cell = std::string();
        if (name == "th") m.row->header = true;
      }
    }
    stack_.push_back(std::move(frame));
  }

  void leave(const Frame& frame) {
    const auto& name = frame.name;
    auto& m = b();
    if (is_one_of(name, {"script", "style", "noscript", "template", "textarea", "head", "nav",
                         "footer", "aside", "form", "input", "button", "select", "iframe",
                         "object", "embed", "canvas", "svg", "video", "audio", "picture"})) {
      if (m.suppressed > 0) --m.suppressed;
    } else if (is_one_of(name, {"p", "div", "main", "header", "section", "article", "address",
                                "details", "summary", "figure", "figcaption"}) ||
               (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')) {
      m.ensure_blank_line();
    } else if (name == "b" || name == "strong") {
      m.out += "**";
    } else if (name == "i" || name == "em") {
      m.out += "*";
    } else if (name == "code") {
      if (!m.pre) m.out += '`';
    } else if (name == "pre") {
      m.pre = false;
      if (!m.line_start) m.out += '\n';
      m.out += "```\n";
      m.line_start = true;
      m.ensure_blank_line();
    } else if (name == "a") {
      if (!frame.href.empty()) m.out += fmt::format("]({})", frame.href);
    } else if (name == "ul" || name == "ol") {
      if (!m.lists.empty()) m.lists.pop_back();
      if (!m.counters.empty()) m.counters.pop_back();
      m.ensure_blank_line();
    } else if (name == "li") {
      m.out += '\n';
      m.line_start = true;
    } else if (name == "blockquote") {
      Builder* inner = builders_.back();
      builders_.pop_back();
      auto& outer = b();
      const auto text = inner->finish();
      std::string_view rest = text;
      while (true) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        ((outer.out += "> ") += line) += '\n';
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      outer.line_start = true;
      outer.ensure_blank_line();
      owned_.pop_back();
    } else if (name == "table") {
      if (m.table_depth > 0) --m.table_depth;
      if (m.table_depth > 0) {
        m.ensure_blank_line();
      } else if (m.table) {
        TableData t;
        t.headers = std::move(m.table->headers);
        t.rows = std::move(m.table->rows);
        m.table.reset();
        if (auto md = render_table_as_markdown(t)) {
          m.out += *md;
          m.line_start = m.out.ends_with('\n');
        }
        if (m.capture_tables) m.tables.push_back(std::move(t));
        m.ensure_blank_line();
      }
    } else if (name == "tr") {
      if (m.table && m.row) {
        auto row = std::move(*m.row);
        m.row.reset();
        if (row.header && m.table->expecting_header && m.table->rows.empty()) {
          m.table->headers = std::move(row.cells);
        } else {
          m.table->expecting_header = false;
          m.table->rows.push_back(std::move(row.cells));
        }
      }
    } else if (name == "th" || name == "td") {
      if (m.row && m.row->cell) {
        m.row->cells.emplace_back(trim_ws(*m.row->cell));
        m.row->cell.reset();
      }
    }
  }

  std::vector<Frame> stack_;
  std::vector<Builder*> builders_;
  std::vector<std::unique_ptr<Builder>> owned_;
};

// The first element named `tag` in document order (iteratively).
const GumboNode* find_first(const GumboNode* root, GumboTag tag,
                            const char* attr_name = nullptr, const char* attr_value = nullptr) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE &&
        node->type != GUMBO_NODE_DOCUMENT)
      continue;
    if (node->type != GUMBO_NODE_DOCUMENT && node->v.element.tag == tag) {
      if (attr_name == nullptr) return node;
      const auto* a = gumbo_get_attribute(&node->v.element.attributes, attr_name);
      if (a != nullptr && std::string_view(a->value) == attr_value) return node;
    }
    const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                    : node->v.element.children;
    for (std::size_t i = children.length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  return nullptr;
}

std::string text_of(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      for (std::size_t i = n->v.element.children.length; i > 0; --i)
        stack.push_back(static_cast<const GumboNode*>(n->v.element.children.data[i - 1]));
    }
  }
  return out;
}

// The parser of a file that is really a PDF or an Office package under an HTML name.
const FileParser* disguised(const std::filesystem::path& path, std::string_view bytes) {
  static const PdfParser pdf;
  static const DocxParser docx;
  static const XlsxParser xlsx;
  static const PptxParser pptx;
  const auto mime = vault::sniff_mime(bytes.substr(0, 512));
  if (!mime) return nullptr;
  if (*mime == "application/pdf") return &pdf;
  if (*mime != "application/zip") return nullptr;
  auto package = parsers::Package::open(path);
  if (!package) return nullptr;
  if (package->contains("word/document.xml")) return &docx;
  if (package->contains("xl/workbook.xml")) return &xlsx;
  if (package->contains("ppt/presentation.xml")) return &pptx;
  return nullptr;
}

}  // namespace

ParseOutput parse_html_bytes(std::string_view bytes) {
  const std::string text = cap_nesting(decode_html(bytes));
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;
  // Freed with the arena: gumbo_destroy_output would recurse through the tree.
  GumboOutput* dom = gumbo_parse_with_options(&options, text.data(), text.size());
  ParseOutput out;
  if (dom == nullptr) return out;
  if (const auto* title = find_first(dom->document, GUMBO_TAG_TITLE)) {
    const auto t = trim_ws(text_of(title));
    if (!t.empty()) out.metadata.title = std::string(t);
  }
  if (const auto* meta = find_first(dom->document, GUMBO_TAG_META, "name", "author")) {
    const auto author = attribute(meta->v.element, "content");
    if (!author.empty()) out.metadata.author = author;
  }
  const GumboNode* root = find_first(dom->document, GUMBO_TAG_MAIN);
  if (root == nullptr) root = find_first(dom->document, GUMBO_TAG_ARTICLE);
  if (root == nullptr) root = find_first(dom->document, GUMBO_TAG_BODY);
  if (root == nullptr) root = dom->root;
  Builder builder;
  Walker(builder).walk(root);
  const auto finished = builder.finish();
  std::string_view rest = finished;
  std::size_t number = 0;
  while (true) {
    const auto at = rest.find("\n\n");
    auto piece = rest.substr(0, at);
    piece = vault::trim_end_ws(piece);
    while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r')) piece.remove_prefix(1);
    if (!piece.empty())
      out.segments.push_back({std::string(piece), std::nullopt, fmt::format("paragraph_{}", ++number)});
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  out.tables = std::move(builder.tables);
  return out;
}

ParseResult HtmlParser::parse(const std::filesystem::path& path) const {
  const auto bytes = read_file_bytes(path);
  if (!bytes)
    return std::unexpected(
        fmt::format("Failed to read HTML file: {}: {}", quoted_path(path), bytes.error()));
  if (const auto* other = disguised(path, *bytes)) return other->parse(path);
  return parse_html_bytes(*bytes);
}

std::vector<std::string_view> HtmlParser::supported_types() const { return {"html", "htm"}; }

}  // namespace nolva::rag::ingest
