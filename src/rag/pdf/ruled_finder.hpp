#pragma once

// Finds tables drawn with ruling lines: snaps nearly collinear edges, joins broken
// pieces, finds crossings, builds the smallest closed cell at each crossing and groups
// cells that share corners. Pure geometry; coordinates are top-down (y grows downward).

#include <optional>
#include <vector>

namespace nolva::rag::pdf::ruled {

struct RuledEdge {
  float pos;    // x of a vertical edge, y of a horizontal one
  float start;  // top of a vertical edge, left of a horizontal one
  float end;
};

struct FinderSettings {
  float snap_tolerance = 3.0f;
  float join_tolerance = 3.0f;
  float edge_min_length = 3.0f;
  float prefilter_min_length = 1.0f;
  float intersection_tolerance = 3.0f;
};

struct Bbox {
  float x0, top, x1, bottom;
};

struct DetectedTable {
  std::vector<Bbox> cells;  // at least 2
  Bbox bbox;
  // Rows by exact top, one slot per column position (cell x0 values thinned by 0.01).
  std::vector<std::vector<std::optional<Bbox>>> rows() const;
};

// A page with more crossings than this is not analysed (the cell step looks at every
// later point for each point).
inline constexpr std::size_t kMaxIntersections = 20000;

std::vector<DetectedTable> find_tables(std::vector<RuledEdge> verticals,
                                       std::vector<RuledEdge> horizontals,
                                       const FinderSettings& settings);

}  // namespace nolva::rag::pdf::ruled
