#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.hpp"

namespace nolva::api {

inline constexpr std::string_view kTokenHeader = "x-nolva-token";

// The value of the first "token=" pair of a raw query string (no leading "?"), exactly
// as written: no percent-decoding, no "+" to space.
std::optional<std::string> token_from_query(std::string_view raw_query);

// Equal length and equal bytes, looking at every byte whatever the differences.
bool tokens_equal(std::string_view presented, std::string_view expected);

// Whether a token in the query may stand in for the header on this request: only where
// the web view cannot set headers, that is a WebSocket upgrade of one of the socket
// paths ("/ws", the live browser stream), or a GET of a resource the page loads by
// itself (images and files in <img>/<a>: local files, previews, vault and blob files).
// A token in any other URL would end up in histories and logs.
bool query_token_allowed(const net::ServerRequest& request, bool websocket_upgrade);

// Whether `request` presents `expected` (nullopt: the API has no token yet, so nothing
// passes). The header wins when it is present and printable; the query pair is read only
// otherwise, and only where query_token_allowed says so.
bool token_accepted(const net::ServerRequest& request, bool websocket_upgrade,
                    const std::optional<std::string>& expected);

}  // namespace nolva::api
