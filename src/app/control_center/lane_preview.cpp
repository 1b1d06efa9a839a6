/*
 * Turns the GPS path and exit points carried by the status into canvas positions as seen from the
 * truck and paints them. Each point goes from world metres into the truck's heading frame, then
 * through a flat or a perspective mapping, and is dropped if it cannot be placed. The drawer
 * reserves the canvas first, then paints either a waiting text or the preview in layers. Both ways
 * out pop the clip rectangle and record the text shown.
 */
#include "app/control_center/lane_preview.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/control_center/status_keys.hpp"
#include "app/control_center/ui_layer.hpp"
#include "overlay/route_preview.hpp"
#include "util/plane_math.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

// Exclusive: a depth of exactly 1.2 is dropped as well.
constexpr double kNearLimit = 1.2;  // metres in front of the camera
constexpr double kHorizonRow = 0.22;

constexpr float kCanvasRounding = 6;
constexpr float kRouteWidth = 2.5f;
constexpr float kExitRadius = 4;
constexpr float kPlaceholderSize = 12;
constexpr float kTitleSize = 11;
constexpr ImU32 preview_colour(int r, int g, int b) { return IM_COL32(r, g, b, 255); }
constexpr ImU32 kCanvasFill = preview_colour(11, 19, 34);
constexpr ImU32 kCanvasOutline = preview_colour(51, 65, 85);
constexpr ImU32 kRouteTeal = preview_colour(45, 212, 191);
constexpr ImU32 kTitleColour = preview_colour(241, 245, 249);
constexpr ImU32 kPlaceholderColour = preview_colour(148, 163, 184);

ImVec2 canvas_point(const ScreenPoint& p) { return ImVec2(static_cast<float>(p.x), static_cast<float>(p.y)); }

// Items are stored relative to the main viewport, so their positions do not change when the window
// is moved on the desktop. The rectangle is the whole canvas, while the colour is that of the
// text.
void record_preview(ui::Recorder& recorder, const char* text, ImVec2 min, ImVec2 max, Rgb colour) {
  const ImVec2 origin = ImGui::GetMainViewport()->Pos;
  recorder.add(ui::Item{"lane_preview", text, min.x - origin.x, min.y - origin.y, max.x - min.x, max.y - min.y,
                        colour, true});
}

// Measures the text without wrapping, then splits the leftover space evenly: a text 120 wide on a
// canvas 220 wide starts 50 from the left edge.
void centred_placeholder(ImDrawList& list, ImVec2 min, ImVec2 max, const char* text) {
  ImFont* font = ImGui::GetFont();
  const ImVec2 size = font->CalcTextSizeA(kPlaceholderSize, FLT_MAX, 0, text);
  const ImVec2 at((min.x + max.x - size.x) * 0.5f, (min.y + max.y - size.y) * 0.5f);
  list.AddText(font, kPlaceholderSize, at, kPlaceholderColour, text);
}

}  // namespace

// NaN must go first: it fails both limit comparisons and would reach the cast, which is undefined
// for it. Rounding comes before the comparisons, so the cast sees only values strictly between the
// limits; 2147483646.6 rounds up to the maximum and is returned as such.
std::int32_t whole_pixel(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

// Width and height are rounded from the exact differences, not from the rounded edges, so the
// right edge can land a pixel off: 10.5 to 231 gives left 11 and width 221 (from 220.5), which
// ends at 232.
CanvasRect whole_pixel_rect(double x0, double y0, double x1, double y1) {
  return CanvasRect{whole_pixel(x0), whole_pixel(y0), whole_pixel(x1 - x0), whole_pixel(y1 - y0)};
}

TruckPose truck_pose(const shm::TelemetrySnapshot& telemetry) {
  return TruckPose{telemetry.pos_x, telemetry.pos_z, static_cast<double>(telemetry.heading)};
}

// The camera height and the near limit count only in 3D. In 2D a point is dropped only when its
// result is not finite.
std::optional<ScreenPoint> project_route_point(const overlay::Point2& point, const TruckPose& truck,
                                               bool projection_3d, const CanvasRect& canvas, double camera_height) {
  const overlay::TruckPoint p = util::to_heading_frame(point[0], point[1], truck.x, truck.z, truck.heading);
  // The box is anchored at its horizontal middle and its top: left 10 and width 220 give 120.
  const overlay::PreviewBox box{canvas.left + canvas.width * 0.5, static_cast<double>(canvas.top),
                                static_cast<double>(canvas.height)};
  overlay::BoxPoint at;
  if (!projection_3d) {
    at = overlay::lane_2d_in_box(p, box);
  } else {
    const overlay::CameraView view = overlay::camera_view(p, camera_height, box);
    // Also false for NaN: a point that cannot be placed is not drawn.
    if (!(view.depth > kNearLimit)) return std::nullopt;
    at = view.at;
  }
  if (!std::isfinite(at.x) || !std::isfinite(at.y)) return std::nullopt;
  return ScreenPoint{at.x, at.y};
}

// A dropped point leaves no gap marker, so its neighbours become adjacent: with B dropped from A,
// B, C, the drawn line runs straight from A to C.
std::vector<ScreenPoint> project_route_points(const std::vector<overlay::Point2>& points, const TruckPose& truck,
                                              bool projection_3d, const CanvasRect& canvas, double camera_height) {
  std::vector<ScreenPoint> projected;
  projected.reserve(points.size());
  for (const overlay::Point2& point : points) {
    if (auto screen = project_route_point(point, truck, projection_3d, canvas, camera_height)) {
      projected.push_back(*screen);
    }
  }
  return projected;
}

void draw_lane_preview(ui::Recorder& recorder, const std::optional<shm::TelemetrySnapshot>& telemetry,
                       const Json& status, bool projection_3d, float available_width) {
  const ImVec2 size(std::max(available_width, kPreviewMinWidth), kPreviewHeight);
  // Read before the dummy item is submitted, since that moves the cursor on.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImGui::Dummy(size);  // hover only: the canvas takes no clicks
  ImDrawList& list = *ImGui::GetWindowDrawList();
  list.PushClipRect(min, max, true);
  list.AddRectFilled(min, max, kCanvasFill, kCanvasRounding);
  list.AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f), kCanvasOutline,
               kCanvasRounding, 0, 1.0f);

  const Json* geometry = util::json_member(status, "gps_preview_geometry");
  const Json* point_list = util::json_member(geometry, "points");
  const std::vector<overlay::Point2> points =
      point_list != nullptr ? overlay::parse_points_2d(*point_list) : std::vector<overlay::Point2>{};
  // The same grey as the painted placeholder, in the form the recorder takes.
  const Rgb placeholder{148, 163, 184};
  // Missing telemetry wins when both are missing. The count is of parsed points, before
  // projection, so a path whose points are then mostly dropped still gets the titled canvas.
  if (!telemetry || points.size() < 2) {
    const char* text = !telemetry ? kPreviewNoTelemetry : kPreviewNoPath;
    centred_placeholder(list, min, max, text);
    list.PopClipRect();
    record_preview(recorder, text, min, max, placeholder);
    return;
  }

  const CanvasRect canvas = whole_pixel_rect(min.x, min.y, max.x, max.y);
  const TruckPose truck = truck_pose(*telemetry);
  // Uses the default camera height, unlike the exits below.
  const std::vector<ScreenPoint> route = project_route_points(points, truck, projection_3d, canvas);
  // Painted before the route so that the route lies over it.
  if (projection_3d) {
    const float horizon = min.y + static_cast<float>(kHorizonRow) * (max.y - min.y);
    list.AddLine(ImVec2(min.x + 4, horizon), ImVec2(max.x - 4, horizon), kCanvasOutline, 1.0f);
  }
  // Counted again because the near limit may have dropped points; a line needs two.
  if (route.size() >= 2) {
    std::vector<ImVec2> line;
    line.reserve(route.size());
    for (const ScreenPoint& p : route) line.push_back(canvas_point(p));
    list.AddPolyline(line.data(), static_cast<int>(line.size()), kRouteTeal, ImDrawFlags_None, kRouteWidth);
  }
  if (geometry != nullptr && geometry->is_object()) {
    const Json* exit_list = util::json_member(geometry, "exits");
    const std::vector<overlay::Point2> exits =
        exit_list != nullptr ? overlay::parse_points_2d(*exit_list) : std::vector<overlay::Point2>{};
    // Exits are placed one by one and do not depend on the route line: a single exit is drawn even
    // when too few route points remain.
    for (const overlay::Point2& exit : exits) {
      if (auto p = project_route_point(exit, truck, projection_3d, canvas, kExitCameraHeight)) {
        list.AddCircleFilled(canvas_point(*p), kExitRadius, kRouteTeal);
      }
    }
  }
  const char* title = projection_3d ? "3D Route Projection" : "2D Lane Preview";
  list.AddText(ImGui::GetFont(), kTitleSize, ImVec2(min.x + 8, min.y + 6), kTitleColour, title);
  list.PopClipRect();
  record_preview(recorder, title, min, max, Rgb{241, 245, 249});
}

}  // namespace drovara::app
