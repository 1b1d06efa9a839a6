// drovara_backend: started by the Stream Deck application as the plug-in's backend.
#include <string>
#include <vector>

#include "deck/backend_main.hpp"
#include "platform/command_line.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args = drovara::platform::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program's name
  return drovara::deck::run_backend(args);
}
