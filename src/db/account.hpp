#pragma once

// Opening the five databases of one account directory.
// Synchronous and slow (it opens pools and applies schemas): run it on the
// thread that builds the account, never on an io_context thread.

#include <functional>
#include <string>

#include "db/pool.hpp"

namespace nolva::db {

// The five files of an account, joined as text: "<dir>/nolvaai.db", …
struct AccountPaths {
  std::string business, rag, queue, site_map, dataset;
  static AccountPaths in(const std::string& account_dir);
};

// Rebuilds drifted dataset field indexes and returns how many it rebuilt. The
// dataset store provides it; a throw is logged and does not fail the open.
using ReconcileIndexes = std::function<std::size_t(const DbPool& dataset)>;

// Opens the account's DbBundle. Throws DbError with the text
// "Failed to initialize databases (business='…', rag='…', queue='…',
// site_map='…', dataset='…'): <cause>". Nothing is retried.
DbBundle open_account_databases(const std::string& account_dir,
                                const ReconcileIndexes& reconcile = {});

}  // namespace nolva::db
