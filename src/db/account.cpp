#include "db/account.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"

namespace nolva::db {

AccountPaths AccountPaths::in(const std::string& dir) {
  // Text joining on purpose: a directory ending in "/" gives "//", which the
  // file system accepts, and the paths match what the error text names.
  return {fmt::format("{}/nolvaai.db", dir), fmt::format("{}/rag.db", dir),
          fmt::format("{}/queue.db", dir), fmt::format("{}/site_map.db", dir),
          fmt::format("{}/dataset.db", dir)};
}

DbBundle open_account_databases(const std::string& account_dir, const ReconcileIndexes& reconcile) {
  const auto p = AccountPaths::in(account_dir);
  auto bundle = [&] {
    try {
      return DbBundle::open(p.business, p.rag, p.queue, p.site_map, p.dataset);
    } catch (const std::exception& e) {
      throw DbError(
          fmt::format("Failed to initialize databases (business='{}', rag='{}', "
                      "queue='{}', site_map='{}', dataset='{}'): {}",
                      p.business, p.rag, p.queue, p.site_map, p.dataset, e.what()));
    }
  }();
  if (reconcile) {
    try {
      if (const auto rebuilt = reconcile(bundle.dataset); rebuilt > 0) {
        logging::get("boot::databases")
            ->info("dataset 部分索引表达式漂移自愈完成 rebuilt={}", rebuilt);
      }
    } catch (const std::exception& e) {
      logging::get("boot::databases")
          ->warn("dataset 索引自愈失败(不阻塞启动,下次重试) error={}", e.what());
    }
  }
  return bundle;
}

}  // namespace nolva::db
