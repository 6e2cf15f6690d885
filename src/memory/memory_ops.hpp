#pragma once

// `memory_ops`: the agent's explicit handle on its long-term memories. One call runs a
// list of items (save, update, list, search, delete, get) strictly in order; the first
// failing item stops the call. Memories belong to the run's identity; update, delete and
// get also name that identity, so a run never reaches another identity's memories.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/run/model.hpp"
#include "agent/tools/tool.hpp"
#include "db/memories.hpp"
#include "util/json_record.hpp"

namespace nolva::memory::tools {

struct SaveData {
  std::string name;
  std::string description;
  std::string memory_type;
  std::string content;
  static constexpr std::string_view kRecordName = "SaveData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SaveData;
    return std::tuple{field<&R::name>("name").required(),
                      field<&R::description>("description").required(),
                      field<&R::memory_type>("memory_type").required(),
                      field<&R::content>("content").required()};
  }
};

struct UpdateData {
  std::string id;
  std::string name;
  std::string description;
  std::string memory_type;
  std::string body;
  static constexpr std::string_view kRecordName = "UpdateData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = UpdateData;
    return std::tuple{field<&R::id>("id").required(), field<&R::name>("name").required(),
                      field<&R::description>("description").required(),
                      field<&R::memory_type>("memory_type").required(),
                      field<&R::body>("body").required()};
  }
};

struct ListData {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> memory_type;
  static constexpr std::string_view kRecordName = "ListData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ListData::limit>("limit"),
                      field<&ListData::memory_type>("memory_type")};
  }
};

struct SearchData {
  std::string query;
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view kRecordName = "SearchData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&SearchData::query>("query").required(),
                      field<&SearchData::limit>("limit")};
  }
};

struct IdData {
  std::string id;
  static constexpr std::string_view kRecordName = "IdData";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&IdData::id>("id").required()};
  }
};

struct MemoryItem {
  enum class Op : std::uint8_t { Save, Update, List, Search, Delete, Get };
  Op op = Op::List;
  SaveData save;
  UpdateData update;
  ListData list;
  SearchData search;
  IdData id;  // delete and get
};

class MemoryOps : public agent::tools::Tool {
 public:
  MemoryOps(std::shared_ptr<db::memories::MemoryStore> store,
            std::shared_ptr<agent::runner::TurnModel> model);

  std::string name() const override { return "memory_ops"; }
  std::string display_name() const override { return "记忆管理"; }
  std::string description() const override;
  agent::tools::ToolPermission permission() const override {
    return agent::tools::ToolPermission::Write;
  }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<agent::tools::ToolResult> execute(
      boost::json::value args, const agent::tools::AgentContext& ctx) override;

 private:
  // The answer text of one item, or its error result. Store failures throw.
  boost::asio::awaitable<agent::tools::ToolResult> run_item(const MemoryItem& item,
                                                            const std::string& identity);

  std::shared_ptr<db::memories::MemoryStore> store_;
  std::shared_ptr<agent::runner::TurnModel> model_;
};

}  // namespace nolva::memory::tools

namespace nolva::util::json {
template <>
struct Codec<memory::tools::MemoryItem> {
  static std::string expecting() { return "a memory item"; }
  static void read(const bj::value& v, memory::tools::MemoryItem& out, Reader& r);
};
}  // namespace nolva::util::json
