#pragma once

// The project's deliverables shelf: the versioned files task workspaces published into
// the project folder's "deliverables", with their publication notes.

#include "api/reply.hpp"

namespace nolva::api::projects {

boost::asio::awaitable<Reply> list_deliverables(Call& call);
boost::asio::awaitable<Reply> delete_deliverable(Call& call);

}  // namespace nolva::api::projects
