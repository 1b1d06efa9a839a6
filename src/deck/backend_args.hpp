#pragma once
// The command line the Stream Deck application starts the backend with. The rules are the
// application's own (single or double dash, "name=value" or "name value", unknown options with
// their word skipped), which no option library reproduces, so they are written out here.

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace drovara::deck {

struct BackendArgs {
  std::uint16_t port = 0;  // never 0 once parsed
  std::string plugin_uuid;
  std::string register_event;
  // A JSON text from the application; kept, read by nobody.
  std::string info = "{}";
};

// The arguments after the program name. The first error ends parsing with its message.
util::Result<BackendArgs> parse_backend_args(const std::vector<std::string>& args);

}  // namespace drovara::deck
