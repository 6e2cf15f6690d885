#include "sink/mapping.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace nolva::sink::mapping {

namespace bj = boost::json;

namespace {

constexpr std::string_view kSourceKinds = "`pointer`, `literal`, `compose`, `event_time`, `processing_time`";
constexpr std::string_view kTransformKinds = "`identity`, `lower`, `upper`, `truncate`";

std::string_view kind_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    default: return "number";
  }
}


std::string text_of(const bj::value& v) {
  if (v.is_null()) return "";
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_string()) return std::string(v.get_string());
  return util::json::dump(v);
}

std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (SIZE_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

const bj::value* pointer(const bj::value& payload, std::string_view path) {
  if (path.empty()) return &payload;
  if (path.front() != '/') return nullptr;
  const bj::value* cur = &payload;
  std::size_t start = 1;
  while (true) {
    const auto end = std::min(path.find('/', start), path.size());
    std::string token(path.substr(start, end - start));
    for (std::size_t p = token.find("~1"); p != std::string::npos; p = token.find("~1", p + 1)) token.replace(p, 2, "/");
    for (std::size_t p = token.find("~0"); p != std::string::npos; p = token.find("~0", p + 1)) token.replace(p, 2, "~");
    if (cur->is_object()) {
      auto it = cur->get_object().find(token);
      if (it == cur->get_object().end()) return nullptr;
      cur = &it->value();
    } else if (cur->is_array()) {
      auto idx = array_index(token);
      if (!idx || *idx >= cur->get_array().size()) return nullptr;
      cur = &cur->get_array()[*idx];
    } else {
      return nullptr;
    }
    if (end == path.size()) return cur;
    start = end + 1;
  }
}

std::string transform_debug(const Transform& t) {
  if (std::holds_alternative<TransformIdentity>(t)) return "Identity";
  if (std::holds_alternative<TransformLower>(t)) return "Lower";
  if (std::holds_alternative<TransformUpper>(t)) return "Upper";
  return fmt::format("Truncate {{ max: {} }}", std::get<TransformTruncate>(t).max);
}

// The member `key` of `o`, or nullptr.
const bj::value* find(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::expected<std::string, std::string> kind_of(const bj::value& v, std::string_view expected_type) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, expected_type));
  const auto* k = find(v.get_object(), "kind");
  if (!k) return std::unexpected(std::string("missing field `kind`"));
  if (!k->is_string()) return std::unexpected(util::json::invalid_type(*k, "a string"));
  return std::string(k->get_string());
}

// The array form rewritten as an object: {"kind": first, member names: rest}.
std::expected<bj::value, std::string> from_array(const bj::array& a, bool source) {
  if (a.empty() || !a[0].is_string())
    return std::unexpected(std::string(source ? "invalid length 0, expected internally tagged enum MappingSource"
                                              : "invalid length 0, expected internally tagged enum Transform"));
  const std::string kind(a[0].get_string());
  struct Shape {
    std::string_view kind;
    std::vector<std::string_view> members;
    std::size_t required;
    std::string_view expected;
  };
  static const std::vector<Shape> sources = {
      {"pointer", {"path", "transform"}, 1, "struct variant MappingSource::Pointer with 2 elements"},
      {"literal", {"value"}, 1, "struct variant MappingSource::Literal with 1 element"},
      {"compose", {"parts", "sep"}, 1, "struct variant MappingSource::Compose with 2 elements"},
      {"event_time", {}, 0, ""},
      {"processing_time", {}, 0, ""}};
  static const std::vector<Shape> transforms = {{"identity", {}, 0, ""},
                                                {"lower", {}, 0, ""},
                                                {"upper", {}, 0, ""},
                                                {"truncate", {"max"}, 1, "struct variant Transform::Truncate with 1 element"}};
  for (const auto& s : source ? sources : transforms) {
    if (s.kind != kind) continue;
    const std::size_t n = a.size() - 1;
    if (n > s.members.size() || n < s.required)
      return std::unexpected(fmt::format("invalid length {}, expected {}", n, s.expected));
    bj::object o;
    o["kind"] = kind;
    for (std::size_t i = 0; i < n; ++i) o[s.members[i]] = a[i + 1];
    return bj::value(std::move(o));
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", kind, source ? kSourceKinds : kTransformKinds));
}

}  // namespace

bj::value apply_transform(const Transform& t, const bj::value& v) {
  if (std::holds_alternative<TransformIdentity>(t)) return v;
  if (!v.is_string()) {
    logging::get("nolvaai_agent_lib::sink::mapping")
        ->debug("FieldMapping transform skipped: source value is not a string transform={} value_kind={}",
                transform_debug(t), kind_name(v));
    return v;
  }
  const std::string_view s = v.get_string();
  if (const auto* tr = std::get_if<TransformTruncate>(&t)) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    uint64_t count = 0;
    while (i < n && count < tr->max) {
      U8_FWD_1(reinterpret_cast<const uint8_t*>(s.data()), i, n);
      ++count;
    }
    return bj::value(std::string(s.substr(0, static_cast<std::size_t>(i))));
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (std::holds_alternative<TransformLower>(t)) {
    u.toLower(icu::Locale::getRoot());
  } else {
    u.toUpper(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return bj::value(std::move(out));
}

std::expected<bj::value, MappingError> resolve(const MappingSource& source, const bj::value& payload,
                                               int64_t event_time_ms, int64_t processing_time_ms) {
  return std::visit(
      [&](const auto& k) -> std::expected<bj::value, MappingError> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SourcePointer>) {
          const auto* found = pointer(payload, k.path);
          bj::value v = found ? *found : bj::value(nullptr);
          if (k.transform) return apply_transform(*k.transform, v);
          return v;
        } else if constexpr (std::is_same_v<K, SourceLiteral>) {
          return k.value;
        } else if constexpr (std::is_same_v<K, SourceEventTime>) {
          return bj::value(event_time_ms);
        } else if constexpr (std::is_same_v<K, SourceProcessingTime>) {
          return bj::value(processing_time_ms);
        } else {
          if (k.parts.empty()) return std::unexpected(MappingError{});
          std::string out;
          for (std::size_t i = 0; i < k.parts.size(); ++i) {
            auto part = resolve(k.parts[i], payload, event_time_ms, processing_time_ms);
            if (!part) return part;
            if (i) out += k.sep.value_or("");
            out += text_of(*part);
          }
          return bj::value(std::move(out));
        }
      },
      source.kind);
}

std::expected<bj::object, MappingError> FieldMapping::apply(const bj::value& payload, int64_t event_time_ms,
                                                            int64_t processing_time_ms) const {
  bj::object out;
  out.reserve(fields.size());
  for (const auto& [target, source] : fields) {
    auto v = resolve(source, payload, event_time_ms, processing_time_ms);
    if (!v) return std::unexpected(v.error());
    out[target] = std::move(*v);
  }
  return out;
}

bj::value to_json(const Transform& t) {
  if (std::holds_alternative<TransformIdentity>(t)) return bj::object{{"kind", "identity"}};
  if (std::holds_alternative<TransformLower>(t)) return bj::object{{"kind", "lower"}};
  if (std::holds_alternative<TransformUpper>(t)) return bj::object{{"kind", "upper"}};
  return bj::object{{"kind", "truncate"}, {"max", std::get<TransformTruncate>(t).max}};
}

bj::value to_json(const MappingSource& s) {
  return std::visit(
      [](const auto& k) -> bj::value {
        using K = std::decay_t<decltype(k)>;
        bj::object o;
        if constexpr (std::is_same_v<K, SourcePointer>) {
          o["kind"] = "pointer";
          o["path"] = k.path;
          if (k.transform) o["transform"] = to_json(*k.transform);
        } else if constexpr (std::is_same_v<K, SourceLiteral>) {
          o["kind"] = "literal";
          o["value"] = k.value;
        } else if constexpr (std::is_same_v<K, SourceCompose>) {
          o["kind"] = "compose";
          bj::array parts;
          for (const auto& p : k.parts) parts.push_back(to_json(p));
          o["parts"] = std::move(parts);
          if (k.sep) o["sep"] = *k.sep;
        } else if constexpr (std::is_same_v<K, SourceEventTime>) {
          o["kind"] = "event_time";
        } else {
          o["kind"] = "processing_time";
        }
        return o;
      },
      s.kind);
}

bj::value to_json(const FieldMapping& m) {
  bj::object fields;
  for (const auto& [target, source] : m.fields) fields[target] = to_json(source);
  return bj::object{{"fields", std::move(fields)}};
}

std::expected<Transform, std::string> transform_from_json(const bj::value& input) {
  bj::value v = input;
  if (v.is_array()) {
    auto obj = from_array(v.get_array(), false);
    if (!obj) return std::unexpected(obj.error());
    v = std::move(*obj);
  }
  auto kind = kind_of(v, "internally tagged enum Transform");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "identity") return TransformIdentity{};
  if (*kind == "lower") return TransformLower{};
  if (*kind == "upper") return TransformUpper{};
  if (*kind == "truncate") {
    const auto* max = find(v.get_object(), "max");
    if (!max) return std::unexpected(std::string("missing field `max`"));
    if (max->is_uint64()) return TransformTruncate{max->get_uint64()};
    if (max->is_int64() && max->get_int64() >= 0) return TransformTruncate{static_cast<uint64_t>(max->get_int64())};
    return std::unexpected(util::json::invalid_type(*max, "u64"));
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *kind, kTransformKinds));
}

std::expected<MappingSource, std::string> source_from_json(const bj::value& input) {
  bj::value v = input;
  if (v.is_array()) {
    auto obj = from_array(v.get_array(), true);
    if (!obj) return std::unexpected(obj.error());
    v = std::move(*obj);
  }
  auto kind = kind_of(v, "internally tagged enum MappingSource");
  if (!kind) return std::unexpected(kind.error());
  const auto& o = v.get_object();
  if (*kind == "pointer") {
    const auto* path = find(o, "path");
    if (!path) return std::unexpected(std::string("missing field `path`"));
    if (!path->is_string()) return std::unexpected(util::json::invalid_type(*path, "a string"));
    SourcePointer p{std::string(path->get_string()), std::nullopt};
    if (const auto* t = find(o, "transform"); t && !t->is_null()) {
      auto tr = transform_from_json(*t);
      if (!tr) return std::unexpected(tr.error());
      p.transform = *tr;
    }
    return MappingSource{std::move(p)};
  }
  if (*kind == "literal") {
    const auto* value = find(o, "value");
    if (!value) return std::unexpected(std::string("missing field `value`"));
    return MappingSource{SourceLiteral{*value}};
  }
  if (*kind == "compose") {
    const auto* parts = find(o, "parts");
    if (!parts) return std::unexpected(std::string("missing field `parts`"));
    if (!parts->is_array()) return std::unexpected(util::json::invalid_type(*parts, "a sequence"));
    SourceCompose c;
    for (const auto& p : parts->get_array()) {
      auto part = source_from_json(p);
      if (!part) return std::unexpected(part.error());
      c.parts.push_back(std::move(*part));
    }
    if (const auto* sep = find(o, "sep"); sep && !sep->is_null()) {
      if (!sep->is_string()) return std::unexpected(util::json::invalid_type(*sep, "a string"));
      c.sep = std::string(sep->get_string());
    }
    return MappingSource{std::move(c)};
  }
  if (*kind == "event_time") return MappingSource{SourceEventTime{}};
  if (*kind == "processing_time") return MappingSource{SourceProcessingTime{}};
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *kind, kSourceKinds));
}

std::expected<FieldMapping, std::string> mapping_from_json(const bj::value& v) {
  const bj::value* fields = nullptr;
  if (v.is_object()) {
    fields = find(v.get_object(), "fields");
    if (!fields) return std::unexpected(std::string("missing field `fields`"));
  } else if (v.is_array()) {
    if (v.get_array().size() != 1)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct FieldMapping with 1 element", v.get_array().size()));
    fields = &v.get_array()[0];
  } else {
    return std::unexpected(util::json::invalid_type(v, "struct FieldMapping"));
  }
  if (!fields->is_object()) return std::unexpected(util::json::invalid_type(*fields, "a map"));
  FieldMapping m;
  for (const auto& kv : fields->get_object()) {
    auto source = source_from_json(kv.value());
    if (!source) return std::unexpected(source.error());
    m.fields.insert_or_assign(std::string(kv.key()), std::move(*source));
  }
  return m;
}

std::expected<FieldMapping, std::string> mapping_from_text(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  return mapping_from_json(doc->value);
}

}  // namespace nolva::sink::mapping
