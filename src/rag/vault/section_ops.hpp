#pragma once

// Section-level edits of Markdown text for agents: the outline of headings,
// one section by a heading selector ("A > B"), and edit operations applied in
// order. Pure functions; messages are for the agent to read and act on.
//
// A section of a level-L heading runs from its line up to the next heading of
// level L or less. Headings inside fenced code (``` or ~~~) do not count.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace nolva::rag::vault::section_ops {

struct Heading {
  std::string text;
  int level = 0;
  std::size_t line = 0;
};

struct ReplaceText {
  std::string find, replace;
};
struct ReplaceSection {
  std::string section, content;
};
struct InsertSection {
  std::optional<std::string> after, before;
  std::string content;
};
struct DeleteSection {
  std::string section;
};
struct Append {
  std::string content;
};
struct SetTitle {
  std::string title;
};
using SectionOp =
    std::variant<ReplaceText, ReplaceSection, InsertSection, DeleteSection, Append, SetTitle>;

// A JSON array of {"op": …} objects; any unreadable element fails the whole
// list ("missing field `find`", "duplicate field `op`", "unknown variant …").
std::expected<std::vector<SectionOp>, std::string> parse_ops(const util::json::Document& doc);
std::expected<std::vector<SectionOp>, std::string> parse_ops(std::string_view json_text);

// Lines split at "\n" (a "\r" before it belongs to the break); a final line
// feed opens no empty line.
std::vector<std::string> split_lines(std::string_view text);
std::vector<Heading> scan_headings(const std::vector<std::string>& lines);
// The texts of the heading's ancestors, outermost first, then its own.
std::vector<std::string> heading_path(const std::vector<Heading>& headings, std::size_t index);
std::expected<std::size_t, std::string> resolve(const std::vector<Heading>& headings,
                                                std::string_view selector);

std::vector<std::pair<int, std::string>> outline(std::string_view text);
std::expected<std::string, std::string> extract_section(std::string_view text,
                                                        std::string_view selector);
// All or nothing: the first failing operation's message ("ops[1] 失败:…").
std::expected<std::string, std::string> apply_ops(std::string_view text,
                                                  const std::vector<SectionOp>& ops);

}  // namespace nolva::rag::vault::section_ops
