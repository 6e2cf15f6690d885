#pragma once

// The segmenter's dictionary and HMM tables, converted from their Debian
// package at build time and embedded in the library (read-only, static).

#include <string_view>

namespace nolva::rag::store {

std::string_view segmenter_data();
// The digest of the embedded data (hex SHA-256).
std::string_view segmenter_data_digest();

}  // namespace nolva::rag::store
