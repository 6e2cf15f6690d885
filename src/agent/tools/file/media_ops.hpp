#pragma once

// `media_ops`: looks at images with the vision model (`analyze`) and puts images on the
// platform (`upload`). Items run in list order; the first failing item ends the call.
// Local images are found through the scoped rules of locations.hpp; web images are
// fetched by the platform client's guarded download.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/tool.hpp"
#include "llm/types.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools::file {

struct AnalyzeData {
  std::optional<std::string> image_path;
  std::optional<std::string> image_url;
  std::optional<std::string> question;
  static constexpr std::string_view kRecordName = "AnalyzeData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = AnalyzeData;
    return std::tuple{field<&R::image_path>("image_path"), field<&R::image_url>("image_url"),
                      field<&R::question>("question")};
  }
};

struct UploadData {
  std::optional<std::string> image_path;
  std::optional<std::string> image_url;
  static constexpr std::string_view kRecordName = "UploadData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&UploadData::image_path>("image_path"),
                      field<&UploadData::image_url>("image_url")};
  }
};

struct MediaItem {
  enum class Op : std::uint8_t { Analyze, Upload };
  Op op = Op::Analyze;
  AnalyzeData analyze;
  UploadData upload;
};

// One request to the account's vision model; the error is the model error's text.
using VisionCall =
    std::function<boost::asio::awaitable<std::expected<llm::types::LlmResponse, std::string>>(
        std::vector<llm::types::Message>, llm::types::InferenceConfig)>;

// The media type an image of this URL is sent as: by the text after its last ".".
std::string url_media_type(std::string_view url);
// The URL of an upload reply: "url", "file_url" or "imageUrl" when exactly one of them
// is present and a string; empty otherwise.
std::string extract_upload_url(const boost::json::value& reply);

class MediaOps : public Tool {
 public:
  explicit MediaOps(VisionCall vision) : vision_(std::move(vision)) {}

  std::string name() const override { return "media_ops"; }
  std::string display_name() const override { return "媒体管理"; }
  std::string description() const override {
    return "媒体管理（图片分析/上传），items 按列表顺序依次执行。type: analyze | upload";
  }
  ToolPermission permission() const override { return ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

 private:
  boost::asio::awaitable<ToolResult> analyze(const AnalyzeData& d, const AgentContext& ctx) const;
  boost::asio::awaitable<ToolResult> upload(const UploadData& d, const AgentContext& ctx) const;

  VisionCall vision_;
};

}  // namespace nolva::agent::tools::file

namespace nolva::util::json {
template <>
struct Codec<agent::tools::file::MediaItem> {
  static std::string expecting() { return "a media_ops item"; }
  static void read(const bj::value& v, agent::tools::file::MediaItem& out, Reader& r);
};
}  // namespace nolva::util::json
