#include "rag/pdf/ruled_finder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace nolva::rag::pdf::ruled {
namespace {

std::int32_t to_hundredths(float v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(static_cast<double>(v) * 100.0);
  if (r >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (r <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

using Key = std::uint64_t;
Key key(float x, float y) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(to_hundredths(x))) << 32) |
         static_cast<std::uint32_t>(to_hundredths(y));
}

void prefilter(std::vector<RuledEdge>& edges, float min_len) {
  std::erase_if(edges, [&](const RuledEdge& e) { return !(e.end - e.start >= min_len); });
}

void snap(std::vector<RuledEdge>& edges, float tol) {
  if (tol <= 0 || edges.empty()) return;
  for (float RuledEdge::*field : {&RuledEdge::pos, &RuledEdge::start, &RuledEdge::end}) {
    std::vector<std::pair<float, std::size_t>> vals;
    for (std::size_t i = 0; i < edges.size(); ++i) vals.emplace_back(edges[i].*field, i);
    std::stable_sort(vals.begin(), vals.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::size_t begin = 0;
    while (begin < vals.size()) {
      const float anchor = vals[begin].first;
      std::size_t end = begin + 1;
      while (end < vals.size() && std::abs(vals[end].first - anchor) <= tol) ++end;
      float sum = 0;
      for (std::size_t k = begin; k < end; ++k) sum += vals[k].first;
      const float mean = sum / static_cast<float>(end - begin);
      for (std::size_t k = begin; k < end; ++k) edges[vals[k].second].*field = mean;
      begin = end;
    }
  }
}

std::vector<RuledEdge> join(const std::vector<RuledEdge>& edges, float tol) {
  std::map<std::int32_t, std::vector<RuledEdge>> groups;
  for (const auto& e : edges) groups[to_hundredths(e.pos)].push_back(e);
  std::vector<RuledEdge> out;
  for (auto& [_, g] : groups) {
    std::stable_sort(g.begin(), g.end(), [](auto& a, auto& b) { return a.start < b.start; });
    std::size_t first = out.size();
    for (const auto& e : g) {
      if (out.size() > first && out.back().end + tol >= e.start) {
        out.back().end = std::max(out.back().end, e.end);
      } else {
        out.push_back(e);
      }
    }
  }
  return out;
}

struct Intersection {
  float x, y;
  std::vector<std::size_t> v, h;
};

}  // namespace

std::vector<std::vector<std::optional<Bbox>>> DetectedTable::rows() const {
  std::vector<std::vector<std::optional<Bbox>>> out;
  if (cells.empty()) return out;
  std::vector<float> xs;
  for (const auto& c : cells) xs.push_back(c.x0);
  std::sort(xs.begin(), xs.end());
  std::vector<float> cols;
  for (float x : xs) {
    if (cols.empty() || std::abs(x - cols.back()) >= 0.01f) cols.push_back(x);
  }
  std::map<float, std::vector<Bbox>> by_top;
  for (const auto& c : cells) by_top[c.top].push_back(c);
  for (const auto& [_, group] : by_top) {
    std::vector<std::optional<Bbox>> row(cols.size());
    for (const auto& c : group) {
      for (std::size_t j = 0; j < cols.size(); ++j) {
        if (std::abs(c.x0 - cols[j]) < 0.01f) {
          row[j] = c;
          break;
        }
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<DetectedTable> find_tables(std::vector<RuledEdge> verticals,
                                       std::vector<RuledEdge> horizontals,
                                       const FinderSettings& s) {
  prefilter(verticals, s.prefilter_min_length);
  prefilter(horizontals, s.prefilter_min_length);
  snap(verticals, s.snap_tolerance);
  snap(horizontals, s.snap_tolerance);
  verticals = join(verticals, s.join_tolerance);
  horizontals = join(horizontals, s.join_tolerance);
  prefilter(verticals, s.edge_min_length);
  prefilter(horizontals, s.edge_min_length);

  const float t = s.intersection_tolerance;
  std::unordered_map<Key, Intersection> inter;
  // Horizontals sorted by pos so each vertical only visits the ones within its extent.
  std::vector<std::size_t> h_order(horizontals.size());
  for (std::size_t j = 0; j < h_order.size(); ++j) h_order[j] = j;
  std::sort(h_order.begin(), h_order.end(),
            [&](auto a, auto b) { return horizontals[a].pos < horizontals[b].pos; });
  std::vector<std::pair<std::size_t, std::size_t>> crossings;
  for (std::size_t i = 0; i < verticals.size(); ++i) {
    const auto& v = verticals[i];
    auto lo = std::lower_bound(h_order.begin(), h_order.end(), v.start - t,
                               [&](std::size_t j, float val) { return horizontals[j].pos < val; });
    for (auto it = lo; it != h_order.end() && horizontals[*it].pos <= v.end + t; ++it) {
      const auto& h = horizontals[*it];
      if (v.pos >= h.start - t && v.pos <= h.end + t) crossings.emplace_back(i, *it);
    }
    if (crossings.size() > kMaxIntersections) return {};
  }
  // Visit in (vertical, horizontal) index order so the first crossing of a key decides it.
  std::sort(crossings.begin(), crossings.end());
  for (auto [i, j] : crossings) {
    const Key k = key(verticals[i].pos, horizontals[j].pos);
    auto [it, fresh] = inter.try_emplace(k);
    if (fresh) {
      it->second.x = verticals[i].pos;
      it->second.y = horizontals[j].pos;
    }
    it->second.v.push_back(i);
    it->second.h.push_back(j);
  }
  if (inter.size() > kMaxIntersections) return {};

  struct Point {
    float x, y;
    Key k;
  };
  std::vector<Point> points;
  for (const auto& [k, in] : inter) points.push_back(Point{in.x, in.y, k});
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  auto share = [&](Key a, Key b, bool vertical) {
    auto ia = inter.find(a), ib = inter.find(b);
    if (ia == inter.end() || ib == inter.end()) return false;
    const auto& ea = vertical ? ia->second.v : ia->second.h;
    const auto& eb = vertical ? ib->second.v : ib->second.h;
    for (auto x : ea)
      if (std::find(eb.begin(), eb.end(), x) != eb.end()) return true;
    return false;
  };

  std::vector<Bbox> cells;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    std::vector<Point> below, right;
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      const auto& q = points[j];
      if (q.y > p.y && std::abs(q.x - p.x) < 0.01f) {
        below.push_back(q);
      } else if (q.x > p.x && std::abs(q.y - p.y) < 0.01f) {
        right.push_back(q);
      }
    }
    std::stable_sort(below.begin(), below.end(), [](auto& a, auto& b) { return a.y < b.y; });
    std::stable_sort(right.begin(), right.end(), [](auto& a, auto& b) { return a.x < b.x; });
    bool found = false;
    for (const auto& b : below) {
      if (found || !share(p.k, b.k, true)) continue;
      for (const auto& r : right) {
        if (!share(p.k, r.k, false)) continue;
        const Key corner = key(r.x, b.y);
        if (inter.contains(corner) && share(corner, r.k, true) && share(corner, b.k, false)) {
          cells.push_back(Bbox{p.x, p.y, r.x, b.y});
          found = true;
          break;
        }
      }
    }
  }

  std::vector<std::vector<Bbox>> tables;
  std::vector<Bbox> current;
  std::unordered_set<Key> corners;
  auto corner_keys = [](const Bbox& c) {
    return std::array<Key, 4>{key(c.x0, c.top), key(c.x0, c.bottom), key(c.x1, c.top),
                              key(c.x1, c.bottom)};
  };
  while (!cells.empty()) {
    const std::size_t before = current.size();
    for (std::size_t i = 0; i < cells.size();) {
      const auto ks = corner_keys(cells[i]);
      const bool take = current.empty() || std::any_of(ks.begin(), ks.end(),
                                                       [&](Key k) { return corners.contains(k); });
      if (take) {
        corners.insert(ks.begin(), ks.end());
        current.push_back(cells[i]);
        cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (current.size() == before) {
      tables.push_back(std::move(current));
      current.clear();
      corners.clear();
    }
  }
  if (!current.empty()) tables.push_back(std::move(current));
  std::erase_if(tables, [](const auto& t) { return t.size() < 2; });
  auto least = [](const std::vector<Bbox>& t) {
    std::pair<float, float> m{t[0].top, t[0].x0};
    for (const auto& c : t) m = std::min(m, std::pair<float, float>{c.top, c.x0});
    return m;
  };
  std::stable_sort(tables.begin(), tables.end(),
                   [&](auto& a, auto& b) { return least(a) < least(b); });
  std::vector<DetectedTable> out;
  for (auto& t : tables) {
    DetectedTable d;
    d.bbox = Bbox{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (const auto& c : t) {
      d.bbox.x0 = std::min(d.bbox.x0, c.x0);
      d.bbox.top = std::min(d.bbox.top, c.top);
      d.bbox.x1 = std::max(d.bbox.x1, c.x1);
      d.bbox.bottom = std::max(d.bbox.bottom, c.bottom);
    }
    d.cells = std::move(t);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace nolva::rag::pdf::ruled
