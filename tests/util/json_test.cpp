#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json_record.hpp"

namespace nolva::util::json {
namespace {

// ------------------------------------------------------------------ dump

TEST(JsonDump, NumbersPrintInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.7, "0.7"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  EXPECT_EQ(dump(boost::json::value(std::nan(""))), "null");
  EXPECT_EQ(dump(boost::json::value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(dump(boost::json::value(std::int64_t{-42})), "-42");
  EXPECT_EQ(dump(boost::json::value(std::uint64_t{18446744073709551615ull})),
            "18446744073709551615");
}

TEST(JsonDump, FloatsPrintAsThemselves) {
  EXPECT_EQ(format_float(0.7f), "0.7");
  EXPECT_EQ(format_float(1.0f), "1.0");
  EXPECT_EQ(format_float(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(dump(boost::json::value(float_as_double(0.7f))), "0.7");
  EXPECT_EQ(static_cast<float>(float_as_double(0.7f)), 0.7f);
  EXPECT_EQ(format_plain_decimal(static_cast<double>(0.7f)), "0.699999988079071");
  EXPECT_EQ(format_plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(format_plain_decimal(5.0), "5");
}

TEST(JsonDump, CompactOutputKeepsOrderAndEscapesMinimally) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = "q\"\\\n\t\x01/é€";
  o["n"] = nullptr;
  o["l"] = boost::json::array{true, false, 1.5};
  EXPECT_EQ(dump(o), R"({"z":1,"a":"q\"\\\n\t\u0001/é€","n":null,"l":[true,false,1.5]})");
  // Bytes that are not UTF-8 never make the output invalid.
  EXPECT_EQ(dump(boost::json::value("a\xff"
                                    "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// ------------------------------------------------------------------ parse

TEST(JsonParse, KeepsNumberKindsAndRoundTrips) {
  const std::string text =
      R"({"i":-5,"u":18446744073709551615,"d":0.1,"e":1e2,"s":"x\u00e9","o":{"b":1,"a":2}})";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& o = doc->value.get_object();
  EXPECT_TRUE(o.at("i").is_int64());
  EXPECT_TRUE(o.at("u").is_uint64());
  EXPECT_TRUE(o.at("d").is_double());
  EXPECT_TRUE(o.at("e").is_double());
  EXPECT_EQ(dump(doc->value),
            R"({"i":-5,"u":18446744073709551615,"d":0.1,"e":100.0,"s":"xé","o":{"b":1,"a":2}})");
}

TEST(JsonParse, DoublesAreCorrectlyRounded) {
  for (const double d : {0.699999988079071, 2.2250738585072014e-308, 9007199254740993.0, 0.1,
                         1.7976931348623157e308, 123456.789e-300}) {
    auto doc = parse(format_double(d));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->value.get_double(), d);
  }
}

TEST(JsonParse, RepeatedKeysKeepTheLastValueAtTheFirstPlaceAndAreRecorded) {
  auto doc = parse(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(dump(doc->value), R"({"a":3,"b":{"x":2}})");
  const auto& root = doc->value.get_object();
  EXPECT_TRUE(doc->duplicates->repeated(root, "a"));
  EXPECT_FALSE(doc->duplicates->repeated(root, "b"));
  EXPECT_TRUE(doc->duplicates->repeated(root.at("b").get_object(), "x"));
}

TEST(JsonParse, RepeatsAreFoundInLargeObjectsAndThroughEscapes) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k\\u0037\":1,\"k7\":2}";  // "k\u0037" is "k7"
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value.get_object().size(), 100u);
  EXPECT_TRUE(doc->duplicates->repeated(doc->value.get_object(), "k7"));
  EXPECT_FALSE(doc->duplicates->repeated(doc->value.get_object(), "k8"));
  auto plain = parse(R"({"a":{"x":1},"b":{"x":2}})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->duplicates->empty());
}

TEST(JsonParse, ErrorsCarryMessageAndPosition) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t line;
  };
  const Case cases[] = {
      {"{\"a\":1} x", "trailing characters", 1},
      {"{\"a\":\n[1,2", "EOF while parsing a value", 2},
      {"", "EOF while parsing a value", 1},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text;
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(parse(deep).error().message, "recursion limit exceeded");
  EXPECT_TRUE(parse(deep, {.max_depth = 300}));
  EXPECT_TRUE(parse("[1] x", {.reject_trailing = false}));
}

// ------------------------------------------------------------------ records

struct Inner {
  std::string name;
  std::uint16_t port = 7;
  static constexpr std::string_view kRecordName = "Inner";
  static constexpr auto record_fields() {
    return std::tuple{field<&Inner::name>("name").required(), field<&Inner::port>("port")};
  }
};

enum class Mode { Direct, Gateway };
struct ModeCodec {
  static constexpr std::array<std::string_view, 2> kNames = {"direct", "gateway"};
  static void read(const bj::value& v, Mode& out, Reader& r) {
    out = static_cast<Mode>(read_unit_variant(v, kNames, r));
  }
  static bj::value write(Mode m, Writer&) { return bj::value(kNames[static_cast<int>(m)]); }
};

}  // namespace
template <>
struct Codec<Mode> : ModeCodec {};
namespace {

struct Sample {
  std::string text = "dflt";
  std::optional<std::string> maybe;
  bool flag = true;
  std::uint32_t count = 5;
  std::uint64_t size = 1;
  std::uint64_t words = 2;
  std::int64_t when = 0;
  float ratio = 0.7f;
  double budget = 5.0;
  std::vector<std::string> dirs{"a"};
  std::vector<Inner> inners;
  Inner single{"s", 1};
  Mode mode = Mode::Direct;
  std::optional<std::uint32_t> limit;
  static constexpr std::string_view kRecordName = "Sample";
  static constexpr auto record_fields() {
    return std::tuple{field<&Sample::text>("text"),
                      field<&Sample::maybe>("maybe"),
                      field<&Sample::flag>("flag"),
                      field<&Sample::count>("count"),
                      field<&Sample::size>("size").also_read_as("old_size"),
                      field<&Sample::words, Usize>("words"),
                      field<&Sample::when>("when"),
                      field<&Sample::ratio>("ratio"),
                      field<&Sample::budget>("budget"),
                      field<&Sample::dirs>("dirs"),
                      field<&Sample::inners>("inners"),
                      field<&Sample::single>("single"),
                      field<&Sample::mode, ModeCodec>("mode"),
                      field<&Sample::limit>("limit").omit_when_absent()};
  }
};

struct Strict {
  std::string a;
  std::string b;
  static constexpr bool kDenyUnknownFields = true;
  static constexpr std::string_view kRecordName = "Strict";
  static constexpr auto record_fields() {
    return std::tuple{field<&Strict::a>("a"), field<&Strict::b>("b")};
  }
};

std::string read_error(std::string_view text) {
  auto r = read_json<Sample>(text);
  if (r) return "ok";
  return r.error().text();
}

TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"count":5.0})", "count: invalid type: floating point `5.0`, expected u32"},
      {R"({"count":-1})", "count: invalid value: integer `-1`, expected u32"},
      {R"({"count":4294967296})", "count: invalid value: integer `4294967296`, expected u32"},
      {R"({"count":"5"})", "count: invalid type: string \"5\", expected u32"},
      {R"({"flag":1})", "flag: invalid type: integer `1`, expected a boolean"},
      {R"({"text":null})", "text: invalid type: null, expected a string"},
      {R"({"text":[1]})", "text: invalid type: sequence, expected a string"},
      {R"({"budget":"5"})", "budget: invalid type: string \"5\", expected f64"},
      {R"({"words":-1})", "words: invalid value: integer `-1`, expected usize"},
      {R"({"size":1.5})", "size: invalid type: floating point `1.5`, expected u64"},
      {R"({"when":9223372036854775808})",
       "when: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"dirs":"a"})", "dirs: invalid type: string \"a\", expected a sequence"},
      {R"({"dirs":["a",2]})", "dirs[1]: invalid type: integer `2`, expected a string"},
      {R"({"count":1,"count":2})", "duplicate field `count`"},
      {R"({"size":1,"old_size":2})", "duplicate field `size`"},
      {R"({"old_size":1,"size":2})", "duplicate field `size`"},
      {R"({"inners":[{"port":1}]})", "inners[0]: missing field `name`"},
      {R"({"inners":[{"name":"x","port":70000}]})",
       "inners[0].port: invalid value: integer `70000`, expected u16"},
      {R"({"single":"x"})", "single: invalid type: string \"x\", expected struct Inner"},
      {R"({"single":[]})", "single: invalid length 0, expected struct Inner with 2 elements"},
      {R"({"single":["n",1,2]})", "single: invalid length 3, expected fewer elements in array"},
      {R"({"mode":"Gateway"})", "mode: unknown variant `Gateway`, expected `direct` or `gateway`"},
      {R"({"mode":1})", "mode: invalid type: integer `1`, expected string or map"},
      {R"({"mode":{}})", "mode: invalid value: map, expected map with a single key"},
      {R"({"mode":{"gateway":1}})", "mode.gateway: invalid type: integer `1`, expected unit"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.text) << c.json;
}

TEST(JsonRecord, ReadsDefaultsConversionsAndUnknownKeys) {
  auto r = read_json<Sample>(
      R"({"Count":9,"extra":{"deep":[1]},"budget":5,"ratio":1,"maybe":"","mode":{"gateway":null},
          "old_size":3,"limit":null,"single":["n"]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->count, 5u);
  EXPECT_EQ(r->budget, 5.0);
  EXPECT_EQ(r->ratio, 1.0f);
  EXPECT_EQ(r->maybe, std::optional<std::string>(""));
  EXPECT_EQ(r->mode, Mode::Gateway);
  EXPECT_EQ(r->size, 3u);
  EXPECT_FALSE(r->limit);
  EXPECT_EQ(r->single.name, "n");
  EXPECT_EQ(r->single.port, 7);
  EXPECT_EQ(r->text, "dflt");
  EXPECT_EQ(r->dirs, std::vector<std::string>{"a"});
}

TEST(JsonRecord, WritesInDeclarationOrderAndRoundTrips) {
  Sample s;
  s.inners.push_back({"i", 9});
  s.budget = std::nan("");
  EXPECT_EQ(to_json_text(s),
            R"({"text":"dflt","maybe":null,"flag":true,"count":5,"size":1,"words":2,"when":0,)"
            R"("ratio":0.7,"budget":null,"dirs":["a"],"inners":[{"name":"i","port":9}],)"
            R"("single":{"name":"s","port":1},"mode":"direct"})");
  // NaN went out as null, which the reader refuses.
  EXPECT_EQ(read_error(to_json_text(s)), "budget: invalid type: null, expected f64");
  s.budget = 2.5;
  s.limit = 3;
  s.size = std::numeric_limits<std::uint64_t>::max();
  auto back = read_json<Sample>(to_json_text(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(to_json_text(*back), to_json_text(s));
  EXPECT_EQ(back->ratio, 0.7f);
}

TEST(JsonRecord, TomlFormDiffers) {
  Sample s;
  s.size = 9223372036854775808ull;
  EXPECT_EQ(write(s, Form::Toml).error(), "out-of-range value for u64 type");
  s.size = 9223372036854775807ull;
  auto v = write(s, Form::Toml);
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  EXPECT_FALSE(o.contains("maybe"));  // absent optionals are left out
  EXPECT_EQ(o.at("ratio").get_double(), static_cast<double>(0.7f));
  // Extra positional elements are ignored in TOML, refused in JSON.
  boost::json::value extra = boost::json::array{"n", 1, 2};
  Reader toml(Form::Toml);
  Inner in;
  read_record(extra, in, toml);
  EXPECT_EQ(in.port, 1);
  // Unit variants as one-key tables.
  struct Case {
    boost::json::value v;
    const char* text;
  };
  const Case cases[] = {
      {boost::json::object{}, "wanted exactly 1 element, found 0 elements"},
      {boost::json::object{{"direct", boost::json::object{}}, {"gateway", boost::json::object{}}},
       "wanted exactly 1 element, more than 1 element"},
      {boost::json::value(1), "wanted string or table"},
      {boost::json::object{{"gateway", boost::json::object{}}}, "ok"},
      {boost::json::object{{"gateway", boost::json::array{}}}, "ok"},
  };
  for (const auto& c : cases) {
    auto m = read<Mode>(c.v, Form::Toml);
    EXPECT_EQ(m ? "ok" : m.error().message, c.text);
  }
}

TEST(JsonRecord, DenyUnknownFieldsNamesTheKnownOnes) {
  auto r = read_json<Strict>(R"({"a":"x","c":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown field `c`, expected `a` or `b`");
  auto syntax = read_json<Strict>(R"({"a":)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ReadError::Kind::Syntax);
}

}  // namespace
}  // namespace nolva::util::json
