#pragma once

// Desktop commands over the mounted account's event catalog: `catalog_list_all` (every
// entry, or one owner's, ordered by event type), `catalog_delete` (an entry, whoever owns
// it — the desktop acts for its user) and `entity_get_channel` (one entry by its exact
// event type; the entity views call an event type a channel).

#include <functional>
#include <memory>

#include "shell/command_registry.hpp"

namespace nolva::inbox::catalog {
class EventCatalog;
}

namespace nolva::commands::catalog {

// The mounted account's catalog, or null while none is mounted.
using CatalogSource = std::function<std::shared_ptr<inbox::catalog::EventCatalog>()>;

void register_commands(shell::CommandRegistry& registry, CatalogSource source);

}  // namespace nolva::commands::catalog
