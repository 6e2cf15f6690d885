#pragma once

// The project's data view: the dataset rows its conversations produced ("entities"),
// with a row count per dataset ("channel").

#include "api/reply.hpp"

namespace nolva::api::projects {

inline constexpr std::int64_t kDefaultEntityLimit = 100;

boost::asio::awaitable<Reply> list_project_entities(Call& call);

}  // namespace nolva::api::projects
