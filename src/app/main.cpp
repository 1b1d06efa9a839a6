// Entry point of ets_ats_drovara.

#include "app/program_main.hpp"
#include "platform/command_line.hpp"

int main(int argc, char** argv) { return drovara::app::run_main(drovara::platform::program_arguments(argc, argv)); }
