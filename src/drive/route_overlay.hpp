#pragma once
// What the route overlay section reads of a tick: the path the GPS section sampled, where the
// truck stands and what the tick decided.

#include <limits>
#include <optional>
#include <string>

#include "drive/neighbours.hpp"
#include "gps/route_preview.hpp"

namespace drovara::drive::sections {

struct RouteOverlayInputs {
  const gps::PreviewGeometry* geometry = nullptr;  // the path sampled this tick; null: none
  double pos_x = 0;                                // world metres
  double pos_z = 0;
  float heading = 0;  // turns
  std::string word;   // the published GPS DRIVE word
  double speed_ms = 0;
  double target_speed_ms = 0;  // the tick's cap
  // Lowest curve cap of the tick, m/s; +infinity when no curve limits.
  double curve_cap_ms = std::numeric_limits<double>::infinity();
  std::optional<std::string> cap_reason;  // the published target's reason
  double steer = 0;                       // the steering sent
  std::optional<LightAhead> light;
  std::optional<std::string> indicator;  // the GPS section's request, "l" or "r"
};

}  // namespace drovara::drive::sections
