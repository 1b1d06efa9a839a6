/*
 * Draws the route preview box of the HUD, either as a flat top-down lane or as a view from a
 * camera behind and above the truck. World points first become right and ahead distances from the
 * truck through to_truck_frame, then pixels through project_lane_2d or project_route_3d.
 * draw_route_preview paints the box and picks the view, or a waiting hint when the path has fewer
 * than two points. In both views later shapes cover earlier ones, which is why the truck marker
 * and caption come last. No state is kept between calls.
 */
#include "overlay/route_preview.hpp"

#include <algorithm>
#include <cmath>

namespace drovara::overlay {
namespace {

// The picture in shares of the box height: 2.2 pixels a metre top-down at 160 pixels high, the
// truck's row, the camera's focal length and the horizon's row.
constexpr double kLanePixelsPerMetreAt160 = 2.2;
constexpr double kLaneTruckRow = 0.88;
constexpr double kFocalShare = 1.15;
constexpr double kHorizonRow = 0.22;
constexpr double kHorizonDown = kHorizonRow * kRoutePreviewHeight;  // 36.08
constexpr double kCameraBehind = 2.0;
constexpr double kCameraAbove = 3.0;
constexpr double kNearDepth = 1.2;
// cos and sin of the 0.04 rad pitch, written out so every platform's maths library yields the
// same frame bytes.
constexpr double kPitchCos = 0.9992001066609779;
constexpr double kPitchSin = 0.03998933418663416;
constexpr double kRibbonHalfWidth = 1.65;
constexpr double kExitHeight = 0.25;
constexpr double kBoxCornerHeight = 0.4;

constexpr HudColor kPreviewFill = hud_color(0x0B1322, 235);
constexpr HudColor kPreviewBorder = hud_color(0x334155, 224);
constexpr HudColor kPreviewHint = hud_color(0x94A3B8);
constexpr HudColor kObstacleOutline = hud_color(0x94A3B8, 208);
constexpr HudColor kLaneRoute = hud_color(0x14B8A6);
constexpr HudColor kLaneContact = hud_color(0xF59E0B, 235);
constexpr HudColor kRouteContact = hud_color(0xF59E0B, 230);
constexpr HudColor kTruckMarker = hud_color(0xF1F5F9);
constexpr HudColor kPreviewCaption = hud_color(0xF1F5F9, 230);
constexpr HudColor kHorizonLine = hud_color(0x334155, 144);
constexpr HudColor kDistanceGuide = hud_color(0x24354D, 128);
constexpr HudColor kRibbonFill = hud_color(0x14B8A6, 72);
constexpr HudColor kRibbonEdge = hud_color(0x2DD4BF, 204);
constexpr HudColor kRibbonCentre = hud_color(0x2DD4BF);

// The division is in integers: a width of 296 gives 12 + 148 = 160, the middle of a 320-pixel
// panel, while an odd width loses half a pixel.
double preview_centre_x(std::int32_t text_width) { return 12.0 + text_width / 2; }

void line_between(HudCanvas& canvas, ScreenPoint a, ScreenPoint b, float width, HudColor color) {
  draw_line(canvas, a.x, a.y, b.x, b.y, width, color);
}

void triangle_of(HudCanvas& canvas, ScreenPoint a, ScreenPoint b, ScreenPoint c, HudColor color) {
  fill_triangle(canvas, a.x, a.y, b.x, b.y, c.x, c.y, color);
}

void closed_outline(HudCanvas& canvas, const std::vector<ScreenPoint>& corners) {
  // The modulo joins the last corner back to the first; an empty list draws nothing.
  for (std::size_t i = 0; i < corners.size(); ++i)
    line_between(canvas, corners[i], corners[(i + 1) % corners.size()], 1.5F, kObstacleOutline);
}

void draw_lane_2d(HudCanvas& canvas, std::int32_t tw, std::int32_t y0, const StatusView& view) {
  const auto to_screen = [&](double x, double z) { return project_lane_2d(to_truck_frame(view, x, z), tw, y0); };
  for (const auto& polygon : view.trailer_boxes) {
    if (polygon.size() < 2) continue;
    std::vector<ScreenPoint> corners;
    for (const Point2& p : polygon) corners.push_back(to_screen(p[0], p[1]));
    closed_outline(canvas, corners);
  }
  std::vector<ScreenPoint> route;
  for (const Point2& p : view.preview_points) {
    const TruckPoint t = to_truck_frame(view, p[0], p[1]);
    // Points that are not finite are dropped, so their neighbours are joined directly: A, NaN, C
    // draws the single line A to C.
    if (std::isfinite(t.right) && std::isfinite(t.ahead)) route.push_back(project_lane_2d(t, tw, y0));
  }
  for (std::size_t i = 1; i < route.size(); ++i) line_between(canvas, route[i - 1], route[i], 3.0F, kLaneRoute);
  for (const Point2& e : view.preview_exits) {
    const ScreenPoint s = to_screen(e[0], e[1]);
    fill_circle(canvas, s.x, s.y, 3.5F);
  }
  if (view.contact_triangle && view.contact_triangle->size() >= 3) {
    // Each corner is x, height, z. The top-down view skips index 1, the height.
    const auto& t = *view.contact_triangle;
    triangle_of(canvas, to_screen(t[0][0], t[0][2]), to_screen(t[1][0], t[1][2]), to_screen(t[2][0], t[2][2]),
                kLaneContact);
  }
  // The zero point is the truck itself, so the marker stands exactly where the right and ahead
  // distances are measured from.
  const ScreenPoint o = project_lane_2d({}, tw, y0);
  fill_triangle(canvas, o.x, o.y - 9.0F, o.x - 5.0F, o.y + 4.0F, o.x + 5.0F, o.y + 4.0F, kTruckMarker);
  draw_text(canvas, 20, y0 + 7, 1, kPreviewCaption, "2D LANE * EXITS * OBSTACLE");
}

void draw_route_3d(HudCanvas& canvas, std::int32_t tw, std::int32_t y0, const StatusView& view) {
  const double cx = preview_centre_x(tw);
  const float horizon = std::round(static_cast<float>(y0 + kHorizonDown));
  draw_line(canvas, 18.0F, horizon, static_cast<float>(tw + 6), horizon, 1.0F, kHorizonLine);
  // Guide lines across the ground at 12, 28 and 48 metres ahead, each reaching 6 metres to both
  // sides.
  for (const double ahead : {12.0, 28.0, 48.0}) {
    const auto a = project_route_3d({-6.0, ahead}, 0.0, tw, y0);
    const auto b = project_route_3d({6.0, ahead}, 0.0, tw, y0);
    if (a && b) line_between(canvas, *a, *b, 1.0F, kDistanceGuide);
  }
  for (const auto& piece : route_ribbon_pieces(view, tw, y0)) {
    // Each pair of neighbouring points spans a four-sided patch, filled as two triangles that
    // share the diagonal from p.left to q.right. A piece of one point draws nothing.
    for (std::size_t i = 1; i < piece.size(); ++i) {
      const RibbonPoint& p = piece[i - 1];
      const RibbonPoint& q = piece[i];
      triangle_of(canvas, p.left, p.right, q.right, kRibbonFill);
      triangle_of(canvas, p.left, q.right, q.left, kRibbonFill);
      line_between(canvas, p.left, q.left, 1.5F, kRibbonEdge);
      line_between(canvas, p.right, q.right, 1.5F, kRibbonEdge);
      line_between(canvas, p.centre, q.centre, 2.5F, kRibbonCentre);
    }
  }
  for (const auto& polygon : view.trailer_boxes) {
    std::vector<ScreenPoint> corners;
    for (const Point2& p : polygon)
      if (const auto s = project_route_3d(to_truck_frame(view, p[0], p[1]), kBoxCornerHeight, tw, y0))
        corners.push_back(*s);
    // Corners near or behind the camera are left out and the outline closes over the gap, so a
    // four-cornered box with one hidden corner appears as a triangle.
    if (corners.size() >= 3) closed_outline(canvas, corners);
  }
  for (const Point2& e : view.preview_exits)
    if (const auto s = project_route_3d(to_truck_frame(view, e[0], e[1]), kExitHeight, tw, y0))
      fill_circle(canvas, s->x, s->y, 4.0F);
  if (view.contact_triangle && view.contact_triangle->size() >= 3) {
    std::vector<ScreenPoint> corners;
    for (std::size_t i = 0; i < 3; ++i) {
      const Point3& c = (*view.contact_triangle)[i];
      // The height is taken relative to the truck's own, because the projection measures heights
      // from the truck's ground plane.
      if (const auto s = project_route_3d(to_truck_frame(view, c[0], c[2]), c[1] - view.pos_y, tw, y0))
        corners.push_back(*s);
    }
    // One hidden corner drops the whole triangle, as the rest no longer describes its shape.
    if (corners.size() == 3) triangle_of(canvas, corners[0], corners[1], corners[2], kRouteContact);
  }
  const auto fcx = static_cast<float>(cx);
  const auto top = static_cast<float>(y0);
  // Placed at fixed rows instead of projected: the truck's own ground point would land about 296
  // pixels below the top of a 164-pixel box, outside it.
  fill_triangle(canvas, fcx, top + 141.0F, fcx - 7.0F, top + 154.0F, fcx + 7.0F, top + 154.0F, kTruckMarker);
  draw_text(canvas, 20, y0 + 7, 1, kPreviewCaption, "3D ROUTE * EXITS * OBSTACLE");
}

}  // namespace

TruckPoint to_truck_frame(const StatusView& view, double x, double z) {
  return util::to_heading_frame(x, z, view.pos_x, view.pos_z, static_cast<double>(view.heading));
}

BoxPoint lane_2d_in_box(TruckPoint p, const PreviewBox& box) {
  // The scale grows with the box. At a height of 160 a point 10 metres ahead lies 22 pixels above
  // the truck's row, which is 140.8 pixels below the top.
  const double scale = kLanePixelsPerMetreAt160 * box.height / 160.0;
  const double truck_y = box.top + kLaneTruckRow * box.height;
  return {box.centre_x + p.right * scale, truck_y - p.ahead * scale};
}

CameraView camera_view(TruckPoint p, double camera_above, const PreviewBox& box) {
  const double z = p.ahead + kCameraBehind;
  // Turns the point by the camera's downward pitch. For ground 12 metres ahead and a camera 3
  // metres up, z is 14, depth about 14.11 and up about -2.44; in a 160-pixel box that lands about
  // 67 pixels below the top.
  const double depth = z * kPitchCos + camera_above * kPitchSin;
  const double up = z * kPitchSin - camera_above * kPitchCos;
  const double focal = kFocalShare * box.height;
  // Depth is returned with the point because the division is not guarded here: the caller must
  // test depth before using the position.
  return {depth, {box.centre_x + focal * p.right / depth, box.top + kHorizonRow * box.height - focal * up / depth}};
}

ScreenPoint project_lane_2d(TruckPoint p, std::int32_t text_width, std::int32_t box_top) {
  const BoxPoint at = lane_2d_in_box(p, {preview_centre_x(text_width), static_cast<double>(box_top)});
  return {static_cast<float>(at.x), static_cast<float>(at.y)};
}

std::optional<ScreenPoint> project_route_3d(TruckPoint p, double height, std::int32_t text_width,
                                            std::int32_t box_top) {
  // A raised point is seen from a camera that much less high: at a height of 0.25 the camera
  // stands 2.75 metres above it. With the near limit of 1.2, ground points vanish from about 0.92
  // metres behind the truck.
  const CameraView view = camera_view(p, kCameraAbove - height, {preview_centre_x(text_width), static_cast<double>(box_top)});
  // Only a point known to be near or behind the camera is hidden. A NaN point is neither: it
  // projects to NaN, which every primitive refuses, so it blanks only the draws it takes part in
  // and the ribbon goes on after it.
  if (view.depth <= kNearDepth) return std::nullopt;
  return ScreenPoint{static_cast<float>(view.at.x), static_cast<float>(view.at.y)};
}

std::vector<std::vector<RibbonPoint>> route_ribbon_pieces(const StatusView& view, std::int32_t text_width,
                                                          std::int32_t box_top) {
  std::vector<std::vector<RibbonPoint>> pieces;
  std::vector<RibbonPoint> piece;
  const auto& points = view.preview_points;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const TruckPoint here = to_truck_frame(view, points[i][0], points[i][1]);
    // The direction at a point runs from its previous to its next neighbour; the first and last
    // point stand in for the neighbour they lack.
    const Point2& prev = points[i == 0 ? i : i - 1];
    const Point2& next = points[i + 1 < points.size() ? i + 1 : i];
    const TruckPoint from = to_truck_frame(view, prev[0], prev[1]);
    const TruckPoint to = to_truck_frame(view, next[0], next[1]);
    const double d_right = to.right - from.right;
    const double d_ahead = to.ahead - from.ahead;
    // The floor prevents a division by zero when both neighbours coincide. The offset is then zero
    // and the ribbon narrows to its centre there.
    const double len = std::max(std::sqrt(d_right * d_right + d_ahead * d_ahead), 0.0001);
    // The direction turned a quarter to the right and scaled to half the ribbon's width. For a
    // path straight ahead this is 1.65 right and 0 ahead, so the edges lie 3.3 metres apart.
    const double n_right = d_ahead / len * kRibbonHalfWidth;
    const double n_ahead = -d_right / len * kRibbonHalfWidth;
    const auto a = project_route_3d({here.right - n_right, here.ahead - n_ahead}, 0.0, text_width, box_top);
    const auto c = project_route_3d(here, 0.0, text_width, box_top);
    const auto b = project_route_3d({here.right + n_right, here.ahead + n_ahead}, 0.0, text_width, box_top);
    // All three points must be visible. Otherwise the piece ends here, so the ribbon is not
    // stretched across a hidden part: with only point 2 of 0 to 4 hidden, two pieces of two points
    // result.
    if (a && b && c) {
      piece.push_back({*a, *c, *b});
      continue;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // A moved-from vector has no promised content, so it is cleared before the next piece is
    // collected.
    piece.clear();
  }
  // A path that is visible to its end leaves its last piece open; it is added here.
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

void draw_route_preview(HudCanvas& canvas, std::int32_t text_width, std::int32_t box_top, const StatusView& view) {
  fill_rounded_rect(canvas, 12, box_top, text_width, kRoutePreviewHeight, 6.0F, kPreviewFill, kPreviewBorder);
  if (view.preview_points.size() < 2) {
    // Centres the 26 characters at 6 pixels each: a width of 296 gives x = 12 + (297 - 156) / 2 =
    // 82.
    draw_text(canvas, 12 + (text_width + 1 - 6 * 26) / 2, box_top + 78, 1, kPreviewHint, "Waiting for GPS DRIVE path");
    return;
  }
  if (view.perspective_3d)
    draw_route_3d(canvas, text_width, box_top, view);
  else
    draw_lane_2d(canvas, text_width, box_top, view);
}

}  // namespace drovara::overlay
