#include "llm/embedding/tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace nolva::llm::embedding {

namespace bj = boost::json;

enum class ModelKind : std::uint8_t { WordLevel, WordPiece };
enum class PreSplit : std::uint8_t { Whitespace, WhitespaceSplit };

struct Tokenizer::Model {
  ModelKind kind = ModelKind::WordLevel;
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::optional<std::uint32_t> unk_id;
  std::string unk_token;
  std::string continuing_prefix = "##";
  std::size_t max_word_chars = 100;
  bool lowercase = false;
  std::vector<PreSplit> pre;
  // Added tokens, longest first, matched verbatim.
  std::vector<std::pair<std::string, std::uint32_t>> added;
  // Ids put before and after the text by the post-processor.
  std::vector<std::uint32_t> prefix;
  std::vector<std::uint32_t> suffix;
};

namespace {

using Result = std::expected<void, std::string>;

std::string type_of(const bj::value& v) {
  if (const auto* o = v.if_object()) {
    if (const auto* t = o->if_contains("type"); t && t->is_string()) {
      return std::string(t->as_string());
    }
  }
  return {};
}

Result read_normalizer(const bj::value& v, Tokenizer::Model& m) {
  if (v.is_null()) return {};
  const std::string type = type_of(v);
  if (type == "Lowercase") {
    m.lowercase = true;
    return {};
  }
  if (type == "Sequence") {
    const auto* list = v.as_object().if_contains("normalizers");
    if (!list || !list->is_array()) return std::unexpected("normalizer Sequence without a list");
    for (const auto& n : list->as_array()) {
      if (auto r = read_normalizer(n, m); !r) return r;
    }
    return {};
  }
  return std::unexpected(fmt::format("unsupported normalizer `{}`", type));
}

Result read_pre_tokenizer(const bj::value& v, Tokenizer::Model& m) {
  if (v.is_null()) return {};
  const std::string type = type_of(v);
  if (type == "Whitespace") {
    m.pre.push_back(PreSplit::Whitespace);
    return {};
  }
  if (type == "WhitespaceSplit") {
    m.pre.push_back(PreSplit::WhitespaceSplit);
    return {};
  }
  if (type == "Sequence") {
    const auto* list = v.as_object().if_contains("pretokenizers");
    if (!list || !list->is_array()) return std::unexpected("pre_tokenizer Sequence without a list");
    for (const auto& p : list->as_array()) {
      if (auto r = read_pre_tokenizer(p, m); !r) return r;
    }
    return {};
  }
  return std::unexpected(fmt::format("unsupported pre_tokenizer `{}`", type));
}

std::optional<std::uint32_t> as_id(const bj::value& v) {
  if (v.is_uint64() && v.as_uint64() <= UINT32_MAX)
    return static_cast<std::uint32_t>(v.as_uint64());
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(v.as_int64());
  }
  return std::nullopt;
}

Result read_model(const bj::value& v, Tokenizer::Model& m) {
  const std::string type = type_of(v);
  if (type == "WordLevel") {
    m.kind = ModelKind::WordLevel;
  } else if (type == "WordPiece") {
    m.kind = ModelKind::WordPiece;
  } else {
    return std::unexpected(fmt::format("unsupported model type `{}`", type));
  }
  const auto& o = v.as_object();
  const auto* vocab = o.if_contains("vocab");
  if (!vocab || !vocab->is_object()) return std::unexpected("model without a vocab object");
  for (const auto& [token, id] : vocab->as_object()) {
    const auto n = as_id(id);
    if (!n) return std::unexpected(fmt::format("vocab entry `{}` is not a token id", token));
    m.vocab.emplace(std::string(token), *n);
  }
  if (const auto* unk = o.if_contains("unk_token"); unk && unk->is_string()) {
    m.unk_token = unk->as_string();
    const auto it = m.vocab.find(m.unk_token);
    if (it == m.vocab.end()) {
      return std::unexpected(fmt::format("unk_token `{}` is not in the vocab", m.unk_token));
    }
    m.unk_id = it->second;
  }
  if (const auto* p = o.if_contains("continuing_subword_prefix"); p && p->is_string()) {
    m.continuing_prefix = p->as_string();
  }
  if (const auto* n = o.if_contains("max_input_chars_per_word")) {
    if (const auto id = as_id(*n)) m.max_word_chars = *id;
  }
  return {};
}

// The ids of one special-token entry of a template.
std::expected<std::vector<std::uint32_t>, std::string> special_ids(const bj::object& specials,
                                                                   std::string_view name) {
  const auto* entry = specials.if_contains(name);
  const auto* ids = entry && entry->is_object() ? entry->as_object().if_contains("ids") : nullptr;
  if (!ids || !ids->is_array()) {
    return std::unexpected(fmt::format("special token `{}` has no ids", name));
  }
  std::vector<std::uint32_t> out;
  for (const auto& i : ids->as_array()) {
    const auto n = as_id(i);
    if (!n) return std::unexpected(fmt::format("special token `{}` has a bad id", name));
    out.push_back(*n);
  }
  return out;
}

Result read_post_processor(const bj::value& v, Tokenizer::Model& m) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected("post_processor is not an object");
  const std::string type = type_of(v);
  const auto& o = v.as_object();
  if (type == "BertProcessing") {
    const auto* cls = o.if_contains("cls");
    const auto* sep = o.if_contains("sep");
    auto id_of = [](const bj::value* pair) -> std::optional<std::uint32_t> {
      if (!pair || !pair->is_array() || pair->as_array().size() != 2) return std::nullopt;
      return as_id(pair->as_array()[1]);
    };
    const auto c = id_of(cls);
    const auto s = id_of(sep);
    if (!c || !s) return std::unexpected("BertProcessing without cls and sep");
    m.prefix = {*c};
    m.suffix = {*s};
    return {};
  }
  if (type != "TemplateProcessing") {
    return std::unexpected(fmt::format("unsupported post_processor `{}`", type));
  }
  const auto* single = o.if_contains("single");
  const auto* specials = o.if_contains("special_tokens");
  if (!single || !single->is_array() || !specials || !specials->is_object()) {
    return std::unexpected("TemplateProcessing without single and special_tokens");
  }
  bool seen_sequence = false;
  for (const auto& piece : single->as_array()) {
    const auto* po = piece.if_object();
    if (po && po->contains("Sequence")) {
      if (seen_sequence) return std::unexpected("single template names the sequence twice");
      seen_sequence = true;
      continue;
    }
    const auto* special = po ? po->if_contains("SpecialToken") : nullptr;
    const auto* id =
        special && special->is_object() ? special->as_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return std::unexpected("single template piece not understood");
    auto ids = special_ids(specials->as_object(), id->as_string());
    if (!ids) return std::unexpected(ids.error());
    auto& target = seen_sequence ? m.suffix : m.prefix;
    target.insert(target.end(), ids->begin(), ids->end());
  }
  if (!seen_sequence) return std::unexpected("single template without the sequence");
  return {};
}

Result read_added(const bj::value& v, Tokenizer::Model& m) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected("added_tokens is not a list");
  for (const auto& t : v.as_array()) {
    const auto* o = t.if_object();
    const auto* content = o ? o->if_contains("content") : nullptr;
    const auto* id = o ? o->if_contains("id") : nullptr;
    const auto n = id ? as_id(*id) : std::nullopt;
    if (!content || !content->is_string() || !n)
      return std::unexpected("added token without content and id");
    if (!content->as_string().empty()) m.added.emplace_back(std::string(content->as_string()), *n);
  }
  std::stable_sort(m.added.begin(), m.added.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return {};
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_word(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Splits one piece of text into words by the pre-tokenizers, in order.
std::vector<std::string> pre_split(std::string_view text, const std::vector<PreSplit>& steps) {
  std::vector<std::string> words{std::string(text)};
  for (PreSplit step : steps) {
    std::vector<std::string> next;
    for (const std::string& w : words) {
      std::size_t i = 0;
      while (i < w.size()) {
        const auto c = static_cast<unsigned char>(w[i]);
        if (is_space(c)) {
          ++i;
          continue;
        }
        std::size_t j = i + 1;
        if (step == PreSplit::WhitespaceSplit) {
          while (j < w.size() && !is_space(static_cast<unsigned char>(w[j]))) ++j;
        } else {
          const bool word = is_word(c);
          while (j < w.size()) {
            const auto d = static_cast<unsigned char>(w[j]);
            if (is_space(d) || is_word(d) != word) break;
            ++j;
          }
        }
        next.emplace_back(w.substr(i, j - i));
        i = j;
      }
    }
    words = std::move(next);
  }
  // Without a pre-tokenizer the whole text is one word (blank text: none).
  if (steps.empty() && !words.empty() && std::all_of(words[0].begin(), words[0].end(), [](char c) {
        return is_space(static_cast<unsigned char>(c));
      })) {
    words.clear();
  }
  return words;
}

Result word_ids(const Tokenizer::Model& m, const std::string& word,
                std::vector<std::uint32_t>& out) {
  auto unknown = [&]() -> Result {
    if (!m.unk_id) return std::unexpected(fmt::format("no token for `{}` and no unk_token", word));
    out.push_back(*m.unk_id);
    return {};
  };
  if (m.kind == ModelKind::WordLevel) {
    const auto it = m.vocab.find(word);
    if (it == m.vocab.end()) return unknown();
    out.push_back(it->second);
    return {};
  }
  // WordPiece: greedy longest match from the left; a word with any unmatched rest is unknown.
  if (word.size() > m.max_word_chars) return unknown();
  std::vector<std::uint32_t> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    std::optional<std::uint32_t> found;
    while (end > start) {
      std::string piece = word.substr(start, end - start);
      if (start > 0) piece = m.continuing_prefix + piece;
      if (const auto it = m.vocab.find(piece); it != m.vocab.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (!found) return unknown();
    pieces.push_back(*found);
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
  return {};
}

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open the file"));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("cannot read the file"));
  return from_json(text.str());
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  boost::system::error_code ec;
  const bj::value doc = bj::parse(text, ec);
  if (ec) return std::unexpected(fmt::format("not JSON: {}", ec.message()));
  if (!doc.is_object()) return std::unexpected(std::string("not a JSON object"));
  const auto& o = doc.as_object();
  auto m = std::make_shared<Model>();
  const auto* model = o.if_contains("model");
  if (!model || !model->is_object()) return std::unexpected(std::string("missing field `model`"));
  static const bj::value null;
  auto get = [&](std::string_view key) -> const bj::value& {
    const auto* v = o.if_contains(key);
    return v ? *v : null;
  };
  for (auto step :
       {read_model(*model, *m), read_normalizer(get("normalizer"), *m),
        read_pre_tokenizer(get("pre_tokenizer"), *m),
        read_post_processor(get("post_processor"), *m), read_added(get("added_tokens"), *m)}) {
    if (!step) return std::unexpected(std::move(step.error()));
  }
  Tokenizer t;
  t.model_ = std::move(m);
  return t;
}

std::expected<void, std::string> Tokenizer::set_truncation(std::size_t max_length) {
  const std::size_t specials = model_->prefix.size() + model_->suffix.size();
  if (max_length < specials) {
    return std::unexpected(fmt::format("truncation length {} is below the {} special tokens added",
                                       max_length, specials));
  }
  max_length_ = max_length;
  return {};
}

void Tokenizer::set_padding(PaddingParams params) {
  padding_ = true;
  padding_params_ = std::move(params);
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(
    const std::vector<std::string>& texts, bool add_special_tokens) const {
  const Model& m = *model_;
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (std::size_t t = 0; t < texts.size(); ++t) {
    std::string text = texts[t];
    if (m.lowercase) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
      });
    }
    std::vector<std::uint32_t> ids;
    // Added tokens first: the text between two of them goes through the model.
    std::size_t pos = 0;
    auto flush = [&](std::string_view part) -> Result {
      for (const std::string& word : pre_split(part, m.pre)) {
        if (auto r = word_ids(m, word, ids); !r) {
          return std::unexpected(fmt::format("text {}: {}", t, r.error()));
        }
      }
      return {};
    };
    std::size_t plain = 0;
    while (pos < text.size()) {
      const auto hit = std::find_if(m.added.begin(), m.added.end(), [&](const auto& a) {
        return text.compare(pos, a.first.size(), a.first) == 0;
      });
      if (hit == m.added.end()) {
        ++pos;
        continue;
      }
      if (auto r = flush(std::string_view(text).substr(plain, pos - plain)); !r) {
        return std::unexpected(r.error());
      }
      ids.push_back(hit->second);
      pos += hit->first.size();
      plain = pos;
    }
    if (auto r = flush(std::string_view(text).substr(plain)); !r) return std::unexpected(r.error());

    const std::size_t specials = add_special_tokens ? m.prefix.size() + m.suffix.size() : 0;
    if (max_length_ > 0 && ids.size() + specials > max_length_) {
      ids.resize(max_length_ - specials);
    }
    Encoding e;
    if (add_special_tokens) e.ids = m.prefix;
    e.ids.insert(e.ids.end(), ids.begin(), ids.end());
    if (add_special_tokens) e.ids.insert(e.ids.end(), m.suffix.begin(), m.suffix.end());
    e.attention_mask.assign(e.ids.size(), 1);
    out.push_back(std::move(e));
  }
  if (padding_) {
    std::size_t longest = 0;
    for (const auto& e : out) longest = std::max(longest, e.ids.size());
    for (auto& e : out) {
      e.ids.resize(longest, padding_params_.pad_id);
      e.attention_mask.resize(longest, 0);
    }
  }
  return out;
}

}  // namespace nolva::llm::embedding
