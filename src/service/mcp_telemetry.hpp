#pragma once
// The MCP server's read-only access to the game's telemetry and the views built from it: the
// compact driving summary, the job view (from a snapshot or from the controller's telemetry
// object) and the sorted feature-name list.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service::mcp {

inline constexpr std::string_view kPluginNotRunning = "game telemetry plugin not running";

// A read-only link to the plug-in's shared section with automatic game choice. It never takes
// control ownership and never writes the control block.
class TelemetryLink {
 public:
  virtual ~TelemetryLink() = default;
  // One attempt without waiting; the failure's text is not needed by the MCP server.
  virtual bool connect_once() = 0;
  virtual bool is_connected() const = 0;
  // One frame, or the display text of the link's error.
  virtual util::Result<shm::TelemetrySnapshot> read_telemetry() const = 0;
  virtual void disconnect() = 0;
};

// Creates a new unconnected link; null when no link can be created.
using OpenTelemetryLink = std::function<std::unique_ptr<TelemetryLink>()>;

// The session's link over the plug-in's shared section (automatic game choice), with the given
// section base name; empty means the game link's default.
OpenTelemetryLink shm_telemetry_link_factory(std::string section_base = {});

// Rounds to `decimals` places with ties away from zero, in double precision.
double round_to(double value, int decimals);

// The driving summary: speeds, cruise, gear, rpm, heading, navigation, engine and parking brake.
util::Json driving_summary(const shm::TelemetrySnapshot& snapshot, bool engaged);

// The job view of a snapshot read directly.
util::Json job_view(const shm::TelemetrySnapshot& snapshot);

// The job view of the controller's telemetry object, used when the direct read failed.
util::Json job_view_from_telemetry_json(const util::Json& telemetry);

// "company, city" with commas and spaces trimmed from both ends.
std::string join_place(std::string_view company, std::string_view city);

// The 26 feature switch names in ascending byte order.
std::vector<std::string> feature_names();

}  // namespace drovara::service::mcp
