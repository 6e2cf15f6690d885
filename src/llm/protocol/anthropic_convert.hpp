#pragma once

// Conversions from the provider-neutral message model and OpenAI-shaped tool definitions to the
// Anthropic Messages request shapes. Objects keep their keys in the order the wire format lists.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <span>
#include <vector>

#include "llm/types.hpp"

namespace nolva::llm::protocol::anthropic {

// One {"role", "content"} per message. "content" is a plain string when the message is exactly
// one text part, otherwise an array of blocks. Reasoning content is not sent.
// Precondition: system messages were extracted before; one reaching here throws std::logic_error.
boost::json::array convert_messages(std::span<const types::Message* const> messages);

// One block per part, in order.
boost::json::array convert_content(const std::vector<types::ContentPart>& parts);

// {"name", "description", "input_schema"} from each definition's "function" object; definitions
// without a function or without a name are left out.
boost::json::array convert_tools(std::span<const boost::json::value> tools);

}  // namespace nolva::llm::protocol::anthropic
