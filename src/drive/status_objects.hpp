#pragma once
// The records of the GPS drive that the status snapshot shows (the cross-traffic verdict, the
// route preview and the control step's route overlay) and the JSON forms of the snapshot's
// nested objects: settings, features, gps_crossing, the route preview and the overlay.
// Non-finite numbers are written as null; nothing is rounded.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/features.hpp"
#include "config/settings.hpp"
#include "drive/driving_helpers.hpp"
#include "gps/cross_traffic.hpp"
#include "gps/route_preview.hpp"
#include "shm/lane_curve.hpp"
#include "util/json_fwd.hpp"

namespace drovara::drive {

// The verdict of the junction cross-traffic check is GPS route following's record.
using gps::CrossingResult;

// The route preview is GPS route following's record (its sampler fills it).
using RoutePreview = gps::PreviewGeometry;

// What the control step shows of the route while GPS driving.
struct RouteOverlay {
  RoutePreview route;
  std::vector<PreviewPixel> projected_points;
  std::vector<PreviewPixel> projected_exits;
  std::string state;  // the GPS drive status word when the record was made
  double speed_ms = 0;
  double target_speed_ms = 0;
  std::optional<double> cap_ms;
  std::optional<std::string> cap_reason;
  double steer = 0;
  std::optional<std::string> signal;
  std::optional<double> signal_distance_m;
  std::optional<std::string> indicator;
};

namespace autopilot {

// The 29 settings under their config.json keys.
util::Json settings_status_json(const config::Settings& settings);
// The 26 feature switches as booleans.
util::Json features_status_json(const config::Features& features);
util::Json crossing_json(const CrossingResult& crossing);
// {"exits", "points"}: [x, z] pairs in order. Each list keeps at most the sampler's 32 points.
util::Json route_preview_json(const RoutePreview& preview);
util::Json route_overlay_json(const RouteOverlay& overlay);

}  // namespace autopilot
}  // namespace drovara::drive
