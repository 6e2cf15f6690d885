#pragma once

// Looking inside a session token (three dot-separated segments: header, payload,
// signature) without verifying it: when it expires, whether it is plausibly still
// usable, and whether it is a development token that must not start the platform's
// realtime channels. Pure functions; safe from any thread.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nolva::auth::persist {

// The JSON value of one segment: unpadded URL-safe Base64 (no '=', no stray bits in
// the last character) of exactly one JSON text. nullopt otherwise.
std::optional<boost::json::value> decode_jwt_payload(std::string_view segment);

// The payload's `exp` (seconds since the epoch) when it is a JSON integer in the
// signed 64-bit range; nullopt for a float, a string, a larger number or none.
std::optional<int64_t> get_token_expiry(std::string_view token);

// A signature segment starting with "dev-" and a header whose `alg` is "none" in any
// letter case.
bool is_dev_bypass_token(std::string_view token);

// False for an empty token, a token not of three segments, or one whose `exp` is not
// later than `now_secs`; true otherwise, also when the payload cannot be read (the
// platform then decides).
bool is_token_likely_valid(std::string_view token, int64_t now_secs);
// As above against the wall clock.
bool is_token_likely_valid(std::string_view token);

}  // namespace nolva::auth::persist
