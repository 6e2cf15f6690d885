#pragma once

// The reader of a model's "tokenizer.json" and the batch encoding the local embedding model
// feeds its graph with.
//
// Supported parts of the file (anything else is refused at load with a clear text):
// - "added_tokens": matched verbatim in the text before anything else;
// - "normalizer": null, "Lowercase" (ASCII letters), "Sequence" of those;
// - "pre_tokenizer": null, "Whitespace" (runs of word characters or of punctuation),
//   "WhitespaceSplit", "Sequence" of those; bytes >= 0x80 count as word characters;
// - "model": "WordLevel" (vocab, unk_token) or "WordPiece" (vocab, unk_token,
//   continuing_subword_prefix, max_input_chars_per_word);
// - "post_processor": null, "TemplateProcessing" (the "single" template and its
//   special_tokens) or "BertProcessing" (cls, sep).
// The file's own "truncation" and "padding" are ignored: the owner sets both.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::llm::embedding {

// One encoded text: ids and attention mask of equal length (mask 0 on padding).
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;
};

struct PaddingParams {
  std::string pad_token = "<pad>";
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

// Read-only after set-up: encode_batch may run on several threads at once.
class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, std::string> from_json(std::string_view text);

  // At most `max_length` tokens per text, special tokens included; longest-first, stride 0,
  // cutting from the right. Fails when the special tokens alone do not fit.
  std::expected<void, std::string> set_truncation(std::size_t max_length);
  // Pads every text of a batch on the right to the batch's longest.
  void set_padding(PaddingParams params);

  std::expected<std::vector<Encoding>, std::string> encode_batch(
      const std::vector<std::string>& texts, bool add_special_tokens) const;

  struct Model;

 private:
  std::shared_ptr<const Model> model_;
  std::size_t max_length_ = 0;  // 0: no truncation
  bool padding_ = false;
  PaddingParams padding_params_;
};

}  // namespace nolva::llm::embedding
