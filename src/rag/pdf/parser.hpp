#pragma once

// The parser of ".pdf" files: refuses files that cannot be PDFs with a message naming
// what they look like, then runs the engine chain (main engine, then the fallback). The
// main engine runs in a child process (this program started in its worker mode) with a
// memory limit and a time-out, so a crash or hang inside it costs only the child and the
// document goes to the fallback.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::pdf {

struct PdfSettings {
  // The program started for the isolated engine pass; empty runs the pass in this process
  // under the document lock (tools and benchmarks).
  std::filesystem::path worker_exe;
  std::chrono::milliseconds timeout{120000};
  std::uint64_t memory_bytes = 4ull << 30;
};

class PdfParser final : public ingest::FileParser {
 public:
  explicit PdfParser(PdfSettings settings = {}) : settings_(std::move(settings)) {}
  ingest::ParseResult parse(const std::filesystem::path& path) const override;
  std::vector<std::string_view> supported_types() const override { return {"pdf"}; }

 private:
  PdfSettings settings_;
};

// The refusal text for a file that is not a PDF (size and first bytes), none for a file
// that looks like one. `probe` is the first bytes read (at most 1024).
std::optional<std::string> sniff_non_pdf(std::uint64_t size, std::string_view probe);

// The output, or the empty-output error naming the engine and the file.
ingest::ParseResult ensure_output_not_empty(ingest::ParseOutput out,
                                            const std::filesystem::path& path);

// Makes ".pdf" files route to PdfParser with these settings.
void install_pdf_parser(PdfSettings settings);

// The argument that starts a program in the worker mode.
inline constexpr std::string_view kWorkerFlag = "--nolva-pdf-worker";
// The worker mode: when argv asks for it, runs the engine pass on argv[2], writes the result
// to standard output and returns the exit code; none otherwise.
std::optional<int> run_worker_if_requested(int argc, char** argv);

}  // namespace nolva::rag::pdf
