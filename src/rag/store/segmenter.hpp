#pragma once

// Chinese word segmentation. Dictionary words are found by the most probable
// path through the DAG of every dictionary word of the text (log word
// frequencies); runs of single characters the dictionary does not join are cut
// by a four-state (begin, middle, end, single) hidden Markov model with Viterbi
// decoding, which finds words the dictionary lacks (names, new terms).
//
// The data is embedded; the instance parses it once, on first use (~0.2 s),
// and is immutable and thread-safe afterwards.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nolva::rag::store {

class Segmenter {
 public:
  static const Segmenter& instance();
  // Builds from data in the embedded format (tests give their own).
  explicit Segmenter(std::string_view data);

  // The words of `text` (UTF-8 of Han characters only), in order; together
  // they are the text.
  std::vector<std::string> cut(std::string_view text) const;
  // As cut, and after each word longer than two characters the dictionary
  // words of two and three characters inside it, so a query for a part of a
  // compound still finds it.
  std::vector<std::string> cut_for_search(std::string_view text) const;

  // The word's frequency; 0 when it is not a word of the dictionary.
  std::uint64_t frequency(std::string_view word) const;
  std::size_t word_count() const { return words_.size(); }

 private:
  struct Entry {
    std::string_view word;  // views the data given at construction
    std::uint64_t freq;
  };
  enum State : std::uint8_t { B, E, M, S };

  // The first entry not ordered before `key` (byte order).
  std::vector<Entry>::const_iterator lower(std::string_view key) const;
  void cut_unknown(const std::u32string& chars, std::vector<std::string>& out) const;
  double emit(State s, char32_t c) const;

  std::vector<Entry> words_;  // sorted by word bytes
  double log_total_ = 0;
  std::array<double, 4> start_{};
  std::array<std::array<double, 4>, 4> trans_{};
  std::array<std::unordered_map<char32_t, double>, 4> emit_;
};

}  // namespace nolva::rag::store
