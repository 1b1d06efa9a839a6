#pragma once
// The JSON forms of the rig capture and of the guard's scan statistics (its "diagnostics").
// Non-finite numbers are written as null.

#include "collision/collision_guard.hpp"
#include "util/json_fwd.hpp"

namespace drovara::collision::capture {

util::Json scan_stats_json(const GuardScanStats& stats);
// The rig capture object without a capture: {"available": false, "diagnostics": stats}.
util::Json unavailable_capture_json(const GuardScanStats& stats);

}  // namespace drovara::collision::capture
