#include "api/token.hpp"

namespace nolva::api {

namespace {

bool printable_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view raw_query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

bool is_websocket_path(std::string_view path) {
  return path == "/ws" || path == "/api/browser/stream";
}

// Paths the page puts into src/href attributes (see the front-end's withToken callers).
bool is_page_loaded_path(std::string_view path) {
  if (path == "/api/files/local" || path == "/api/files/preview") return true;
  constexpr std::string_view kVault = "/api/vault/files/";
  constexpr std::string_view kBlobs = "/api/rag/blobs/";
  if (path.starts_with(kVault) && path.ends_with("/blob")) {
    const auto id = path.substr(kVault.size(), path.size() - kVault.size() - 5);
    return !id.empty() && id.find('/') == std::string_view::npos;
  }
  if (path.starts_with(kBlobs)) {
    const auto hash = path.substr(kBlobs.size());
    return !hash.empty() && hash.find('/') == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool query_token_allowed(const net::ServerRequest& request, bool websocket_upgrade) {
  if (request.method != "GET") return false;
  if (websocket_upgrade) return is_websocket_path(request.path);
  return is_page_loaded_path(request.path);
}

std::optional<std::string> token_from_query(std::string_view raw_query) {
  constexpr std::string_view kKey = "token=";
  while (true) {
    const auto amp = raw_query.find('&');
    const std::string_view piece = raw_query.substr(0, amp);
    if (piece.starts_with(kKey)) return std::string(piece.substr(kKey.size()));
    if (amp == std::string_view::npos) return std::nullopt;
    raw_query.remove_prefix(amp + 1);
  }
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

bool token_accepted(const net::ServerRequest& request, bool websocket_upgrade,
                    const std::optional<std::string>& expected) {
  if (!expected || expected->empty()) return false;
  std::optional<std::string> presented;
  if (auto header = request.header(kTokenHeader); header && printable_header_value(*header)) {
    presented = std::string(*header);
  } else if (query_token_allowed(request, websocket_upgrade)) {
    presented = token_from_query(raw_query_of(request.target));
  }
  return presented && tokens_equal(*presented, *expected);
}

}  // namespace nolva::api
