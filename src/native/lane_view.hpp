#pragma once
// The player's lane as the traffic snapshot reads it from game memory: the lane, the rig's size
// and the traffic light ahead on the truck's way.

#include <optional>
#include <string>

namespace drovara::native {

struct LightAhead {
  // "<lane>/<holder>/<light>": three lower-case hexadecimal game addresses.
  std::string id;
  std::string state;  // "red", "red-amber", "green", "amber", "flashing amber", "off", "unknown"
  double distance_m = 0;  // along the truck's route, rounded to 0.01
};

struct PlayerLaneView {
  bool head_length_known = false;
  double head_length = 0;  // m, rounded to 0.001
  bool trailers_reach_known = false;
  double trailers_reach = 0;  // the whole rig's reach minus the head unit's, m, >= 0
  std::string lane_kind;      // "Road lane" or "Junction path"
  std::string lane_id;        // lower-case hexadecimal lane address
  std::optional<LightAhead> light_ahead;
  double half_width = 1.4;    // m
  double front_extent = 4.0;  // m
  double rig_reach = 65.0;    // m from the head's position
  double lane_position = 0;   // m along the lane, rounded to 0.1
  double lane_length = 0;     // m, rounded to 0.1
};

// The rig's reach behind the head unit as the laws take it: 0 without a view or with the reach unknown.
inline double trailers_reach_or_zero(const std::optional<PlayerLaneView>& view) {
  return view && view->trailers_reach_known ? view->trailers_reach : 0.0;
}

}  // namespace drovara::native
