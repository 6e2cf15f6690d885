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

// Whether `request` presents `expected` (nullopt: the API has no token yet, so nothing
// passes). The header wins when it is present and printable; the query pair is read only
// otherwise, and only on a WebSocket upgrade: the web view cannot set headers there,
// while a token in any other URL would end up in histories and logs.
bool token_accepted(const net::ServerRequest& request, bool websocket_upgrade,
                    const std::optional<std::string>& expected);

}  // namespace nolva::api
