#pragma once

// One bounded JSON-answer call of the retrieval stages on the Assist role: a system
// instruction and a user message, temperature 0, the JSON response flag set.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "agent/run/model.hpp"

namespace nolva::memory::retrieval {

struct CallFailure {
  bool timed_out = false;
  std::string message;
};

boost::asio::awaitable<std::expected<std::string, CallFailure>> json_call(
    agent::runner::TurnModel* model, std::string system, std::string user,
    std::uint32_t max_tokens, std::chrono::seconds bound);

// The whole text read strictly as one JSON value; nothing when it is not JSON, has
// anything but white space around it, or repeats a member of any object.
std::optional<boost::json::value> strict_json(std::string_view text);

}  // namespace nolva::memory::retrieval
