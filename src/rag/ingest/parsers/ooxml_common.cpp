#include "rag/ingest/parsers/ooxml_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nolva::rag::ingest::parsers {

std::string normalise_rel_target(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string_view> parts;
  auto split = [&](std::string_view text) {
    for (std::size_t start = 0;;) {
      const auto slash = text.find('/', start);
      const auto seg = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(seg);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  const auto last = base.rfind('/');
  if (last != std::string_view::npos) split(base.substr(0, last));
  split(target);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::vector<NamedImage> media_images(Package& package, std::string_view prefix, bool webp) {
  std::vector<NamedImage> out;
  for (const auto& name : package.names()) {
    if (!name.starts_with(prefix)) continue;
    const auto dot = name.rfind('.');
    const auto format =
        image_format_of_ext(dot == std::string::npos ? name : std::string_view(name).substr(dot + 1));
    if (!format || (*format == "webp" && !webp)) continue;
    auto data = package.read(name);
    if (!data || data->size() < kMinImageBytes) continue;
    ExtractedImage image;
    image.data = std::move(*data);
    image.format = std::string(*format);
    out.push_back({name, std::move(image)});
  }
  return out;
}

std::size_t append_cell(std::vector<std::string>& row, const std::string& value,
                        std::uint64_t span, std::size_t column, std::size_t grid_columns) {
  std::uint64_t limit = kMaxCellSpan;
  if (grid_columns > 0) limit = grid_columns > column ? grid_columns - column : 1;
  const auto copies = std::clamp<std::uint64_t>(span, 1, limit);
  std::size_t added = 0;
  for (; added < copies && row.size() < kMaxRowCells; ++added) row.push_back(value);
  return static_cast<std::size_t>(copies);
}

std::size_t grid_columns(const pugi::xml_node& table) {
  for (const auto& child : table.children()) {
    if (local_name(child.name()) != "tblGrid") continue;
    std::size_t n = 0;
    for (const auto& col : child.children())
      if (local_name(col.name()) == "gridCol") ++n;
    return n;
  }
  return 0;
}

void TableGrid::begin_table(const pugi::xml_node& table) {
  rows_.clear();
  previous_.clear();
  grid_ = grid_columns(table);
}

void TableGrid::begin_row() {
  row_.clear();
  column_ = 0;
}

void TableGrid::end_row() {
  rows_.push_back(row_);
  previous_ = row_;
}

void TableGrid::add_cell(const std::string& value, std::uint64_t span) {
  column_ += append_cell(row_, value, span, column_, grid_);
}

std::string TableGrid::above() const {
  return column_ < previous_.size() ? previous_[column_] : std::string();
}

void TableGrid::add_continued_cell() {
  append_cell(row_, above(), 1, column_, grid_);
  column_ += 1;
}

std::vector<std::vector<std::string>> TableGrid::take() {
  previous_.clear();
  return std::exchange(rows_, {});
}

std::optional<TableData> table_from_rows(std::vector<std::vector<std::string>> rows) {
  if (rows.empty()) return std::nullopt;
  TableData table;
  table.headers = std::move(rows[0]);
  table.rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
  return table;
}

std::string open_error(std::string_view kind, const std::filesystem::path& path,
                       const Package::Failure& failure) {
  if (failure.kind == Package::OpenError::kFile)
    return fmt::format("Failed to open {} file: {}: {}", kind, quoted_path(path), failure.cause);
  return fmt::format("Failed to read {} as ZIP archive: {}", kind, failure.cause);
}

}  // namespace nolva::rag::ingest::parsers
