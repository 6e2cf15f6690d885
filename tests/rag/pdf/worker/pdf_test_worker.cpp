// The PDF worker mode as the application runs it, in a small program of its own so the
// tests need not build the whole application. Two switches let the tests stand in for
// an engine that dies or hangs on a document.

#include <csignal>
#include <cstdlib>
#include <thread>

#include "rag/pdf/parser.hpp"

int main(int argc, char** argv) {
  if (std::getenv("NOLVA_TEST_WORKER_CRASH") != nullptr) std::raise(SIGSEGV);
  if (std::getenv("NOLVA_TEST_WORKER_HANG") != nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (auto rc = nolva::rag::pdf::run_worker_if_requested(argc, argv)) return *rc;
  return 2;
}
