#pragma once

// The one CSV form of the program: UTF-8 with a byte-order mark, fields joined by ",",
// every line ended by LF. The dataset export, the session export and the API's table
// export all write it.

#include <string>
#include <string_view>
#include <vector>

namespace nolva::exports::csv {

using Row = std::vector<std::string>;

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

class CsvExporter {
 public:
  // The escaped fields joined by ",", without line ending. A field starting with "=",
  // "+", "-", "@", TAB or CR gets a leading "'" so that no spreadsheet takes it for a
  // formula. A field holding a comma, double quote, CR, LF or TAB is quoted with inner
  // quotes doubled; any other field, blanks included, is written as it is.
  static std::string escape_row(const Row& fields);
  // The whole file: byte-order mark, the header line, then one line per row. Rows keep
  // their own field counts.
  static std::string to_text(const Row& headers, const std::vector<Row>& rows);
};

}  // namespace nolva::exports::csv
