#include "rag/store/segmenter.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "rag/store/segmenter_data.hpp"

namespace nolva::rag::store {
namespace {

// Longest dictionary word looked for, in characters.
constexpr std::size_t kMaxWordChars = 16;
// The log probability of what the tables never saw.
constexpr double kNever = -3.14e100;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const auto tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? line.npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  return out;
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int state_of(std::string_view s) {
  if (s == "B") return 0;
  if (s == "E") return 1;
  if (s == "M") return 2;
  if (s == "S") return 3;
  return -1;
}

// The characters of `text` and the byte offset of each (plus the end).
void decode(std::string_view text, std::u32string& chars, std::vector<std::size_t>& offsets) {
  int32_t at = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (at < n) {
    offsets.push_back(static_cast<std::size_t>(at));
    UChar32 c;
    U8_NEXT(text.data(), at, n, c);
    chars.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  offsets.push_back(text.size());
}

std::string encode(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) {
    char buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace

const Segmenter& Segmenter::instance() {
  static const Segmenter kInstance(segmenter_data());
  return kInstance;
}

Segmenter::Segmenter(std::string_view data) {
  for (auto& row : trans_) row.fill(kNever);
  start_.fill(kNever);
  double total = 0;
  for (std::size_t at = 0; at < data.size();) {
    auto nl = data.find('\n', at);
    if (nl == std::string_view::npos) nl = data.size();
    const auto f = fields(data.substr(at, nl - at));
    at = nl + 1;
    if (f[0] == "word" && f.size() == 3) {
      std::uint64_t freq = 0;
      if (!f[1].empty() && parse_number(f[2], freq)) {
        words_.push_back({f[1], freq});
        total += static_cast<double>(freq);
      }
    } else if (f[0] == "start" && f.size() == 3) {
      const int s = state_of(f[1]);
      if (s >= 0) parse_number(f[2], start_[s]);
    } else if (f[0] == "trans" && f.size() == 4) {
      const int a = state_of(f[1]);
      const int b = state_of(f[2]);
      if (a >= 0 && b >= 0) parse_number(f[3], trans_[a][b]);
    } else if (f[0] == "emit" && f.size() == 4) {
      const int s = state_of(f[1]);
      std::u32string ch;
      std::vector<std::size_t> offs;
      decode(f[2], ch, offs);
      double p = 0;
      if (s >= 0 && ch.size() == 1 && parse_number(f[3], p)) emit_[s][ch[0]] = p;
    }
  }
  // The converter sorts; sorting again keeps look-ups right for any input.
  std::sort(words_.begin(), words_.end(),
            [](const Entry& a, const Entry& b) { return a.word < b.word; });
  log_total_ = std::log(std::max(total, 1.0));
}

std::vector<Segmenter::Entry>::const_iterator Segmenter::lower(std::string_view key) const {
  return std::lower_bound(words_.begin(), words_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.word < k; });
}

std::uint64_t Segmenter::frequency(std::string_view word) const {
  const auto it = lower(word);
  return it != words_.end() && it->word == word ? it->freq : 0;
}

double Segmenter::emit(State s, char32_t c) const {
  const auto it = emit_[s].find(c);
  return it == emit_[s].end() ? kNever : it->second;
}

void Segmenter::cut_unknown(const std::u32string& chars, std::vector<std::string>& out) const {
  // Viterbi over B(egin) E(nd) M(iddle) S(ingle); each state's possible predecessors.
  static constexpr std::array<std::array<State, 2>, 4> kPrev = {{
      {E, S},  // B
      {B, M},  // E
      {M, B},  // M
      {S, E},  // S
  }};
  const std::size_t n = chars.size();
  std::vector<std::array<double, 4>> v(n);
  std::vector<std::array<State, 4>> from(n);
  for (int s = 0; s < 4; ++s) v[0][s] = start_[s] + emit(State(s), chars[0]);
  for (std::size_t t = 1; t < n; ++t) {
    for (int s = 0; s < 4; ++s) {
      const double e = emit(State(s), chars[t]);
      double best = -std::numeric_limits<double>::infinity();
      State arg = kPrev[s][0];
      for (State p : kPrev[s]) {
        const double score = v[t - 1][p] + trans_[p][s] + e;
        if (score > best) best = score, arg = p;
      }
      v[t][s] = best;
      from[t][s] = arg;
    }
  }
  // A word cannot be left open at the end.
  State state = v[n - 1][E] >= v[n - 1][S] ? E : S;
  std::vector<State> path(n);
  for (std::size_t t = n; t-- > 0;) {
    path[t] = state;
    if (t > 0) state = from[t][state];
  }
  std::size_t begin = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (path[t] == B) begin = t;
    if (path[t] == E || path[t] == S) {
      const std::size_t from_at = path[t] == S ? t : begin;
      out.push_back(encode(std::u32string_view(chars).substr(from_at, t + 1 - from_at)));
      begin = t + 1;
    }
  }
}

std::vector<std::string> Segmenter::cut(std::string_view text) const {
  std::u32string chars;
  std::vector<std::size_t> off;
  decode(text, chars, off);
  const std::size_t n = chars.size();
  auto piece = [&](std::size_t a, std::size_t b) { return text.substr(off[a], off[b] - off[a]); };

  // The most probable path through the DAG of dictionary words, right to left.
  std::vector<std::pair<double, std::size_t>> route(n + 1, {0.0, 0});
  for (std::size_t k = n; k-- > 0;) {
    // The character alone always forms a step (frequency 1 when it is no word).
    const auto alone = std::max<std::uint64_t>(frequency(piece(k, k + 1)), 1);
    route[k] = {std::log(static_cast<double>(alone)) - log_total_ + route[k + 1].first, k};
    for (std::size_t i = k + 1; i < n && i - k < kMaxWordChars; ++i) {
      const auto frag = piece(k, i + 1);
      const auto it = lower(frag);
      if (it == words_.end() || !it->word.starts_with(frag)) break;  // no longer word ahead
      if (it->word != frag || it->freq == 0) continue;
      const double lp = std::log(static_cast<double>(it->freq)) - log_total_ + route[i + 1].first;
      if (lp >= route[k].first) route[k] = {lp, i};  // ties go to the longer word
    }
  }

  std::vector<std::string> out;
  std::u32string singles;  // consecutive single characters the path left alone
  auto flush = [&] {
    if (singles.empty()) return;
    const auto text8 = encode(singles);
    if (singles.size() == 1) {
      out.push_back(text8);
    } else if (frequency(text8) == 0) {
      cut_unknown(singles, out);
    } else {
      for (char32_t c : singles) out.push_back(encode(std::u32string_view(&c, 1)));
    }
    singles.clear();
  };
  for (std::size_t k = 0; k < n;) {
    const std::size_t end = route[k].second + 1;
    if (end - k == 1) {
      singles.push_back(chars[k]);
    } else {
      flush();
      out.emplace_back(piece(k, end));
    }
    k = end;
  }
  flush();
  return out;
}

std::vector<std::string> Segmenter::cut_for_search(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& word : cut(text)) {
    std::u32string chars;
    std::vector<std::size_t> off;
    decode(word, chars, off);
    for (std::size_t len = 2; len <= 3 && len < chars.size(); ++len) {
      for (std::size_t i = 0; i + len <= chars.size(); ++i) {
        const auto sub = std::string_view(word).substr(off[i], off[i + len] - off[i]);
        if (frequency(sub) > 0) out.emplace_back(sub);
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

}  // namespace nolva::rag::store
