#pragma once

#include <string_view>

// The schema texts of the five account databases. Each is a batch of
// IF NOT EXISTS statements (and, for datasets, one idempotent back-fill), so it
// can run on every open of a new or an existing file.
namespace nolva::db::schema {

extern const std::string_view kBusiness;
extern const std::string_view kRag;
extern const std::string_view kQueue;
extern const std::string_view kSiteMap;
extern const std::string_view kDataset;

}  // namespace nolva::db::schema
