#include "config/toml_form.hpp"

#include <fmt/core.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::config::toml_form {

namespace bj = boost::json;

struct Document::Impl {
  std::string text;
  ::toml::table table;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// ------------------------------------------------------------------ reading

bool before(const ::toml::source_position& a, const ::toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

template <class T>
bj::value datetime(const T& v) {
  std::ostringstream os;
  os << v;
  bj::object o;
  o.emplace(util::json::kDatetimeKey, os.str());
  return o;
}

bj::value convert(const ::toml::node& n);

bj::object convert_table(const ::toml::table& t) {
  // toml++ keeps keys sorted; the text's order decides which error a reader
  // meets first, so restore it.
  std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  bj::object o;
  o.reserve(entries.size());
  for (const auto& [k, v] : entries) o.emplace(k->str(), convert(*v));
  return o;
}

bj::value convert(const ::toml::node& n) {
  switch (n.type()) {
    case ::toml::node_type::table:
      return convert_table(*n.as_table());
    case ::toml::node_type::array: {
      bj::array a;
      for (const auto& e : *n.as_array()) a.push_back(convert(e));
      return a;
    }
    case ::toml::node_type::string:
      return bj::value(bj::string_view(n.as_string()->get()));
    case ::toml::node_type::integer:
      return bj::value(n.as_integer()->get());
    case ::toml::node_type::floating_point:
      return bj::value(n.as_floating_point()->get());
    case ::toml::node_type::boolean:
      return bj::value(n.as_boolean()->get());
    case ::toml::node_type::date:
      return datetime(n.as_date()->get());
    case ::toml::node_type::time:
      return datetime(n.as_time()->get());
    case ::toml::node_type::date_time:
      return datetime(n.as_date_time()->get());
    default:
      return nullptr;
  }
}

std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view s = text.substr(start, end - start);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The position line, the line itself and a caret run under `width` characters
// from `column` (1-based, in characters), then the message.
std::string placed(std::string_view text, std::size_t line, std::size_t column, std::size_t width,
                   std::string_view message) {
  const std::string_view content = line_of(text, line);
  const std::string num = std::to_string(line);
  const std::size_t room = char_count(content) >= column ? char_count(content) - column + 1 : 0;
  width = std::max<std::size_t>(1, std::min(width, room));
  const std::string gutter(num.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", num, content);
  out += gutter + "|" + std::string(column, ' ') + std::string(width, '^') + "\n";
  out += message;
  out += "\n";
  return out;
}

std::vector<std::string> split_dotted(std::string_view s) {
  std::vector<std::string> parts;
  std::string cur;
  char quote = 0;
  for (const char c : s) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      parts.push_back(cur);
      cur.clear();
    } else if (c != ' ' && c != '\t') {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('.');
    out += parts[i];
  }
  return out;
}

// The header of the table in force at `line`: the last "[a.b]" or "[[a.b]]"
// line before it.
std::vector<std::string> table_at(std::string_view text, std::size_t line) {
  std::vector<std::string> header;
  for (std::size_t l = 1; l < line; ++l) {
    std::string_view s = util::trim_start_chars(line_of(text, l), " \t");
    if (!s.starts_with('[')) continue;
    const bool array = s.starts_with("[[");
    s.remove_prefix(array ? 2 : 1);
    const auto close = s.find(']');
    header = split_dotted(s.substr(0, close));
  }
  return header;
}

// toml++ words a key defined twice as a redefinition; the configuration's
// readers say which key and in which table.
std::string duplicate_key_message(std::string_view description, std::string_view text,
                                  std::size_t line, std::size_t column) {
  std::string name;
  const auto q1 = description.find('\'');
  const auto q2 = q1 == std::string_view::npos ? q1 : description.find('\'', q1 + 1);
  if (q2 != std::string_view::npos) {
    name = std::string(description.substr(q1 + 1, q2 - q1 - 1));
  } else {
    const std::string_view content = line_of(text, line);
    const std::size_t from = std::min(content.size(), column > 0 ? column - 1 : 0);
    const auto end = content.find_first_of(" \t=", from);
    name = std::string(content.substr(from, end == std::string_view::npos ? end : end - from));
  }
  const bool header = description.find("existing table '") != std::string_view::npos ||
                      description.ends_with("as table") ||
                      description.ends_with("as array-of-tables");
  std::vector<std::string> path = header ? std::vector<std::string>{} : table_at(text, line);
  for (auto& p : split_dotted(name)) path.push_back(std::move(p));
  const std::string key = path.back();
  if (path.size() == 1) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, join(path, path.size() - 1));
}

// ------------------------------------------------------------------ writing

bool is_table(const bj::value& v) { return v.is_object() && !util::json::is_datetime(v); }

bool is_table_array(const bj::value& v) {
  if (!v.is_array() || v.get_array().empty()) return false;
  const auto& a = v.get_array();
  return std::all_of(a.begin(), a.end(), is_table);
}

void append_key(std::string& out, std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) {
    out += key;
  } else {
    util::json::append_quoted(out, key, true);
  }
}

void append_path(std::string& out, const std::vector<std::string_view>& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    append_key(out, path[i]);
  }
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += std::signbit(d) ? "-nan" : "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    const std::string s = util::json::format_plain_decimal(d);
    out += s;
    if (s.find('.') == std::string::npos) out += ".0";
  }
}

void append_value(std::string& out, const bj::value& v, bool top);

void append_inline_table(std::string& out, const bj::object& o) {
  if (o.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ", ";
    first = false;
    append_key(out, kv.key());
    out += " = ";
    append_value(out, kv.value(), false);
  }
  out += " }";
}

void append_value(std::string& out, const bj::value& v, bool top) {
  switch (v.kind()) {
    case bj::kind::null:
      // TOML has no null; absent members never reach the writer.
      out += "\"\"";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case bj::kind::double_:
      append_float(out, v.get_double());
      return;
    case bj::kind::string:
      util::json::append_quoted(out, v.get_string(), true);
      return;
    case bj::kind::object:
      if (util::json::is_datetime(v)) {
        out += v.get_object().begin()->value().get_string();
      } else {
        append_inline_table(out, v.get_object());
      }
      return;
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.size() <= 1 || !top) {
        out.push_back('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (i > 0) out += ", ";
          append_value(out, a[i], false);
        }
        out.push_back(']');
        return;
      }
      out += "[\n";
      for (const auto& e : a) {
        out += "    ";
        append_value(out, e, false);
        out += ",\n";
      }
      out.push_back(']');
      return;
    }
  }
}

class Writer {
 public:
  std::string take() { return std::move(out_); }

  void table(const bj::object& t, std::vector<std::string_view>& path, bool array_element) {
    bool plain = false;
    for (const auto& kv : t) {
      if (!is_table(kv.value()) && !is_table_array(kv.value())) plain = true;
    }
    if (path.empty()) {
      if (plain) wrote_header_ = true;  // root values stand before every header
    } else if (array_element || plain || t.empty()) {
      if (wrote_header_) out_.push_back('\n');
      wrote_header_ = true;
      out_ += array_element ? "[[" : "[";
      append_path(out_, path);
      out_ += array_element ? "]]\n" : "]\n";
    }
    for (const auto& kv : t) {
      if (is_table(kv.value()) || is_table_array(kv.value())) continue;
      append_key(out_, kv.key());
      out_ += " = ";
      append_value(out_, kv.value(), true);
      out_.push_back('\n');
    }
    for (const auto& kv : t) {
      if (is_table(kv.value())) {
        path.push_back(kv.key());
        table(kv.value().get_object(), path, false);
        path.pop_back();
      } else if (is_table_array(kv.value())) {
        path.push_back(kv.key());
        for (const auto& e : kv.value().get_array()) table(e.get_object(), path, true);
        path.pop_back();
      }
    }
  }

 private:
  std::string out_;
  bool wrote_header_ = false;
};

}  // namespace

std::expected<Document, std::string> Document::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  impl->text = std::string(text);
  try {
    impl->table = ::toml::parse(impl->text);
  } catch (const ::toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::string message(e.description());
    std::size_t column = at.column;
    if (const auto redefine = message.find("cannot redefine existing ");
        redefine != std::string::npos) {
      message = duplicate_key_message(std::string_view(message).substr(redefine), impl->text,
                                      at.line, at.column);
      // Point at the key that repeats, not at its value.
      const auto content = line_of(impl->text, at.line);
      const auto first = content.find_first_not_of(" \t");
      if (first != std::string_view::npos) column = first + 1;
    }
    if (at.line == 0) return std::unexpected(message + "\n");
    return std::unexpected(placed(impl->text, at.line, column, 1, message));
  }
  bj::value value = convert_table(impl->table);
  Document doc(std::move(impl));
  doc.value_ = std::move(value);
  return doc;
}

std::string Document::error_text(const util::json::ReadError& e) const {
  const ::toml::node* node = &impl_->table;
  for (const auto& seg : e.path) {
    const ::toml::node* next = nullptr;
    if (seg.is_index) {
      if (const auto* a = node->as_array()) next = a->get(seg.index);
    } else if (const auto* t = node->as_table()) {
      next = t->get(seg.key);
    }
    if (next == nullptr) break;
    node = next;
  }
  const auto& src = node->source();
  if (src.begin.line == 0) {
    const std::string p = e.path_text();
    return p.empty() ? e.message + "\n" : e.message + "\nin `" + p + "`\n";
  }
  const std::size_t width = src.end.line == src.begin.line && src.end.column > src.begin.column
                                ? src.end.column - src.begin.column
                                : 1;
  return placed(impl_->text, src.begin.line, src.begin.column, width, e.message);
}

std::string write(const bj::object& root) {
  Writer w;
  std::vector<std::string_view> path;
  w.table(root, path, false);
  return w.take();
}

}  // namespace nolva::config::toml_form
