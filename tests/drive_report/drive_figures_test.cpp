// The driving figures on synthetic runs: each case is a short made-up drive and the figure it
// must give, with its verdict.

#include "drive_figures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace drovara::tools {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// `n` samples 0.1 s apart at a steady 80 km/h target, each shaped by `shape(i, sample)`.
std::vector<DriveSample> drive(int n, const std::function<void(int, DriveSample&)>& shape) {
  std::vector<DriveSample> out;
  for (int i = 0; i < n; ++i) {
    DriveSample x;
    x.t = 0.1 * i;
    x.distance_m = 2.2 * i;
    x.speed_kmh = 80;
    x.target_kmh = 80;
    x.engaged = true;
    x.assistance = "active";
    shape(i, x);
    out.push_back(x);
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<DriveSample> samples;
  int contacts;
  std::string figure;
  std::optional<double> value;
  Verdict verdict;
};

class FigureCases : public ::testing::TestWithParam<Case> {};

TEST_P(FigureCases, GivesTheFigureAndItsVerdict) {
  const Case& c = GetParam();
  const auto f = compute_figures("case", c.samples, c.contacts, true);
  const Figure* got = find_figure(f, c.figure);
  ASSERT_NE(got, nullptr) << c.what << ": no figure " << c.figure << "\n" << figures_table({f});
  EXPECT_EQ(got->verdict, c.verdict) << c.what;
  ASSERT_EQ(got->value.has_value(), c.value.has_value()) << c.what;
  if (c.value) {
    EXPECT_NEAR(*got->value, *c.value, 1e-9) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FigureCases,
    ::testing::Values(
        // The climb to the target does not count; the error after settling (5 s within the
        // band of an unchanged target, counted from the start of that stay) does.
        Case{"settling then steady 0.5 off",
             drive(100, [](int i, DriveSample& x) { x.speed_kmh = i < 20 ? 40.0 + 2 * i : 79.5; }), 0,
             "speed error mean", 0.5, Verdict::met},
        Case{"settled then a 3 km/h sag",
             drive(100, [](int i, DriveSample& x) { x.speed_kmh = i == 80 ? 77.0 : 80.0; }), 0, "speed error max", 3.0,
             Verdict::missed},
        Case{"a new target settles again", drive(100, [](int i, DriveSample& x) {
               x.target_kmh = i < 20 ? 80.0 : 60.0;
               x.speed_kmh = i < 20 ? 80.0 : (i < 30 ? 70.0 : 60.2);
             }),
             0, "speed error max", 0.2, Verdict::met},
        // The run-up overshoots by 1.8 km/h and sags back through the band before it holds.
        Case{"the run-up's overshoot is not steady", drive(160, [](int i, DriveSample& x) {
               x.speed_kmh = i < 20 ? 40.0 + 2 * i : i < 40 ? 81.8 : i < 45 ? 80.5 : i < 70 ? 78.8 : 80.3;
             }),
             0, "speed error max", 0.3, Verdict::met},
        Case{"within the band for less than the hold", drive(100, [](int i, DriveSample& x) {
               x.speed_kmh = (i / 40) % 2 ? 78.0 : 80.0;
             }),
             0, "speed error max", std::nullopt, Verdict::missed},
        Case{"never within the band", drive(10, [](int, DriveSample& x) { x.speed_kmh = 50; }), 0, "speed error mean",
             std::nullopt, Verdict::missed},
        // Cross-track counts only while the controller steers on the route.
        Case{"no route steering: pending", drive(10, [](int, DriveSample& x) { x.cross_track_m = 2.0; }), 0,
             "cross-track RMS", std::nullopt, Verdict::pending},
        Case{"curve of 900 m at 80 km/h within 0.3 m", drive(10, [](int i, DriveSample& x) {
               x.steering_on_route = true;
               x.curve_radius_m = 900;
               x.cross_track_m = i % 2 ? 0.2 : -0.2;
             }),
             0, "cross-track RMS curve r=900 m", 0.2, Verdict::met},
        Case{"curve of 900 m 0.4 m off", drive(10, [](int, DriveSample& x) {
               x.steering_on_route = true;
               x.curve_radius_m = 900;
               x.cross_track_m = 0.4;
             }),
             0, "cross-track RMS curve r=900 m", 0.4, Verdict::missed},
        Case{"tight curve has no target", drive(10, [](int, DriveSample& x) {
               x.steering_on_route = true;
               x.curve_radius_m = 15;
               x.cross_track_m = 0.8;
             }),
             0, "cross-track RMS curve r=15 m", 0.8, Verdict::info},
        Case{"straight max", drive(10, [](int i, DriveSample& x) {
               x.steering_on_route = true;
               x.curve_radius_m = kInf;
               x.cross_track_m = i == 4 ? -0.5 : 0.1;
             }),
             0, "cross-track max straight", 0.5, Verdict::info},
        // A lane change crosses into the next lane on purpose: lane keeping is judged without it.
        Case{"straight max leaves the lane change out", drive(20, [](int i, DriveSample& x) {
               x.steering_on_route = true;
               x.curve_radius_m = kInf;
               x.changing_lane = i >= 5 && i < 10;
               x.cross_track_m = x.changing_lane ? 1.7 : 0.2;
             }),
             0, "cross-track max straight", 0.2, Verdict::info},
        Case{"a lane change completed", drive(60, [](int i, DriveSample& x) {
               x.steering_on_route = true;
               x.changing_lane = i >= 10 && i < 50;
               x.lateral_accel = i == 30 ? 1.1 : 0.4;
             }),
             0, "lane changes completed", 1.0, Verdict::met},
        // 88 m at 80 km/h is within max(5 v, 60) = 111 m; 231 m is not.
        Case{"a lane change longer than its room",
             drive(120, [](int i, DriveSample& x) { x.changing_lane = x.steering_on_route = i >= 5 && i < 110; }), 0,
             "lane changes completed", 1.0, Verdict::missed},
        Case{"lane change length", drive(60, [](int i, DriveSample& x) { x.changing_lane = i >= 10 && i < 50; }), 0,
             "lane change length", 88.0, Verdict::info},
        Case{"peak lateral acceleration of a lane change", drive(60, [](int i, DriveSample& x) {
               x.changing_lane = i >= 10 && i < 50;
               x.lateral_accel = i == 30 ? -1.3 : (i == 55 ? 2.5 : 0.4);
             }),
             0, "lane change peak lateral accel", 1.3, Verdict::info},
        Case{"a lane change left unfinished",
             drive(30, [](int i, DriveSample& x) { x.changing_lane = x.steering_on_route = i >= 10; }), 0,
             "lane changes completed", 0.0, Verdict::missed},
        Case{"lane change time", drive(60, [](int i, DriveSample& x) { x.changing_lane = i >= 10 && i < 50; }), 0,
             "lane change time", 4.0, Verdict::info},
        Case{"lane changes pending without route steering", drive(5, [](int, DriveSample&) {}), 0, "lane changes",
             std::nullopt, Verdict::pending},
        Case{"closest lead gap and time gap", drive(10, [](int i, DriveSample& x) {
               x.lead_gap_m = 50.0 - i;
               x.speed_kmh = 72;
             }),
             0, "lead time gap min", 41.0 / 20.0, Verdict::info},
        // A stop 0.6 m short of the line, held with the parking brake.
        Case{"stop within a metre", drive(50, [](int i, DriveSample& x) {
               x.speed_kmh = i < 20 ? 30.0 : 0.0;
               x.stop_line_m = i < 20 ? 20.0 - i : 0.6;
               x.parking_brake = i > 40;
             }),
             0, "stop short of the line", 0.6, Verdict::met},
        Case{"stop far short of the line", drive(30, [](int i, DriveSample& x) {
               x.speed_kmh = i < 10 ? 30.0 : 0.0;
               x.stop_line_m = 6.0;
             }),
             0, "stop short of the line", 6.0, Verdict::missed},
        Case{"standstill hold", drive(50, [](int i, DriveSample& x) {
               x.speed_kmh = i < 20 ? 30.0 : 0.0;
               x.stop_line_m = 0.5;
             }),
             0, "standstill hold", 2.9, Verdict::info},
        Case{"parking brake set while standing", drive(50, [](int i, DriveSample& x) {
               x.speed_kmh = i < 20 ? 30.0 : 0.0;
               x.stop_line_m = 0.5;
               x.parking_brake = i == 45;
             }),
             0, "parking brake", 1.0, Verdict::info},
        Case{"trailer off-tracking", drive(10, [](int i, DriveSample& x) { x.trailer_offtrack_m = -0.1 * i; }), 0,
             "trailer off-tracking", 0.9, Verdict::info},
        Case{"a contact", drive(5, [](int, DriveSample&) {}), 1, "contacts", 1.0, Verdict::missed},
        Case{"no contact", drive(5, [](int, DriveSample&) {}), 0, "contacts", 0.0, Verdict::met}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(DriveFigures, HandBacksCarryTheirReason) {
  const auto samples = drive(10, [](int i, DriveSample& x) {
    x.engaged = i < 4 || i >= 6;
    if (i == 4) x.assistance = "driver_override";
  });
  const auto f = compute_figures("case", samples, 0, true);
  ASSERT_EQ(f.hand_backs.size(), 1u);
  EXPECT_EQ(f.hand_backs[0].reason, "driver_override");
  EXPECT_NEAR(f.hand_backs[0].t, 0.4, 1e-9);
}

TEST(DriveFigures, JsonAndTableCarryEveryFigureWithItsTarget) {
  const auto f = compute_figures("highway", drive(60, [](int, DriveSample&) {}), 0, true);
  const auto j = nlohmann::json::parse(figures_json({f}));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["scenario"], "highway");
  EXPECT_EQ(j[0]["figures"].size(), f.figures.size());
  bool saw_speed = false;
  for (const auto& g : j[0]["figures"]) {
    if (g["name"] == "speed error mean") {
      saw_speed = true;
      EXPECT_EQ(g["target"], "< 1 km/h");
      EXPECT_EQ(g["verdict"], "met");
    }
  }
  EXPECT_TRUE(saw_speed);
  const std::string table = figures_table({f});
  EXPECT_NE(table.find("pending: GPS drive"), std::string::npos) << table;
  EXPECT_NE(table.find("< 1 km/h"), std::string::npos) << table;
}

TEST(DriveFigures, PlotIsOneSvgWithALinePerSeriesAndGapsWhereAValueIsMissing) {
  auto samples = drive(20, [](int i, DriveSample& x) {
    x.cross_track_m = i == 10 ? std::nullopt : std::optional<double>(0.1);
    x.steering = 0.05;
  });
  const std::string svg = drive_plot_svg("highway", samples);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = svg.find("<polyline", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 5u);  // target, speed, cross-track in two pieces, steering
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
  EXPECT_EQ(drive_plot_svg("empty", {}).find("<polyline"), std::string::npos);
  EXPECT_NE(drive_plot_svg("a<b & c", {}).find("a&lt;b &amp; c"), std::string::npos);
}

}  // namespace
}  // namespace drovara::tools
