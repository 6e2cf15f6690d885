#pragma once

// The byte form in which an isolated engine pass hands its result to the parent process.

#include <optional>
#include <string>
#include <string_view>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::pdf {

std::string encode_output(const ingest::ParseOutput& out);
// None when the bytes are not a complete, well-formed result.
std::optional<ingest::ParseOutput> decode_output(std::string_view bytes);

}  // namespace nolva::rag::pdf
