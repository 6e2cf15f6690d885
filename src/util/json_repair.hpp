#pragma once

// Lenient reading of JSON written by language models.
//
// Model replies wrap JSON in Markdown fences or prose, add comments and trailing commas, put raw
// line breaks inside strings, clip or double closing brackets, or break a few objects of a long
// array. These pure functions find and mend such text. None of them throws; each returns a
// result or nothing, except `parse_with_repair`, which hands back the strict parser's error.
//
// Every scan here acts on ASCII punctuation and white space only; all other characters pass
// through unchanged and every cut falls on a UTF-8 character boundary.
//
// "String-aware" scans start outside any string; outside a string a double quote opens one;
// inside, a backslash escapes the next character and an unescaped double quote closes it.

#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::util {

// Tracks whether a byte-by-byte scan of JSON-like text is inside a string (the string-aware
// scanning described above). `step` takes the next byte and says whether it is structural:
// outside any string and not the quote that opens one.
class JsonStringTracker {
 public:
  bool step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return false;
    }
    if (c == '"') {
      in_string_ = true;
      return false;
    }
    return true;
  }
  bool in_string() const { return in_string_; }
  bool escaped() const { return escaped_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// The limits that every caller of the two bracket repairs uses.
inline constexpr std::size_t kMaxClosersAdded = 4;
inline constexpr std::size_t kMaxCloserRemovals = 16;

// What `locate_first_json` and `extract_value` look for.
enum class JsonShape {
  Object,  // only a value that begins with `{`
  Array,   // only a value that begins with `[`
  Any,     // either
};

// Reads the whole text as exactly one RFC 8259 value with only white space around it.
// The error is the JSON reader's message.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text);

// strip_code_fence → locate_first_json → parse_with_repair; nothing when any step fails.
std::optional<boost::json::value> extract_value(std::string_view text, JsonShape shape);

// Tries, each from `text` itself: the text, repair_loose, repair_unbalanced_brackets (4 fixes),
// repair_duplicate_closer (16 attempts). The first that parses strictly wins; otherwise the
// error of the strict parse of `text`. A text that already parses is never altered.
std::expected<boost::json::value, std::string> parse_with_repair(std::string_view text);

struct FencedJson {
  boost::json::value value;
  std::size_t start = 0;  // byte offset of the opening fence
  std::size_t end = 0;    // byte offset just past the closing fence
};

// The first fenced block (``` … ```) whose trimmed body parses with repair, with its byte range
// in `text` so that a caller can cut the block out of surrounding prose.
std::optional<FencedJson> extract_fenced_with_range(std::string_view text);

// Called with a candidate object that neither parses strictly nor after repair_loose, and the
// error of that second parse; returns a value to keep, or nothing to drop the candidate.
using SalvageFallback = std::function<std::optional<boost::json::value>(std::string_view candidate,
                                                                        std::string_view error)>;

// The complete top-level objects of a broken array, in order. An object that never closes (a
// truncated tail) is lost. May be empty.
std::vector<boost::json::value> salvage_array_objects(std::string_view text,
                                                      const SalvageFallback& fallback);

// The string value of the first `"name"` in the text followed by `:` and a string, with the basic
// escapes decoded and cut to `max_chars` characters. Only string values are found.
std::optional<std::string> extract_field(std::string_view text, std::string_view name,
                                         std::size_t max_chars);

// The body of a Markdown code fence, trimmed; the trimmed text itself when it is not fenced.
// The result is a slice of `text`.
std::string_view strip_code_fence(std::string_view text);

// The first balanced `{…}` and/or `[…]` (by `shape`) as a slice of `text`. An opening bracket
// that never closes is skipped, so a truncated outer object yields its first complete inner one.
std::optional<std::string_view> locate_first_json(std::string_view text, JsonShape shape);

// strip_comments, then strip_trailing_commas, then escape_bare_control_chars.
std::string repair_loose(std::string_view text);

// Drops `/* … */` and `// …` comments outside strings (the line feed ending a line comment stays).
std::string strip_comments(std::string_view text);

// Drops a comma outside strings whose next non-white-space character is `}` or `]`.
std::string strip_trailing_commas(std::string_view text);

// Inside strings, escapes raw control characters (\t \n \r, others as \u00xx).
std::string escape_bare_control_chars(std::string_view text);

// Inserts the closers that a mismatched closer implies and appends those still open at the end.
// Returns the copy only when at least one and at most `max_fixes` closers were added and the
// copy parses strictly. Callers pass 4.
std::optional<std::string> repair_unbalanced_brackets(std::string_view text, std::size_t max_fixes);

// Removes one closer of a doubled pair (`}}`, `]]`, `}]`, `]}` outside strings), trying positions
// from the end, at most `max_attempts` of them; returns the first copy that parses strictly.
// Callers pass 16.
std::optional<std::string> repair_duplicate_closer(std::string_view text, std::size_t max_attempts);

// Decodes \\ \n \r \t \" \/; every other backslash sequence is kept as written.
std::string decode_basic_escapes(std::string_view text);

}  // namespace nolva::util
