#pragma once
// The program's mcp mode: the MCP server on standard input and output. Standard output carries
// the JSON-RPC reply lines and nothing else; log records go to standard error and the log file.

#include <iosfwd>

#include "service/service_acquisition.hpp"
#include "util/result.hpp"

namespace drovara::app {

// Serves one MCP session on std::cin / std::cout until the input ends. Nothing is acquired at
// start: the first tool that needs the controller hosts one made by `make_controller` on the
// service port, or joins the process that already hosts it; the session's telemetry comes from
// the game's shared section through a read-only link of its own.
util::Status run_mcp_mode(const service::AutopilotFactory& make_controller);

// The same over the given streams.
util::Status run_mcp_mode(std::istream& in, std::ostream& out, const service::AutopilotFactory& make_controller);

}  // namespace drovara::app
