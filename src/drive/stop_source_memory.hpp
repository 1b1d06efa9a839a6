#pragma once
// What the follow, stop and sign speed sources remember between ticks so that a stop once begun
// is carried through. Kept in the step state (the status shows a stopped vehicle that went out
// of sight) and reset per drive.

#include <limits>
#include <optional>
#include <string>

namespace drovara::drive {

// Where and when the remembered stopped vehicle was last seen on the truck's path.
struct StoppedVehicleSighting {
  double at = 0;       // loop time, s
  double gap_m = 0;    // its gap ahead of the truck then, m
  double truck_x = 0;  // the truck's position then, m
  double truck_z = 0;
};

// A remembered stopped vehicle that is no longer seen: the truck brakes for it, but only for a
// bounded time and distance.
struct StoppedVehicleLost {
  std::string id;
  double last_seen_at = 0;  // loop time, s
};

struct StopSourceMemory {
  // The last speed-sign answer.
  double sign_cap_at = 0;
  double sign_cap_ms = std::numeric_limits<double>::infinity();
  // Key of the red light the truck is stopping or standing for.
  std::optional<std::string> red_light_id;
  // The vehicle ahead the truck stopped behind, since when it has been seen off the truck's
  // path, and its last sighting on the path.
  std::optional<std::string> stopped_vehicle_id;
  std::optional<double> stopped_vehicle_since;
  std::optional<StoppedVehicleSighting> stopped_vehicle_seen;
  // Present while the remembered vehicle is out of sight and still braked for.
  std::optional<StoppedVehicleLost> stopped_vehicle_lost;
  bool lead_stop_latched = false;  // held behind a slow or lost lead vehicle
  // The reason word of the last tick whose stop cap lowered the cap.
  std::optional<std::string> stop_reason;
  bool stop_cap_active = false;  // a stop source capped or held the speed this tick
};

// What the arrival tracker reports of the route's end. Nothing fills it yet: the truck never
// arrives.
struct ArrivalFlags {
  bool arriving = false;
  bool arrived = false;
};

}  // namespace drovara::drive
