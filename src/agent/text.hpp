#pragma once

// Small text helpers of the agent layer.

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace nolva::agent {

// Fills the fixed texts of the agent layer, which contain literal braces (JSON
// examples, "{doctype,text}") that a format string would misread.
// Replaces each exact two-character "{}" of `text`, in order, with the next value;
// placeholders beyond the values stay as they are, every other brace is literal.
std::string fill_placeholders(std::string_view text,
                              std::initializer_list<std::string_view> values);

// `text` without leading and trailing Unicode white space: the agent layer's name for
// util::trim with the Unicode set.
inline std::string_view trim_space(std::string_view text) {
  return util::trim(text, util::Space::Unicode);
}

}  // namespace nolva::agent
