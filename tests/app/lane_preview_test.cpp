// The route projection over whole-pixel canvases, and the preview canvas drawn by the toolkit
// without a window.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>

#include "app/control_center/lane_preview.hpp"
#include "app/control_center/ui_layer.hpp"
#include "app/headless_toolkit.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LanePreview, WholePixelsRoundHalvesAwayFromZeroAndSaturate) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const std::pair<double, std::int32_t> cases[] = {
      {2.5, 3}, {-2.5, -3}, {2.49, 2}, {-0.4, 0}, {155.5, 156}, {kNaN, 0}, {1e12, kMax}, {-1e12, kMin},
      {kInf, kMax}, {-kInf, kMin}, {2147483647.4, kMax},
  };
  for (const auto& [value, pixels] : cases) EXPECT_EQ(whole_pixel(value), pixels) << value;
  EXPECT_EQ(whole_pixel_rect(10.5, 20.4, 230.7, 176.4), (CanvasRect{11, 20, 220, 156}));
}

// A 300 × 156 canvas at the origin; the truck at (100, 200) facing −z.
constexpr CanvasRect kCanvas{0, 0, 300, 156};
constexpr TruckPose kTruck{100, 200, 0};

TEST(LanePreview, ProjectionsPlacePointsInTheTruckFrame) {
  struct Case {
    overlay::Point2 point;
    TruckPose truck;
    bool projection_3d;
    std::optional<ScreenPoint> expected;
  };
  const double truck_row = 0.88 * 156;
  const double f = 1.15 * 156;
  auto three_d = [&](double forward, double right, double height) {
    const double F = forward + 2;
    const double depth = F * 0.9992001066609779 + height * 0.03998933418663416;
    const double v = F * 0.03998933418663416 - height * 0.9992001066609779;
    return ScreenPoint{150 + f * right / depth, 0.22 * 156 - f * v / depth};
  };
  const Case cases[] = {
      // 10 m straight ahead: 21.45 px above the truck, in its column.
      {{100, 190}, kTruck, false, ScreenPoint{150, truck_row - 21.45}},
      // 5 m to the right at heading 0 is +x.
      {{105, 200}, kTruck, false, ScreenPoint{150 + 5 * 2.145, truck_row}},
      // A quarter turn: ahead is −x.
      {{90, 200}, TruckPose{100, 200, 0.25}, false, ScreenPoint{150, truck_row - 21.45}},
      {{100, 190}, kTruck, true, three_d(10, 0, 3.0)},
      // 1 m behind: depth ≈ 1.12, inside the near limit; 0.8 m behind: depth ≈ 1.32.
      {{100, 201}, kTruck, true, std::nullopt},
      {{100, 200.8}, kTruck, true, three_d(-0.8, 0, 3.0)},
      // Not a finite place on the canvas.
      {{kNaN, 190}, kTruck, false, std::nullopt},
      {{kNaN, 190}, kTruck, true, std::nullopt},
      {{1e308, 200}, kTruck, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = project_route_point(c.point, c.truck, c.projection_3d, kCanvas);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.point[0] << "," << c.point[1] << " 3d " << c.projection_3d;
    if (!got) continue;
    EXPECT_NEAR(got->x, c.expected->x, 1e-9) << c.point[0] << "," << c.point[1];
    EXPECT_NEAR(got->y, c.expected->y, 1e-9) << c.point[0] << "," << c.point[1];
  }
  // An exit on a route point lies above it in 3D: the exits' camera is lower.
  const auto route = project_route_point({100, 180}, kTruck, true, kCanvas, kRouteCameraHeight);
  const auto exit = project_route_point({100, 180}, kTruck, true, kCanvas, kExitCameraHeight);
  ASSERT_TRUE(route && exit);
  EXPECT_LT(exit->y, route->y);
  EXPECT_DOUBLE_EQ(exit->x, route->x);
}

TEST(LanePreview, TheSequenceKeepsOrderDropsNearPointsAndReadsTheFirstTwoEntries) {
  const Json points = *util::parse_json(R"([[100,190,7.5],"100,180",[100],[100,201],["x",1],[100,170]])");
  const auto parsed = overlay::parse_points_2d(points);
  ASSERT_EQ(parsed.size(), 3u);
  const auto flat = project_route_points(parsed, kTruck, false, kCanvas);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_NEAR(flat[0].y, 0.88 * 156 - 21.45, 1e-9);
  const auto deep = project_route_points(parsed, kTruck, true, kCanvas);
  ASSERT_EQ(deep.size(), 2u);  // the point behind the truck is dropped
  EXPECT_GT(deep[0].y, deep[1].y);  // farther ahead is nearer the horizon
}

class PreviewCanvas : public HeadlessToolkit {
 protected:
  ui::Item draw(const std::optional<shm::TelemetrySnapshot>& telemetry, const char* status, float width) {
    const Json parsed = *util::parse_json(status);
    frame([&] { draw_lane_preview(recorder_, telemetry, parsed, true, width); }, ImVec2(150, 300));
    EXPECT_EQ(recorder_.items().size(), 1u);
    return recorder_.items().empty() ? ui::Item{} : recorder_.items().front();
  }
};

TEST_F(PreviewCanvas, PlaceholdersTitleAndTheMinimumWidth) {
  const shm::TelemetrySnapshot truck{};
  const char* path = R"({"gps_preview_geometry":{"points":[[0,-10],[0,-20]],"exits":[[0,-15]]}})";
  struct Case {
    bool telemetry;
    const char* status;
    const char* text;
  };
  const Case cases[] = {
      {false, path, "Waiting for telemetry"},
      {true, R"({"gps_preview_geometry":null})", "Waiting for a GPS DRIVE path"},
      {true, R"({"gps_preview_geometry":{"points":[[0,-10],"0,-20"]}})", "Waiting for a GPS DRIVE path"},
      {true, path, "3D Route Projection"},
  };
  for (const Case& c : cases) {
    const ui::Item item = draw(c.telemetry ? std::optional(truck) : std::nullopt, c.status, 100);
    EXPECT_EQ(item.text, c.text) << c.status;
    // Narrower than 220: still allocated 220 wide, painting clipped to what shows.
    EXPECT_EQ(item.w, 220.0f);
    EXPECT_EQ(item.h, 156.0f);
  }
  EXPECT_EQ(draw(truck, path, 400).w, 400.0f);
}

}  // namespace
}  // namespace drovara::app
