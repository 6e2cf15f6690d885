#include <filesystem>

#include "app/run.hpp"
#include "rag/pdf/parser.hpp"

int main(int argc, char** argv) {
  // The PDF engine pass runs in a child: this same program started in its worker mode.
  if (auto rc = nolva::rag::pdf::run_worker_if_requested(argc, argv)) return *rc;
  std::error_code ec;
  nolva::rag::pdf::install_pdf_parser(
      {.worker_exe = std::filesystem::read_symlink("/proc/self/exe", ec)});
  return nolva::app::run(argc, argv);
}
