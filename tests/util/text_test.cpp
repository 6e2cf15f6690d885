#include "util/text.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "util/json.hpp"

namespace nolva::util {
namespace {

TEST(Trim, AsciiAndUnicodeSetsAtBothEnds) {
  struct Case {
    std::string in;
    Space space;
    std::string both, start, end;
  };
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  const Case cases[] = {
      {"", Space::Ascii, "", "", ""},
      {" \t\n\v\f\r", Space::Ascii, "", "", ""},
      {" a b\r\n", Space::Ascii, "a b", "a b\r\n", " a b"},
      {"x", Space::Unicode, "x", "x", "x"},
      // The ASCII set leaves Unicode spaces; the Unicode set takes them.
      {nbsp + "a" + ideo, Space::Ascii, nbsp + "a" + ideo, nbsp + "a" + ideo, nbsp + "a" + ideo},
      {nbsp + " a" + ideo + nel, Space::Unicode, "a", "a" + ideo + nel, nbsp + " a"},
      {"\xE2\x80\x83"
       "a\xE2\x80\xAF",
       Space::Unicode, "a", "a\xE2\x80\xAF",
       "\xE2\x80\x83"
       "a"},
      {nbsp + ideo, Space::Unicode, "", "", ""},
      // A non-space character sharing a space's lead bytes stays (U+200B, U+2030).
      {"\xE2\x80\x8B"
       "a\xE2\x80\xB0",
       Space::Unicode,
       "\xE2\x80\x8B"
       "a\xE2\x80\xB0",
       "\xE2\x80\x8B"
       "a\xE2\x80\xB0",
       "\xE2\x80\x8B"
       "a\xE2\x80\xB0"},
      // Ill-formed or cut sequences are never trimmed (and never read past the end).
      {"\xA0"
       "a\xC2",
       Space::Unicode,
       "\xA0"
       "a\xC2",
       "\xA0"
       "a\xC2",
       "\xA0"
       "a\xC2"},
      {"a\xE2\x80", Space::Unicode, "a\xE2\x80", "a\xE2\x80", "a\xE2\x80"},
      {"\xE2\x80"
       "A",
       Space::Unicode,
       "\xE2\x80"
       "A",
       "\xE2\x80"
       "A",
       "\xE2\x80"
       "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in, c.space), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in, c.space), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in, c.space), c.end) << c.in;
  }
  EXPECT_EQ(trim(" a "), "a");  // ASCII by default
}

TEST(Trim, NamedCharacters) {
  EXPECT_EQ(trim_chars(" \ta b\t ", " \t"), "a b");
  EXPECT_EQ(trim_chars("\n a \n", " \t"), "\n a \n");
  EXPECT_EQ(trim_end_chars("http://h/v1//", "/"), "http://h/v1");
  EXPECT_EQ(trim_start_chars("//x/", "/"), "x/");
  EXPECT_EQ(trim_chars("///", "/"), "");
  EXPECT_EQ(trim_chars("", "/"), "");
}

TEST(JsonPretty, TwoSpaceIndentEmptyContainersInlineScalarsAsDump) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1", "1"},
      {"0.5", "0.5"},
      {R"("a\"b")", R"("a\"b")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":1,"b":[],"c":{}})", "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {}\n}"},
      {R"([1,[2,{"k":null}]])", "[\n  1,\n  [\n    2,\n    {\n      \"k\": null\n    }\n  ]\n]"},
      {R"({"z":1,"a":2})", "{\n  \"z\": 1,\n  \"a\": 2\n}"},  // insertion order kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_pretty(boost::json::parse(c.in)), c.out) << c.in;
  }
  // Starting deeper indents the closing bracket to that level.
  std::string out = "x: ";
  json::dump_pretty_to(out, boost::json::parse("[1]"), 1);
  EXPECT_EQ(out, "x: [\n    1\n  ]");
}

}  // namespace
}  // namespace nolva::util
