// Entry point of ets_ats_drovara.

#include <string>
#include <vector>

#include "app/program_main.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return drovara::app::run_main(args);
}
