#include "subscriptions/condition.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "util/json.hpp"

namespace nolva::subscriptions::condition {

namespace bj = boost::json;

namespace {

struct OpEntry {
  std::string_view name;
  Kind kind;
};

// Every operator member name with its kind.
constexpr OpEntry kOps[] = {
    {"path", Kind::Path},          {"and", Kind::And},
    {"or", Kind::Or},              {"not", Kind::Not},
    {"eq", Kind::Eq},              {"ne", Kind::Ne},
    {"lt", Kind::Lt},              {"le", Kind::Le},
    {"gt", Kind::Gt},              {"ge", Kind::Ge},
    {"in", Kind::In},              {"contains", Kind::Contains},
    {"contains_any", Kind::ContainsAny}, {"starts_with", Kind::StartsWith},
    {"icontains", Kind::IContains}, {"iequals", Kind::IEquals},
    {"regex_match", Kind::RegexMatch}, {"add", Kind::Add},
    {"sub", Kind::Sub},            {"mul", Kind::Mul},
    {"div", Kind::Div},            {"now", Kind::Now},
    {"time_delta_ms", Kind::TimeDeltaMs}, {"exists", Kind::Exists},
};

bool is_list_kind(Kind k) {
  switch (k) {
    case Kind::And: case Kind::Or: case Kind::Eq: case Kind::Ne: case Kind::Lt: case Kind::Le:
    case Kind::Gt: case Kind::Ge: case Kind::Contains: case Kind::StartsWith:
    case Kind::IContains: case Kind::IEquals: case Kind::Add: case Kind::Sub: case Kind::Mul:
    case Kind::Div:
      return true;
    default:
      return false;
  }
}

ConditionAst literal_of(bj::value v) {
  ConditionAst node;
  node.kind = Kind::Literal;
  node.literal = std::move(v);
  return node;
}

std::expected<ConditionAst, std::string> convert(bj::value value);

std::expected<ConditionAst, std::string> convert_operator(Kind kind, std::string_view name,
                                                          bj::value operand) {
  ConditionAst node;
  node.kind = kind;
  if (is_list_kind(kind)) {
    if (!operand.is_array()) return std::unexpected(fmt::format("op `{}` expects array operand", name));
    for (auto& element : operand.as_array()) {
      auto child = convert(std::move(element));
      if (!child) return child;
      node.operands.push_back(std::move(*child));
    }
    return node;
  }
  switch (kind) {
    case Kind::Not:
    case Kind::Exists:
    case Kind::TimeDeltaMs: {
      auto child = convert(std::move(operand));
      if (!child) return child;
      node.operands.push_back(std::move(*child));
      return node;
    }
    case Kind::Now:
      return node;
    case Kind::Path:
      if (!operand.is_string()) return std::unexpected(std::string("path operand must be string"));
      node.text = std::string(operand.as_string());
      return node;
    case Kind::In: {
      if (!operand.is_object()) return std::unexpected(std::string("`in` expects {needle,haystack}"));
      auto& obj = operand.as_object();
      auto needle = obj.find("needle");
      if (needle == obj.end()) return std::unexpected(std::string("in.needle missing"));
      auto haystack = obj.find("haystack");
      if (haystack == obj.end()) return std::unexpected(std::string("in.haystack missing"));
      auto n = convert(std::move(needle->value()));
      if (!n) return n;
      auto h = convert(std::move(haystack->value()));
      if (!h) return h;
      node.operands.push_back(std::move(*n));
      node.operands.push_back(std::move(*h));
      return node;
    }
    case Kind::ContainsAny: {
      if (!operand.is_array() || operand.as_array().size() != 2)
        return std::unexpected(std::string("contains_any expects [haystack, needles]"));
      auto& arr = operand.as_array();
      auto h = convert(std::move(arr[0]));
      if (!h) return h;
      auto n = convert(std::move(arr[1]));
      if (!n) return n;
      node.operands.push_back(std::move(*h));
      node.operands.push_back(std::move(*n));
      return node;
    }
    case Kind::RegexMatch: {
      if (!operand.is_object()) return std::unexpected(std::string("regex_match expects {value,pattern}"));
      auto& obj = operand.as_object();
      auto value = obj.find("value");
      if (value == obj.end()) return std::unexpected(std::string("regex_match.value missing"));
      auto pattern = obj.find("pattern");
      if (pattern == obj.end() || !pattern->value().is_string())
        return std::unexpected(std::string("regex_match.pattern must be string"));
      node.text = std::string(pattern->value().as_string());
      auto v = convert(std::move(value->value()));
      if (!v) return v;
      node.operands.push_back(std::move(*v));
      return node;
    }
    default:
      return node;
  }
}

std::expected<ConditionAst, std::string> convert(bj::value value) {
  if (!value.is_object() || value.as_object().size() != 1) return literal_of(std::move(value));
  auto& obj = value.as_object();
  const std::string name(obj.begin()->key());
  for (const auto& op : kOps) {
    if (op.name == name) return convert_operator(op.kind, op.name, std::move(obj.begin()->value()));
  }
  return literal_of(std::move(value));
}

void walk(const ConditionAst& node, std::uint32_t depth, TreeSize& size) {
  size.nodes = size.nodes == UINT32_MAX ? size.nodes : size.nodes + 1;
  size.depth = std::max(size.depth, depth);
  for (const auto& child : node.operands) walk(child, depth + 1, size);
}

// The pattern in double quotes with backslash, quote and control characters escaped.
std::string quoted(std::string_view pattern) {
  std::string out = "\"";
  for (unsigned char c : pattern) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::expected<void, std::string> validate_regex(const ConditionAst& node) {
  if (node.kind == Kind::RegexMatch) {
    auto compiled = compile_regex_cached(node.text);
    if (!compiled)
      return std::unexpected(fmt::format("invalid regex {}: {}", quoted(node.text), compiled.error()));
  }
  for (const auto& child : node.operands) {
    auto r = validate_regex(child);
    if (!r) return r;
  }
  return {};
}

struct RegexCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> map;
  std::deque<std::string> order;  // insertion order, oldest first
};

RegexCache& cache() {
  static auto* c = new RegexCache();  // lives for the process; never destroyed
  return *c;
}

}  // namespace

std::string_view op_name(Kind kind) {
  for (const auto& op : kOps)
    if (op.kind == kind) return op.name;
  return {};
}

std::expected<ConditionAst, std::string> ConditionAst::from_value(bj::value value) {
  return convert(std::move(value));
}

bj::value ConditionAst::to_value() const {
  switch (kind) {
    case Kind::Literal:
      return literal;
    case Kind::Path:
      return bj::object{{"path", text}};
    case Kind::Now:
      return bj::object{{"now", nullptr}};
    case Kind::Not:
    case Kind::Exists:
    case Kind::TimeDeltaMs: {
      bj::object o;
      o[op_name(kind)] = operands.empty() ? bj::value() : operands[0].to_value();
      return o;
    }
    case Kind::In: {
      bj::object inner;
      inner["needle"] = operands[0].to_value();
      inner["haystack"] = operands[1].to_value();
      return bj::object{{"in", std::move(inner)}};
    }
    case Kind::ContainsAny:
      return bj::object{{"contains_any", bj::array{operands[0].to_value(), operands[1].to_value()}}};
    case Kind::RegexMatch: {
      bj::object inner;
      inner["value"] = operands[0].to_value();
      inner["pattern"] = text;
      return bj::object{{"regex_match", std::move(inner)}};
    }
    default: {
      bj::array arr;
      arr.reserve(operands.size());
      for (const auto& child : operands) arr.push_back(child.to_value());
      bj::object o;
      o[op_name(kind)] = std::move(arr);
      return o;
    }
  }
}

std::string ConditionAst::to_json_text() const { return util::json::dump(to_value()); }

bool json_equal(const bj::value& a, const bj::value& b) {
  const bool a_int = a.is_int64() || a.is_uint64();
  const bool b_int = b.is_int64() || b.is_uint64();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const auto& s = a.is_int64() ? a : b;
    const auto& u = a.is_int64() ? b : a;
    return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::double_:
      return a.get_double() == b.get_double();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !json_equal(kv.value(), it->value())) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool operator==(const ConditionAst& a, const ConditionAst& b) {
  if (a.kind != b.kind || a.text != b.text || a.operands.size() != b.operands.size()) return false;
  if (a.kind == Kind::Literal && !json_equal(a.literal, b.literal)) return false;
  for (std::size_t i = 0; i < a.operands.size(); ++i)
    if (!(a.operands[i] == b.operands[i])) return false;
  return true;
}

TreeSize measure(const ConditionAst& tree) {
  TreeSize size;
  walk(tree, 1, size);
  return size;
}

std::expected<void, std::string> validate(const ConditionAst& tree) {
  const auto size = measure(tree);
  if (size.depth > kMaxDepth)
    return std::unexpected(fmt::format("AST depth {} exceeds MAX_DEPTH {}", size.depth, kMaxDepth));
  if (size.nodes > kMaxNodes)
    return std::unexpected(fmt::format("AST nodes {} exceed MAX_NODES {}", size.nodes, kMaxNodes));
  return validate_regex(tree);
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_regex_cached(
    std::string_view pattern) {
  auto& c = cache();
  const std::string key(pattern);
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.map.find(key); it != c.map.end()) return it->second;
  }
  if (pattern.size() > kMaxPatternBytes)
    return std::unexpected(
        fmt::format("pattern of {} bytes exceeds the limit of {} bytes", pattern.size(), kMaxPatternBytes));
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) return std::unexpected(compiled->error());
  std::lock_guard lock(c.mu);
  auto [it, inserted] = c.map.insert_or_assign(key, compiled);
  if (inserted) {
    c.order.push_back(key);
    while (c.order.size() > kPatternCacheCapacity) {
      c.map.erase(c.order.front());
      c.order.pop_front();
    }
  }
  return compiled;
}

std::size_t regex_cache_size() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  return c.map.size();
}

}  // namespace nolva::subscriptions::condition
