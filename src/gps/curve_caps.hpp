#pragma once
// Speed caps from the lane path ahead (curves, junction turns) and from the room left before a
// lane branch or a required merge. Pure functions in m/s: +infinity means no cap, 0 means stop.

#include <span>

#include "native/lane_record.hpp"

namespace drovara::gps::gps_drive {

// The highest speed from which the truck still brakes at b (bj for sharp junction turns) down to
// the lateral-acceleration speed of every curve within the speed's horizon. lanes[0] is the
// truck's lane, t0 its parameter there; d is the rig length (a long rig sweeps wider).
// markers_only examines only turning junction runs and lanes next to junctions; f > 0 is a floor
// under the lateral term on open road.
double curve_speed_cap(std::span<const native::LaneCurve> lanes, double t0, double v, double a, double d,
                       bool markers_only, double f, bool coach, double b, double bj);

// The same idea for junction and lane-change curves, with their own lateral acceleration aj and
// deceleration bj on junction lanes.
double lane_curvature_cap(std::span<const native::LaneCurve> lanes, double t0, double v, double d, double a,
                          double aj, double b, double bj);

// While waiting for a traffic gap at a lane branch `room_m` ahead; nav_limit is the navigation
// speed limit (m/s, +inf or 0 when none).
double branch_gap_cap(double room_m, double v, double nav_limit, bool company_entry_ahead);

// While a required merge has not started (or is under way), `room_m` before the lane ends.
double merge_wait_cap(bool merging, bool topology_ok, bool gap_ok, bool speed_or_distance_blocked, double room_m,
                      double v, double nav_limit, double nav_distance_m, bool company_entry_ahead,
                      bool flagged_road_ahead, double floor_ratio, double floor_min_ms);

}  // namespace drovara::gps::gps_drive
