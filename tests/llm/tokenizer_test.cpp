#include "llm/embedding/tokenizer.hpp"

#include <gtest/gtest.h>

#include "local_model_fixture.hpp"

namespace nolva::llm::embedding::test {
namespace {

using Ids = std::vector<std::uint32_t>;

Tokenizer fixture() {
  auto t = Tokenizer::from_file(fixture_tokenizer());
  EXPECT_TRUE(t) << t.error();
  return std::move(*t);
}

TEST(Tokenizer, EncodesWithTheTemplateAndUnknowns) {
  const Tokenizer t = fixture();
  struct Case {
    std::string text;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", {2, 4, 14, 5, 15, 1}},
      {"  the   quick\tbrown\nfox ", {2, 6, 7, 8, 9, 1}},
      {"hello zebra", {2, 4, 3, 1}},
      {"", {2, 1}},
      {"hello<eos>world", {2, 4, 1, 5, 1}},  // added tokens match inside the text
      {"héllo", {2, 3, 1}},                  // non-ASCII bytes stay inside the word
  };
  for (const auto& c : cases) {
    auto e = t.encode_batch({c.text}, true);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ((*e)[0].ids, c.ids) << c.text;
    EXPECT_EQ((*e)[0].attention_mask, Ids(c.ids.size(), 1)) << c.text;
  }
  auto plain = t.encode_batch({"hello world"}, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].ids, (Ids{4, 5}));
}

TEST(Tokenizer, TruncatesFromTheRightKeepingSpecialTokensAndPadsToTheLongest) {
  Tokenizer t = fixture();
  ASSERT_TRUE(t.set_truncation(4));
  t.set_padding(PaddingParams{"<pad>", 0, 0});
  auto e = t.encode_batch({"the quick brown fox", "dog", "hello world"}, true);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)[0].ids, (Ids{2, 6, 7, 1}));
  EXPECT_EQ((*e)[1].ids, (Ids{2, 13, 1, 0}));
  EXPECT_EQ((*e)[1].attention_mask, (Ids{1, 1, 1, 0}));
  EXPECT_EQ((*e)[2].ids, (Ids{2, 4, 5, 1}));

  // Special tokens alone must fit.
  EXPECT_TRUE(t.set_truncation(2));
  auto r = t.set_truncation(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "truncation length 1 is below the 2 special tokens added");
}

TEST(Tokenizer, WordPieceSplitsIntoTheLongestKnownPieces) {
  auto t = Tokenizer::from_json(R"({
    "model": {"type": "WordPiece", "unk_token": "[UNK]",
              "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "un": 3, "##aff": 4, "##able": 5, "go": 6}},
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 1], "sep": ["[SEP]", 2]}})");
  ASSERT_TRUE(t) << t.error();
  auto e = t->encode_batch({"unaffable go gone"}, true);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)[0].ids, (Ids{1, 3, 4, 5, 6, 0, 2}));
}

TEST(Tokenizer, RefusesWhatItCannotRead) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{", "not JSON: "},
      {"[]", "not a JSON object"},
      {"{}", "missing field `model`"},
      {R"({"model": {"type": "BPE", "vocab": {}}})", "unsupported model type `BPE`"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "<unk>"}})",
       "unk_token `<unk>` is not in the vocab"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "normalizer": {"type": "NFKC"}})",
       "unsupported normalizer `NFKC`"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "pre_tokenizer": {"type": "Metaspace"}})",
       "unsupported pre_tokenizer `Metaspace`"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "post_processor": {"type": "TemplateProcessing",
         "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
         "special_tokens": {}}})",
       "special token `<s>` has no ids"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_TRUE(t.error().starts_with(c.error)) << t.error();
  }
}

TEST(Tokenizer, AWordWithoutAnUnknownTokenFailsTheBatch) {
  auto t = Tokenizer::from_json(R"({"model": {"type": "WordLevel", "vocab": {"a": 0}},
                                    "pre_tokenizer": {"type": "Whitespace"}})");
  ASSERT_TRUE(t) << t.error();
  auto e = t->encode_batch({"a", "a b"}, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "text 1: no token for `b` and no unk_token");
}

}  // namespace
}  // namespace nolva::llm::embedding::test
