#pragma once

namespace nolva::app {

// Runs the application and returns the process exit code.
int run(int argc, char** argv);

}  // namespace nolva::app
