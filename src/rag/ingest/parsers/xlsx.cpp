// Spreadsheets: the filled blocks of every sheet as tables (or single-cell segments),
// each tagged with its row reference (Sales!A1:D20), and the embedded pictures.
//
// Cells are kept sparse, by position: a stray value at XFD1048576 costs one entry, not
// the rectangle up to it. A sheet stops taking cells at kMaxSheetCells.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <set>

#include "log/logging.hpp"
#include "rag/ingest/parsers/ooxml_common.hpp"
#include "rag/ingest/parsers/parsers.hpp"
#include "rag/ingest/parsers/xlsx_images.hpp"
#include "rag/ingest/unsupported.hpp"
#include "rag/vault/unicode_space.hpp"
#include "util/text.hpp"

namespace nolva::rag::ingest {

namespace {

using parsers::attr_val;
using parsers::local_name;
using vault::trim_ws;

auto log() { return logging::get("rag::ingest::xlsx"); }

constexpr std::size_t kMaxSheetCells = 2'000'000;
constexpr std::uint64_t kMaxTableCells = 4'000'000;
constexpr std::uint32_t kMaxRow = 1'048'575;
constexpr std::uint32_t kMaxCol = 16'383;

// row → column → text; only cells whose text is not blank are stored.
using Cells = std::map<std::uint32_t, std::map<std::uint32_t, std::string>>;

struct Sheet {
  Cells cells;
  std::size_t count = 0;
};

struct Range {
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
};

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

// "B3" → (row 2, column 1).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_a1(std::string_view ref) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (col > kMaxCol + 1) return std::nullopt;
    ++i;
  }
  const auto row = parsers::read_unsigned(ref.substr(i), kMaxRow + 1);
  if (col == 0 || !row || *row == 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*row - 1), static_cast<std::uint32_t>(col - 1)};
}

// Shortest round-trip decimal, never in exponent form.
std::string plain_decimal(double v) {
  if (v == 0) return "0";
  if (std::abs(v) < 1e16 && v == std::trunc(v)) return fmt::format("{:.0f}", v);
  std::string s = fmt::format("{}", v);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  std::string mantissa = s.substr(0, e);
  const bool negative = mantissa.starts_with('-');
  if (negative) mantissa.erase(0, 1);
  const auto dot = mantissa.find('.');
  std::string digits = mantissa;
  int point = static_cast<int>(mantissa.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0)
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  else if (point >= static_cast<int>(digits.size()))
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  else
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  return negative ? "-" + out : out;
}

std::string number_text(std::string_view v) {
  double d = 0;
  const auto t = trim_ws(v);
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || p != t.data() + t.size()) return std::string(t);
  return plain_decimal(d);
}

std::string error_text(std::string_view v) {
  static const std::pair<std::string_view, std::string_view> kErrors[] = {
      {"#DIV/0!", "#Div0"}, {"#N/A", "#NA"},     {"#NAME?", "#Name"},   {"#NULL!", "#Null"},
      {"#NUM!", "#Num"},    {"#REF!", "#Ref"},   {"#VALUE!", "#Value"}, {"#GETTING_DATA", "#GettingData"}};
  for (const auto& [raw, name] : kErrors)
    if (v == raw) return std::string(name);
  return std::string(v);
}

// Text of every "t" inside `node`, phonetic runs left out.
std::string inline_text(const pugi::xml_node& node) {
  std::string out;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const auto name = local_name(it->name());
    if (name == "t") out += it->text().get();
    if (name == "r")
      for (const auto& t : it->children())
        if (local_name(t.name()) == "t") out += t.text().get();
  }
  return out;
}

std::vector<std::string> shared_strings(parsers::Package& package) {
  std::vector<std::string> out;
  auto text = package.read_text("xl/sharedStrings.xml");
  if (!text) return out;
  parsers::XmlDoc xml;
  parsers::load_xml(xml, *text);
  for (const auto& sst : xml.doc.children())
    for (const auto& si : sst.children())
      if (local_name(si.name()) == "si") out.push_back(inline_text(si));
  return out;
}

struct SheetRef {
  std::string name;
  std::string part;  // package path of its worksheet part
};

std::vector<SheetRef> sheet_list(parsers::Package& package) {
  std::map<std::string, std::string> targets;
  if (auto rels = package.read_text("xl/_rels/workbook.xml.rels")) {
    parsers::XmlDoc xml;
    parsers::load_xml(xml, *rels);
    parsers::walk_xml(
        xml.doc,
        [&](const pugi::xml_node& n, bool) {
          if (local_name(n.name()) != "Relationship") return;
          const auto id = attr_val(n, "Id");
          const auto target = attr_val(n, "Target");
          if (id && target)
            targets[std::string(*id)] = parsers::normalise_rel_target("xl/workbook.xml", *target);
        },
        [](const pugi::xml_node&) {}, [](std::string_view) {});
  }
  std::vector<SheetRef> out;
  auto workbook = package.read_text("xl/workbook.xml");
  if (!workbook) return out;
  parsers::XmlDoc xml;
  parsers::load_xml(xml, *workbook);
  parsers::walk_xml(
      xml.doc,
      [&](const pugi::xml_node& n, bool) {
        if (local_name(n.name()) != "sheet") return;
        SheetRef ref;
        ref.name = std::string(attr_val(n, "name").value_or(""));
        // r:id names the part; sheets without one fall back to their position.
        if (const auto id = attr_val(n, "id"); id && targets.contains(std::string(*id)))
          ref.part = targets[std::string(*id)];
        else
          ref.part = fmt::format("xl/worksheets/sheet{}.xml", out.size() + 1);
        out.push_back(std::move(ref));
      },
      [](const pugi::xml_node&) {}, [](std::string_view) {});
  return out;
}

std::string cell_value(const pugi::xml_node& c, const std::vector<std::string>& strings) {
  const std::string_view type = c.attribute("t").value();
  pugi::xml_node v, is;
  for (const auto& child : c.children()) {
    const auto name = local_name(child.name());
    if (name == "v") v = child;
    if (name == "is") is = child;
  }
  const std::string_view raw = v ? v.text().get() : "";
  if (type == "s") {
    const auto index = parsers::read_unsigned(trim_ws(raw), 0xFFFFFFFFu);
    return index && *index < strings.size() ? std::string(trim_ws(strings[*index])) : std::string();
  }
  if (type == "inlineStr") return std::string(trim_ws(is ? inline_text(is) : std::string(raw)));
  if (type == "str") return std::string(trim_ws(raw));
  if (type == "b") return trim_ws(raw) == "1" ? "true" : trim_ws(raw).empty() ? "" : "false";
  if (type == "e") return error_text(trim_ws(raw));
  if (type == "d") return std::string(raw);
  if (raw.empty()) return {};
  return number_text(raw);
}

struct Merge {
  std::uint32_t top, left, bottom, right;
};

// Reads the cells and merged areas of one worksheet part.
std::optional<Sheet> read_sheet(std::string_view text, const std::vector<std::string>& strings,
                                std::vector<Merge>& merges, std::string_view name) {
  parsers::XmlDoc xml;
  parsers::load_xml(xml, text);
  Sheet sheet;
  bool capped = false;
  std::uint32_t next_row = 0;
  pugi::xml_node root = xml.doc.document_element();
  for (const auto& part : root.children()) {
    const auto part_name = local_name(part.name());
    if (part_name == "mergeCells") {
      for (const auto& m : part.children()) {
        const std::string_view ref = attr_val(m, "ref").value_or("");
        const auto colon = ref.find(':');
        if (colon == std::string_view::npos) continue;
        const auto a = parse_a1(ref.substr(0, colon));
        const auto b = parse_a1(ref.substr(colon + 1));
        if (a && b && a->first <= b->first && a->second <= b->second)
          merges.push_back({a->first, a->second, b->first, b->second});
      }
      continue;
    }
    if (part_name != "sheetData") continue;
    for (const auto& row : part.children()) {
      if (local_name(row.name()) != "row") continue;
      std::uint32_t r = next_row;
      if (const auto rv = attr_val(row, "r"))
        if (const auto n = parsers::read_unsigned(*rv, kMaxRow + 1); n && *n > 0)
          r = static_cast<std::uint32_t>(*n - 1);
      next_row = r + 1;
      std::uint32_t next_col = 0;
      for (const auto& c : row.children()) {
        if (local_name(c.name()) != "c") continue;
        std::uint32_t col = next_col;
        std::uint32_t cell_row = r;
        if (const auto ref = attr_val(c, "r"))
          if (const auto pos = parse_a1(*ref)) std::tie(cell_row, col) = *pos;
        next_col = col + 1;
        auto value = cell_value(c, strings);
        if (is_blank(value)) continue;
        if (sheet.count >= kMaxSheetCells) {
          capped = true;
          break;
        }
        auto [it, fresh] = sheet.cells[cell_row].insert_or_assign(col, std::move(value));
        (void)it;
        if (fresh) ++sheet.count;
      }
      if (capped) break;
    }
  }
  if (capped) log()->warn("xlsx sheet truncated at {} cells name={}", kMaxSheetCells, name);
  if (sheet.count == 0) return std::nullopt;
  return sheet;
}

const std::string* cell_at(const Cells& cells, std::uint32_t r, std::uint32_t c) {
  const auto row = cells.find(r);
  if (row == cells.end()) return nullptr;
  const auto it = row->second.find(c);
  return it == row->second.end() ? nullptr : &it->second;
}

bool filled(const Cells& cells, std::int64_t r, std::int64_t c) {
  if (r < 0 || c < 0 || r > kMaxRow || c > kMaxCol) return false;
  const auto* t = cell_at(cells, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
  return t != nullptr && !is_blank(*t);
}

Range used_range(const Cells& cells) {
  Range range{cells.begin()->first, cells.rbegin()->first, kMaxCol, 0};
  for (const auto& [r, row] : cells) {
    range.left = std::min(range.left, row.begin()->first);
    range.right = std::max(range.right, row.rbegin()->first);
  }
  return range;
}

void merge_fill(Sheet& sheet, const Range& range, const std::vector<Merge>& merges) {
  for (const auto& m : merges) {
    if (m.top < range.top || m.left < range.left || m.right > range.right ||
        m.bottom > range.bottom)
      continue;
    const auto* origin = cell_at(sheet.cells, m.top, m.left);
    if (origin == nullptr || origin->empty()) continue;
    const std::string text = *origin;
    const std::uint64_t area =
        std::uint64_t{m.bottom - m.top + 1} * std::uint64_t{m.right - m.left + 1};
    if (sheet.count + area > kMaxSheetCells) continue;
    for (std::uint32_t r = m.top; r <= m.bottom; ++r)
      for (std::uint32_t c = m.left; c <= m.right; ++c)
        if (sheet.cells[r].try_emplace(c, text).second) ++sheet.count;
  }
}

using Key = std::uint64_t;
Key key(std::uint32_t r, std::uint32_t c) { return (Key{r} << 16) | c; }

// Blocks of filled cells joined across gaps of one blank cell, in scan order.
std::vector<Range> connected_blocks(const Cells& cells, const Range& range) {
  std::set<Key> visited;
  std::vector<Range> blocks;
  auto inside = [&](std::int64_t r, std::int64_t c) {
    return r >= range.top && r <= range.bottom && c >= range.left && c <= range.right;
  };
  for (const auto& [r0, row] : cells) {
    for (const auto& [c0, text] : row) {
      if (is_blank(text) || visited.contains(key(r0, c0))) continue;
      Range b{r0, r0, c0, c0};
      std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
      visited.insert(key(r0, c0));
      queue.emplace_back(r0, c0);
      auto offer = [&](std::int64_t r, std::int64_t c) {
        const auto k = key(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
        if (visited.insert(k).second)
          queue.emplace_back(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
      };
      while (true) {
        while (!queue.empty()) {
          const auto [r, c] = queue.front();
          queue.pop_front();
          b.top = std::min(b.top, r);
          b.bottom = std::max(b.bottom, r);
          b.left = std::min(b.left, c);
          b.right = std::max(b.right, c);
          for (const auto [dr, dc] : {std::pair{0, 1}, {0, -1}, {1, 0}, {-1, 0}}) {
            for (int step = 1; step <= 2; ++step) {
              const std::int64_t nr = std::int64_t{r} + dr * step;
              const std::int64_t nc = std::int64_t{c} + dc * step;
              if (!inside(nr, nc)) break;
              if (filled(cells, nr, nc)) {
                offer(nr, nc);
                break;
              }
            }
          }
        }
        // Border sweep: rows just above and below within the column span, columns just
        // left and right within the row span, up to two away.
        std::vector<std::pair<std::int64_t, std::int64_t>> found;
        for (const std::int64_t r : {std::int64_t{b.top} - 1, std::int64_t{b.bottom} + 1,
                                     std::int64_t{b.top} - 2, std::int64_t{b.bottom} + 2}) {
          if (r < range.top || r > range.bottom) continue;
          const auto row_it = cells.find(static_cast<std::uint32_t>(r));
          if (row_it == cells.end()) continue;
          for (auto it = row_it->second.lower_bound(b.left);
               it != row_it->second.end() && it->first <= b.right; ++it)
            if (!is_blank(it->second)) found.emplace_back(r, it->first);
        }
        for (auto it = cells.lower_bound(b.top); it != cells.end() && it->first <= b.bottom; ++it)
          for (const std::int64_t c : {std::int64_t{b.left} - 1, std::int64_t{b.right} + 1,
                                       std::int64_t{b.left} - 2, std::int64_t{b.right} + 2})
            if (inside(it->first, c) && filled(cells, it->first, c))
              found.emplace_back(it->first, c);
        for (const auto& [r, c] : found) offer(r, c);
        if (queue.empty()) break;
      }
      // Every cell inside the bounds belongs to this block now.
      for (auto it = cells.lower_bound(b.top); it != cells.end() && it->first <= b.bottom; ++it)
        for (auto c = it->second.lower_bound(b.left); c != it->second.end() && c->first <= b.right;
             ++c)
          visited.insert(key(it->first, c->first));
      blocks.push_back(b);
    }
  }
  return blocks;
}

bool reads_as_float(std::string_view t) {
  std::string lower(t);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view s = lower;
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s == "inf" || s == "infinity" || s == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const auto start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

std::vector<const std::string*> row_cells(const Cells& cells, std::uint32_t r, const Range& b) {
  std::vector<const std::string*> out;
  const auto row = cells.find(r);
  if (row == cells.end()) return out;
  for (auto it = row->second.lower_bound(b.left); it != row->second.end() && it->first <= b.right;
       ++it)
    if (!is_blank(it->second)) out.push_back(&it->second);
  return out;
}

std::vector<Range> split_at_blank_rows(const Cells& cells, const Range& b) {
  std::vector<Range> parts;
  std::uint32_t top = b.top;
  for (std::uint32_t r = b.top + 1; r < b.bottom;) {
    if (row_cells(cells, r, b).empty()) {
      const auto below = row_cells(cells, r + 1, b);
      const bool header_like =
          below.size() >= 2 && std::all_of(below.begin(), below.end(), [](const std::string* t) {
            const auto s = trim_ws(*t);
            return util::char_count(s) <= 30 && !reads_as_float(s);
          });
      if (header_like) {
        parts.push_back({top, r - 1, b.left, b.right});
        top = r + 1;
        r += 2;
        continue;
      }
    }
    ++r;
  }
  parts.push_back({top, b.bottom, b.left, b.right});
  return parts;
}

std::string a1(std::uint32_t r, std::uint32_t c) {
  return fmt::format("{}{}", column_letters(c), std::uint64_t{r} + 1);
}

void emit_part(const Cells& cells, const Range& p, const std::string& sheet, ParseOutput& out) {
  const auto reference = fmt::format("{}!{}:{}", sheet, a1(p.top, p.left), a1(p.bottom, p.right));
  if (p.top == p.bottom && p.left == p.right) {
    const auto* t = cell_at(cells, p.top, p.left);
    if (t != nullptr && !t->empty()) out.segments.push_back({*t, std::nullopt, reference});
    return;
  }
  const std::uint64_t area =
      std::uint64_t{p.bottom - p.top + 1} * std::uint64_t{p.right - p.left + 1};
  if (area > kMaxTableCells) {
    log()->warn("xlsx table skipped: {} cells reference={}", area, reference);
    return;
  }
  auto row_of = [&](std::uint32_t r) {
    std::vector<std::string> row;
    for (std::uint32_t c = p.left; c <= p.right; ++c) {
      const auto* t = cell_at(cells, r, c);
      row.push_back(t ? *t : std::string());
    }
    return row;
  };
  TableData table;
  table.headers = row_of(p.top);
  for (std::uint32_t r = p.top + 1; r <= p.bottom; ++r) table.rows.push_back(row_of(r));
  if (!table.rows.empty()) {
    std::vector<std::string_view> named;
    for (const auto& h : table.headers)
      if (const auto t = trim_ws(h); !t.empty()) named.push_back(t);
    if (named.size() >= 2 &&
        std::all_of(named.begin(), named.end(), [&](std::string_view t) { return t == named[0]; })) {
      table.title = std::string(named[0]);
      table.headers = std::move(table.rows.front());
      table.rows.erase(table.rows.begin());
    }
  }
  while (!table.headers.empty() && table.headers.back().empty() &&
         std::all_of(table.rows.begin(), table.rows.end(),
                     [](const auto& row) { return row.empty() || row.back().empty(); })) {
    table.headers.pop_back();
    for (auto& row : table.rows)
      if (!row.empty()) row.pop_back();
  }
  while (!table.rows.empty() &&
         std::all_of(table.rows.back().begin(), table.rows.back().end(),
                     [](const std::string& c) { return c.empty(); }))
    table.rows.pop_back();
  const bool named_header = std::any_of(table.headers.begin(), table.headers.end(),
                                        [](const std::string& h) { return !h.empty(); });
  if (table.rows.empty() && !named_header) return;
  table.caption = reference;
  out.tables.push_back(std::move(table));
}

bool is_legacy_workbook(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  return in.gcount() == 8 && std::string_view(magic, 8) == "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
}

}  // namespace

std::string column_letters(std::uint32_t column) {
  std::string out;
  std::uint64_t n = column;
  while (true) {
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    if (n <= 25) break;
    n = n / 26 - 1;
  }
  return out;
}

ParseResult XlsxParser::parse(const std::filesystem::path& path) const {
  if (is_legacy_workbook(path))
    return std::unexpected(fmt::format("Failed to open XLSX file: {}: {}", quoted_path(path),
                                       user_message(UnsupportedKind::kLegacyOffice, "xls")));
  auto package = parsers::Package::open(path);
  if (!package)
    return std::unexpected(
        fmt::format("Failed to open XLSX file: {}: {}", quoted_path(path), package.error().cause));
  const auto sheets = sheet_list(*package);
  if (sheets.empty() && !package->contains("xl/workbook.xml"))
    return std::unexpected(fmt::format("Failed to open XLSX file: {}: no workbook part",
                                       quoted_path(path)));
  const auto strings = shared_strings(*package);
  ParseOutput out;
  for (const auto& ref : sheets) {
    auto text = package->read_text(ref.part);
    if (!text) continue;
    std::vector<Merge> merges;
    auto sheet = read_sheet(*text, strings, merges, ref.name);
    text.reset();
    if (!sheet) continue;
    const auto range = used_range(sheet->cells);
    merge_fill(*sheet, range, merges);
    for (const auto& block : connected_blocks(sheet->cells, range))
      for (const auto& part : split_at_blank_rows(sheet->cells, block))
        emit_part(sheet->cells, part, ref.name, out);
  }
  std::vector<parsers::SheetPart> parts;
  for (const auto& s : sheets) parts.push_back({s.name, s.part});
  out.images = parsers::extract_images(*package, parts);
  return out;
}

std::vector<std::string_view> XlsxParser::supported_types() const { return {"xlsx", "xls"}; }

}  // namespace nolva::rag::ingest
