#include "commands/catalog/catalog_commands.hpp"

#include <fmt/format.h>

#include "inbox/catalog/entry.hpp"
#include "inbox/catalog/store.hpp"

namespace nolva::commands::catalog {

namespace {

// Runs `f` on the mounted account's catalog; a catalog or database failure answers its text.
template <class F>
shell::CommandOutcome with_catalog(const CatalogSource& source, F f) {
  auto catalog = source ? source() : nullptr;
  if (!catalog) return std::unexpected(std::string("no account is signed in"));
  try {
    return f(*catalog);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void register_commands(shell::CommandRegistry& registry, CatalogSource source) {
  auto src = std::make_shared<const CatalogSource>(std::move(source));

  registry.add_async("catalog_list_all",
                     [src](const shell::CommandCall& call) -> shell::CommandOutcome {
                       const auto owner = call.args.opt_string("owner");
                       return with_catalog(*src, [&](inbox::catalog::EventCatalog& c) {
                         boost::json::array out;
                         for (const auto& e : c.list(owner)) out.push_back(inbox::catalog::to_json(e));
                         return shell::CommandOutcome(shell::Json(std::move(out)));
                       });
                     });
  registry.add_async("catalog_delete",
                     [src](const shell::CommandCall& call) -> shell::CommandOutcome {
                       const std::string type = call.args.string("eventType");
                       return with_catalog(*src, [&](inbox::catalog::EventCatalog& c) {
                         const bool deleted = c.remove(type, std::nullopt);
                         c.invalidate(type);
                         return shell::CommandOutcome(shell::Json(deleted));
                       });
                     });
  registry.add_async("entity_get_channel",
                     [src](const shell::CommandCall& call) -> shell::CommandOutcome {
                       const std::string channel = call.args.string("channelId");
                       return with_catalog(*src, [&](inbox::catalog::EventCatalog& c) {
                         auto entry = c.lookup(channel);
                         if (!entry) {
                           return shell::CommandOutcome(
                               std::unexpected(fmt::format("channel '{}' not found", channel)));
                         }
                         return shell::CommandOutcome(shell::Json(inbox::catalog::to_json(*entry)));
                       });
                     });
}

}  // namespace nolva::commands::catalog
