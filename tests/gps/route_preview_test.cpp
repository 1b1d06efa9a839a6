// The preview sampler, the turn-side and alignment probes, the departure check and the soft reset,
// on small built tracks.

#include "gps/route_preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "gps/gps_drive_memory.hpp"
#include "support/steering_harness.hpp"
#include "support/test_numbers.hpp"

namespace drovara::gps {
namespace {

using native::LaneCurve;
using native::NativeErrorKind;
using testing::TrackBuilder;

constexpr double kPreviewPi = std::numbers::pi;

// Track lanes carry their arc length; a degree in radians for the turn tables.
constexpr double deg(double d) { return d * kPreviewPi / 180; }

TEST(PreviewPoints, OneLongLaneGivesTwentyOnePointsOverSixtyMetres) {
  const auto lanes = TrackBuilder(0, 0, 0).straight(100).lanes();
  const auto g = gps_drive::sample_preview_points(lanes, 0, 0);
  ASSERT_EQ(g.points.size(), 21u);
  for (std::size_t k = 0; k < g.points.size(); ++k) {
    EXPECT_NEAR(g.points[k].x, 0, 1e-9);
    EXPECT_NEAR(g.points[k].z, -3.0 * static_cast<double>(k), 1e-6) << k;
  }
  EXPECT_TRUE(g.exits.empty());
  // A manoeuvre offset moves every point to the right of the lane (+x when driving towards -z).
  const auto shifted = gps_drive::sample_preview_points(lanes, 0, 2);
  EXPECT_NEAR(shifted.points[5].x, 2, 1e-6);
}

TEST(PreviewPoints, EachLaneGivesBothEndsAndTheBudgetCarriesOver) {
  const auto lanes = TrackBuilder(0, 0, 0).straight(10).straight(100).lanes();
  const auto g = gps_drive::sample_preview_points(lanes, 0.9, 0);
  ASSERT_EQ(g.points.size(), 23u);
  EXPECT_NEAR(g.points[0].z, -9, 1e-6);
  EXPECT_NEAR(g.points[1].z, -10, 1e-6);
  EXPECT_NEAR(g.points[2].z, -10, 1e-6);  // the next lane's start
  EXPECT_NEAR(g.points[22].z, -69, 1e-6);  // 59 m on the second lane
}

TEST(PreviewPoints, StopsAtThirtyTwoPoints) {
  TrackBuilder b(0, 0, 0);
  for (int i = 0; i < 20; ++i) b.straight(2);
  const auto g = gps_drive::sample_preview_points(b.lanes(), 0, 0);
  EXPECT_EQ(g.points.size(), 32u);  // 16 lanes of two points, 32 m
}

TEST(PreviewPoints, ExitsOnlyForJunctionLanesCoveredToTheirEnd) {
  auto lanes = TrackBuilder(0, 0, 0).straight(20).arc(30, -kPreviewPi / 4).straight(100).lanes();
  lanes[1].tag = "r";
  auto g = gps_drive::sample_preview_points(lanes, 0, 0);
  ASSERT_EQ(g.exits.size(), 1u);
  const auto end = shm::lane_curve_point(lanes[1].geometry, 1, 0);
  ASSERT_TRUE(end);
  EXPECT_NEAR(g.exits[0].x, end->x, 1e-9);
  EXPECT_NEAR(g.exits[0].z, end->z, 1e-9);
  // 50 m of road first: the budget ends inside the turn.
  lanes = TrackBuilder(0, 0, 0).straight(50).arc(30, -kPreviewPi / 4).lanes();
  lanes[1].tag = "r";
  g = gps_drive::sample_preview_points(lanes, 0, 0);
  EXPECT_TRUE(g.exits.empty());
  EXPECT_FALSE(g.points.empty());
}

TEST(PreviewPoints, SkipsLanesWithoutUsableLength) {
  auto lanes = TrackBuilder(0, 0, 0).straight(10).straight(10).lanes();
  lanes[0].length = test::kNaN;
  EXPECT_EQ(gps_drive::sample_preview_points(lanes, 0, 0).points.size(), 5u);
  lanes[0].length = 10;
  EXPECT_EQ(gps_drive::sample_preview_points(lanes, test::kNaN, 0).points.size(), 5u);
  EXPECT_TRUE(gps_drive::sample_preview_points({}, 0, 0).points.empty());
}

// A road of `ahead_m`, then a run of "junction" lanes turning by `turn` (positive left), then road.
std::vector<LaneCurve> junction_turn_after(double ahead_m, double turn) {
  return TrackBuilder(0, 0, 0)
      .straight(ahead_m)
      .junction_begin()
      .arc(20, turn)
      .junction_end()
      .straight(50)
      .lanes();
}

TEST(TurnSide, NextJunctionTurnByItsGeometry) {
  struct Row {
    double v, ahead_m, turn;
    std::optional<std::string> side;
  };
  const Row rows[] = {
      {30, 50, deg(45), "l"},  {30, 50, deg(-45), "r"},          {30, 50, deg(20), std::nullopt},
      {30, 80, deg(45), std::nullopt},  // beyond 75 m
      {0, 10, deg(45), "l"},   {0, 14, deg(45), std::nullopt},  // 12 m at a stand
  };
  for (const auto& r : rows) {
    EXPECT_EQ(gps_drive::turn_side_ahead(junction_turn_after(r.ahead_m, r.turn), 0, r.v), r.side)
        << r.v << " m/s, " << r.ahead_m << " m, " << r.turn;
  }
}

TEST(TurnSide, TurningTagsAndMarkedBranches) {
  auto tagged = TrackBuilder(0, 0, 0).straight(10).arc(20, deg(10)).straight(20).lanes();
  tagged[1].tag = "r";
  EXPECT_EQ(gps_drive::turn_side_ahead(tagged, 0, 0), "r");
  EXPECT_EQ(gps_drive::turn_side_ahead(tagged, 0, 30), "r");

  // A marked branch 100 m ahead: seen at 30 m/s (120 m), not at 20 m/s (80 m; scan 2 sees 60 m).
  auto branch = TrackBuilder(0, 0, 0).straight(100).straight(10).straight(10).lanes();
  branch[1].junction_run = true;
  branch[2].junction_run = true;
  branch[2].tag = "l";
  EXPECT_EQ(gps_drive::turn_side_ahead(branch, 0, 30), "l");
  EXPECT_EQ(gps_drive::turn_side_ahead(branch, 0, 20), std::nullopt);
  // A branch end or an "off" lane before the turning lane ends the scan.
  branch[2].run_stop = true;
  EXPECT_EQ(gps_drive::turn_side_ahead(branch, 0, 30), std::nullopt);
  branch[2].run_stop = false;
  branch[1].tag = "off";
  EXPECT_EQ(gps_drive::turn_side_ahead(branch, 0, 30), std::nullopt);
}

TEST(AlignedStraightAhead, WindowOffsetAndHeading) {
  // 17 m of straight lane at 20 m/s (0.6 × 20 + 5), then a 90° bend.
  const auto on_16 = TrackBuilder(0, 0, 0).straight(16).arc(10, deg(90)).lanes();
  const auto on_18 = TrackBuilder(0, 0, 0).straight(18).arc(10, deg(90)).lanes();
  EXPECT_FALSE(gps_drive::is_aligned_straight_ahead(on_16, 0, 0, 0, 0.0f, 20));
  EXPECT_TRUE(gps_drive::is_aligned_straight_ahead(on_18, 0, 0, 0, 0.0f, 20));
  // Straight over two joined lanes counts; a gap between them does not.
  const auto joined = TrackBuilder(0, 0, 0).straight(8).straight(12).lanes();
  EXPECT_TRUE(gps_drive::is_aligned_straight_ahead(joined, 0, 0, 0, 0.0f, 20));
  const auto broken = TrackBuilder(0, 0, 0).straight(8).jump_sideways(3).straight(12).lanes();
  EXPECT_FALSE(gps_drive::is_aligned_straight_ahead(broken, 0, 0, 0, 0.0f, 20));
  // Off the line by 0.25 m, or turned by 1.5°, is never aligned.
  const auto road = TrackBuilder(0, 0, 0).straight(100).lanes();
  EXPECT_TRUE(gps_drive::is_aligned_straight_ahead(road, 0, 0.15, 0, 0.0f, 20));
  EXPECT_FALSE(gps_drive::is_aligned_straight_ahead(road, 0, 0.25, 0, 0.0f, 20));
  EXPECT_FALSE(gps_drive::is_aligned_straight_ahead(road, 0, 0, 0, static_cast<float>(1.5 / 360), 20));
  EXPECT_FALSE(gps_drive::is_aligned_straight_ahead({}, 0, 0, 0, 0.0f, 20));
  // The path running out first.
  const auto short_road = TrackBuilder(0, 0, 0).straight(9).lanes();
  EXPECT_FALSE(gps_drive::is_aligned_straight_ahead(short_road, 0, 0, 0, 0.0f, 0));
}

gps_drive::LaneDepartureInput departure_case(double lateral_m, double speed, double heading_turns) {
  gps_drive::LaneDepartureInput in;
  in.x = lateral_m;
  in.z = -10;
  in.heading = static_cast<float>(heading_turns);
  in.speed = speed;
  in.yaw_rate = 0.0;
  in.lateral_m = lateral_m;
  return in;
}

TEST(LaneDeparture, FloorsAndLimits) {
  const auto road = TrackBuilder(0, 0, 0).straight(200).lanes();
  const double t0 = 10.0 / 200;
  struct Row {
    double lateral, speed;
    bool recovering, long_truck;
    bool departs;
  };
  const Row rows[] = {
      {2.0, 3, false, false, false},    // below the 4 m/s floor
      {2.0, 4.5, false, false, true},   // beyond 1.35 m
      {1.3, 10, false, false, false},
      {1.6, 10, false, true, false},    // long wheelbase: 1.65 m
      {1.7, 10, false, true, true},
      {2.4, 5, true, true, false},      // long and recovering: 6.8 m/s and 2.45 m
      {2.6, 7, true, true, true},
  };
  for (const auto& r : rows) {
    // Driving away from the lane at 30°: not on its way back.
    auto in = departure_case(r.lateral, r.speed, -30.0 / 360);
    in.recovering = r.recovering;
    in.long_truck = r.long_truck;
    const auto got = gps_drive::check_lane_departure(road, t0, in);
    if (r.departs) {
      ASSERT_FALSE(got) << r.lateral << " m at " << r.speed;
      EXPECT_EQ(got.error().kind(), NativeErrorKind::LaneDeparture);
    } else {
      ASSERT_TRUE(got) << r.lateral << " m at " << r.speed;
      EXPECT_FALSE(*got);
    }
  }
}

TEST(LaneDeparture, HeadingAlongTheLaneRecentres) {
  const auto road = TrackBuilder(0, 0, 0).straight(200).lanes();
  const double t0 = 10.0 / 200;
  auto in = departure_case(2.0, 10, 10.0 / 360);
  in.second_hold = true;
  auto got = gps_drive::check_lane_departure(road, t0, in);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // A pending check forbids it, and so does a heading off by more than acos 0.72.
  in.check_pending = true;
  EXPECT_FALSE(gps_drive::check_lane_departure(road, t0, in));
  in.check_pending = false;
  in.heading = static_cast<float>(50.0 / 360);
  EXPECT_FALSE(gps_drive::check_lane_departure(road, t0, in));
  // Beyond 2.85 m the heading does not decide.
  in = departure_case(3.0, 10, 0);
  in.second_hold = true;
  EXPECT_FALSE(gps_drive::check_lane_departure(road, t0, in));
}

TEST(LaneDeparture, ReturningTruckRecentres) {
  const auto road = TrackBuilder(0, 0, 0).straight(200).lanes();
  // 2 m right of the line, heading back towards it at 30°.
  auto in = departure_case(2.0, 10, 30.0 / 360);
  in.recovering = true;
  const auto got = gps_drive::check_lane_departure(road, 10.0 / 200, in);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST(GpsDriveMemorySoftReset, KeepsTheTickInputsAndHoldTimes) {
  GpsDriveMemory m;
  m.traffic.status = "available";
  m.reference_speed_ms = 12;
  m.wheelbase_m = 6.5;
  m.static_obstacle = StaticObstacleNote{"blocked", "barrier", 30};
  m.turn_hold_until = 1;
  m.recenter_hold_until = 2;
  m.junction_hold_until = 3;
  m.lane_width_m = 3.6;
  m.tuning.lane_departure_lat_m = 2;
  m.maneuver_ended_at = 4;
  m.maneuver_active = true;
  m.status = "GPS STEER";
  m.chain_length_m = 80;
  m.soft_reset();
  EXPECT_EQ(m.traffic.status, "available");
  EXPECT_EQ(m.reference_speed_ms, 12);
  EXPECT_EQ(m.wheelbase_m, 6.5);
  ASSERT_TRUE(m.static_obstacle);
  EXPECT_EQ(m.static_obstacle->label, "barrier");
  EXPECT_EQ(m.turn_hold_until, 1);
  EXPECT_EQ(m.recenter_hold_until, 2);
  EXPECT_EQ(m.junction_hold_until, 3);
  EXPECT_EQ(m.lane_width_m, 3.6);
  EXPECT_EQ(m.tuning.lane_departure_lat_m, 2);
  EXPECT_EQ(m.maneuver_ended_at, GpsDriveMemory::kNever);
  EXPECT_FALSE(m.maneuver_active);
  EXPECT_EQ(m.status, "ARMED");
  EXPECT_EQ(m.chain_length_m, 35);
}

}  // namespace
}  // namespace drovara::gps
