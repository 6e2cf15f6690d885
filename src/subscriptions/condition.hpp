#pragma once

// The JSON condition language that subscriptions and sinks filter dispatched tasks with:
// an owned expression tree read from its JSON form, written back in a canonical form,
// checked against size limits and pattern validity, and the shared cache of compiled
// patterns.
//
// Thread-safety: trees are plain values. The pattern cache is process-wide and guarded
// by one mutex held only for a probe or an insertion, never while compiling.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace nolva::subscriptions::condition {

inline constexpr std::uint32_t kMaxDepth = 16;
inline constexpr std::uint32_t kMaxNodes = 128;
// Patterns longer than this are refused before compilation: a pattern comes from agents
// and users, and the compiled program's size grows with it.
inline constexpr std::size_t kMaxPatternBytes = 1024;
// The most compiled patterns the cache keeps; beyond it the oldest insertion leaves.
inline constexpr std::size_t kPatternCacheCapacity = 1024;

enum class Kind : std::uint8_t {
  Path,
  Literal,
  And,
  Or,
  Not,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  In,
  Contains,
  ContainsAny,
  StartsWith,
  IContains,
  IEquals,
  RegexMatch,
  Add,
  Sub,
  Mul,
  Div,
  Now,
  TimeDeltaMs,
  Exists,
};

// The JSON member name of an operator kind ("and", "contains_any"); empty for Literal.
std::string_view op_name(Kind kind);

// One node. Operands are owned: copying a tree copies every node.
//   Path: `text` is the path.  Literal: `literal`.
//   list kinds: `operands`.  Not/Exists/TimeDeltaMs: one operand.
//   In: operands {needle, haystack}.  ContainsAny: {haystack, needles}.
//   RegexMatch: one operand (the value), `text` is the pattern.  Now: nothing.
struct ConditionAst {
  Kind kind = Kind::Literal;
  std::string text;
  boost::json::value literal;
  std::vector<ConditionAst> operands;

  // Reads the JSON form; the error is the reader's message.
  static std::expected<ConditionAst, std::string> from_value(boost::json::value value);
  // The canonical JSON form.
  boost::json::value to_value() const;
  // Compact text of the canonical form, the way records store a condition.
  std::string to_json_text() const;

  friend bool operator==(const ConditionAst& a, const ConditionAst& b);
};

// JSON equality of the condition language: same type, objects member by member in any
// order, numbers equal only in the same representation (an integer never equals a
// double, so 1 and 1.0 differ).
bool json_equal(const boost::json::value& a, const boost::json::value& b);

struct TreeSize {
  std::uint32_t nodes = 0;
  std::uint32_t depth = 0;
};
TreeSize measure(const ConditionAst& tree);

// Limits first (depth before nodes), then every pattern in depth-first order. The error
// texts are "AST depth {} exceeds MAX_DEPTH 16", "AST nodes {} exceed MAX_NODES 128" and
// "invalid regex \"{pattern}\": {compiler's text}".
std::expected<void, std::string> validate(const ConditionAst& tree);

// A compiled pattern from the process-wide cache (shared, usable on any thread), or the
// compiler's error text. Failures are not remembered.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_regex_cached(
    std::string_view pattern);
// How many patterns the cache holds now (for tests and benchmarks).
std::size_t regex_cache_size();

}  // namespace nolva::subscriptions::condition
