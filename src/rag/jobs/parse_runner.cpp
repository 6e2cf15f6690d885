#include "rag/jobs/parse_runner.hpp"

#include <fmt/format.h>

#include "rag/ingest/pipeline.hpp"
#include "runtime/blocking.hpp"

namespace nolva::rag::jobs {

namespace fs = std::filesystem;
namespace bj = boost::json;

ParseChunkRunner::ParseChunkRunner(fs::path root, Settings settings)
    : root_(std::move(root)), settings_(settings) {}

std::optional<fs::path> ParseChunkRunner::source_file(const IngestJob& job) const {
  if (!job.source_path || job.source_path->empty()) return std::nullopt;
  fs::path p(*job.source_path);
  if (p.is_relative()) p = root_ / p;
  std::error_code ec;
  const auto file = fs::weakly_canonical(p, ec);
  const auto root = fs::weakly_canonical(root_, ec);
  if (ec) return std::nullopt;
  // Only below the root: a stored path never reaches the rest of the disk.
  const auto rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return file;
}

boost::asio::awaitable<JobOutcome> ParseChunkRunner::run(IngestJob job, ProgressFn progress,
                                                         runtime::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return cancelled_error();
  progress(IngestJobStage::kParsing, 0);
  auto op = runtime::blocking([this, &job, &cancel, &progress]() -> JobOutcome {
    const auto file = source_file(job);
    if (!file)
      return IngestJobError{IngestJobStage::kParsing, "源文件不在文档库中或路径无效", false};
    if (cancel.is_cancelled()) return cancelled_error();
    const ingest::pipeline::IngestPipeline pipeline(settings_.chunk_size,
                                                    settings_.min_chunk_tokens, settings_.overlap);
    auto parsed = pipeline.process_file(*file);
    if (!parsed) return IngestJobError{IngestJobStage::kParsing, parsed.error(), false};
    progress(IngestJobStage::kParsing, 100);
    progress(IngestJobStage::kChunking, 100);
    bj::object result;
    result["file_type"] = parsed->file_type;
    result["segments"] = parsed->segments.size();
    result["tables"] = parsed->tables.size();
    result["images"] = parsed->images.size();
    result["chunk_count"] = parsed->chunk_count;
    result["total_tokens"] = parsed->total_tokens;
    bj::array warnings;
    for (const auto& w : parsed->warnings) warnings.emplace_back(w);
    result["warnings"] = std::move(warnings);
    return bj::value(std::move(result));
  });
  co_return co_await std::move(op);
}

}  // namespace nolva::rag::jobs
