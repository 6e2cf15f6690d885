// The local embedding model's own per-chunk work around the graph: encoding a batch of 32
// texts and pooling [32, length, 768] hidden states into unit vectors.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "llm/embedding/pooling.hpp"
#include "llm/embedding/tokenizer.hpp"

namespace {

using nolva::llm::embedding::PaddingParams;
using nolva::llm::embedding::Tokenizer;

Tokenizer word_piece() {
  std::string vocab = R"("[UNK]": 0, "[CLS]": 1, "[SEP]": 2)";
  for (int i = 0; i < 2000; ++i) {
    vocab += ", \"w" + std::to_string(i) + "\": " + std::to_string(3 + 2 * i);
    vocab += ", \"##" + std::to_string(i) + "\": " + std::to_string(4 + 2 * i);
  }
  auto t =
      Tokenizer::from_json(R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {)" +
                           vocab + R"(}}, "normalizer": {"type": "Lowercase"},
      "pre_tokenizer": {"type": "Whitespace"},
      "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 1], "sep": ["[SEP]", 2]}})");
  t->set_truncation(2048).value();
  t->set_padding(PaddingParams{"<pad>", 0, 0});
  return std::move(*t);
}

void BM_EncodeBatchOf32(benchmark::State& state) {
  const Tokenizer t = word_piece();
  std::vector<std::string> texts;
  for (int i = 0; i < 32; ++i) {
    std::string text;
    for (int w = 0; w < state.range(0); ++w) {
      text += "W" + std::to_string((i * 31 + w * 7) % 2000) + std::to_string(w % 10) + ", ";
    }
    texts.push_back(std::move(text));
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.encode_batch(texts, true));
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_EncodeBatchOf32)->Arg(50)->Arg(500);

void BM_MaskedMeanPool32x768(benchmark::State& state) {
  const std::size_t batch = 32, length = static_cast<std::size_t>(state.range(0)), dim = 768;
  std::vector<float> hidden(batch * length * dim);
  for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] = static_cast<float>(i % 97) / 97.0f;
  std::vector<std::int64_t> mask(batch * length, 1);
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t t = length / 2 + b; t < length; ++t) mask[b * length + t] = 0;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        nolva::llm::embedding::masked_mean_pool(hidden, batch, length, dim, mask));
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_MaskedMeanPool32x768)->Arg(128)->Arg(512);

}  // namespace
