#include "rag/store/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "rag/store/segmenter.hpp"

namespace nolva::rag::store {
namespace {

enum class RunKind { Han, Kana, Word, None };

bool is_numeric(UChar32 c) {
  const auto mask = U_GET_GC_MASK(c);
  return (mask & U_GC_N_MASK) != 0;
}

RunKind classify(UChar32 c) {
  if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
      (c >= 0xF900 && c <= 0xFAFF)) {
    return RunKind::Han;
  }
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0xFF66 && c <= 0xFF9D)) return RunKind::Kana;
  if (c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c)) return RunKind::Word;
  return RunKind::None;
}

struct Run {
  RunKind kind;
  std::vector<UChar32> cps;
};

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

std::string to_utf8(const std::vector<UChar32>& cps, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) append_utf8(s, cps[i]);
  return s;
}

std::string lower(const std::string& s) {
  std::u16string u;
  u.reserve(s.size());
  int32_t at = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (at < n) {
    UChar32 c;
    U8_NEXT(s.data(), at, n, c);
    if (c < 0) continue;
    UChar units[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(units, len, c);
    u.append(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(len));
  }
  UErrorCode err = U_ZERO_ERROR;
  std::u16string low(u.size() * 3 + 4, u'\0');
  int32_t got = u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                             reinterpret_cast<const UChar*>(u.data()),
                             static_cast<int32_t>(u.size()), "", &err);
  if (U_FAILURE(err)) return s;
  std::string out;
  for (int32_t i = 0; i < got;) {
    UChar32 c;
    U16_NEXT(low.data(), i, got, c);
    append_utf8(out, c);
  }
  return out;
}

void word_tokens(const std::vector<UChar32>& cps, std::vector<std::string>& out) {
  std::vector<std::string> parts;
  std::string part;
  bool underscore = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const UChar32 c = cps[i];
    if (i > 0) {
      const UChar32 p = cps[i - 1];
      const bool boundary = c == '_' || (u_isULowercase(p) && u_isUUppercase(c)) ||
                            (u_hasBinaryProperty(p, UCHAR_ALPHABETIC) && is_numeric(c)) ||
                            (is_numeric(p) && u_hasBinaryProperty(c, UCHAR_ALPHABETIC));
      if (boundary && !part.empty()) parts.push_back(std::move(part)), part.clear();
    }
    if (c == '_') {
      underscore = true;
      continue;
    }
    append_utf8(part, c);
  }
  if (!part.empty()) parts.push_back(std::move(part));
  const std::string whole = to_utf8(cps, 0, cps.size());
  if (parts.size() < 2) {
    out.push_back(whole);
    return;
  }
  std::vector<std::string> tokens;
  if (underscore) tokens.push_back(whole);
  std::string joined;
  for (const auto& p : parts) joined += p;
  tokens.push_back(joined);
  for (auto& p : parts) tokens.push_back(std::move(p));
  // Neighbouring equal tokens (compared before lower-casing) become one.
  const std::string* prev = nullptr;
  for (const auto& t : tokens) {
    if (prev != nullptr && *prev == t) continue;
    out.push_back(t);
    prev = &t;
  }
}

void bigrams(const std::vector<UChar32>& cps, std::vector<std::string>& out) {
  if (cps.size() == 1) {
    out.push_back(to_utf8(cps, 0, 1));
    return;
  }
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) out.push_back(to_utf8(cps, i, i + 2));
}

void han_words(const std::vector<UChar32>& cps, std::vector<std::string>& out) {
  for (auto& w : Segmenter::instance().cut_for_search(to_utf8(cps, 0, cps.size()))) {
    out.push_back(std::move(w));
  }
}

}  // namespace

std::string tokenize_for_fts(std::string_view text) {
  std::vector<Run> runs;
  bool separated = true;
  int32_t at = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (at < n) {
    UChar32 c;
    U8_NEXT(text.data(), at, n, c);
    const RunKind k = c < 0 ? RunKind::None : classify(c);
    if (k == RunKind::None) {
      separated = true;
      continue;
    }
    if (separated || runs.empty() || runs.back().kind != k) runs.push_back(Run{k, {}});
    runs.back().cps.push_back(c);
    separated = false;
  }
  std::vector<std::string> tokens;
  for (const auto& run : runs) {
    if (run.kind == RunKind::Word) {
      word_tokens(run.cps, tokens);
    } else if (run.kind == RunKind::Han) {
      han_words(run.cps, tokens);
    } else {
      bigrams(run.cps, tokens);
    }
  }
  std::string out;
  for (const auto& t : tokens) {
    std::string low = lower(t);
    if (low.empty()) continue;
    if (!out.empty()) out += ' ';
    out += low;
  }
  return out;
}

std::vector<std::string> fts_terms(std::string_view text) {
  const std::string tokens = tokenize_for_fts(text);
  std::vector<std::string> terms;
  std::size_t at = 0;
  while (at < tokens.size()) {
    std::size_t end = tokens.find(' ', at);
    if (end == std::string::npos) end = tokens.size();
    std::string term;
    for (std::size_t i = at; i < end; ++i) {
      if (tokens[i] != '"') term += tokens[i];
    }
    at = end + 1;
    if (!term.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

std::optional<std::string> build_match_query(std::string_view query) {
  std::string expr;
  for (const auto& term : fts_terms(query)) {
    if (!expr.empty()) expr += " OR ";
    expr += '"' + term + '"';
  }
  if (expr.empty()) return std::nullopt;
  return expr;
}

}  // namespace nolva::rag::store
