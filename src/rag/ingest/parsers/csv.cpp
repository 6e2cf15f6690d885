// CSV files as one table: the first record is the header, later records are padded to
// the widest. Our own RFC 4180 reader: comma, double quotes with "" inside, records ending
// at LF, CR or CRLF, fields kept as written, records of any length.

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "rag/ingest/parsers/encoding.hpp"
#include "rag/ingest/parsers/parsers.hpp"
#include "util/text.hpp"

namespace nolva::rag::ingest {

namespace {

using Record = std::vector<std::string>;

// Lenient about stray quotes: a quote inside an unquoted field is kept as text, and
// text after a closing quote joins the field.
std::vector<Record> read_records(std::string_view text) {
  std::vector<Record> records;
  Record record;
  std::string field;
  bool quoted = false, any = false;
  auto end_field = [&] {
    record.push_back(std::move(field));
    field.clear();
  };
  auto end_record = [&] {
    end_field();
    records.push_back(std::move(record));
    record.clear();
    any = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"' && field.empty()) {
      quoted = true;
      any = true;
    } else if (c == ',') {
      end_field();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      // A line with nothing on it is no record.
      if (any || !field.empty() || !record.empty()) end_record();
    } else {
      field += c;
      any = true;
    }
  }
  if (quoted || any || !field.empty() || !record.empty()) end_record();
  return records;
}

std::string decode(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (const auto bom = parsers::byte_order_mark(bytes)) {
    if (auto decoded = parsers::decode_to_utf8(bytes.substr(bom->second), bom->first))
      return *decoded;
  }
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  auto gbk = parsers::decode_to_utf8(bytes, "gbk");
  return gbk ? *gbk : parsers::lossy_utf8(bytes);
}

}  // namespace

std::expected<ParseOutput, std::string> parse_csv_bytes(std::string_view bytes,
                                                        std::optional<std::string> caption) {
  auto records = read_records(decode(bytes));
  ParseOutput out;
  if (records.empty()) return out;
  std::size_t width = 0;
  for (const auto& r : records) width = std::max(width, r.size());
  TableData table;
  table.headers = std::move(records[0]);
  for (std::size_t i = 1; i < records.size(); ++i) {
    records[i].resize(width);
    table.rows.push_back(std::move(records[i]));
  }
  table.caption = std::move(caption);
  out.tables.push_back(std::move(table));
  return out;
}

ParseResult CsvParser::parse(const std::filesystem::path& path) const {
  const auto bytes = read_file_bytes(path);
  if (!bytes)
    return std::unexpected(
        fmt::format("Failed to read CSV file: {}: {}", quoted_path(path), bytes.error()));
  const auto name = path.filename().string();
  return parse_csv_bytes(*bytes, util::is_valid_utf8(name) ? std::optional(name) : std::nullopt);
}

std::vector<std::string_view> CsvParser::supported_types() const { return {"csv"}; }

}  // namespace nolva::rag::ingest
