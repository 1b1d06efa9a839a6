#include "app/mcp_mode.hpp"

#include <iostream>

#include "config/logging.hpp"
#include "platform/broken_pipe.hpp"
#include "service/mcp_server.hpp"
#include "service/mcp_telemetry.hpp"
#include "service/service_control_adapter.hpp"

namespace drovara::app {
namespace {

constexpr std::string_view kMcpLogTarget = "drovara_app::mcp";

}  // namespace

util::Status run_mcp_mode(std::istream& in, std::ostream& out, const service::AutopilotFactory& make_controller) {
  service::mcp::McpDeps deps{service::acquire_shared_service(make_controller),
                             service::mcp::shm_telemetry_link_factory()};
  config::log_info(kMcpLogTarget, "MCP server reading requests from standard input");
  auto result = service::mcp::run_stdio_server(in, out, std::move(deps));
  if (result) config::log_info(kMcpLogTarget, "MCP input ended; session closed");
  return result;
}

util::Status run_mcp_mode(const service::AutopilotFactory& make_controller) {
  // A client that closes its end of our standard output must end the session through the
  // write error, which releases the controls, not kill the process where it stands.
  platform::report_broken_pipe_as_write_error();
  return run_mcp_mode(std::cin, std::cout, make_controller);
}

}  // namespace drovara::app
