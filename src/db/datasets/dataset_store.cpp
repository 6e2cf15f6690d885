#include "db/datasets/dataset_store.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "util/json.hpp"

namespace nolva::db::datasets {

namespace bj = boost::json;

namespace {

// The conversation ids as one bound JSON array, expanded in SQL by json_each: any
// number of ids in one statement, and nothing of them is spliced into the text.
std::string id_list(const std::vector<std::string>& ids) {
  bj::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return util::json::dump(a);
}

bj::value parse_or(const std::string& text, bj::value fallback) {
  boost::system::error_code ec;
  auto v = bj::parse(text, ec);
  return ec ? fallback : v;
}

template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), std::string> {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

bj::object to_json(const DatasetRow& row) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  return {{"id", row.id},
          {"dataset_id", row.dataset_id},
          {"identity_key", row.identity_key},
          {"payload_json", row.payload_json},
          {"human_json", row.human_json},
          {"first_seen_at_ms", row.first_seen_at_ms},
          {"last_seen_at_ms", row.last_seen_at_ms},
          {"update_count", row.update_count},
          {"archived", row.archived},
          {"origin_conversation_id", opt(row.origin_conversation_id)},
          {"task_id", opt(row.task_id)}};
}

std::expected<std::vector<Dataset>, std::string> DatasetStore::list_datasets() const {
  return guarded([&] {
    auto conn = pool_.get();
    auto st = conn->prepare_cached(
        "SELECT id, name, display_name, folder, row_count, created_at_ms, updated_at_ms "
        "FROM datasets ORDER BY updated_at_ms DESC, name ASC");
    std::vector<Dataset> out;
    while (st.step()) {
      out.push_back({st.column_text(0), st.column_text(1), st.column_opt_text(2),
                     st.column_opt_text(3), st.column_int64(4), st.column_int64(5),
                     st.column_int64(6)});
    }
    return out;
  });
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, std::string>
DatasetStore::dataset_counts_by_conversations(const std::vector<std::string>& ids) const {
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  if (ids.empty()) return Counts{};
  return guarded([&] {
    auto conn = pool_.get();
    auto st = conn->prepare_cached(
        "SELECT o.dataset_id, COUNT(DISTINCT o.row_id) FROM dataset_row_origins o "
        "JOIN dataset_rows r ON r.id = o.row_id "
        "WHERE r.archived = 0 AND o.origin_conversation_id IN (SELECT value FROM json_each(?1)) "
        "GROUP BY o.dataset_id ORDER BY o.dataset_id");
    st.bind_all(id_list(ids));
    Counts out;
    while (st.step()) out.emplace_back(st.column_text(0), st.column_int64(1));
    return out;
  });
}

std::expected<std::vector<DatasetRow>, std::string> DatasetStore::list_rows_by_conversations(
    const std::vector<std::string>& ids, const std::optional<std::string>& dataset_id,
    std::int64_t limit) const {
  if (ids.empty()) return std::vector<DatasetRow>{};
  const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, kMaxRowsPerListing);
  return guarded([&] {
    auto conn = pool_.get();
    // With MAX() as the only aggregate, SQLite takes the bare origin columns from the
    // origin row that holds the maximum: the row's latest sighting among the ids.
    auto st = conn->prepare_cached(
        "SELECT r.id, r.dataset_id, r.identity_key, r.payload_json, r.human_json, "
        "o.first_seen_at_ms, MAX(o.last_seen_at_ms) AS seen, r.update_count, r.archived, "
        "o.origin_conversation_id, o.task_id "
        "FROM dataset_row_origins o JOIN dataset_rows r ON r.id = o.row_id "
        "WHERE r.archived = 0 AND o.origin_conversation_id IN (SELECT value FROM json_each(?1)) "
        "AND (?2 IS NULL OR o.dataset_id = ?2) "
        "GROUP BY r.id ORDER BY seen DESC, r.id DESC LIMIT ?3");
    st.bind_all(id_list(ids), dataset_id, clamped);
    std::vector<DatasetRow> out;
    while (st.step()) {
      DatasetRow row;
      row.id = st.column_text(0);
      row.dataset_id = st.column_text(1);
      row.identity_key = st.column_text(2);
      row.payload_json = parse_or(st.column_text(3), nullptr);
      row.human_json = parse_or(st.column_text(4), bj::object{});
      row.first_seen_at_ms = st.column_int64(5);
      row.last_seen_at_ms = st.column_int64(6);
      row.update_count = st.column_int64(7);
      row.archived = st.column_int64(8) != 0;
      row.origin_conversation_id = st.column_opt_text(9);
      row.task_id = st.column_opt_text(10);
      out.push_back(std::move(row));
    }
    return out;
  });
}

}  // namespace nolva::db::datasets
