#pragma once
// The HUD's route preview box: the GPS drive's route around the truck, either top-down (2D lane
// preview) or seen from a virtual camera behind and above the truck (3D route projection), with
// exits, obstacle outlines, the contact triangle and a marker for the truck.

#include <cstdint>
#include <optional>
#include <vector>

#include "overlay/hud_canvas.hpp"
#include "overlay/status_view.hpp"
#include "util/plane_math.hpp"

namespace drovara::overlay {

inline constexpr std::int32_t kRoutePreviewHeight = 164;

// A ground point in the truck's frame, metres.
using TruckPoint = util::HeadingFramePoint;

struct ScreenPoint {
  float x = 0;
  float y = 0;
};

// World ground position (x, z) into the truck's frame of the view's position and heading.
TruckPoint to_truck_frame(const StatusView& view, double x, double z);

// A box a route preview is drawn in, pixels: the truck's column, the top row and the height. The
// HUD's box and the control center's canvas are two sizes of the one picture.
struct PreviewBox {
  double centre_x = 0;
  double top = 0;
  double height = kRoutePreviewHeight;
};
struct BoxPoint {
  double x = 0;
  double y = 0;
};

// Top-down: 2.2 pixels a metre on a box 160 pixels high (scaled with its height), the truck 88 %
// of the way down the box, ahead up.
BoxPoint lane_2d_in_box(TruckPoint p, const PreviewBox& box);

// Seen from the camera 2 m behind the truck and `camera_above` metres above the point, pitched
// down 0.04 rad: the point's depth in front of the camera (m) and its place in the box. Which
// depths are drawn is the caller's choice.
struct CameraView {
  double depth = 0;
  BoxPoint at;
};
CameraView camera_view(TruckPoint p, double camera_above, const PreviewBox& box);

// Top-down on the HUD's box: 2.255 pixels a metre, the truck 88 % of the way down, ahead up.
ScreenPoint project_lane_2d(TruckPoint p, std::int32_t text_width, std::int32_t box_top);

// From the camera 2 m behind and 3 m above the truck, pitched down 0.04 rad; `height` is metres
// above the truck's reference height. None for a point too close to or behind the camera.
std::optional<ScreenPoint> project_route_3d(TruckPoint p, double height, std::int32_t text_width,
                                            std::int32_t box_top);

// The 3D ribbon's left edge, centre and right edge at one route point.
struct RibbonPoint {
  ScreenPoint left;
  ScreenPoint centre;
  ScreenPoint right;
};

// The ribbon in pieces: a route point with an edge or its centre behind the camera breaks it.
std::vector<std::vector<RibbonPoint>> route_ribbon_pieces(const StatusView& view, std::int32_t text_width,
                                                          std::int32_t box_top);

// The box at (12, box_top), text_width x 164, and its contents.
void draw_route_preview(HudCanvas& canvas, std::int32_t text_width, std::int32_t box_top, const StatusView& view);

}  // namespace drovara::overlay
