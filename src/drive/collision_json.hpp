#pragma once
// The JSON forms of the collision guard's records: the verdict object (the status member
// "gps_static_obstacle" and the trace sample's "obstacle") and the scan statistics object (the
// "diagnostics" of the rig capture). Non-finite numbers are written as null.

#include <optional>
#include <string_view>

#include "drive/neighbours.hpp"
#include "util/json_fwd.hpp"

namespace drovara::drive {

namespace guard {
// "road_support", "cone", "barrier", "work_zone_sign", "parked_or_dynamic_vehicle",
// "dynamic_obstacle", "static_obstacle".
std::string_view category_word(ObstacleCategory category);

// Null without a verdict; otherwise "status", "cap_ms", "rejoin" and "trailer_boxes" always, the
// other members only when the verdict carries them. Its texts and boxes are bounded (see
// status_limits.hpp) because the object travels inside the status line.
util::Json verdict_json(const std::optional<CollisionVerdict>& verdict);
}  // namespace guard

namespace capture {
util::Json scan_stats_json(const GuardScanStats& stats);
// The rig capture object without a capture: {"status": "unavailable", "diagnostics": stats}.
util::Json unavailable_capture_json(const GuardScanStats& stats);
}  // namespace capture

}  // namespace drovara::drive
