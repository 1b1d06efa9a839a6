#pragma once
// The comfort monitor's right column: the GPS drive preview of the status seen from the truck,
// as a top-down lane preview or a perspective route projection. The projection is a pure
// function over a whole-pixel canvas rectangle; the drawer only paints its result.

#include <cstdint>
#include <optional>
#include <vector>

#include "overlay/status_view.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

namespace ui {
class Recorder;
}

inline constexpr float kPreviewMinWidth = 220;
inline constexpr float kPreviewHeight = 156;
// Camera heights in metres: the exit markers sit a little lower, so an exit on the route line
// is drawn just above it.
inline constexpr double kRouteCameraHeight = 3.0;
inline constexpr double kExitCameraHeight = 2.8;
inline constexpr const char* kPreviewNoTelemetry = "Waiting for telemetry";
inline constexpr const char* kPreviewNoPath = "Waiting for a GPS DRIVE path";

// The canvas in whole pixels.
struct CanvasRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const CanvasRect&, const CanvasRect&) = default;
};
// The nearest integer, halves away from zero, saturated to 32 bits; NaN gives 0.
std::int32_t whole_pixel(double value);
CanvasRect whole_pixel_rect(double x0, double y0, double x1, double y1);

// Where the truck is: world metres and the heading in turns (1.0 a full circle).
struct TruckPose {
  double x = 0;
  double z = 0;
  double heading = 0;
};
TruckPose truck_pose(const shm::TelemetrySnapshot& telemetry);

struct ScreenPoint {
  double x = 0;
  double y = 0;
};

// One world point on the canvas; none when it is at or inside the 3D near limit or the result
// is not finite.
std::optional<ScreenPoint> project_route_point(const overlay::Point2& point, const TruckPose& truck,
                                               bool projection_3d, const CanvasRect& canvas,
                                               double camera_height = kRouteCameraHeight);
// Every point in order, the dropped ones left out.
std::vector<ScreenPoint> project_route_points(const std::vector<overlay::Point2>& points, const TruckPose& truck,
                                              bool projection_3d, const CanvasRect& canvas,
                                              double camera_height = kRouteCameraHeight);

// The drawer: a canvas max(available width, 220) × 156 at the cursor, painting clipped to it.
void draw_lane_preview(ui::Recorder& recorder, const std::optional<shm::TelemetrySnapshot>& telemetry,
                       const util::Json& status, bool projection_3d, float available_width);

}  // namespace drovara::app
