#include "memory/fragments.hpp"

#include <boost/json.hpp>

#include "log/logging.hpp"
#include "util/json_repair.hpp"
#include "memory/unicode.hpp"

namespace nolva::memory::fragments {

namespace bj = boost::json;
namespace repair = util;

namespace {

auto log() { return logging::get("memory::fragments"); }

// The first `n` characters (Unicode scalar values) of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::optional<MemoryFragment> read_fragment(const bj::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  MemoryFragment f;
  const auto* name = o->if_contains("name");
  if (!name || !name->is_string() || name->as_string().empty()) return std::nullopt;
  f.name = std::string(name->as_string());
  if (const auto* d = o->if_contains("description"); d && d->is_string()) {
    f.description = std::string(d->as_string());
  }
  const auto* t = o->if_contains("type");
  f.type = t && t->is_string() ? std::string(t->as_string()) : std::string("project");
  const auto* body = o->if_contains("body");
  if (!body) body = o->if_contains("content");
  if (!body || !body->is_string() || body->as_string().empty()) return std::nullopt;
  f.body = std::string(body->as_string());
  return f;
}

std::string shown_name(std::string_view candidate, std::string_view none) {
  auto name = repair::extract_field(candidate, "name", 120);
  return name ? *name : std::string(none);
}

std::optional<bj::value> salvage_one(std::string_view candidate, std::string_view error) {
  if (auto o = partial_recover_object(candidate)) {
    log()->info(
        "memory_extract: partial recovery via field-level salvage — body may be truncated at "
        "first un-escaped inner quote recovered_name={} candidate_len={}",
        shown_name(candidate, "<unknown>"), candidate.size());
    return bj::value(std::move(*o));
  }
  log()->warn(
      "memory_extract: dropped memory fragment — strict + repair + field-level salvage all "
      "failed error={} dropped_name={} candidate_len={} snippet={}",
      error, shown_name(candidate, "<no name field>"), candidate.size(),
      first_chars(candidate, 400));
  return std::nullopt;
}

}  // namespace

std::optional<bj::object> partial_recover_object(std::string_view candidate) {
  auto name = repair::extract_field(candidate, "name", kNameMaxChars);
  if (!name) return std::nullopt;
  std::optional<std::string> body;
  for (std::string_view key : {"body", "content", "text"}) {
    body = repair::extract_field(candidate, key, kBodyMaxChars);
    if (body) break;
  }
  if (!body || name->empty() || body->empty()) return std::nullopt;
  bj::object o;
  o["name"] = *name;
  o["description"] =
      repair::extract_field(candidate, "description", kDescriptionMaxChars).value_or("");
  o["type"] = repair::extract_field(candidate, "type", kTypeMaxChars).value_or("project");
  o["body"] = *body;
  return o;
}

std::vector<MemoryFragment> parse_memory_fragments(std::string_view answer) {
  const std::string_view trimmed = unicode::trim(answer);
  const std::string_view unfenced = repair::strip_code_fence(trimmed);
  const auto located = repair::locate_first_json(unfenced, repair::JsonShape::Array);
  if (!located) return {};
  std::vector<bj::value> elements;
  auto parsed = repair::parse_with_repair(*located);
  if (parsed) {
    if (!parsed->is_array()) {
      log()->warn("memory_extract: located JSON is not an array — ignoring input_len={}",
                  located->size());
      return {};
    }
    for (auto& v : parsed->as_array()) elements.push_back(std::move(v));
  } else {
    const std::string strict_err = parsed.error();
    elements = repair::salvage_array_objects(
        *located, [](std::string_view candidate, std::string_view error) {
          return salvage_one(candidate, error);
        });
    if (elements.empty()) {
      log()->warn(
          "memory_extract: failed to parse fragments JSON (all stages) strict_err={} "
          "input_len={} snippet={}",
          strict_err, located->size(), first_chars(*located, 400));
      return {};
    }
    log()->info("memory_extract: fragments parsed via per-object salvage recovered={} strict_err={}",
                elements.size(), strict_err);
  }
  std::vector<MemoryFragment> out;
  for (const auto& v : elements) {
    if (auto f = read_fragment(v)) out.push_back(std::move(*f));
  }
  return out;
}

db::memories::NewMemory to_new_memory(const MemoryFragment& f, const std::string& identity_id) {
  db::memories::NewMemory m;
  m.identity_id = identity_id;
  m.name = f.name;
  m.description = f.description;
  m.body = f.body;
  m.memory_type = db::memories::memory_type_from_str(f.type);
  return m;
}

}  // namespace nolva::memory::fragments
