/*
 * Checks the route preview at three levels: single points through the projections, the splitting
 * of the 3D ribbon into pieces, and finished pixels. The drawing tests fill a StatusView with
 * route_view, render it with preview_of and, apart from one fixed glyph pixel, compare two
 * renderings that differ in one input. No reference picture is needed that way, but both sides
 * must use the same canvas size and the same kTw and kY0.
 */
#include "overlay/route_preview.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/hud_views.hpp"
#include "support/test_numbers.hpp"

namespace drovara::overlay {
namespace {

// The canvas is kTw + 24 = 320 wide, which leaves 12 px on either side, so the centre line is at x
// = 12 + 296 / 2 = 160.
constexpr std::int32_t kTw = 296;
constexpr std::int32_t kY0 = 20;

StatusView route_view(std::vector<Point2> points, bool three_d) {
  StatusView v = test::plain_hud_view();
  v.show_route = true;
  v.perspective_3d = three_d;
  v.preview_points = std::move(points);
  return v;
}

HudCanvas preview_of(const StatusView& v) {
  HudCanvas c = HudCanvas::make(kTw + 24, kY0 + 240);
  draw_route_preview(c, kTw, kY0, v);
  return c;
}

// The casts drop the fraction, and + 3 picks the fourth byte of the pixel. The point must lie on
// the canvas.
std::uint8_t alpha_at(const HudCanvas& c, float x, float y) {
  const auto col = static_cast<int>(x);
  const auto row = static_cast<int>(y);
  return c.pixels[(static_cast<std::size_t>(row) * c.width + col) * 4 + 3];
}

std::array<std::uint8_t, 4> pixel_near(const HudCanvas& c, ScreenPoint p) {
  const auto* q = &c.pixels[(static_cast<std::size_t>(p.y) * c.width + static_cast<std::size_t>(p.x)) * 4];
  return {q[0], q[1], q[2], q[3]};
}

// A straight route ahead of the truck, one point every `step` metres from `first` on (z is minus ahead).
std::vector<Point2> straight_ahead(double first, double step, int count) {
  std::vector<Point2> points;
  for (int i = 0; i < count; ++i) points.push_back({0.0, -(first + step * i)});
  return points;
}

TEST(RoutePreview, TruckFrameOfHeadingAndPosition) {
  StatusView v = test::plain_hud_view();
  const TruckPoint ahead = to_truck_frame(v, 0.0, -10.0);
  EXPECT_DOUBLE_EQ(ahead.right, 0.0);
  EXPECT_DOUBLE_EQ(ahead.ahead, 10.0);
  EXPECT_DOUBLE_EQ(to_truck_frame(v, 3.0, 0.0).right, 3.0);
  // Heading counts in whole turns: 0.25 is a quarter turn to the left, so a point at x = -10 is
  // now straight ahead. The sine and cosine of that angle are rounded, hence the tolerance.
  v.heading = 0.25F;
  const TruckPoint turned = to_truck_frame(v, -10.0, 0.0);
  EXPECT_NEAR(turned.ahead, 10.0, 1e-6);
  EXPECT_NEAR(turned.right, 0.0, 1e-6);
  v.heading = 0.0F;
  v.pos_x = 100.0;
  v.pos_z = 50.0;
  EXPECT_DOUBLE_EQ(to_truck_frame(v, 100.0, 40.0).ahead, 10.0);
}

TEST(RoutePreview, LaneProjection) {
  const ScreenPoint origin = project_lane_2d({}, kTw, kY0);
  EXPECT_FLOAT_EQ(origin.x, 12.0F + kTw / 2);
  EXPECT_NEAR(origin.y, kY0 + 144.32, 1e-4);
  // The 2D scale is 2.255 px per metre on both axes: 10 m ahead moves up 22.55 px, 2 m to the
  // right moves 4.51 px.
  const ScreenPoint p = project_lane_2d({0.0, 10.0}, kTw, kY0);
  EXPECT_FLOAT_EQ(p.x, origin.x);
  EXPECT_NEAR(p.y, origin.y - 22.55, 1e-4);
  EXPECT_NEAR(project_lane_2d({2.0, 0.0}, kTw, kY0).x - origin.x, 4.51, 1e-4);
}

TEST(RoutePreview, RouteProjection) {
  const double cx = 12.0 + kTw / 2;
  const double hy = kY0 + 36.08;
  const auto ten = project_route_3d({0.0, 10.0}, 0.0, kTw, kY0);
  ASSERT_TRUE(ten);
  EXPECT_FLOAT_EQ(ten->x, static_cast<float>(cx));
  EXPECT_NEAR(ten->y - hy, 39.2, 0.1);  // depth 12.11, "up" -2.52
  EXPECT_FALSE(project_route_3d({0.0, -1.0}, 0.0, kTw, kY0));  // depth 1.12: behind the near limit
  EXPECT_TRUE(project_route_3d({0.0, -0.5}, 0.0, kTw, kY0));   // depth 1.62
  const auto right = project_route_3d({2.0, 10.0}, 0.0, kTw, kY0);
  ASSERT_TRUE(right);
  EXPECT_GT(right->x, ten->x);
  // The second argument lifts the point by 0.25, and a higher point has a smaller y on the canvas.
  const auto raised = project_route_3d({0.0, 10.0}, 0.25, kTw, kY0);
  ASSERT_TRUE(raised);
  EXPECT_LT(raised->y, ten->y);
}

TEST(RoutePreview, PointBehindTheTruckBreaksTheRibbon) {
  StatusView v = route_view(straight_ahead(10, 5, 6), true);
  EXPECT_EQ(route_ribbon_pieces(v, kTw, kY0).size(), 1U);
  // Index 2 is the third of six points, so two remain before the gap and three after it.
  v.preview_points[2] = {0.0, 1.0};  // 1 m behind
  const auto pieces = route_ribbon_pieces(v, kTw, kY0);
  ASSERT_EQ(pieces.size(), 2U);
  EXPECT_EQ(pieces[0].size(), 2U);
  EXPECT_EQ(pieces[1].size(), 3U);
}

TEST(RoutePreview, NaNPointBlanksOnlyItsNeighbourhood) {
  const StatusView whole = route_view(straight_ahead(10, 5, 7), true);  // 10 .. 40 m
  StatusView broken = whole;
  // Index 3 is the point at 10 + 5 * 3 = 25 m. Unlike a point behind the camera, a NaN point is
  // dropped without splitting the ribbon, so one piece is still expected.
  broken.preview_points[3] = {test::kNaN, -25.0};
  ASSERT_EQ(route_ribbon_pieces(broken, kTw, kY0).size(), 1U);  // the ribbon goes on after it
  const HudCanvas a = preview_of(whole);
  const HudCanvas b = preview_of(broken);
  const auto centre = [](double ahead) { return *project_route_3d({0.0, ahead}, 0.0, kTw, kY0); };
  const auto mid = [&](double p, double q) {
    const ScreenPoint s = centre(p);
    const ScreenPoint t = centre(q);
    return ScreenPoint{(s.x + t.x) / 2, (s.y + t.y) / 2};
  };
  // Far from it, the ribbon is unchanged; where it was, nothing but the box is drawn.
  EXPECT_EQ(pixel_near(b, mid(35, 40)), pixel_near(a, mid(35, 40)));
  EXPECT_EQ(pixel_near(b, mid(10, 15)), pixel_near(a, mid(10, 15)));
  EXPECT_NE(pixel_near(b, centre(25)), pixel_near(a, centre(25)));
  // Two points at 100 and 101 m keep the waiting text away while the ribbon stays clear of the
  // pixel at 25 m, which leaves the bare box there.
  const HudCanvas empty = preview_of(route_view(straight_ahead(100, 1, 2), true));
  EXPECT_EQ(pixel_near(b, centre(25)), pixel_near(empty, centre(25)));
  EXPECT_NE(a.pixels, b.pixels);
}

TEST(RoutePreview, LaneDropsNonFinitePointsAndJoinsTheNeighbours) {
  const StatusView joined = route_view({{0, -5}, {4, -30}}, false);
  // Dropping the bad middle point must give the same image as a route that never had it, so the
  // whole buffers are compared.
  for (const double bad : {test::kNaN, test::kInf}) {
    StatusView with_gap = route_view({{0, -5}, {bad, -18}, {4, -30}}, false);
    EXPECT_EQ(preview_of(with_gap).pixels, preview_of(joined).pixels) << bad;
  }
}

// Geometry with corners behind the camera: the 3D view leaves it out, the 2D view draws it.
TEST(RoutePreview, PartlyHiddenGeometryDrawsOnlyIn2D) {
  StatusView box;
  box.trailer_boxes = {{{-4, -20}, {-2, -20}, {-2, 1}, {-4, 1}}};  // two corners 1 m behind
  StatusView contact;
  contact.contact_triangle = std::vector<Point3>{{-3, 0, -20}, {3, 0, -20}, {0, 0, 3}};
  // Each extra fills one of the two fields and leaves the other empty, so boxes and triangle are
  // tested separately.
  for (const StatusView* extra : {&box, &contact}) {
    for (const bool three_d : {true, false}) {
      const StatusView bare = route_view(straight_ahead(10, 5, 4), three_d);
      StatusView with = bare;
      with.trailer_boxes = extra->trailer_boxes;
      with.contact_triangle = extra->contact_triangle;
      // Equality of the images is itself compared with three_d: they must match in 3D and differ
      // in 2D.
      EXPECT_EQ(preview_of(with).pixels == preview_of(bare).pixels, three_d) << (extra == &box ? "box" : "contact");
    }
  }
}

TEST(RoutePreview, FewerThanTwoPointsShowOnlyTheWaitingText) {
  for (const bool three_d : {true, false}) {
    StatusView one = route_view({{0, -10}}, three_d);
    const HudCanvas bare = preview_of(one);
    // All of this geometry lies ahead of the truck, so only the short route can keep it from being
    // drawn.
    one.preview_exits = {{0, -10}};
    one.trailer_boxes = {{{-1, -5}, {1, -5}, {1, -8}}};
    one.contact_triangle = std::vector<Point3>{{-1, 0, -5}, {1, 0, -5}, {0, 0, -8}};
    EXPECT_EQ(preview_of(one).pixels, bare.pixels);
    // The text is centred: (12 + (296 + 1 - 156) / 2, y0 + 78); its first glyph "W" lights (82, y0 + 78).
    EXPECT_EQ(alpha_at(bare, 82.0F, kY0 + 78.0F), 255);
  }
}

TEST(RoutePreview, ExitsAndRouteAreDrawnInBothViews) {
  for (const bool three_d : {true, false}) {
    StatusView v = route_view(straight_ahead(5, 10, 5), three_d);
    const HudCanvas route_only = preview_of(v);
    // The exit lies 6 m to the right of the straight route, so the ribbon does not cover it.
    v.preview_exits = {{6, -30}};
    EXPECT_NE(preview_of(v).pixels, route_only.pixels) << three_d;
  }
}

}  // namespace
}  // namespace drovara::overlay
