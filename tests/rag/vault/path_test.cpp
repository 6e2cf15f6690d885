#include "rag/vault/path.hpp"

#include <gtest/gtest.h>

namespace nolva::rag::vault::path {
namespace {

using K = PathError::Kind;

struct NormCase {
  std::string input;
  std::string expected;  // empty: refused
  K error = K::Empty;
  std::string component = {};
};

TEST(DisplayPath, NormalisesOrRefuses) {
  const NormCase cases[] = {
      {"  docs\\Q1\\report.pdf \t", "docs/Q1/report.pdf"},
      {"a//b/./c/", "a/b/c"},
      {"notes. /x", "notes/x"},
      {"a/ lead/b", "a/ lead/b"},
      {"e\u0301t\u00e9.md", "\u00e9t\u00e9.md"},
      {"\u3000doc\u00a0", "doc"},
      {"/etc/passwd", "", K::Absolute},
      {"\\\\server\\share", "", K::Absolute},
      {"C:\\x", "", K::Absolute},
      {"c:", "", K::Absolute},
      {"\u00e9:x", "", K::Absolute},
      {"//", "", K::Absolute},
      {"a/../b", "", K::ParentSegment},
      {"..", "", K::ParentSegment},
      {"a\\..\\..\\etc", "", K::ParentSegment},
      {"a/.../b", "", K::InvalidComponent, "..."},
      {"a/. ./b", "", K::InvalidComponent, ". ."},
      {"a/b\tc", "", K::ControlChar},
      {"a\nb", "", K::ControlChar},
      {"x/\x7f", "", K::ControlChar},
      {"x/a\u0085b", "", K::ControlChar},
      {std::string("a\0b", 3), "", K::ControlChar},
      {"a/../\x01", "", K::ParentSegment},
      {"", "", K::Empty},
      {"   ", "", K::Empty},
      {".", "", K::Empty},
      {"./.", "", K::Empty},
  };
  for (const auto& c : cases) {
    auto got = normalize_display_path(c.input);
    if (!c.expected.empty()) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().text();
      EXPECT_EQ(*got, c.expected) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " -> " << *got;
      EXPECT_EQ(got.error(), (PathError{c.error, c.component})) << c.input;
    }
  }
}

TEST(DisplayPath, ErrorTexts) {
  EXPECT_EQ(PathError{K::ParentSegment}.text(), "path contains '..' segment");
  EXPECT_EQ((PathError{K::InvalidComponent, "..."}.text()), "invalid path component: ...");
  EXPECT_EQ(sanitize_filename("a/b.txt").error().text(),
            "invalid path component: contains separator");
  EXPECT_EQ(sanitize_filename("..\\x").error().text(),
            "invalid path component: contains separator");
  EXPECT_EQ(*sanitize_filename("  report.pdf "), "report.pdf");
  EXPECT_EQ(sanitize_filename(".").error().kind, K::Empty);
}

TEST(DisplayPath, InvalidUtf8IsRefused) {
  auto got = normalize_display_path("a/\xff\xfe");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::InvalidComponent);
}

TEST(DisplayPath, HiddenOrJunk) {
  for (const char* yes :
       {".DS_Store", "._x", ".git", ".gitignore", ".github", "Thumbs.db", "desktop.ini"}) {
    EXPECT_TRUE(is_hidden_or_junk(yes)) << yes;
  }
  for (const char* no : {".env", "Thumbs.DB", "x.DS_Store", ".", "_", "thumbs.db"}) {
    EXPECT_FALSE(is_hidden_or_junk(no)) << no;
  }
}

}  // namespace
}  // namespace nolva::rag::vault::path
