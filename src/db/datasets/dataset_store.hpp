#pragma once

// The account's datasets (typed tables that agents, pipelines and sinks fill), read
// through one store over the dataset pool. Only the reads of the project data view
// live here so far.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace nolva::db::datasets {

struct Dataset {
  std::string id;
  std::string name;  // unique per account
  std::optional<std::string> display_name;
  std::optional<std::string> folder;
  std::int64_t row_count = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

struct DatasetRow {
  std::string id;
  std::string dataset_id;
  std::string identity_key;
  boost::json::value payload_json;  // agent-written values; null when the text is not JSON
  boost::json::value human_json;    // people's edits; {} when the text is not JSON
  std::int64_t first_seen_at_ms = 0;
  std::int64_t last_seen_at_ms = 0;
  std::int64_t update_count = 0;
  bool archived = false;
  std::optional<std::string> origin_conversation_id;
  std::optional<std::string> task_id;
};

// {id, dataset_id, identity_key, payload_json, human_json, first_seen_at_ms,
// last_seen_at_ms, update_count, archived, origin_conversation_id, task_id}.
boost::json::object to_json(const DatasetRow& row);

inline constexpr std::int64_t kMaxRowsPerListing = 500;

// Errors are the database's own texts. Thread-safe: each call takes a pooled connection.
class DatasetStore {
 public:
  explicit DatasetStore(DbPool pool) : pool_(std::move(pool)) {}

  // Newest updated_at_ms first, then name ascending.
  std::expected<std::vector<Dataset>, std::string> list_datasets() const;

  // (dataset id, distinct rows) over rows that are not archived and came from one of
  // the conversations; a row from two of them counts once.
  std::expected<std::vector<std::pair<std::string, std::int64_t>>, std::string>
  dataset_counts_by_conversations(const std::vector<std::string>& conversation_ids) const;

  // Distinct rows, not archived, that came from one of the conversations (of
  // `dataset_id` when given), most recently seen there first, then id descending; at
  // most `limit`, clamped to 1..500. The seen times, origin and task of a row are those
  // of its latest origin among the conversations.
  std::expected<std::vector<DatasetRow>, std::string> list_rows_by_conversations(
      const std::vector<std::string>& conversation_ids,
      const std::optional<std::string>& dataset_id, std::int64_t limit) const;

 private:
  DbPool pool_;
};

}  // namespace nolva::db::datasets
