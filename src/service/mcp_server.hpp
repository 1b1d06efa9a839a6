#pragma once
// The MCP server: JSON-RPC 2.0 requests one per line on an input stream, one reply line each on
// an output stream. McpServer is the session of one run: it owns the lazily acquired control
// service and its own read-only telemetry link, and releases both when the run ends.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/control_service.hpp"
#include "service/mcp_telemetry.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service::mcp {

inline constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";
// A longer input line is refused without being held in memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} * 1024 * 1024;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// How a session reaches the controller and the game.
struct McpDeps {
  AcquireService acquire_service;
  OpenTelemetryLink open_telemetry_link;
};

class McpServer {
 public:
  explicit McpServer(McpDeps deps);
  ~McpServer();  // closes the session
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The reply to one request value; none means nothing is written.
  std::optional<util::Json> handle_request(const util::Json& request);

  // One tool call: a value or a failure text.
  util::Result<util::Json> call_tool(const std::string& name, const util::Json& arguments);

  // The held control service, acquired on first use; a failed acquisition is retried next time.
  util::Result<ControlService*> service();
  // One frame through the session's own link, connecting it when needed.
  util::Result<shm::TelemetrySnapshot> read_telemetry();
  // The reply of drive and press_button after their operation succeeded.
  util::Json drive_status_view();
  // The tool results of get_status, get_telemetry and get_job.
  util::Result<util::Json> status_view();
  util::Result<util::Json> telemetry_view();
  util::Result<util::Json> job_tool_view();

  // Releases the controls when drive, hold_button or autopilot_engage was used, closes the
  // service and disconnects the link. Safe to call more than once.
  void close();

  bool controls_used() const { return controls_used_; }
  bool holds_service() const { return control_service_ != nullptr; }
  bool holds_telemetry_link() const { return telemetry_link_ != nullptr; }

 private:
  McpDeps deps_;
  std::unique_ptr<ControlService> control_service_;
  std::unique_ptr<TelemetryLink> telemetry_link_;
  bool controls_used_ = false;
};

// The "tools/call" result of a tool's outcome: a failure text becomes the payload {"error": text};
// "isError" is set for a failure and for an object whose "error" member is not null.
util::Json tool_call_result(util::Result<util::Json> outcome);

// Writes the reply as one compact JSON line and flushes; a failure gives "JSON encode error: ..."
// or "stdout write error: ...".
util::Status write_reply_line(std::ostream& out, const util::Json& reply);

// Runs the whole server until the input ends (success), the input fails ("stdin read error: ...")
// or a reply cannot be written. The session is closed on every way out.
util::Status run_stdio_server(std::istream& in, std::ostream& out, McpDeps deps);

}  // namespace drovara::service::mcp
