#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// JSON text in and out of the process.
//
// Output: every JSON text the process sends goes through dump(), which prints
// compact text with numbers in shortest round-trip form (0.7, 100.0 for an
// integral double, 1e16 and 1e-5 style only for very large or small
// magnitudes, integers as integers) and strings escaped minimally (quote,
// backslash and control characters; everything else raw UTF-8).
//
// Input: parse() builds a boost::json::value and, on the side, remembers the
// keys that an object repeated. The value itself keeps the last of repeated
// keys at the position of the first (what JSON.parse gives); strict record
// readers (util/json_record.hpp) consult the side table to refuse a repeated
// member.
namespace nolva::util::json {

// ---------------------------------------------------------------- output

std::string dump(const boost::json::value& v);
std::string dump(const boost::json::object& o);
std::string dump(const boost::json::array& a);
// Appends to `out` instead of building a new string.
void dump_to(std::string& out, const boost::json::value& v);

// The human-readable form: two spaces per level, ": " after keys, empty containers
// as "{}" and "[]", no final newline; scalars as dump() prints them. The one pretty
// printer of the tree (files people read, tool texts, exports).
std::string dump_pretty(const boost::json::value& v);
// Appends to `out`, as if `v` began at nesting level `depth` (closing brackets get
// `depth` levels of indent).
void dump_pretty_to(std::string& out, const boost::json::value& v, std::size_t depth = 0);

// Number texts. JSON form: shortest round-trip digits, ".0" on integral
// values, exponent form ("1e16", "1.5e-7") outside [1e-5, 1e16) for doubles
// and [1e-6, 1e13) for floats. Non-finite values have no JSON form: the
// caller decides (dump() writes null).
std::string format_double(double d);
std::string format_float(float f);
// Plain decimal form, never an exponent, shortest round-trip digits, nothing
// appended to integral values ("5", "0.7", "1000000000000000000000"). Non-finite
// values print as "NaN", "inf", "-inf".
std::string format_plain_decimal(double d);

// The double whose shortest text equals the float's own shortest text, so that
// a single-precision value written through dump() prints as itself (0.7f ->
// 0.7, not 0.699999988079071) and reads back as the same float.
double float_as_double(float f);

// JSON string literal of `s`, quotes included. Bytes that are not UTF-8 are
// written as U+FFFD so the output is always valid JSON text. With
// `escape_delete` the DEL character is escaped too, which makes the literal a
// valid TOML basic string as well.
void append_quoted(std::string& out, std::string_view s, bool escape_delete = false);

// The two-character escape JSON has for `c` (\" \\ \b \f \n \r \t), or empty.
std::string_view short_escape(unsigned char c);

// ---------------------------------------------------------------- input

// Keys that objects of a parsed document repeated. An object is identified by
// its entry storage, which stays put as long as the object is not modified,
// moved-from or copied (a copy is a new object without this record).
class DuplicateKeys {
 public:
  bool empty() const { return entries_.empty(); }
  // Whether `key` appeared more than once in `obj` as parsed.
  bool repeated(const boost::json::object& obj, std::string_view key) const;
  void add(const boost::json::object& obj, std::string key);

 private:
  struct Entry {
    const void* object;
    std::string key;
  };
  std::vector<Entry> entries_;
};

struct Document {
  boost::json::value value;
  // Shared so that copies of a document stay cheap; never null.
  std::shared_ptr<DuplicateKeys> duplicates = std::make_shared<DuplicateKeys>();
};

struct ParseError {
  std::string message;     // "expected comma", "trailing characters", ...
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
  std::size_t offset = 0;  // byte offset where reading stopped

  // "{message} at line {line} column {column}"
  std::string text() const;
};

struct ParseOptions {
  // Containers nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // When false, text after the first complete value is ignored instead of
  // failing with "trailing characters".
  bool reject_trailing = true;
};

// Parses one JSON value. Numbers keep their kind (int64, uint64 above the
// signed range, double for anything with a fraction or exponent) and doubles
// are converted with correct rounding.
std::expected<Document, ParseError> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace nolva::util::json
