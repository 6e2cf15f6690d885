#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nolva::api {

// Whether a host (a name or an address, without port) is this machine's loopback:
// "localhost" (and names under ".localhost"), 127.0.0.0/8 or [::1]. Case-insensitive.
bool is_loopback_host(std::string_view host);

// Whether a Host header names this server: a loopback host with exactly `port`. A page
// that reaches us through a rebound DNS name carries its own name here, so a missing or
// foreign Host is refused.
bool host_allowed(std::optional<std::string_view> host_header, std::uint16_t port);

// Whether an Origin header may open a WebSocket: absent, or any origin that is not an
// outside web page (the app's own scheme, "null", loopback http(s) origins on any port).
// An http(s) origin of any other host is refused.
bool origin_allowed(std::optional<std::string_view> origin_header);

}  // namespace nolva::api
