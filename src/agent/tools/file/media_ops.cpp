#include "agent/tools/file/media_ops.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "agent/tools/file/envelope.hpp"
#include "agent/tools/file/locations.hpp"
#include "agent/tools/guard.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "platform/http.hpp"
#include "runtime/semaphore.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::util::json {

void Codec<agent::tools::file::MediaItem>::read(const bj::value& v,
                                                agent::tools::file::MediaItem& out, Reader& r) {
  using namespace agent::tools::file;
  static constexpr std::array<std::string_view, 2> kOps = {"analyze", "upload"};
  const auto item = agent::tools::meta::read_typed_item(v, kOps, true, r);
  out.op = static_cast<MediaItem::Op>(item.op);
  if (out.op == MediaItem::Op::Analyze) {
    out.analyze = agent::tools::meta::read_item_data<AnalyzeData>(*item.data, r);
  } else {
    out.upload = agent::tools::meta::read_item_data<UploadData>(*item.data, r);
  }
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::file {

namespace bj = boost::json;

namespace {

constexpr std::string_view kDefaultQuestion =
    "请详细描述这张图片的内容。如果有文字、数据或表格，请提取出来。";
constexpr std::string_view kUploadPath = "/upload?purpose=services";

// At most two vision calls at a time in the whole process.
runtime::Semaphore& vision_permits() {
  static runtime::Semaphore permits(2);
  return permits;
}

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The image types sent as they are; none for any other extension.
std::optional<std::string> web_image_type(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

std::string extension_of(const fs::path& p) {
  auto ext = p.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !util::is_valid_utf8(ext)) return "png";
  return lower(ext);
}

std::string not_found(std::string_view name) {
  return fmt::format(
      "图片文件未找到: {}（已搜索 session/images、session、media 目录，支持传文件名自动查找）",
      name);
}

}  // namespace

std::string url_media_type(std::string_view url) {
  const auto dot = url.rfind('.');
  const auto ext = lower(std::string(dot == std::string_view::npos ? url : url.substr(dot + 1)));
  return web_image_type(ext).value_or("image/png");
}

std::string extract_upload_url(const bj::value& reply) {
  if (!reply.is_object()) return {};
  std::string url;
  int found = 0;
  for (std::string_view key : {"url", "file_url", "imageUrl"}) {
    const auto* v = reply.get_object().if_contains(key);
    if (v == nullptr) continue;
    if (!v->is_string()) return {};
    url = std::string(v->get_string());
    ++found;
  }
  return found == 1 ? url : std::string();
}

boost::asio::awaitable<ToolResult> MediaOps::analyze(const AnalyzeData& d,
                                                     const AgentContext& ctx) const {
  auto question = std::string(trim(d.question.value_or("")));
  if (question.empty()) question = kDefaultQuestion;
  const auto url = std::string(trim(d.image_url.value_or("")));
  const auto path_text_given = std::string(trim(d.image_path.value_or("")));
  std::string bytes, media_type, source;
  if (!url.empty()) {
    source = url;
    if (!ctx.platform) co_return ToolResult::error("下载图片失败: 平台客户端不可用");
    std::string failure;
    try {
      auto download = ctx.platform->get_raw(url);
      bytes = co_await std::move(download);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) co_return ToolResult::error(fmt::format("下载图片失败: {}", failure));
    media_type = url_media_type(url);
  } else if (!path_text_given.empty()) {
    source = path_text_given;
    const auto path = resolve_file_path_scoped(path_text_given, ctx, std::nullopt);
    if (!path) co_return ToolResult::error(not_found(path_text_given));
    const auto ext = extension_of(*path);
    const auto type = web_image_type(ext);
    // Other raster formats would need converting; without a decoder they are refused.
    if (!type) {
      co_return ToolResult::error(
          fmt::format("不支持的图片格式 ({}): 仅支持 jpg / jpeg / png / gif / webp", ext));
    }
    try {
      bytes = util::read_file(*path);
    } catch (const std::exception& e) {
      co_return ToolResult::error(fmt::format("读取图片失败: {}", e.what()));
    }
    media_type = *type;
  } else {
    co_return ToolResult::error("需要提供 image_url 或 image_path 参数");
  }

  llm::types::Message message;
  message.role = llm::types::MessageRole::User;
  message.content.push_back(llm::types::TextPart{question});
  message.content.push_back(llm::types::ImagePart{util::base64_encode(bytes), media_type});
  llm::types::InferenceConfig config;
  config.temperature = 0.3f;
  config.max_tokens = 4096;
  if (!vision_) co_return ToolResult::error("多模态模型调用失败: 未配置视觉模型");
  auto permit = co_await vision_permits().acquire();
  std::vector<llm::types::Message> messages;
  messages.push_back(std::move(message));
  auto call = vision_(std::move(messages), config);
  auto reply = co_await std::move(call);
  permit.release();
  if (!reply) co_return ToolResult::error(fmt::format("多模态模型调用失败: {}", reply.error()));
  const std::uint64_t tokens =
      std::uint64_t{reply->usage.input_tokens} + reply->usage.output_tokens;
  co_return ToolResult::success_with_data(ToolResult::maybe_truncate(reply->content),
                                          bj::object{{"source", source}, {"tokens_used", tokens}});
}

boost::asio::awaitable<ToolResult> MediaOps::upload(const UploadData& d,
                                                    const AgentContext& ctx) const {
  const auto url = std::string(trim(d.image_url.value_or("")));
  if (!url.empty()) {
    co_return ToolResult::success_with_data(
        ToolResult::maybe_truncate(fmt::format("图片已在云端，URL: {}", url)),
        bj::object{{"url", url}});
  }
  const auto name = std::string(trim(d.image_path.value_or("")));
  if (name.empty()) co_return ToolResult::error("需要 image_path 或 image_url 参数");
  const auto path = resolve_file_path_scoped(name, ctx, std::nullopt);
  if (!path) co_return ToolResult::error(not_found(name));
  const auto last = path->filename().native();
  const std::string file_name = util::is_valid_utf8(last) && !last.empty() ? last : "image.png";
  std::string bytes;
  try {
    bytes = util::read_file(*path);
  } catch (const std::exception& e) {
    co_return ToolResult::error(fmt::format("读取图片失败: {}", e.what()));
  }
  const auto type = web_image_type(extension_of(*path)).value_or("application/octet-stream");
  if (!ctx.platform) co_return ToolResult::error("图片上传失败: 平台客户端不可用");
  std::string failure;
  bj::value reply;
  try {
    auto sending =
        ctx.platform->upload_file(std::string(kUploadPath), file_name, std::move(bytes), type);
    auto doc = co_await std::move(sending);
    reply = std::move(doc.value);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return ToolResult::error(fmt::format("图片上传失败: {}", failure));
  const auto uploaded = extract_upload_url(reply);
  if (uploaded.empty()) co_return ToolResult::error("上传成功但未返回 URL");
  co_return ToolResult::success_with_data(
      ToolResult::maybe_truncate(
          fmt::format("图片已上传。\n文件名: {}\nURL: {}", file_name, uploaded)),
      bj::object{{"url", uploaded}, {"file_name", file_name}});
}

bj::value MediaOps::parameters_schema() const {
  return envelope_schema(
      bj::array{"analyze", "upload"},
      "analyze: 分析图片内容。data = {image_path(str,可选): "
      "文件名或路径(自动从session/images等目录查找), image_url(str,可选): 图片URL, "
      "question(str,可选): 分析指令}\n"
      "upload: 上传图片。data = {image_path(str,可选): 文件名或路径(自动查找), "
      "image_url(str,可选): 已有URL}",
      "按顺序执行的媒体操作列表");
}

boost::asio::awaitable<ToolResult> MediaOps::execute(bj::value args, const AgentContext& ctx) {
  const auto items =
      read_envelope<MediaItem>(args, R"({"items":[{"type":"analyze|upload","data":{...}}]})");
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ToolResult r;
    if (items[i].op == MediaItem::Op::Upload) {
      if (auto refused =
              tools::guard::block_main_caller(ctx, "media_ops.upload", std::nullopt,
                                              "上传到平台资源池会消耗存储且产生对外可访问 "
                                              "URL，应由业务 SubAgent 在明确目的时执行（走 "
                                              "subagent_blueprint.propose 起自定义）")) {
        co_return prefix_index(i, std::move(*refused));
      }
      r = co_await upload(items[i].upload, ctx);
    } else {
      r = co_await analyze(items[i].analyze, ctx);
    }
    if (r.is_error) co_return prefix_index(i, std::move(r));
    if (i > 0) joined += '\n';
    joined += fmt::format("[{}] {}", i, r.content);
  }
  co_return ToolResult::success(ToolResult::maybe_truncate(std::move(joined)));
}

}  // namespace nolva::agent::tools::file
