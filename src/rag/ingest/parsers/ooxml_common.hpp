#pragma once

// Pieces the OOXML readers (DOCX, PPTX, XLSX) share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rag/ingest/parse_model.hpp"
#include "rag/ingest/parsers/package.hpp"
#include "rag/ingest/parsers/xml_walk.hpp"

namespace nolva::rag::ingest::parsers {

// How many grid columns one table cell may fill, whatever its span says: a cell claiming
// a million columns would otherwise copy its text a million times.
inline constexpr std::size_t kMaxCellSpan = 64;
// A table row stops growing at this many cells.
inline constexpr std::size_t kMaxRowCells = 1024;

// Resolves a relationship target against the path of the part that owns it.
std::string normalise_rel_target(std::string_view base, std::string_view target);

// Pictures below this size are icons and bullets, not content.
inline constexpr std::size_t kMinImageBytes = 100;

// The pictures stored under `prefix` ("word/media/"), in directory order, with their
// format from the name's extension; webp only when `webp` is allowed. Each comes with its
// entry name.
struct NamedImage {
  std::string name;
  ExtractedImage image;
};
std::vector<NamedImage> media_images(Package& package, std::string_view prefix, bool webp);

// Appends `value` `span` times, the span clamped to the columns the table's grid has left
// (`grid_columns` 0: grid unknown, kMaxCellSpan), never growing the row past kMaxRowCells.
// Returns the copies appended.
std::size_t append_cell(std::vector<std::string>& row, const std::string& value,
                        std::uint64_t span, std::size_t column, std::size_t grid_columns);

// The number of grid columns a table element declares (its tblGrid's gridCol children).
std::size_t grid_columns(const pugi::xml_node& table);

// The rows of the table being read by a DOCX or PPTX body walk: one set for the whole
// part, not a stack, so an inner table replaces what its outer table gathered.
class TableGrid {
 public:
  void begin_table(const pugi::xml_node& table);
  void begin_row();
  void end_row();
  // Appends the cell `span` times (clamped to the grid); advances the column.
  void add_cell(const std::string& value, std::uint64_t span);
  // A cell continuing a vertical merge: the text of the cell above it, once.
  void add_continued_cell();
  // The cell above the current column, empty when the row above is shorter.
  std::string above() const;
  // The table's rows; the grid is empty afterwards.
  std::vector<std::vector<std::string>> take();

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> previous_, row_;
  std::size_t column_ = 0, grid_ = 0;
};

// A table from rows: the first row is the header; none without rows.
std::optional<TableData> table_from_rows(std::vector<std::vector<std::string>> rows);

// The error of an OOXML parse that could not open its package.
std::string open_error(std::string_view kind, const std::filesystem::path& path,
                       const Package::Failure& failure);

}  // namespace nolva::rag::ingest::parsers
