#pragma once

#include <cstddef>
#include <string_view>

namespace nolva::llm::protocol {

// The token estimate both protocol clients answer `count_tokens` with: UTF-8 bytes / 3, rounded
// down. No tokenizer is involved.
inline std::size_t count_tokens(std::string_view text) { return text.size() / 3; }

}  // namespace nolva::llm::protocol
