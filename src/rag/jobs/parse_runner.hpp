#pragma once

// The parse-and-chunk stage as a job runner: reads the job's source file, parses it by
// extension, cuts it into chunks and reports the figures as the job's result. Nothing is
// stored; the knowledge-base pipeline runs its later stages as a runner of its own.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "rag/jobs/interfaces.hpp"

namespace nolva::rag::jobs {

class ParseChunkRunner final : public PipelineRunner {
 public:
  struct Settings {
    std::size_t chunk_size = 256;
    std::size_t min_chunk_tokens = 10;
    std::size_t overlap = 50;
  };

  // Sources are read only from under `root` (a relative source path is taken from there).
  ParseChunkRunner(std::filesystem::path root, Settings settings);

  boost::asio::awaitable<JobOutcome> run(IngestJob job, ProgressFn progress,
                                         runtime::CancellationToken cancel) override;

  // The file a job's source names, when it lies under the root. Blocking.
  std::optional<std::filesystem::path> source_file(const IngestJob& job) const;

 private:
  std::filesystem::path root_;
  Settings settings_;
};

}  // namespace nolva::rag::jobs
