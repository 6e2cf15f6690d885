#include "app/run.hpp"

#include <cstdio>

namespace nolva::app {

int run(int argc, char** argv) {
  std::puts("NolvaAI Agent Desktop starting...");
  return 0;
}

}  // namespace nolva::app
