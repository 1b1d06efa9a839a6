#pragma once
// The JSON form of the collision guard's verdict in the status: the status member
// "gps_static_obstacle" and the trace sample's "obstacle". Non-finite numbers are written as
// null. The rig capture's forms are the guard's own.

#include <optional>
#include <string_view>

#include "collision/rig_capture_json.hpp"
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
using collision::capture::scan_stats_json;
using collision::capture::unavailable_capture_json;
}  // namespace capture

}  // namespace drovara::drive
