#include "subscriptions/evaluate.hpp"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "log/logging.hpp"
#include "util/time.hpp"

namespace nolva::subscriptions::condition {

namespace bj = boost::json;

namespace {

using Value = std::optional<bj::value>;  // nullopt: evaluation failure

struct Context {
  const dispatch::DispatchTask& task;
  const Clock& clock;
  std::uint32_t depth = 0;
  std::uint32_t nodes = 0;
};

bool is_number(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

double as_double(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

bj::value int_value(std::int64_t v) {
  if (v >= 0) return bj::value(static_cast<std::uint64_t>(v));
  return bj::value(v);
}

bool member_matches(const bj::value& element, const bj::value& needle) {
  if (is_number(needle)) return is_number(element) && as_double(element) == as_double(needle);
  return json_equal(element, needle);
}

bool array_has(const bj::array& haystack, const bj::value& needle) {
  for (const auto& e : haystack)
    if (member_matches(e, needle)) return true;
  return false;
}

bool short_text(const bj::value& v) { return v.is_string() && v.get_string().size() <= kMaxTextBytes; }

// The Contains test on two evaluated values.
bool value_contains(const bj::value& haystack, const bj::value& needle) {
  if (haystack.is_array()) return array_has(haystack.get_array(), needle);
  if (short_text(haystack) && short_text(needle)) {
    return std::string_view(haystack.get_string()).find(std::string_view(needle.get_string())) !=
           std::string_view::npos;
  }
  return false;
}

std::string lower_full(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Value eval(const ConditionAst& node, Context& ctx);

// Evaluates a list kind that needs exactly two operands; nullopt values stop at once.
std::optional<std::pair<bj::value, bj::value>> pair_of(const ConditionAst& node, Context& ctx,
                                                       bool& failed) {
  auto a = eval(node.operands[0], ctx);
  if (!a) {
    failed = true;
    return std::nullopt;
  }
  auto b = eval(node.operands[1], ctx);
  if (!b) {
    failed = true;
    return std::nullopt;
  }
  return std::pair{std::move(*a), std::move(*b)};
}

Value arith_fold(const ConditionAst& node, Context& ctx) {
  if (node.operands.empty()) return std::nullopt;
  auto first = eval(node.operands[0], ctx);
  if (!first || !is_number(*first)) return std::nullopt;
  double acc = as_double(*first);
  for (std::size_t i = 1; i < node.operands.size(); ++i) {
    auto v = eval(node.operands[i], ctx);
    if (!v || !is_number(*v)) return std::nullopt;
    const double d = as_double(*v);
    switch (node.kind) {
      case Kind::Add: acc += d; break;
      case Kind::Sub: acc -= d; break;
      case Kind::Mul: acc *= d; break;
      default:
        if (d == 0.0) return std::nullopt;
        acc /= d;
    }
  }
  if (!std::isfinite(acc)) return std::nullopt;
  return bj::value(acc);
}

Value regex_match(const ConditionAst& node, Context& ctx) {
  auto v = eval(node.operands[0], ctx);
  if (!v) return std::nullopt;
  if (!short_text(*v)) return bj::value(false);
  auto compiled = compile_regex_cached(node.text);
  if (!compiled) return bj::value(false);
  const auto& text = v->get_string();
  const auto started = std::chrono::steady_clock::now();
  const bool found = re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), **compiled);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  if (elapsed > kRegexBudgetMs) {
    logging::get("subscriptions::condition")
        ->warn("regex_match exceeded {}ms timeout, treating as false pattern={} elapsed_ms={}",
               kRegexBudgetMs, node.text, elapsed);
    return bj::value(false);
  }
  return bj::value(found);
}

Value eval_node(const ConditionAst& node, Context& ctx) {
  const auto n = node.operands.size();
  bool failed = false;
  switch (node.kind) {
    case Kind::Path:
      return resolve_path(node.text, ctx.task);
    case Kind::Literal:
      return node.literal;
    case Kind::And:
      for (const auto& op : node.operands) {
        auto v = eval(op, ctx);
        if (!v) return std::nullopt;
        if (!value_truthy(*v)) return bj::value(false);
      }
      return bj::value(true);
    case Kind::Or:
      for (const auto& op : node.operands) {
        auto v = eval(op, ctx);
        if (!v) return std::nullopt;
        if (value_truthy(*v)) return bj::value(true);
      }
      return bj::value(false);
    case Kind::Not: {
      auto v = eval(node.operands[0], ctx);
      if (!v) return std::nullopt;
      return bj::value(!value_truthy(*v));
    }
    case Kind::Eq:
    case Kind::Ne: {
      if (n != 2) return bj::value(false);
      auto p = pair_of(node, ctx, failed);
      if (failed) return std::nullopt;
      const auto& [a, b] = *p;
      const bool eq = (is_number(a) && is_number(b)) ? as_double(a) == as_double(b) : json_equal(a, b);
      return bj::value(node.kind == Kind::Eq ? eq : !eq);
    }
    case Kind::Lt:
    case Kind::Le:
    case Kind::Gt:
    case Kind::Ge: {
      if (n != 2) return bj::value(false);
      auto p = pair_of(node, ctx, failed);
      if (failed) return std::nullopt;
      const auto& [a, b] = *p;
      if (!is_number(a) || !is_number(b)) return bj::value(false);
      const double x = as_double(a), y = as_double(b);
      switch (node.kind) {
        case Kind::Lt: return bj::value(x < y);
        case Kind::Le: return bj::value(x <= y);
        case Kind::Gt: return bj::value(x > y);
        default: return bj::value(x >= y);
      }
    }
    case Kind::In: {
      auto needle = eval(node.operands[0], ctx);
      if (!needle) return std::nullopt;
      auto haystack = eval(node.operands[1], ctx);
      if (!haystack) return std::nullopt;
      if (!haystack->is_array()) return bj::value(false);
      return bj::value(array_has(haystack->get_array(), *needle));
    }
    case Kind::Contains: {
      if (n != 2) return bj::value(false);
      auto p = pair_of(node, ctx, failed);
      if (failed) return std::nullopt;
      return bj::value(value_contains(p->first, p->second));
    }
    case Kind::ContainsAny: {
      auto haystack = eval(node.operands[0], ctx);
      if (!haystack) return std::nullopt;
      auto needles = eval(node.operands[1], ctx);
      if (!needles) return std::nullopt;
      if (!needles->is_array()) return bj::value(false);
      for (const auto& needle : needles->get_array())
        if (value_contains(*haystack, needle)) return bj::value(true);
      return bj::value(false);
    }
    case Kind::StartsWith:
    case Kind::IContains:
    case Kind::IEquals: {
      if (n != 2) return bj::value(false);
      auto p = pair_of(node, ctx, failed);
      if (failed) return std::nullopt;
      const auto& [a, b] = *p;
      if (!short_text(a) || !short_text(b)) return bj::value(false);
      const std::string_view x = a.get_string(), y = b.get_string();
      if (node.kind == Kind::StartsWith) return bj::value(x.starts_with(y));
      if (node.kind == Kind::IEquals) return bj::value(ascii_iequals(x, y));
      return bj::value(lower_full(x).find(lower_full(y)) != std::string::npos);
    }
    case Kind::RegexMatch:
      return regex_match(node, ctx);
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
      return arith_fold(node, ctx);
    case Kind::Now:
      return int_value(ctx.clock());
    case Kind::TimeDeltaMs: {
      auto v = eval(node.operands[0], ctx);
      if (!v) return std::nullopt;
      std::int64_t then = 0;
      if (v->is_int64()) {
        then = v->get_int64();
      } else if (v->is_uint64() &&
                 v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        then = static_cast<std::int64_t>(v->get_uint64());
      } else {
        return std::nullopt;
      }
      const auto delta = static_cast<std::int64_t>(static_cast<std::uint64_t>(ctx.clock()) -
                                                   static_cast<std::uint64_t>(then));
      return int_value(delta);
    }
    case Kind::Exists: {
      auto v = eval(node.operands[0], ctx);
      if (!v) return std::nullopt;
      return bj::value(!v->is_null());
    }
  }
  return std::nullopt;
}

// Counts depth and nodes on entry; the limits bound trees that skipped validation.
Value eval(const ConditionAst& node, Context& ctx) {
  if (ctx.depth < UINT32_MAX) ++ctx.depth;
  if (ctx.nodes < UINT32_MAX) ++ctx.nodes;
  if (ctx.depth > kMaxDepth || ctx.nodes > kMaxNodes) {
    --ctx.depth;
    return std::nullopt;
  }
  // A malformed node (an operator without its fixed operands) fails rather than reading
  // past its list; trees from the reader always have them.
  const bool needs_one = node.kind == Kind::Not || node.kind == Kind::Exists ||
                         node.kind == Kind::TimeDeltaMs || node.kind == Kind::RegexMatch;
  const bool needs_two = node.kind == Kind::In || node.kind == Kind::ContainsAny;
  Value out;
  if ((needs_one && node.operands.size() < 1) || (needs_two && node.operands.size() < 2)) {
    out = std::nullopt;
  } else {
    out = eval_node(node, ctx);
  }
  --ctx.depth;
  return out;
}

std::optional<std::uint64_t> parse_index(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bj::value opt_text(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}

bj::value start_value(std::string_view first, const dispatch::DispatchTask& t) {
  if (first == "id") return bj::value(t.id);
  if (first == "task_type") return bj::value(t.task_type);
  if (first == "category") return bj::value(dispatch::json_text(t.category));
  if (first == "priority") return bj::value(dispatch::json_text(t.priority));
  if (first == "lane") return bj::value(dispatch::json_text(t.lane));
  if (first == "timestamp") return int_value(t.timestamp);
  if (first == "data") return t.data;
  if (first == "domain") return bj::value(t.domain);
  if (first == "trace_id") return bj::value(t.trace_id);
  if (first == "conversation_id") return opt_text(t.conversation_id);
  if (first == "order_id") return opt_text(t.order_id);
  if (first == "sender_agent_id") return opt_text(t.sender_agent_id);
  if (first == "causation_id") return opt_text(t.causation_id);
  if (first == "scheduled_for") return t.scheduled_for ? int_value(*t.scheduled_for) : bj::value(nullptr);
  return nullptr;
}

}  // namespace

bool value_truthy(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return v.get_bool();
    case bj::kind::int64: return v.get_int64() != 0;
    case bj::kind::uint64: return v.get_uint64() != 0;
    case bj::kind::double_: return v.get_double() != 0.0;
    case bj::kind::string: return !v.get_string().empty();
    case bj::kind::array: return !v.get_array().empty();
    case bj::kind::object: return !v.get_object().empty();
  }
  return false;
}

bj::value resolve_path(std::string_view path, const dispatch::DispatchTask& task) {
  std::size_t start = 0;
  auto next_piece = [&](std::string_view& piece) {
    if (start > path.size()) return false;
    const auto dot = path.find('.', start);
    const auto end = dot == std::string_view::npos ? path.size() : dot;
    piece = path.substr(start, end - start);
    start = end + 1;
    return true;
  };
  std::string_view piece;
  next_piece(piece);
  // Only the addressed part is copied: the start is taken by pointer where it can be.
  const bj::value* current = nullptr;
  bj::value start_copy;
  if (piece == "data") {
    current = &task.data;
  } else {
    start_copy = start_value(piece, task);
    current = &start_copy;
  }
  while (!current->is_null() && next_piece(piece)) {
    if (current->is_array()) {
      auto index = parse_index(piece);
      const auto& arr = current->get_array();
      if (!index || *index >= arr.size()) return nullptr;
      current = &arr[*index];
    } else if (current->is_object()) {
      const auto& obj = current->get_object();
      auto it = obj.find(piece);
      if (it == obj.end()) return nullptr;
      current = &it->value();
    } else {
      return nullptr;
    }
  }
  if (current->is_null()) return nullptr;
  return *current;
}

bool evaluate(const ConditionAst& tree, const dispatch::DispatchTask& task, const Clock& now) {
  Context ctx{task, now};
  auto v = eval(tree, ctx);
  return v && value_truthy(*v);
}

bool evaluate(const ConditionAst& tree, const dispatch::DispatchTask& task) {
  static const Clock wall = [] { return util::now_ms(); };
  return evaluate(tree, task, wall);
}

}  // namespace nolva::subscriptions::condition
