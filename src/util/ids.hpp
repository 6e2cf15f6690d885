#pragma once

#include <string>
#include <string_view>

namespace nolva::util {

// A version-4 UUID in its lower-case 8-4-4-4-12 form, drawn from the operating
// system's cryptographic random source.
std::string uuid_v4();

// "<prefix>_<yymmdd><4 hex>": the local date and the first four hex digits of a
// fresh UUID ("prj_260711" followed by four hex digits). Only 65,536 values exist per prefix and
// day, so stores that key rows on these ids retry on a unique-key conflict.
std::string generate_id(std::string_view prefix);

// Fills `out` with `n` cryptographically random bytes.
void random_bytes(unsigned char* out, std::size_t n);

}  // namespace nolva::util
