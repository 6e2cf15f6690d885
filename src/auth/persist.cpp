#include "auth/persist.hpp"

#include <array>
#include <chrono>
#include <string>

#include "util/json.hpp"

namespace nolva::auth::persist {
namespace {

struct Segments {
  std::string_view header, payload, signature;
};

// Exactly three segments, empty ones kept.
std::optional<Segments> split(std::string_view token) {
  const auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = token.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  if (token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  return Segments{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict unpadded URL-safe Base64: a length of 1 mod 4 and non-zero unused bits in the
// last character are refused, as is any character outside the alphabet ('=' included).
std::optional<std::string> base64url_strict(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<int64_t> exp_of(const boost::json::value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto* exp = payload.get_object().if_contains("exp");
  if (exp == nullptr || !exp->is_int64()) return std::nullopt;
  return exp->get_int64();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<boost::json::value> decode_jwt_payload(std::string_view segment) {
  const auto bytes = base64url_strict(segment);
  if (!bytes) return std::nullopt;
  auto doc = util::json::parse(*bytes);
  if (!doc) return std::nullopt;
  return std::move(doc->value);
}

std::optional<int64_t> get_token_expiry(std::string_view token) {
  const auto seg = split(token);
  if (!seg) return std::nullopt;
  const auto payload = decode_jwt_payload(seg->payload);
  if (!payload) return std::nullopt;
  return exp_of(*payload);
}

bool is_dev_bypass_token(std::string_view token) {
  const auto seg = split(token);
  if (!seg || !seg->signature.starts_with("dev-")) return false;
  const auto header = decode_jwt_payload(seg->header);
  if (!header || !header->is_object()) return false;
  const auto* alg = header->get_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return false;
  const auto& s = alg->get_string();
  return ascii_iequals(std::string_view(s.data(), s.size()), "none");
}

bool is_token_likely_valid(std::string_view token, int64_t now_secs) {
  if (token.empty()) return false;
  const auto seg = split(token);
  if (!seg) return false;
  const auto payload = decode_jwt_payload(seg->payload);
  if (!payload) return true;
  const auto exp = exp_of(*payload);
  if (!exp) return true;
  return *exp > now_secs;
}

bool is_token_likely_valid(std::string_view token) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return is_token_likely_valid(token, static_cast<int64_t>(now));
}

}  // namespace nolva::auth::persist
