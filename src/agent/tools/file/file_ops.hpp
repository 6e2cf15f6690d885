#pragma once

// `file_ops`: the agent's file tool. Items run in list order — import, list, read,
// search, write, edit, delete, parse — and the first failing item ends the call with its
// own result. Everything it reads or writes goes through the scoped rules of
// locations.hpp; `import` takes in only the account's own files or those the import gate
// admits (files the user picked or registered).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/file/locations.hpp"
#include "agent/tools/tool.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools::file {

struct ImportData {
  std::string source_path;
  std::optional<std::string> subdirectory;
  static constexpr std::string_view kRecordName = "ImportData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ImportData::source_path>("source_path").required(),
                      field<&ImportData::subdirectory>("subdirectory")};
  }
};

struct ListFilesData {
  std::optional<std::string> subdirectory;
  static constexpr std::string_view kRecordName = "ListFilesData";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ListFilesData::subdirectory>("subdirectory")};
  }
};

struct ReadFileData {
  std::string file_path;
  std::optional<std::uint32_t> max_chars;
  std::optional<std::uint32_t> offset;
  static constexpr std::string_view kRecordName = "ReadFileData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = ReadFileData;
    return std::tuple{field<&R::file_path>("file_path").required(),
                      field<&R::max_chars>("max_chars"), field<&R::offset>("offset")};
  }
};

struct SearchFilesData {
  std::vector<std::string> file_paths;
  std::vector<std::string> keywords;
  std::optional<std::uint64_t> context_chars;
  std::optional<std::uint64_t> max_results;
  static constexpr std::string_view kRecordName = "SearchFilesData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SearchFilesData;
    return std::tuple{field<&R::file_paths>("file_paths"), field<&R::keywords>("keywords"),
                      field<&R::context_chars>("context_chars"),
                      field<&R::max_results>("max_results")};
  }
};

struct DeleteFileData {
  std::string filename;
  std::optional<std::string> subdirectory;
  static constexpr std::string_view kRecordName = "DeleteFileData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&DeleteFileData::filename>("filename").required(),
                      field<&DeleteFileData::subdirectory>("subdirectory")};
  }
};

struct ParseData {
  std::optional<std::string> file_path;
  std::optional<std::string> file_url;
  std::optional<std::uint64_t> max_chars;
  static constexpr std::string_view kRecordName = "ParseData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = ParseData;
    return std::tuple{field<&R::file_path>("file_path"), field<&R::file_url>("file_url"),
                      field<&R::max_chars>("max_chars")};
  }
};

struct WriteFileData {
  std::string file_path;
  std::string content;
  std::optional<std::string> mode;
  static constexpr std::string_view kRecordName = "WriteFileData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = WriteFileData;
    return std::tuple{field<&R::file_path>("file_path").required(),
                      field<&R::content>("content").required(), field<&R::mode>("mode")};
  }
};

struct EditFileData {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  static constexpr std::string_view kRecordName = "EditFileData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = EditFileData;
    return std::tuple{field<&R::file_path>("file_path").required(),
                      field<&R::old_string>("old_string").required(),
                      field<&R::new_string>("new_string").required(),
                      field<&R::replace_all>("replace_all")};
  }
};

// A JSON array kept as it is.
struct JsonArrayCodec {
  static std::string expecting() { return "a sequence"; }
  static void read(const boost::json::value& v, boost::json::value& out, util::json::Reader& r) {
    if (!v.is_array()) r.fail_type(v, "a sequence");
    out = v;
  }
  static boost::json::value write(const boost::json::value& v, util::json::Writer&) { return v; }
};

struct BatchAddData {
  boost::json::value services;
  static constexpr std::string_view kRecordName = "BatchAddData";
  static constexpr auto record_fields() {
    return std::tuple{
        util::json::field<&BatchAddData::services, JsonArrayCodec>("services").required()};
  }
};

// One item of the envelope: the operation and its data record (only that one is set).
struct FileItem {
  enum class Op : std::uint8_t { Import, List, Read, Search, Delete, Parse, Write, Edit, BatchAdd };
  Op op = Op::List;
  ImportData import;
  ListFilesData list;
  ReadFileData read;
  SearchFilesData search;
  DeleteFileData del;
  ParseData parse;
  WriteFileData write;
  EditFileData edit;
};

// Whether a file outside the account's folders may be imported: the user picked or
// registered it. Called with the canonical source path; blocking is allowed.
using ImportGate = std::function<bool(const fs::path& canonical_source)>;

// Bodies of the operations; each returns its result (an error result ends the call).
ToolResult exec_read(const ReadFileData& d, const AgentContext& ctx,
                     const std::optional<fs::path>& project_root);
ToolResult exec_search(const SearchFilesData& d, const AgentContext& ctx,
                       const std::optional<fs::path>& project_root);
ToolResult exec_write(const WriteFileData& d, const AgentContext& ctx);
ToolResult exec_edit(const EditFileData& d, const AgentContext& ctx);
ToolResult exec_import(const ImportData& d, const AgentContext& ctx, const ImportGate& gate);
ToolResult exec_delete(const DeleteFileData& d, const AgentContext& ctx);
ToolResult exec_list(const ListFilesData& d, const AgentContext& ctx,
                     const std::optional<fs::path>& project_root);
ToolResult exec_parse(const ParseData& d, const AgentContext& ctx,
                      const std::optional<fs::path>& project_root);

// Parses one document through the document parsers (no scope check: callers check),
// saving its web-format pictures into the conversation's images folder.
ToolResult parse_document(const fs::path& file, std::size_t max_chars, const AgentContext& ctx);
// Downloads `file_url` with the platform client's guarded download into a private
// temporary file, parses it and removes it.
boost::asio::awaitable<ToolResult> parse_download(const ParseData& d, const AgentContext& ctx);

// "{stem}_{milliseconds}.{ext}" of the last component ("file", "bin" when missing).
std::string unique_filename(std::string_view name);
// The text files ("txt", "csv", "log", "md", "json") under `folder`, depth-first; every
// folder is visited once, so link cycles end.
void collect_text_files(const fs::path& folder, std::vector<fs::path>& out);

class FileOps : public Tool {
 public:
  explicit FileOps(ImportGate gate = {}) : gate_(std::move(gate)) {}

  std::string name() const override { return "file_ops"; }
  std::string display_name() const override { return "文件管理"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::Write; }
  // Listing, reading, searching and parsing change nothing and stay inside the run's
  // readable scope, so they never wait for approval; every other operation is a write.
  ToolPermission op_permission(const std::optional<std::string>& op) const override;
  OpRisk op_risk(const std::optional<std::string>& op) const override;
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

 private:
  ImportGate gate_;
};

}  // namespace nolva::agent::tools::file

namespace nolva::util::json {
template <>
struct Codec<agent::tools::file::FileItem> {
  static std::string expecting() { return "a file_ops item"; }
  static void read(const bj::value& v, agent::tools::file::FileItem& out, Reader& r);
};
}  // namespace nolva::util::json
