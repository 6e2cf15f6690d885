#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace nolva::util::json {

namespace bj = boost::json;

// ------------------------------------------------------------------ numbers

namespace {

// A finite non-zero magnitude as its shortest round-trip digits D (no leading or
// trailing zeros) and the exponent kk with value = 0.D * 10^kk.
struct Digits {
  char d[32];
  int len = 0;
  int kk = 0;
};

template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // "d.ddde+XX" or "de-XX"
  Digits out;
  const char* p = buf;
  const char* end = res.ptr;
  const char* e = std::find(p, end, 'e');
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') out.d[out.len++] = *q;
  }
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  out.kk = exp + 1;
  while (out.len > 1 && out.d[out.len - 1] == '0') --out.len;
  return out;
}

// The pretty form of shortest digits: plain decimal inside the window, exponent
// form outside it. `upper` and `lower` bound kk as in "lower < kk <= upper".
template <class F>
void append_pretty(std::string& out, F v, int upper, int lower) {
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Digits g = shortest_digits(std::fabs(v));
  const int len = g.len;
  const int kk = g.kk;
  const int k = kk - len;
  if (0 <= k && kk <= upper) {
    out.append(g.d, len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= upper) {
    out.append(g.d, kk);
    out.push_back('.');
    out.append(g.d + kk, len - kk);
  } else if (lower < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.d, len);
  } else {
    out.push_back(g.d[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(g.d + 1, len - 1);
    }
    out.push_back('e');
    char exp[8];
    const auto r = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, r.ptr);
  }
}

template <class F>
std::string pretty(F v, int upper, int lower) {
  std::string out;
  append_pretty(out, v, upper, lower);
  return out;
}

}  // namespace

std::string format_double(double d) { return pretty(d, 16, -5); }

std::string format_float(float f) { return pretty(f, 13, -6); }

std::string format_plain_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) return out + "0";
  const Digits g = shortest_digits(std::fabs(d));
  if (g.kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-g.kk), '0');
    out.append(g.d, g.len);
  } else if (g.kk >= g.len) {
    out.append(g.d, g.len);
    out.append(static_cast<std::size_t>(g.kk - g.len), '0');
  } else {
    out.append(g.d, g.kk);
    out.push_back('.');
    out.append(g.d + g.kk, g.len - g.kk);
  }
  return out;
}

double float_as_double(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// ------------------------------------------------------------------ output

namespace {

// 0: byte copied as is; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void append_number(std::string& out, const bj::value& v) {
  char buf[32];
  switch (v.kind()) {
    case bj::kind::int64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case bj::kind::uint64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    default: {
      const double d = v.get_double();
      if (std::isfinite(d)) {
        append_pretty(out, d, 16, -5);
      } else {
        out += "null";
      }
    }
  }
}

void write_value(std::string& out, const bj::value& v);

void write_object(std::string& out, const bj::object& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    append_quoted(out, kv.key());
    out.push_back(':');
    write_value(out, kv.value());
  }
  out.push_back('}');
}

void write_array(std::string& out, const bj::array& a) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out.push_back(',');
    first = false;
    write_value(out, e);
  }
  out.push_back(']');
}

void write_value(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      append_number(out, v);
      return;
    case bj::kind::string:
      append_quoted(out, v.get_string());
      return;
    case bj::kind::array:
      write_array(out, v.get_array());
      return;
    case bj::kind::object:
      write_object(out, v.get_object());
      return;
  }
}

}  // namespace

std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

void append_quoted(std::string& out, std::string_view s, bool escape_delete) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kByteClass[static_cast<unsigned char>(s[run])] == 0 &&
           !(escape_delete && s[run] == 0x7F)) {
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (kByteClass[c] == 2) {
      const std::size_t len = utf8_sequence(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    if (const auto e = short_escape(c); !e.empty()) {
      out += e;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void dump_to(std::string& out, const bj::value& v) { write_value(out, v); }

namespace {
void pretty_newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}
}  // namespace

void dump_pretty_to(std::string& out, const bj::value& v, std::size_t depth) {
  if (const auto* obj = v.if_object(); obj != nullptr && !obj->empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& kv : *obj) {
      if (!first) out.push_back(',');
      first = false;
      pretty_newline(out, depth + 1);
      append_quoted(out, kv.key());
      out += ": ";
      dump_pretty_to(out, kv.value(), depth + 1);
    }
    pretty_newline(out, depth);
    out.push_back('}');
  } else if (const auto* arr = v.if_array(); arr != nullptr && !arr->empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : *arr) {
      if (!first) out.push_back(',');
      first = false;
      pretty_newline(out, depth + 1);
      dump_pretty_to(out, e, depth + 1);
    }
    pretty_newline(out, depth);
    out.push_back(']');
  } else {
    write_value(out, v);
  }
}

std::string dump_pretty(const bj::value& v) {
  std::string out;
  dump_pretty_to(out, v);
  return out;
}

std::string dump(const bj::value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string dump(const bj::object& o) {
  std::string out;
  write_object(out, o);
  return out;
}

std::string dump(const bj::array& a) {
  std::string out;
  write_array(out, a);
  return out;
}

// ------------------------------------------------------------------ input

bool DuplicateKeys::repeated(const bj::object& obj, std::string_view key) const {
  const void* id = obj.begin();
  for (const auto& e : entries_) {
    if (e.object == id && e.key == key) return true;
  }
  return false;
}

void DuplicateKeys::add(const bj::object& obj, std::string key) {
  entries_.push_back(Entry{obj.begin(), std::move(key)});
}

std::string ParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// The parser's own conversion may be off by one unit in the last place;
// from_chars rounds correctly, which round-trip output depends on. `parts` holds
// the earlier pieces of a number split across input buffers; it is cleared.
double exact_double(double d, bj::string_view last_piece, std::string& parts) {
  const char* first = last_piece.data();
  const char* last = last_piece.data() + last_piece.size();
  if (!parts.empty()) {
    parts.append(last_piece.data(), last_piece.size());
    first = parts.data();
    last = parts.data() + parts.size();
  }
  double exact = d;
  if (std::from_chars(first, last, exact).ec != std::errc()) exact = d;
  parts.clear();
  return exact;
}

// The callbacks both builders share: limits, scalars and the events they
// ignore. Derived supplies push(v) for each scalar kind and owns the buffer of
// number pieces.
template <class Derived>
struct ScalarEvents {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    self().push(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    self().push(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    self().push(exact_double(d, s, number_));
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    self().push(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    self().push(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  std::string number_;
};

// Builds the value on an explicit stack: keys and values of open containers are
// pushed in order and gathered into an object or array when it closes. Objects
// are built here rather than by boost's value_stack so that the finished object
// is at hand to record its repeated keys.
class Builder : public ScalarEvents<Builder> {
 public:
  explicit Builder(DuplicateKeys* dups) : dups_(dups) { stack_.reserve(64); }

  bj::value take() { return std::move(stack_.back()); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }

  bool on_object_end(std::size_t n, bj::error_code&) {
    const std::size_t base = stack_.size() - 2 * n;
    bj::object obj(n);
    for (std::size_t i = base; i < stack_.size(); i += 2) {
      obj.insert_or_assign(stack_[i].get_string(), std::move(stack_[i + 1]));
    }
    if (obj.size() < n) note_repeats(obj, base);
    stack_.resize(base);
    stack_.emplace_back(std::move(obj));
    return true;
  }

  bool on_array_end(std::size_t n, bj::error_code&) {
    const std::size_t base = stack_.size() - n;
    bj::array arr;
    arr.reserve(n);
    for (std::size_t i = base; i < stack_.size(); ++i) arr.push_back(std::move(stack_[i]));
    stack_.resize(base);
    stack_.emplace_back(std::move(arr));
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return push_string(s); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return push_string(s); }

  template <class T>
  void push(T v) {
    stack_.emplace_back(v);
  }

 private:
  bool push_string(bj::string_view s) {
    if (part_.empty()) {
      stack_.emplace_back(bj::string(s));
    } else {
      part_.append(s.data(), s.size());
      stack_.emplace_back(bj::string(part_));
      part_.clear();
    }
    return true;
  }

  void note_repeats(const bj::object& obj, std::size_t base) {
    std::unordered_set<std::string_view> seen;
    std::unordered_set<std::string_view> reported;
    for (std::size_t i = base; i < stack_.size(); i += 2) {
      const std::string_view key = stack_[i].get_string();
      if (!seen.insert(key).second && reported.insert(key).second) {
        dups_->add(obj, std::string(key));
      }
    }
  }

  std::vector<bj::value> stack_;
  std::string part_;
  DuplicateKeys* dups_;
};

// The usual path: boost's value_stack builds the value, and each object's key
// hashes are compared when it closes. Any match (a repeated key, or in theory a
// hash collision) only means the document is parsed again by Builder, which
// records exactly which keys repeated.
class FastBuilder : public ScalarEvents<FastBuilder> {
 public:
  FastBuilder() { frames_.reserve(32); }

  bool maybe_repeated() const { return maybe_repeated_; }
  bj::value take() { return st_.release(); }

  bool on_document_begin(bj::error_code&) {
    st_.reset();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    frames_.push_back(hashes_.size());
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    const std::size_t base = frames_.back();
    frames_.pop_back();
    if (!maybe_repeated_) maybe_repeated_ = any_equal(base);
    hashes_.resize(base);
    st_.push_object(n);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    st_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (part_.empty()) {
      hashes_.push_back(std::hash<std::string_view>{}(std::string_view(s.data(), s.size())));
    } else {
      part_.append(s.data(), s.size());
      hashes_.push_back(std::hash<std::string_view>{}(part_));
      part_.clear();
    }
    st_.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st_.push_string(s);
    return true;
  }
  void push(std::int64_t i) { st_.push_int64(i); }
  void push(std::uint64_t u) { st_.push_uint64(u); }
  void push(double d) { st_.push_double(d); }
  void push(bool b) { st_.push_bool(b); }
  void push(std::nullptr_t) { st_.push_null(); }

 private:
  bool any_equal(std::size_t base) {
    const std::size_t k = hashes_.size() - base;
    if (k < 2) return false;
    if (k <= 32) {
      for (std::size_t i = base; i < hashes_.size(); ++i) {
        for (std::size_t j = i + 1; j < hashes_.size(); ++j) {
          if (hashes_[i] == hashes_[j]) return true;
        }
      }
      return false;
    }
    sorted_.assign(hashes_.begin() + static_cast<std::ptrdiff_t>(base), hashes_.end());
    std::sort(sorted_.begin(), sorted_.end());
    return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end();
  }

  bj::value_stack st_;
  std::vector<std::size_t> frames_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint64_t> sorted_;
  std::string part_;
  bool maybe_repeated_ = false;
};

std::string parse_message(const bj::error_code& ec) {
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::incomplete) return "EOF while parsing a value";
  if (ec == bj::error::extra_data) return "trailing characters";
  return ec.message();
}

ParseError make_error(std::string_view text, std::size_t offset, std::string message) {
  ParseError e;
  e.message = std::move(message);
  e.offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, e.offset);
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto nl = before.rfind('\n');
  e.column = nl == std::string_view::npos ? e.offset + 1 : e.offset - nl;
  return e;
}

}  // namespace

std::expected<Document, ParseError> parse(std::string_view text, const ParseOptions& options) {
  bj::parse_options opts;
  opts.max_depth = options.max_depth;
  const auto finish = [&](std::size_t used, const bj::error_code& ec) -> std::optional<ParseError> {
    if (ec) return make_error(text, used, parse_message(ec));
    if (options.reject_trailing) {
      const auto pos = text.substr(used).find_first_not_of(" \t\r\n");
      if (pos != std::string_view::npos) return make_error(text, used + pos, "trailing characters");
    }
    return std::nullopt;
  };
  Document doc;
  {
    bj::basic_parser<FastBuilder> p(opts);
    bj::error_code ec;
    const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    if (auto err = finish(used, ec)) return std::unexpected(std::move(*err));
    if (!p.handler().maybe_repeated()) {
      doc.value = p.handler().take();
      return doc;
    }
  }
  bj::basic_parser<Builder> p(opts, doc.duplicates.get());
  bj::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (auto err = finish(used, ec)) return std::unexpected(std::move(*err));
  doc.value = p.handler().take();
  return doc;
}

}  // namespace nolva::util::json
