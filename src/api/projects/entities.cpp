#include "api/projects/entities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <unordered_map>

#include "api/projects/project_routes.hpp"
#include "db/conversations.hpp"
#include "db/datasets/dataset_store.hpp"
#include "runtime/blocking.hpp"

namespace nolva::api::projects {

namespace bj = boost::json;
namespace ds = db::datasets;

namespace {

struct Channel {
  std::string id;
  std::int64_t count = 0;
};

bj::value entities_view(const AccountHandles& account, const std::string& project_id,
                        const std::optional<std::string>& channel, std::int64_t limit) {
  const auto conversations =
      db::conversations::list_conversation_ids_by_project(account.dbs.business, project_id);
  const ds::DatasetStore store(account.dbs.dataset);
  auto datasets = store.list_datasets();
  if (!datasets) throw AppError::other(fmt::format("数据集列表读取失败: {}", datasets.error()));
  std::unordered_map<std::string, std::string> name_of;
  for (const auto& d : *datasets) name_of.emplace(d.id, d.name);
  auto channel_of = [&](const std::string& dataset_id) {
    const auto it = name_of.find(dataset_id);
    return it == name_of.end() ? dataset_id : it->second;
  };

  auto counts = store.dataset_counts_by_conversations(conversations);
  if (!counts) throw AppError::other(fmt::format("项目数据聚合失败: {}", counts.error()));
  std::vector<Channel> channels;
  for (const auto& [dataset_id, n] : *counts) channels.push_back({channel_of(dataset_id), n});
  std::sort(channels.begin(), channels.end(), [](const Channel& a, const Channel& b) {
    return a.count != b.count ? a.count > b.count : a.id < b.id;
  });
  bj::array channels_json;
  for (const auto& c : channels)
    channels_json.push_back(bj::object{{"channelId", c.id}, {"count", c.count}});

  std::optional<std::string> filter;
  if (channel) {
    const auto it = std::find_if(datasets->begin(), datasets->end(),
                                 [&](const ds::Dataset& d) { return d.name == *channel; });
    if (it == datasets->end())
      return bj::object{{"channels", std::move(channels_json)}, {"entities", bj::array()}};
    filter = it->id;
  }
  auto rows = store.list_rows_by_conversations(conversations, filter, limit);
  if (!rows) throw AppError::other(fmt::format("项目数据查询失败: {}", rows.error()));
  bj::array entities;
  for (const auto& row : *rows) {
    auto o = ds::to_json(row);
    o.emplace("channel_id", channel_of(row.dataset_id));
    entities.push_back(std::move(o));
  }
  return bj::object{{"channels", std::move(channels_json)}, {"entities", std::move(entities)}};
}

}  // namespace

boost::asio::awaitable<Reply> list_project_entities(Call& call) {
  std::int64_t limit = kDefaultEntityLimit;
  if (auto v = call.request().query_param("limit")) {
    const auto n = parse_query_number<std::uint64_t>(*v);
    if (!n) co_return text_reply(400, "Failed to deserialize query string: limit: invalid digit");
    limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*n, ds::kMaxRowsPerListing));
  }
  std::optional<std::string> channel;
  if (auto c = call.request().query_param("channel")) channel = std::string(*c);
  require_identity(call.state);
  std::optional<AccountHandles> account;
  if (call.state.account) account = call.state.account();
  if (!account) throw AppError::other("账号未挂载");
  const std::string id(call.param("id").value_or(""));
  auto op = runtime::blocking([&] { return entities_view(*account, id, channel, limit); });
  co_return json_reply(co_await std::move(op));
}

}  // namespace nolva::api::projects
