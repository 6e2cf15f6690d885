#include "export/csv.hpp"

namespace nolva::exports::csv {

namespace {

// A spreadsheet reads a cell starting with one of these as a formula (and may run it).
bool reads_as_formula(std::string_view field) {
  return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

void append_field(std::string& out, std::string_view field) {
  // A leading apostrophe makes the spreadsheet show the cell as text.
  const std::string_view guard = reads_as_formula(field) ? "'" : "";
  if (field.find_first_of(",\"\r\n\t") == std::string_view::npos) {
    out += guard;
    out += field;
    return;
  }
  out += '"';
  out += guard;
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_line(std::string& out, const Row& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, fields[i]);
  }
  out += '\n';
}

}  // namespace

std::string CsvExporter::escape_row(const Row& fields) {
  std::string out;
  append_line(out, fields);
  out.pop_back();
  return out;
}

std::string CsvExporter::to_text(const Row& headers, const std::vector<Row>& rows) {
  std::string out(kByteOrderMark);
  append_line(out, headers);
  for (const auto& row : rows) append_line(out, row);
  return out;
}

}  // namespace nolva::exports::csv
