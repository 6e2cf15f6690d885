#pragma once

// Segmentation of text for the full-text index. SQLite's unicode61 tokenizer
// splits on spaces but finds no word boundaries in Chinese, so text is segmented
// here, before it reaches SQLite, into lower-cased tokens joined by single
// spaces; queries go through the same rules so that index and query agree.
//
// Runs: Han characters, kana, and words (alphabetic or numeric code points and
// "_"); everything else separates. Word runs add their snake_case, camelCase and
// letter/digit parts; kana runs give overlapping bigrams. Han runs are cut into
// words by the dictionary segmenter (segmenter.hpp), with the dictionary words
// inside longer words added so that a query for part of a compound matches.
//
// kTokenizerVersion changes whenever these rules do: the planner then rebuilds
// every file's full-text rows, and only those. (1: Han bigrams; 2: words.)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::rag::store {

inline constexpr int kTokenizerVersion = 2;

std::string tokenize_for_fts(std::string_view text);

// The tokens of `text` without double quotes, empty ones dropped: terms that
// can stand inside a quoted FTS5 string.
std::vector<std::string> fts_terms(std::string_view text);

// A plain disjunction of quoted terms ("a" OR "b"), valid FTS5 syntax for any
// input; nothing when the query holds no term.
std::optional<std::string> build_match_query(std::string_view query);

}  // namespace nolva::rag::store
