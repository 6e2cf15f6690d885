#include "util/json_repair.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <cctype>
#include <cstdint>

#include "util/text.hpp"

namespace nolva::util {

namespace {

constexpr std::string_view kFence = "```";

// Deep enough for any sane model output, bounded so hostile input cannot exhaust the stack.
constexpr std::size_t kMaxParseDepth = 128;

// Decodes the UTF-8 character starting at `i`; a malformed byte decodes as itself, length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  char32_t cp = c;
  if (c >= 0xC0 && c < 0xE0) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c < 0xF0) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c < 0xF8) {
    n = 4;
    cp = c & 0x07;
  }
  if (n == 1 || i + n > s.size()) {
    len = 1;
    return c;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      len = 1;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = n;
  return cp;
}

// The Unicode White_Space set.
// Letters and digits of a fence's language tag. Outside ASCII, everything except white space and
// the general and CJK punctuation blocks counts, which is what tags written by models need.
bool is_tag_cp(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  if (is_unicode_white_space(c)) return false;
  return !((c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20));
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The end (one past the closer) of the bracket opened at `start`, counting only that kind.
std::optional<std::size_t> matching_close(std::string_view text, std::size_t start) {
  const char open = text[start];
  const char close = open == '{' ? '}' : ']';
  JsonStringTracker tracker;
  std::size_t depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (!tracker.step(text[i])) continue;
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close) {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<boost::json::value, std::string> parse_strict(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxParseDepth;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec) return std::unexpected(ec.message());
  return value;
}

std::optional<boost::json::value> extract_value(std::string_view text, JsonShape shape) {
  const auto slice = locate_first_json(strip_code_fence(text), shape);
  if (!slice) return std::nullopt;
  auto parsed = parse_with_repair(*slice);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<boost::json::value, std::string> parse_with_repair(std::string_view text) {
  auto strict = parse_strict(text);
  if (strict) return strict;
  if (auto loose = parse_strict(repair_loose(text))) return loose;
  // Both bracket repairs only return text that already parsed once; re-parsing it is cheaper
  // than threading the value through their interfaces.
  if (auto closed = repair_unbalanced_brackets(text, kMaxClosersAdded)) {
    return parse_strict(*closed);
  }
  if (auto trimmed = repair_duplicate_closer(text, kMaxCloserRemovals)) {
    return parse_strict(*trimmed);
  }
  return strict;
}

std::optional<FencedJson> extract_fenced_with_range(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t open = text.find(kFence, from);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t body = open + kFence.size();
    if (const std::size_t lf = text.find('\n', body); lf != std::string_view::npos) body = lf + 1;
    const std::size_t close = text.find(kFence, body);
    if (close == std::string_view::npos) return std::nullopt;
    const std::size_t end = close + kFence.size();
    const auto trimmed = trim(text.substr(body, close - body), Space::Unicode);
    if (!trimmed.empty()) {
      if (auto value = parse_with_repair(trimmed)) {
        return FencedJson{std::move(*value), open, end};
      }
    }
    from = end;
  }
}

std::vector<boost::json::value> salvage_array_objects(std::string_view text,
                                                      const SalvageFallback& fallback) {
  std::vector<boost::json::value> out;
  JsonStringTracker tracker;
  std::size_t depth = 0;
  std::size_t start = 0;  // of the candidate being scanned; meaningful while depth > 0
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!tracker.step(text[i])) continue;
    if (text[i] == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (text[i] == '}' && depth > 0) {
      if (--depth == 0) {
        const auto candidate = text.substr(start, i + 1 - start);
        if (auto strict = parse_strict(candidate)) {
          out.push_back(std::move(*strict));
          continue;
        }
        auto loose = parse_strict(repair_loose(candidate));
        if (loose) {
          out.push_back(std::move(*loose));
        } else if (fallback) {
          if (auto kept = fallback(candidate, loose.error())) out.push_back(std::move(*kept));
        }
      }
    }
  }
  return out;
}

std::optional<std::string> extract_field(std::string_view text, std::string_view name,
                                         std::size_t max_chars) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.append("\"").append(name).append("\"");
  const std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + quoted.size();
  auto skip_space = [&] {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skip_space();
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t begin = ++i;
  for (; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      const std::string decoded = decode_basic_escapes(text.substr(begin, i - begin));
      std::size_t cut = 0;
      for (std::size_t n = 0; cut < decoded.size() && n < max_chars; ++n) {
        std::size_t len = 1;
        decode_at(decoded, cut, len);
        cut += len;
      }
      return decoded.substr(0, cut);
    }
  }
  return std::nullopt;
}

std::string_view strip_code_fence(std::string_view text) {
  const auto trimmed = trim(text, Space::Unicode);
  if (!trimmed.starts_with(kFence)) return trimmed;
  std::size_t body = kFence.size();
  const auto tag = trimmed.substr(body, 4);
  if (tag == "json" || tag == "JSON" || tag == "Json") {
    body += 4;
  } else {
    while (body < trimmed.size()) {
      std::size_t len = 1;
      if (!is_tag_cp(decode_at(trimmed, body, len))) break;
      body += len;
    }
  }
  auto rest = trim_start(trimmed.substr(body), Space::Unicode);
  if (const std::size_t last = rest.rfind(kFence); last != std::string_view::npos) {
    rest = rest.substr(0, last);
  }
  return trim(rest, Space::Unicode);
}

std::optional<std::string_view> locate_first_json(std::string_view text, JsonShape shape) {
  const bool objects = shape != JsonShape::Array;
  const bool arrays = shape != JsonShape::Object;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '{' && objects) || (text[i] == '[' && arrays)) {
      if (const auto end = matching_close(text, i)) return text.substr(i, *end - i);
    }
  }
  return std::nullopt;
}

std::string repair_loose(std::string_view text) {
  return escape_bare_control_chars(strip_trailing_commas(strip_comments(text)));
}

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  JsonStringTracker tracker;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!tracker.in_string() && c == '/' && i + 1 < text.size()) {
      if (text[i + 1] == '*') {
        const std::size_t close = text.find("*/", i + 2);
        if (close == std::string_view::npos) break;
        i = close + 1;
        continue;
      }
      if (text[i + 1] == '/') {
        const std::size_t lf = text.find('\n', i + 2);
        if (lf == std::string_view::npos) break;
        i = lf - 1;  // the line feed itself is copied next round
        continue;
      }
    }
    tracker.step(c);
    out.push_back(c);
  }
  return out;
}

std::string strip_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  JsonStringTracker tracker;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (tracker.step(c) && c == ',') {
      std::size_t next = i + 1;
      while (next < text.size() && is_ascii_space(text[next])) ++next;
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string escape_bare_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  JsonStringTracker tracker;
  for (const char c : text) {
    const bool bare = tracker.in_string() && !tracker.escaped();
    tracker.step(c);
    const auto u = static_cast<unsigned char>(c);
    if (!bare || u >= 0x20) {
      out.push_back(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> repair_unbalanced_brackets(std::string_view text,
                                                      std::size_t max_fixes) {
  text = trim_end(text, Space::Unicode);
  if (text.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + max_fixes);
  std::vector<char> open;
  std::size_t fixes = 0;
  JsonStringTracker tracker;
  for (const char c : text) {
    if (!tracker.step(c) || (c != '{' && c != '[' && c != '}' && c != ']')) {
      out.push_back(c);
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(c);
      out.push_back(c);
      continue;
    }
    // A closer of one kind implies that every open bracket of the other kind above its partner
    // was left unclosed.
    const char other = c == ']' ? '{' : '[';
    while (!open.empty() && open.back() == other) {
      out.push_back(other == '{' ? '}' : ']');
      open.pop_back();
      if (++fixes > max_fixes) return std::nullopt;
    }
    if (open.empty()) return std::nullopt;
    out.push_back(c);
    open.pop_back();
  }
  const char last = text.back();
  if (tracker.in_string() || last == ',' || last == ':' || last == '\\') return std::nullopt;
  fixes += open.size();
  if (fixes == 0 || fixes > max_fixes) return std::nullopt;
  for (auto it = open.rbegin(); it != open.rend(); ++it) out.push_back(*it == '{' ? '}' : ']');
  if (!parse_strict(out)) return std::nullopt;
  return out;
}

std::optional<std::string> repair_duplicate_closer(std::string_view text,
                                                   std::size_t max_attempts) {
  if (text.empty()) return std::nullopt;
  auto is_closer = [](char c) { return c == '}' || c == ']'; };
  std::vector<std::size_t> candidates;
  JsonStringTracker tracker;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!tracker.step(text[i])) continue;
    if (i > 0 && is_closer(text[i]) && is_closer(text[i - 1])) {
      candidates.push_back(i - 1);
      candidates.push_back(i);
    }
  }
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > max_attempts) candidates.resize(max_attempts);
  std::string attempt;
  for (const std::size_t pos : candidates) {
    attempt.assign(text.substr(0, pos));
    attempt.append(text.substr(pos + 1));
    if (parse_strict(attempt)) return attempt;
  }
  return std::nullopt;
}

std::string decode_basic_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[i + 1];
    char decoded = 0;
    switch (next) {
      case '\\':
        decoded = '\\';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case '"':
        decoded = '"';
        break;
      case '/':
        decoded = '/';
        break;
      default:
        break;
    }
    if (decoded == 0) {
      out.push_back('\\');
      continue;  // the next character is copied as it is next round
    }
    out.push_back(decoded);
    ++i;
  }
  return out;
}

}  // namespace nolva::util
