#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.hpp"

// Strict records: one declaration of a record's members gives its reader and
// writer for JSON and for TOML (TOML documents are first turned into the same
// boost::json::value form, with integers and floats kept apart).
//
// A record type declares, next to its members:
//
//   struct KnownClient {
//     std::string instance_id;
//     ...
//     static constexpr std::string_view kRecordName = "KnownClient";
//     static constexpr auto record_fields() {
//       using namespace util::json;
//       return std::tuple{field<&KnownClient::instance_id>("instance_id").required(),
//                         field<&KnownClient::first_seen>("first_seen"), ...};
//     }
//   };
//
// Declaration order is the order of writing and of the positional (array)
// form. A member's kind comes from its C++ type (std::string, bool, the fixed
// width unsigned and signed integers, float, double, std::vector, std::optional,
// another record) or from an explicit codec (`field<&R::m, Usize>`). Members not
// given take their value from the record's default (`R{}`, or `R::make_default()`
// when the record has one).
//
// Error texts follow one vocabulary shared with every other strict reader of the
// system: "missing field `x`", "duplicate field `x`", "unknown field `x`,
// expected one of `a`, `b`", "unknown variant `x`, expected `a` or `b`",
// "invalid type: {found}, expected {expectation}", "invalid value: {found},
// expected {expectation}", "invalid length N, expected ...".
namespace nolva::util::json {

namespace bj = boost::json;

// Which text form a value came from or goes to; the few rules that differ
// between the two (null, extra positional elements, unit variants, number
// widths on writing, members kept out of one form) depend on it.
enum class Form : std::uint8_t { Json, Toml };

struct PathSegment {
  std::string key;  // empty for an index
  std::size_t index = 0;
  bool is_index = false;
};

struct ReadError {
  enum class Kind : std::uint8_t { Syntax, Data };
  Kind kind = Kind::Data;
  std::string message;
  // Where the error arose, outermost first; empty at the top level.
  std::vector<PathSegment> path;
  // Position in the text, for errors of read_json (1-based; 0 when unknown).
  std::size_t line = 0;
  std::size_t column = 0;

  // "a.b[1].c"; empty for the top level.
  std::string path_text() const;
  // The message, prefixed by the path and ": " when there is one.
  std::string text() const;
};

// Descriptions of a value found where something else was expected:
// "integer `5`", "floating point `5.0`", "boolean `true`", "string \"x\"",
// "sequence", "map", "null".
std::string describe(const bj::value& v);
std::string invalid_type(const bj::value& found, std::string_view expected);
std::string invalid_value(const bj::value& found, std::string_view expected);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names, std::string_view nothing);

// Thrown by Writer::fail; turned into an error value by write().
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// State of one read: the form, the repeated keys of the parsed document and the
// path to the value being read. Codecs report failures through fail(), which
// unwinds the whole read; nothing partly read escapes.
class Reader {
 public:
  explicit Reader(Form form, const DuplicateKeys* dups = nullptr) : form_(form), dups_(dups) {}

  Form form() const { return form_; }
  bool repeated(const bj::object& obj, std::string_view key) const {
    return dups_ != nullptr && !dups_->empty() && dups_->repeated(obj, key);
  }

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_type(const bj::value& found, std::string_view expected) const {
    fail(invalid_type(found, expected));
  }
  [[noreturn]] void fail_value(const bj::value& found, std::string_view expected) const {
    fail(invalid_value(found, expected));
  }

  // Scoped path segments.
  class Step {
   public:
    Step(Reader& r, std::string_view key) : r_(r) { r_.path_.push_back(Seg{key, 0, false}); }
    Step(Reader& r, std::size_t index) : r_(r) { r_.path_.push_back(Seg{{}, index, true}); }
    ~Step() { r_.path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Reader& r_;
  };

 private:
  struct Seg {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  Form form_;
  const DuplicateKeys* dups_;
  std::vector<Seg> path_;
};

// Carries a ReadError out of the codecs; caught by read().
struct ReadFailure {
  ReadError error;
};

class Writer {
 public:
  explicit Writer(Form form) : form_(form) {}
  Form form() const { return form_; }
  [[noreturn]] void fail(std::string message) const { throw WriteError(std::move(message)); }

 private:
  Form form_;
};

// A TOML date, time or date-time carried through the value form: an object with
// this single key whose value is the literal text. It reads as a map.
inline constexpr std::string_view kDatetimeKey = "\x01toml-datetime";
bool is_datetime(const bj::value& v);

// Reads a unit variant given as its name ("gateway"), or as a one-key map
// naming it (JSON: {"gateway": null}; TOML: a table whose one key holds an empty
// table or array). Returns the index into `names`.
std::size_t read_unit_variant(const bj::value& v, std::span<const std::string_view> names,
                              Reader& r);

// ------------------------------------------------------------------ codecs

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static void read(const bj::value& v, std::string& out, Reader& r) {
    if (!v.is_string()) r.fail_type(v, "a string");
    out.assign(v.get_string().data(), v.get_string().size());
  }
  static bj::value write(const std::string& s, Writer&) { return bj::value(bj::string_view(s)); }
};

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static void read(const bj::value& v, bool& out, Reader& r) {
    if (!v.is_bool()) r.fail_type(v, "a boolean");
    out = v.get_bool();
  }
  static bj::value write(bool b, Writer&) { return bj::value(b); }
};

// Integers of a fixed range: a float or any other kind is an invalid type, an
// integer outside the range an invalid value.
template <class T, const char* Name>
struct IntegerCodec {
  static std::string expecting() { return Name; }
  static void read(const bj::value& v, T& out, Reader& r) {
    if (v.is_int64()) {
      const std::int64_t i = v.get_int64();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          r.fail_value(v, Name);
        }
      } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
          r.fail_value(v, Name);
        }
      }
      out = static_cast<T>(i);
    } else if (v.is_uint64()) {
      const std::uint64_t u = v.get_uint64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) r.fail_value(v, Name);
      out = static_cast<T>(u);
    } else {
      r.fail_type(v, Name);
    }
  }
  static bj::value write(T value, Writer& w) {
    if constexpr (std::is_signed_v<T>) {
      return bj::value(static_cast<std::int64_t>(value));
    } else {
      const auto u = static_cast<std::uint64_t>(value);
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // TOML integers are signed 64-bit; sizes share the u64 limit and text.
        if (w.form() == Form::Toml) w.fail("out-of-range value for u64 type");
        return bj::value(u);
      }
      return bj::value(static_cast<std::int64_t>(u));
    }
  }
};

inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
inline constexpr char kI64[] = "i64";

template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t, kU16> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, kU32> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, kU64> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t, kI64> {};
// A machine-word size: the range of u64, named "usize" in errors.
using Usize = IntegerCodec<std::uint64_t, kUsize>;

// Floats accept integers (converted) and floats; anything else, null included,
// is an invalid type.
template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static void read(const bj::value& v, double& out, Reader& r) {
    if (v.is_double()) {
      out = v.get_double();
    } else if (v.is_int64()) {
      out = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      out = static_cast<double>(v.get_uint64());
    } else {
      r.fail_type(v, "f64");
    }
  }
  // JSON writes a non-finite value as null (dump does that); TOML writes nan/inf.
  static bj::value write(double d, Writer&) { return bj::value(d); }
};

template <>
struct Codec<float> {
  static std::string expecting() { return "f32"; }
  static void read(const bj::value& v, float& out, Reader& r) {
    if (!v.is_number()) r.fail_type(v, "f32");
    double d = 0;
    Codec<double>::read(v, d, r);
    out = static_cast<float>(d);
  }
  // JSON: the float's own shortest text (0.7); TOML: widened (0.699999988079071).
  static bj::value write(float f, Writer& w) {
    return bj::value(w.form() == Form::Json ? float_as_double(f) : static_cast<double>(f));
  }
};

template <class T>
concept RecordType = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  T::record_fields();
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static void read(const bj::value& v, std::vector<T>& out, Reader& r) {
    if (!v.is_array()) r.fail_type(v, "a sequence");
    const auto& arr = v.get_array();
    out.clear();
    out.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      Reader::Step step(r, i);
      out.emplace_back();
      Codec<T>::read(arr[i], out.back(), r);
    }
  }
  static bj::value write(const std::vector<T>& list, Writer& w) {
    bj::array arr;
    arr.reserve(list.size());
    for (const auto& e : list) arr.push_back(Codec<T>::write(e, w));
    return arr;
  }
};

// ------------------------------------------------------------------ fields

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
struct IsOptional : std::false_type {
  using inner = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

// How an optional codec wraps a custom inner codec (`field<&R::m, Usize>` on a
// std::optional<uint64_t>).
template <class Inner>
struct OptionalOf {
  template <class T>
  static void read(const bj::value& v, std::optional<T>& out, Reader& r) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T value{};
    Inner::read(v, value, r);
    out = std::move(value);
  }
};

template <auto Member, class C = void>
struct Field {
  using record = typename MemberTraits<decltype(Member)>::record;
  using type = typename MemberTraits<decltype(Member)>::type;
  static constexpr bool kOptional = IsOptional<type>::value;
  // The codec of the value (of the inner value for an optional member).
  using codec = std::conditional_t<std::is_void_v<C>, Codec<typename IsOptional<type>::inner>, C>;
  std::string_view key;
  std::string_view alias{};
  bool is_required = false;
  bool omit_absent_in_json = false;
  bool skip_in_toml = false;

  // Another name accepted on reading; never written. Giving both names is a
  // repeated member.
  constexpr Field also_read_as(std::string_view other) const { return with(&Field::alias, other); }
  // No default: leaving the member out fails the read.
  constexpr Field required() const { return with(&Field::is_required, true); }
  // An absent optional member is left out of JSON instead of written as null.
  constexpr Field omit_when_absent() const { return with(&Field::omit_absent_in_json, true); }
  // Read from TOML but never written there (secrets kept elsewhere).
  constexpr Field not_in_toml() const { return with(&Field::skip_in_toml, true); }

  template <class M, class V>
  constexpr Field with(M Field::*option, V value) const {
    Field f = *this;
    f.*option = value;
    return f;
  }

  bool matches(std::string_view k) const { return k == key || (!alias.empty() && k == alias); }

  void read(const bj::value& v, record& rec, Reader& r) const {
    if constexpr (kOptional) {
      OptionalOf<codec>::read(v, rec.*Member, r);
    } else {
      codec::read(v, rec.*Member, r);
    }
  }

  // Adds the member to `out` unless the form leaves it out.
  void write(const record& rec, bj::object& out, Writer& w) const {
    if (skip_in_toml && w.form() == Form::Toml) return;
    const auto& m = rec.*Member;
    if constexpr (kOptional) {
      if (!m) {
        if (w.form() == Form::Json && !omit_absent_in_json) out.emplace(key, nullptr);
        return;
      }
      out.emplace(key, codec::write(*m, w));
    } else {
      out.emplace(key, codec::write(m, w));
    }
  }
};

template <auto Member, class C = void>
constexpr Field<Member, C> field(std::string_view key) {
  return Field<Member, C>{key};
}

// ------------------------------------------------------------------ records

template <RecordType R>
R record_default() {
  if constexpr (requires { R::make_default(); }) {
    return R::make_default();
  } else {
    return R{};
  }
}

namespace detail {

template <class R>
inline constexpr auto kFields = R::record_fields();

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(kFields<R>)>>;
}

template <class R>
std::string struct_expecting() {
  return "struct " + std::string(R::kRecordName);
}

template <class R>
std::vector<std::string_view> field_keys() {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, kFields<R>);
  return keys;
}

template <class R>
constexpr bool deny_unknown() {
  if constexpr (requires { R::kDenyUnknownFields; }) {
    return R::kDenyUnknownFields;
  } else {
    return false;
  }
}

// Calls fn(field, index) for the field named `key`; false when none is.
template <class R, class Fn, std::size_t... I>
bool with_field(std::string_view key, Fn&& fn, std::index_sequence<I...>) {
  return ((std::get<I>(kFields<R>).matches(key) ? (fn(std::get<I>(kFields<R>), I), true) : false) ||
          ...);
}

// Calls fn(field, index) for field number `index`.
template <class R, class Fn, std::size_t... I>
void with_index(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  ((index == I ? (fn(std::get<I>(kFields<R>), I), true) : false) || ...);
}

[[noreturn]] void fail_unknown_field(Reader& r, std::string_view key,
                                     std::span<const std::string_view> keys);
std::string invalid_length(std::size_t n, std::string_view expected);

}  // namespace detail

template <RecordType R>
void read_record(const bj::value& v, R& out, Reader& r) {
  using namespace detail;
  constexpr std::size_t N = field_count<R>();
  constexpr auto seq = std::make_index_sequence<N>{};
  out = record_default<R>();
  std::array<bool, N> seen{};
  if (v.is_object() && !is_datetime(v)) {
    const auto& obj = v.get_object();
    for (const auto& kv : obj) {
      const std::string_view key = kv.key();
      const bool known = with_field<R>(
          key,
          [&](const auto& f, std::size_t i) {
            if (seen[i] || r.repeated(obj, key)) {
              r.fail("duplicate field `" + std::string(f.key) + "`");
            }
            seen[i] = true;
            Reader::Step step(r, key);
            f.read(kv.value(), out, r);
          },
          seq);
      if (!known && deny_unknown<R>()) {
        const auto keys = field_keys<R>();
        fail_unknown_field(r, key, keys);
      }
    }
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((f.is_required && !seen[i] ? r.fail("missing field `" + std::string(f.key) + "`")
                                      : void(),
            ++i),
           ...);
        },
        kFields<R>);
    return;
  }
  if (v.is_array()) {
    const auto& arr = v.get_array();
    const std::size_t n = arr.size();
    if (n > N && r.form() == Form::Json) r.fail(invalid_length(n, "fewer elements in array"));
    for (std::size_t i = 0; i < n && i < N; ++i) {
      Reader::Step step(r, i);
      with_index<R>(
          i, [&](const auto& f, std::size_t) { f.read(arr[i], out, r); }, seq);
    }
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((f.is_required && i >= n ? r.fail(invalid_length(n, struct_expecting<R>() + " with " +
                                                                   std::to_string(N) + " elements"))
                                    : void(),
            ++i),
           ...);
        },
        kFields<R>);
    return;
  }
  r.fail_type(v, struct_expecting<R>());
}

template <RecordType R>
bj::object write_record(const R& rec, Writer& w) {
  bj::object out;
  out.reserve(detail::field_count<R>());
  std::apply([&](const auto&... f) { (f.write(rec, out, w), ...); }, detail::kFields<R>);
  return out;
}

template <RecordType R>
struct Codec<R> {
  static std::string expecting() { return detail::struct_expecting<R>(); }
  static void read(const bj::value& v, R& out, Reader& r) { read_record(v, out, r); }
  static bj::value write(const R& rec, Writer& w) { return write_record(rec, w); }
};

// ------------------------------------------------------------------ entry points

// Reads a T (a record, or any type with a codec) from a value. `dups` is the
// side table of the parsed document, when the value came from parse().
template <class T>
std::expected<T, ReadError> read(const bj::value& v, Form form = Form::Json,
                                 const DuplicateKeys* dups = nullptr) {
  Reader r(form, dups);
  T out{};
  try {
    Codec<T>::read(v, out, r);
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
  return out;
}

template <class T>
std::expected<T, ReadError> read(const Document& doc) {
  return read<T>(doc.value, Form::Json, doc.duplicates.get());
}

// Parses JSON text and reads a T from it. A syntax error has Kind::Syntax and
// its position; a data error has Kind::Data.
template <class T>
std::expected<T, ReadError> read_json(std::string_view text) {
  auto doc = parse(text);
  if (!doc) {
    ReadError e;
    e.kind = ReadError::Kind::Syntax;
    e.message = doc.error().message;
    e.line = doc.error().line;
    e.column = doc.error().column;
    return std::unexpected(std::move(e));
  }
  return read<T>(*doc);
}

// Writes a T as a value of the given form. Fails only for values the form
// cannot hold (an unsigned integer above the signed 64-bit range in TOML).
template <class T>
std::expected<bj::value, std::string> write(const T& value, Form form = Form::Json) {
  Writer w(form);
  try {
    return Codec<T>::write(value, w);
  } catch (const WriteError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The compact JSON text of a T (JSON form never fails).
template <class T>
std::string to_json_text(const T& value) {
  Writer w(Form::Json);
  return dump(Codec<T>::write(value, w));
}

}  // namespace nolva::util::json
