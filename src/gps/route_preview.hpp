#pragma once
// Small readers of the lane path ahead: the preview points the user interfaces draw, the side of
// the next turn (for the blinkers), whether the truck sits aligned on a straight lane, and the
// recentre-or-departure check of the GPS drive step. Pure: no state, no game memory.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/lane_record.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::gps {

// Points along the lane path ahead (at most 32 over at most 60 m, in driving order) and the last
// point of every tagged lane the preview covers to its end; world x and z, metres.
struct PreviewGeometry {
  std::vector<shm::Vec2> points;
  std::vector<shm::Vec2> exits;
};

namespace gps_drive {

// lanes[0] is the truck's lane and t0 its parameter there; lateral_offset (m, positive right) is
// the running manoeuvre's offset, else 0.
PreviewGeometry sample_preview_points(std::span<const native::LaneCurve> lanes, double t0, double lateral_offset);

// "l" or "r": the side of the marked branch ahead, else of the next junction's turn; none when
// neither scan finds one.
std::optional<std::string> turn_side_ahead(std::span<const native::LaneCurve> lanes, double t0, double v);

// The truck within 0.2 m of its lane line, heading along it within 1°, on a lane that stays
// straight (1°, 0.16 m) for clamp(0.6 v + 5, 10, 20) m.
bool is_aligned_straight_ahead(std::span<const native::LaneCurve> lanes, double t0, double x, double z,
                               float heading, double v);

struct LaneDepartureInput {
  double x = 0, z = 0;
  float heading = 0;  // turns
  double speed = 0;
  std::optional<double> yaw_rate;
  double steering_input = 0;
  double lateral_m = 0;  // the truck's offset from its lane line, positive right
  bool recovering = false;
  bool second_hold = false;
  bool long_truck = false;
  bool check_pending = false;  // no recentre this tick
  double lat_limit_m = 1.35;          // lane_departure_lat_m
  double long_wb_lat_limit_m = 1.65;  // lane_departure_long_wb_lat_m
  double coach_turn_limit_m = 2.45;   // lane_departure_coach_turn_m
};

// For a truck more than 0.85 m off its lane line: true to steer back, false to carry on, or
// LaneDeparture when it is too far off, too fast, and not on its way back.
native::NativeResult<bool> check_lane_departure(std::span<const native::LaneCurve> lanes, double t0,
                                                const LaneDepartureInput& in);

}  // namespace gps_drive
}  // namespace drovara::gps
