#include <gtest/gtest.h>

#include "resources/providers/browser.hpp"
#include "support.hpp"

namespace nolva::resources::providers::browser {
namespace {

using testing::drive;
using namespace std::chrono_literals;

class RecordingDisposer final : public TabDisposer {
 public:
  boost::asio::awaitable<void> dispose(std::string path) override {
    paths.push_back(std::move(path));
    co_return;
  }
  std::vector<std::string> paths;
};

TEST(BrowserProvider, PathKindsTtlsAndCapacities) {
  const struct {
    std::string_view path, kind;
  } kinds[] = {
      {"/browser/clients/c1", "client"},          {"/browser/clients/c1/tabs/9", "tab"},
      {"/browser/clients/c1/tabs/9/cdp", "cdp"},  {"/browser/clients/c1/tabs", "unknown"},
      {"/browser/clients/c1/tabs/9/other", "unknown"}, {"/browser/clients", "unknown"},
  };
  for (const auto& k : kinds) EXPECT_EQ(path_kind(k.path), k.kind) << k.path;

  BrowserResourceProvider p;
  EXPECT_EQ(p.pattern(), "/browser/**");
  EXPECT_EQ(p.default_ttl_for_path("/browser/clients/c1/tabs/9"), 600s);
  EXPECT_EQ(p.default_ttl_for_path("/browser/clients/c1"), 1200s);
  const auto tabs = p.capacity("/browser/clients/c1/tabs");
  EXPECT_EQ(tabs->per_parent, 60u);
  EXPECT_EQ(tabs->per_owner, 10u);
  EXPECT_EQ(tabs->on_full, OnFull::evict_lru(true));
  const auto tab = p.capacity("/browser/clients/c1/tabs/9");
  EXPECT_EQ(tab->per_parent, 1u);
  EXPECT_EQ(tab->on_full, OnFull::reject());
  EXPECT_FALSE(p.capacity("/browser/clients")->per_parent);
}

TEST(BrowserProvider, ManagerLeasesTabsWithMetadataAndClosesThemUnlessAdopted) {
  boost::asio::io_context io;
  auto provider = std::make_shared<BrowserResourceProvider>();
  auto m = ResourceManager::with_providers({provider});
  auto disposer = std::make_shared<RecordingDisposer>();

  // Before a disposer is wired, ending a tab lease only cleans the lease.
  auto early = drive(io, m->acquire(paths::tab("c1", "1"), Owner::agent("a"),
                                    AcquireMode::exclusive()));
  ASSERT_TRUE(early);
  drive(io, m->release(*early));

  EXPECT_TRUE(provider->set_tab_disposer(disposer));
  EXPECT_FALSE(provider->set_tab_disposer(std::make_shared<RecordingDisposer>()));

  auto tab = drive(io, m->acquire(paths::tab("c1", "2"), Owner::agent("a"),
                                  AcquireMode::exclusive()));
  auto adopted = drive(io, m->acquire(paths::tab("c1", "3"), Owner::agent("a"),
                                      AcquireMode::exclusive()));
  auto client = drive(io, m->acquire("/browser/clients/c1", Owner::agent("a"),
                                     AcquireMode::intent_exclusive()));
  ASSERT_TRUE(tab && adopted && client);
  EXPECT_EQ(boost::json::serialize(m->lease(*tab)->metadata),
            R"({"kind":"tab","phase":"2a-stub"})");
  EXPECT_EQ(m->lease(*tab)->expires_at.value() - m->lease(*tab)->acquired_at, 600s);
  ASSERT_TRUE(m->merge_metadata(*adopted, boost::json::object{{"adopted", true}}));

  for (const auto& id : {*tab, *adopted, *client}) drive(io, m->release(id));
  EXPECT_EQ(disposer->paths, std::vector<std::string>{paths::tab("c1", "2")});
}

TEST(BrowserProvider, AnAgentGetsTenTabsPerClient) {
  boost::asio::io_context io;
  auto m = ResourceManager::with_providers({std::make_shared<BrowserResourceProvider>()});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(drive(io, m->acquire(paths::tab("c1", std::to_string(i)), Owner::agent("a"),
                                     AcquireMode::exclusive())));
  }
  auto eleventh = drive(io, m->acquire(paths::tab("c1", "10"), Owner::agent("a"),
                                       AcquireMode::exclusive()));
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().message(), "capacity exhausted at per_owner: 10/10");
}

}  // namespace
}  // namespace nolva::resources::providers::browser
