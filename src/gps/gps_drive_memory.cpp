/*
 * Resets the record by moving a default-built one over it, with the softer reset carrying selected
 * values around the full one. The two queries only read the manoeuvre fields and change nothing.
 */
#include "gps/gps_drive_memory.hpp"

#include <cmath>

namespace drovara::gps {

GpsDriveState word_of(const native::NativeError& error) { return std::string(error.word()); }

void GpsDriveMemory::reset() {
  // A field added later falls back to its default unless it is copied here.
  GpsDriveMemory fresh;
  fresh.lane_width_m = lane_width_m;
  fresh.tuning = tuning;
  *this = std::move(fresh);
}

void GpsDriveMemory::soft_reset() {
  native::TrafficSnapshot kept_traffic = std::move(traffic);
  const double kept_reference_speed = reference_speed_ms;
  const double kept_wheelbase = wheelbase_m;
  const double kept_trailer = trailer_axle_m;
  std::optional<StaticObstacleNote> kept_obstacle = std::move(static_obstacle);
  const double kept_turn_hold = turn_hold_until;
  const double kept_recenter_hold = recenter_hold_until;
  const double kept_junction_hold = junction_hold_until;
  // This overwrites the whole record, so each kept value must be saved above and restored below.
  reset();
  traffic = std::move(kept_traffic);
  reference_speed_ms = kept_reference_speed;
  wheelbase_m = kept_wheelbase;
  trailer_axle_m = kept_trailer;
  static_obstacle = std::move(kept_obstacle);
  turn_hold_until = kept_turn_hold;
  recenter_hold_until = kept_recenter_hold;
  junction_hold_until = kept_junction_hold;
}

bool GpsDriveMemory::has_lane_maneuver() const {
  return maneuver_active && (maneuver_kind == "pass" || maneuver_kind == "return" || maneuver_kind == "keep_right");
}

namespace gps_drive {

bool in_maneuver_window(double x, const GpsDriveMemory& memory) {
  const double d = memory.maneuver_offset_m;
  if (d == 0) return false;
  const bool keep_right = memory.maneuver_kind == "keep_right";
  const double lo = keep_right ? -0.65 : -0.5;
  const double hi = keep_right ? 1.25 : 1.15;
  const double margin = keep_right ? 1.25 : 0.5;
  // Dividing by the signed offset mirrors the window for left targets: d = -3.5 with x = 2 gives
  // -0.57, outside for a pass but inside for keep_right.
  const double ratio = x / d;
  return lo <= ratio && ratio <= hi && std::fabs(x) < margin + std::fabs(d);
}

}  // namespace gps_drive
}  // namespace drovara::gps
