#include "app/run.hpp"

int main(int argc, char** argv) { return nolva::app::run(argc, argv); }
