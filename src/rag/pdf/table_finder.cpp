#include "rag/pdf/table_finder.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "rag/pdf/repair.hpp"
#include "rag/pdf/ruled_finder.hpp"

namespace nolva::rag::pdf {
namespace {

std::vector<float> thin(std::vector<float> v, float gap) {
  std::sort(v.begin(), v.end());
  std::vector<float> out;
  for (float x : v) {
    if (out.empty() || std::abs(x - out.back()) >= gap) out.push_back(x);
  }
  return out;
}

bool blank(const std::string& s) { return trim_ws(s).empty(); }

bool header_rejects(const std::vector<std::string>& first_row) {
  for (const auto& c : first_row) {
    const auto t = trim_ws(c);
    if (t.empty()) continue;
    return t.starts_with("、") || paren_content_is_numeral(t) || header_ends_with_prose_punct(t);
  }
  return false;
}

bool ends_with_sentence_mark(std::string_view t) {
  const auto u = to_u32(t);
  return !u.empty() &&
         std::u32string_view(U"!.:;?！：；？。").find(u.back()) != std::u32string_view::npos;
}

}  // namespace

std::vector<float> collapse_axis_positions(std::vector<float> positions, float tolerance) {
  std::stable_sort(positions.begin(), positions.end());
  std::vector<float> out;
  for (float v : positions) {
    if (!out.empty() && std::abs(v - out.back()) <= tolerance) {
      out.back() = (v + out.back()) * 0.5f;
    } else {
      out.push_back(v);
    }
  }
  return out;
}

std::vector<TableTriple> extract_ruled_tables(const std::vector<PageLine>& lines,
                                              const std::vector<PageChar>& chars,
                                              const PageVectorGrid& grid) {
  std::vector<TableTriple> out;
  if (grid.raw_verticals.size() < 2 || grid.raw_horizontals.size() < 2) return out;
  float H = 0;
  for (const auto& v : grid.raw_verticals) H = std::max(H, v.top);
  for (const auto& h : grid.raw_horizontals) H = std::max(H, h.y);
  for (const auto& c : chars) H = std::max(H, c.top);
  for (const auto& l : lines) H = std::max(H, l.y);
  if (!(H > 0)) return out;
  std::vector<ruled::RuledEdge> vs, hs;
  for (const auto& v : grid.raw_verticals) vs.push_back({v.x, H - v.top, H - v.bottom});
  for (const auto& h : grid.raw_horizontals) hs.push_back({H - h.y, h.left, h.right});
  const auto tables = ruled::find_tables(std::move(vs), std::move(hs), ruled::FinderSettings{});
  ConsumedSet consumed;
  for (const auto& T : tables) {
    const auto& B = T.bbox;
    const auto grid_rows = T.rows();
    struct Band {
      float top, bottom, mid;
    };
    std::vector<Band> bands;
    for (const auto& r : grid_rows) {
      float top = std::numeric_limits<float>::infinity(), bottom = -top;
      for (const auto& c : r) {
        if (!c) continue;
        top = std::min(top, c->top);
        bottom = std::max(bottom, c->bottom);
      }
      bands.push_back(Band{top, bottom, (top + bottom) * 0.5f});
    }
    std::vector<float> x0s;
    for (const auto& c : T.cells) x0s.push_back(c.x0);
    const auto cols = thin(x0s, 0.01f);
    auto in_box = [&](const LineCell& c) {
      const float centre = (c.x0 + c.x1) * 0.5f;
      return centre >= B.x0 - 2 && centre <= B.x1 + 2;
    };
    std::vector<std::optional<std::size_t>> assign(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const float y = H - lines[i].y;
      std::optional<std::size_t> best;
      float best_d = 0;
      for (std::size_t r = 0; r < bands.size(); ++r) {
        if (y < bands[r].top - 2 || y > bands[r].bottom + 2) continue;
        const float d = std::abs(y - bands[r].mid);
        if (!best || d < best_d) {
          best = r;
          best_d = d;
        }
      }
      if (best && std::any_of(lines[i].cells.begin(), lines[i].cells.end(), in_box))
        assign[i] = best;
    }
    Rows rows;
    for (std::size_t r = 0; r < grid_rows.size(); ++r) {
      std::vector<std::string> row(cols.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (assign[i] != r) continue;
        for (const auto& c : lines[i].cells) {
          if (!in_box(c)) continue;
          const float centre = (c.x0 + c.x1) * 0.5f;
          std::optional<std::size_t> col;
          for (std::size_t j = cols.size(); j-- > 0;) {
            if (centre >= cols[j] - 1) {
              col = j;
              break;
            }
          }
          const auto text = trim_ws(c.text);
          if (!col || text.empty()) continue;
          if (!row[*col].empty()) row[*col] += ' ';
          row[*col] += text;
        }
      }
      rows.push_back(std::move(row));
    }
    for (auto& r : rows) repair_fragmented_row(r);
    repair_vertical_fragments(rows);
    if (rows.size() >= 2) {
      Rows rest(rows.begin() + 1, rows.end());
      consolidate_vmerge_labels(rest);
      rows.resize(1);
      rows.insert(rows.end(), rest.begin(), rest.end());
    }
    if (rows.empty()) continue;
    std::size_t total = 0, filled = 0;
    for (const auto& r : rows) {
      total += r.size();
      filled += static_cast<std::size_t>(
          std::count_if(r.begin(), r.end(), [](auto& c) { return !blank(c); }));
    }
    std::size_t threshold = std::max<std::size_t>(total == 0 ? 1 : total, 1) / 3;
    if (threshold < 3) threshold = 2;
    if (filled < threshold) continue;
    Rows kept;
    for (auto& r : rows) {
      if (!std::all_of(r.begin(), r.end(), blank)) kept.push_back(std::move(r));
    }
    if (kept.empty()) continue;
    const std::size_t before_trim = kept.size();
    kept = trim_trailing_prose_rows(std::move(kept));
    if (kept.empty()) continue;
    if (kept.size() < before_trim) {
      for (auto& a : assign)
        if (a && *a >= kept.size()) a.reset();
    }
    if (kept.front().size() >= 3 && kept.size() == 1) continue;
    if (header_rejects(kept.front())) continue;
    if (table_has_punctuation_only_cells(kept)) continue;
    TableData probe;
    probe.headers = kept.front();
    probe.rows.assign(kept.begin() + 1, kept.end());
    if (table_looks_like_toc(probe)) continue;
    if (kept.front().size() >= 3) {
      std::size_t n = 0, m = 0;
      for (const auto& r : kept) {
        std::vector<std::string_view> cells;
        for (const auto& c : r)
          if (!blank(c)) cells.push_back(trim_ws(c));
        if (cells.size() < 2) continue;
        ++n;
        for (std::size_t k = 0; k + 1 < cells.size(); ++k) {
          if (!ends_with_sentence_mark(cells[k])) {
            ++m;
            break;
          }
        }
      }
      if (n >= 2 && 2 * m > n) continue;
    }
    std::vector<std::size_t> mine;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (assign[i] && !consumed.contains(i)) mine.push_back(i);
    }
    if (mine.empty()) continue;
    consumed.insert(mine.begin(), mine.end());
    std::vector<float> edges;
    for (const auto& c : T.cells) {
      edges.push_back(c.x0);
      edges.push_back(c.x1);
    }
    const auto ks = thin(edges, 0.5f);
    ColumnTemplate tpl;
    if (ks.size() < 2) {
      tpl.lefts = {B.x0};
      tpl.rights = {B.x1};
      tpl.centers = {(B.x0 + B.x1) * 0.5f};
      tpl.n_cols = 1;
    } else {
      for (std::size_t j = 0; j + 1 < ks.size(); ++j) {
        tpl.lefts.push_back(ks[j]);
        tpl.rights.push_back(ks[j + 1]);
        tpl.centers.push_back((ks[j] + ks[j + 1]) * 0.5f);
      }
      tpl.n_cols = ks.size() - 1;
    }
    tpl.tolerance = 8.0f;
    tpl.confident = true;
    TableTriple triple;
    triple.table.headers = std::move(kept.front());
    triple.table.rows.assign(std::make_move_iterator(kept.begin() + 1),
                             std::make_move_iterator(kept.end()));
    triple.table.ruled = true;
    triple.range = LineRange{mine.front(), mine.back() + 1};
    triple.columns = std::move(tpl);
    out.push_back(std::move(triple));
  }
  return out;
}

std::vector<TableTriple> extract_line_first_tables(const std::vector<PageLine>& lines,
                                                   const PageVectorGrid& grid) {
  std::vector<TableTriple> out;
  if (grid.rects.empty()) return out;
  std::vector<FrameRect> rects = grid.rects;
  std::stable_sort(rects.begin(), rects.end(), [](const FrameRect& a, const FrameRect& b) {
    return (a.x1 - a.x0) * (a.y1 - a.y0) > (b.x1 - b.x0) * (b.y1 - b.y0);
  });
  ConsumedSet consumed;
  for (const auto& f : rects) {
    const float w = f.x1 - f.x0, h = f.y1 - f.y0;
    if (w < 80 || h < 40) continue;
    std::vector<float> ys{f.y0, f.y1};
    for (const auto& r : grid.horizontals) {
      if (r.y >= f.y0 - 1 && r.y <= f.y1 + 1 && r.left <= f.x0 + 0.2f * w &&
          r.right >= f.x1 - 0.2f * w && r.right - r.left >= 0.6f * w)
        ys.push_back(r.y);
    }
    std::vector<float> xs{f.x0, f.x1};
    for (const auto& r : grid.verticals) {
      if (r.x >= f.x0 - 1 && r.x <= f.x1 + 1 && r.bottom <= f.y0 + 0.2f * h &&
          r.top >= f.y1 - 0.2f * h && r.top - r.bottom >= 0.6f * h)
        xs.push_back(r.x);
    }
    auto rb = collapse_axis_positions(std::move(ys), 4.0f);
    auto cb = collapse_axis_positions(std::move(xs), 4.0f);
    if (rb.size() < 3 || cb.size() < 3) continue;
    std::reverse(rb.begin(), rb.end());
    const std::size_t R = rb.size() - 1, C = cb.size() - 1;
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!consumed.contains(i) && lines[i].y >= f.y0 - 2 && lines[i].y <= f.y1 + 2)
        selected.push_back(i);
    }
    if (selected.size() < 2) continue;
    Rows cells(R, std::vector<std::string>(C));
    for (auto i : selected) {
      const float y = lines[i].y;
      std::optional<std::size_t> row;
      for (std::size_t r = 0; r < R; ++r) {
        if (rb[r + 1] - 2 <= y && y <= rb[r] + 2) {
          row = r;
          break;
        }
      }
      if (!row) continue;
      for (const auto& c : lines[i].cells) {
        if (c.text.empty()) continue;
        const float centre = (c.x0 + c.x1) * 0.5f;
        if (centre < cb.front() - 2 || centre > cb.back() + 2) continue;
        for (std::size_t j = 0; j < C; ++j) {
          if (cb[j] - 2 <= centre && centre <= cb[j + 1] + 2) {
            auto& cell = cells[*row][j];
            if (!cell.empty()) cell += ' ';
            cell += c.text;
            break;
          }
        }
      }
    }
    std::size_t filled = 0;
    for (const auto& r : cells)
      filled += static_cast<std::size_t>(
          std::count_if(r.begin(), r.end(), [](auto& c) { return !blank(c); }));
    if (filled < std::max<std::size_t>(3, (R * C) / 3)) continue;
    if (header_rejects(cells.front())) continue;
    if (table_has_punctuation_only_cells(cells)) continue;
    TableTriple t;
    t.table.headers = cells.front();
    t.table.rows.assign(cells.begin() + 1, cells.end());
    for (std::size_t j = 0; j < C; ++j) {
      t.columns.lefts.push_back(cb[j]);
      t.columns.rights.push_back(cb[j + 1]);
      t.columns.centers.push_back((cb[j] + cb[j + 1]) * 0.5f);
    }
    t.columns.n_cols = C;
    t.columns.tolerance = 8.0f;
    t.columns.confident = true;
    t.range = LineRange{selected.front(), selected.back() + 1};
    for (auto i = t.range.start; i < t.range.end; ++i) consumed.insert(i);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace nolva::rag::pdf
