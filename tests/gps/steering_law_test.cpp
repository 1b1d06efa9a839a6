// The steering law on small chains of lanes, as plain function calls.

#include "gps/steering_law.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "support/steering_harness.hpp"
#include "support/test_numbers.hpp"

namespace drovara::gps {
namespace {

using native::LaneCurve;
using native::NativeErrorKind;
using test::kInf;
using test::kNaN;
using testing::TrackBuilder;

constexpr double kPi = std::numbers::pi;

// Straight lanes start at the origin and run towards -z, the direction of heading 0.
std::vector<LaneCurve> straight_road(double length = 100) { return TrackBuilder(0, 0, 0).straight(length).lanes(); }

NativeErrorKind law_error(const native::NativeResult<SteerCommand>& r) {
  EXPECT_FALSE(r) << "steer " << (r ? r->steer : 0.0);
  return r ? NativeErrorKind::Memory : r.error().kind();
}

TEST(SteeringLaw, OnTheLineAndAlignedSteersExactlyNothing) {
  const auto lanes = straight_road();
  const auto r = gps_drive::steer_along_lanes(lanes, 0.2, 0, -20, 0.0f, 20, 0, {}, config::TuningConfig{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->steer, 0.0);
  EXPECT_EQ(r->status, "GPS STEER");
}

// The deadband bands, against the same call without a deadband: within it nothing, above it a
// ramp that starts at 0 (1.5 × (s - band)), from 3 bands on the raw value. The band is the
// tuning's on a settled truck; it narrows to nothing at 5 cm off the line and while the truck
// heads away from its line, which would otherwise carry it across the band and back. Outside its
// conditions (a bend, a large offset or heading error) the raw value.
TEST(SteeringLaw, DeadbandBandsAgainstTheRawCommand) {
  struct Row {
    const char* what;
    double speed, offset, heading_rad;
    int band;  // 0 zeroed, 1 ramp (between 0 and the raw value), 2 unchanged
  };
  const Row rows[] = {
      {"settled, heading back to the line", 20, -0.02, -0.004, 0},
      {"heading back to the line more steeply", 20, -0.08, -0.014, 1},
      {"heading away from the line", 20, 0.02, -0.004, 2},
      {"offset beyond 5 cm", 20, 0.06, 0.0, 2},
      {"slow: a larger command", 8, 0.15, 0.0, 2},
      {"offset beyond 0.18 m", 20, 0.20, 0.0, 2},
      {"heading error beyond 0.015", 20, 0.0, -0.03, 2},
  };
  const auto lanes = straight_road(200);
  config::TuningConfig tuning;  // deadband 0.008
  const double db = tuning.steer_deadband;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const float heading = static_cast<float>(row.heading_rad / (2 * kPi));
    const auto raw = gps_drive::steer_with_default_tuning(lanes, 0.1, row.offset, -20, heading, row.speed, 0, {});
    const auto banded = gps_drive::steer_along_lanes(lanes, 0.1, row.offset, -20, heading, row.speed, 0, {}, tuning);
    ASSERT_TRUE(raw && banded);
    const double s = std::fabs(raw->steer);
    EXPECT_GT(raw->steer, 0.0) << "right of the line, or pointing right, steers left";
    switch (row.band) {
      case 0:
        EXPECT_LT(s, db);
        EXPECT_EQ(banded->steer, 0.0);
        break;
      case 1:
        EXPECT_LT(s, 3 * db);
        EXPECT_GT(banded->steer, 0.0);
        EXPECT_LT(banded->steer, raw->steer);
        break;
      default:
        EXPECT_EQ(banded->steer, raw->steer);
    }
  }
}

// A bend so gentle that its whole command lies inside the deadband keeps that command: the band
// works on the correction on top of it, so the truck is not driven straight towards the outside.
TEST(SteeringLaw, AGentleBendKeepsItsOwnCommandInsideTheDeadband) {
  for (const double radius : {800.0, 1500.0, 2000.0}) {
    SCOPED_TRACE(radius);
    const auto lanes = TrackBuilder(0, 0, 0).straight(20).arc(radius, 300 / radius).lanes();
    const auto on_arc = shm::lane_curve_point(lanes[1].geometry, 0.3, 0.0);
    ASSERT_TRUE(on_arc);
    const float heading = static_cast<float>(std::atan2(-on_arc->tx, -on_arc->tz) / (2 * kPi));
    const std::span<const LaneCurve> path(lanes.begin() + 1, lanes.end());
    const auto raw = gps_drive::steer_with_default_tuning(path, 0.3, on_arc->x, on_arc->z, heading, 22, 0, {});
    const auto banded =
        gps_drive::steer_along_lanes(path, 0.3, on_arc->x, on_arc->z, heading, 22, 0, {}, config::TuningConfig{});
    ASSERT_TRUE(raw && banded);
    EXPECT_LT(raw->steer, config::TuningConfig{}.steer_deadband) << "the bend's command lies inside the band";
    EXPECT_NEAR(banded->steer, raw->steer, 0.1 * raw->steer);
  }
}

// In a lane change the command is a plain pursuit of a point of the change's S-curve, which
// shows the lookahead and the wheelbase rule exactly: target L ahead at the aim of the curve.
TEST(SteeringLaw, LaneChangePursuitShowsLookaheadAndWheelbase) {
  struct Row {
    double speed, scale, wheelbase, lookahead, wb;
  };
  const Row rows[] = {
      {0, 1.0, 4.0, 5, 4.0},     {30, 1.0, 4.0, 19, 4.0}, {30, 0.5, 4.0, 9.5, 4.0}, {0, 2.0, 4.0, 10, 4.0},
      {10, 1.0, 0.0, 9.6, 4.0},  {10, 1.0, 2.0, 9.6, 2.5}, {10, 1.0, 6.8, 9.6, 6.8},
  };
  const auto lanes = straight_road(200);
  const double e = 3.6;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "speed " << row.speed << " scale " << row.scale << " wheelbase " << row.wheelbase);
    config::TuningConfig tuning;
    tuning.lookahead_scale = row.scale;
    SteerContext context;
    context.wheelbase_m = row.wheelbase;
    const auto r = gps_drive::steer_along_lanes(lanes, 0.1, 0, -20, 0.0f, row.speed, e, context, tuning);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "LANE CHANGE");
    const double room = 180;
    const double a = gps_drive::lane_change_aim(0, e, row.lookahead, gps_drive::lane_change_length(e, row.speed, room));
    const double expected = std::clamp(std::atan2(2 * row.wb * -a, row.lookahead * row.lookahead + a * a) / 0.65, -1.0, 1.0);
    EXPECT_NEAR(r->steer, expected, 1e-9);
  }
}

// The S-curve of a lane change: long enough for about 0.8 m/s² of lateral acceleration at the
// truck's speed (a peak of e/2 (π/D)² v²), but within 85 % of the path ahead and never shorter
// than 15 m; the aim is the curve one lookahead on from where the truck's share of the move
// places it.
TEST(SteeringLaw, LaneChangeCurveLengthAndAim) {
  struct LengthRow {
    const char* what;
    double offset, speed, room, length;
    double bend = 0;  // the bend's own lateral acceleration, m/s²
  };
  const double v80 = 80 / 3.6;
  const LengthRow lengths[] = {
      {"80 km/h, a 3.75 m lane, room enough", 3.75, 80 / 3.6, 500, kPi * (80 / 3.6) * std::sqrt(3.75 / 1.6)},
      {"to the left the same", -3.75, 80 / 3.6, 500, kPi * (80 / 3.6) * std::sqrt(3.75 / 1.6)},
      {"little room: within it", 3.75, 80 / 3.6, 60, 0.85 * 60},
      {"standing: the shortest", 3.75, 0, 500, 15},
      {"no room at all: the shortest", 3.75, 20, 0, 15},
      {"in a 900 m bend: what the bend leaves of 1 m/s²", 3.75, v80, 500,
       kPi * v80 * std::sqrt(3.75 / (2 * (1.0 - v80 * v80 / 900))), v80 * v80 / 900},
      {"in a bend that takes it all: never gentler than 0.4 m/s²", 3.75, v80, 500, kPi * v80 * std::sqrt(3.75 / 0.8),
       1.5},
  };
  for (const LengthRow& row : lengths) {
    SCOPED_TRACE(row.what);
    const double d = gps_drive::lane_change_length(row.offset, row.speed, row.room, row.bend);
    EXPECT_NEAR(d, row.length, 1e-9);
  }
  const double d = gps_drive::lane_change_length(3.75, 80 / 3.6, 500);
  EXPECT_NEAR(3.75 / 2 * std::pow(kPi / d, 2) * std::pow(80 / 3.6, 2), 0.8, 1e-9) << "the curve's peak";

  struct AimRow {
    const char* what;
    double cross, offset, lookahead, length, aim;
  };
  const AimRow aims[] = {
      {"at the start", 0, 3.6, 10, 100, 3.6 * (1 - std::cos(kPi * 0.1)) / 2},
      {"half way", 1.8, 3.6, 10, 100, 3.6 * (1 - std::cos(kPi * 0.6)) / 2},
      {"to the left", -1.8, -3.6, 10, 100, -3.6 * (1 - std::cos(kPi * 0.6)) / 2},
      {"the wrong side counts as the start", -0.5, 3.6, 10, 100, 3.6 * (1 - std::cos(kPi * 0.1)) / 2},
      {"the last lookahead aims at the lane", 3.55, 3.6, 10, 100, 3.6},
      {"past the target", 4.0, 3.6, 10, 100, 3.6},
      {"no offset", 1.0, 0, 10, 100, 0},
  };
  for (const AimRow& row : aims) {
    SCOPED_TRACE(row.what);
    EXPECT_NEAR(gps_drive::lane_change_aim(row.cross, row.offset, row.lookahead, row.length), row.aim, 1e-9);
  }
}

// A wheelbase of 6.8 without a swing length is a long rig: its swing is 5.2 m, which shortens
// the lookahead in a bend; a given swing length is used as it is; 4 m (or 0) has none.
TEST(SteeringLaw, ShortenedLookaheadInABend) {
  const double radius = 30;
  const auto bend = TrackBuilder(0, 0, 0).arc(radius, kPi / 2).lanes();
  const auto straight = straight_road();
  EXPECT_EQ(gps_drive::shorten_lookahead_in_curves(straight, 0, 19, 5.2), 19);
  const double r = std::clamp((1 / radius - 0.012) / 0.045, 0.0, 1.0);
  const double expected = 19 - std::min(0.55 * 19, 0.3 * 5.2) * r * r * (3 - 2 * r);
  EXPECT_NEAR(gps_drive::shorten_lookahead_in_curves(bend, 0, 19, 5.2), expected, 0.02);
  EXPECT_GE(gps_drive::shorten_lookahead_in_curves(bend, 0, 4, 50), 2.5);

  // An S-bend: no further than 0.8 m past where it turns the other way (6 m, three 2 m steps).
  const auto s_bend = TrackBuilder(0, 0, 0).arc(20, 6.0 / 20).arc(20, -0.5).lanes();
  EXPECT_NEAR(gps_drive::shorten_lookahead_in_curves(s_bend, 0, 19, 5.2), 6.8, 1e-3);
  auto junction_s = s_bend;
  junction_s[0].junction = true;
  EXPECT_GT(gps_drive::shorten_lookahead_in_curves(junction_s, 0, 19, 5.2), 6.8);
}

TEST(SteeringLaw, CurvatureAheadOverFourMetres) {
  const auto left = TrackBuilder(0, 0, 0).straight(2).arc(50, kPi / 4).lanes();
  const auto p0 = *shm::lane_curve_point(left[0].geometry, 0, 0);
  // Two metres straight, two of the bend: 2·sin(Δ/2)/chord with Δ = 2/50.
  const double chord = std::hypot(2 + 50 * std::sin(0.04), 50 * (1 - std::cos(0.04)));
  EXPECT_NEAR(gps_drive::curvature_ahead(left, 0, p0), 2 * std::sin(0.02) / chord, 1e-4);
  const auto right = TrackBuilder(0, 0, 0).arc(50, -kPi / 4).lanes();
  EXPECT_LT(gps_drive::curvature_ahead(right, 0, *shm::lane_curve_point(right[0].geometry, 0, 0)), 0);
  // Stops at a broken join: the 2 m straight alone has no curvature.
  auto broken = TrackBuilder(0, 0, 0).straight(2).jump_sideways(3).arc(50, kPi / 4).lanes();
  EXPECT_EQ(gps_drive::curvature_ahead(broken, 0, p0), 0);
}

TEST(SteeringLaw, LaneChangeSeamMovesThePathIntoTheTargetLane) {
  // The origin lane for 20 m, then the lanes continue 3.6 m to the right: the first gap above
  // 1.5 m is the seam, the target lies on the new lane without the target offset.
  const auto lanes = TrackBuilder(0, 0, 0).straight(20).jump_sideways(3.6).straight(50).lanes();
  const double e = 3.6;
  const auto r = gps_drive::steer_along_lanes(lanes, 0.75, 0, -15, 0.0f, 10, e, {}, config::TuningConfig{});
  ASSERT_TRUE(r);
  const double lookahead = 9.6;
  // Past the seam the aim is measured from the lane the change started on, as before it.
  const double room = 5 + 50;
  const double a = gps_drive::lane_change_aim(0, e, lookahead, gps_drive::lane_change_length(e, 10, room));
  const double expected = std::atan2(2 * 4.0 * -a, lookahead * lookahead + a * a) / 0.65;
  EXPECT_NEAR(r->steer, expected, 1e-9);
  EXPECT_EQ(r->status, "LANE CHANGE");

  // A second jump after the seam is a broken path: Recheck.
  const auto twice = TrackBuilder(0, 0, 0).straight(20).jump_sideways(3.6).straight(2).jump_sideways(3.6).straight(50).lanes();
  EXPECT_EQ(law_error(gps_drive::steer_along_lanes(twice, 0.75, 0, -15, 0.0f, 10, e, {}, {})), NativeErrorKind::Recheck);
}

// Lane following accepts a gap up to 2.45 m between lanes; beyond it the target is the end of the
// connected part (at least 4.5 m ahead) or the path is to be read again.
TEST(SteeringLaw, JoinsBreaksAndTheEndOfTheConnectedPart) {
  struct Row {
    const char* what;
    double straight_m, jump_m;
    int expect;  // 0 steers into the bend behind the gap, 1 aims at the end of the first lane, 2 Recheck
  };
  const Row rows[] = {
      {"2 m gap joins", 3, 2.0, 0},  // 1 m short of it: the bend lies where the rig is
      {"2.6 m gap breaks 6 m ahead", 8, 2.6, 1},
      {"break 3 m ahead", 5, 3.0, 2},
      {"break 6 m ahead", 8, 3.0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto lanes = TrackBuilder(0, 0, 0).straight(row.straight_m).jump_sideways(row.jump_m).arc(30, kPi / 4).lanes();
    const double t0 = 2.0 / row.straight_m;  // 2 m along the first lane
    const auto r = gps_drive::steer_along_lanes(lanes, t0, 0, -2, 0.0f, 15, 0, {}, config::TuningConfig{});
    if (row.expect == 2) {
      EXPECT_EQ(law_error(r), NativeErrorKind::Recheck);
      continue;
    }
    ASSERT_TRUE(r);
    const std::vector<LaneCurve> first_only(lanes.begin(), lanes.begin() + 1);
    const auto alone = gps_drive::steer_along_lanes(first_only, t0, 0, -2, 0.0f, 15, 0, {}, config::TuningConfig{});
    ASSERT_TRUE(alone);
    if (row.expect == 0) {
      EXPECT_GT(r->steer, 0.05);
    } else {
      EXPECT_EQ(r->steer, alone->steer);
    }
  }
}

TEST(SteeringLaw, FailuresAndTheirErrors) {
  const auto lanes = straight_road(40);
  const config::TuningConfig tuning;
  const auto call = [&](double x, double z, float heading, double speed, double e, SteerContext c = {}) {
    return gps_drive::steer_along_lanes(lanes, 0.25, x, z, heading, speed, e, c, tuning);
  };
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(law_error(gps_drive::steer_along_lanes({}, 0, 0, 0, 0.0f, 10, 0, {}, tuning)), NativeErrorKind::NoRoute);
  EXPECT_EQ(law_error(call(0, -10, 0.0f, kNaN, 0)), NativeErrorKind::NoRoute);
  EXPECT_EQ(law_error(call(0, -10, 0.0f, kInf, 0)), NativeErrorKind::NoRoute);
  EXPECT_EQ(law_error(call(0, -10, nan_f, 10, 0)), NativeErrorKind::NoRoute);
  EXPECT_EQ(law_error(call(kNaN, -10, 0.0f, 10, 0)), NativeErrorKind::NoRoute);
  EXPECT_EQ(law_error(call(0, -10, 0.0f, 10, kNaN)), NativeErrorKind::NoRoute);
  SteerContext bad_yaw;
  bad_yaw.yaw_rate = kNaN;
  EXPECT_EQ(law_error(call(0, -10, 0.0f, 10, 0, bad_yaw)), NativeErrorKind::TakeWheel);
  bad_yaw.yaw_rate = kInf;
  EXPECT_EQ(law_error(call(0, -10, 0.0f, 10, 0, bad_yaw)), NativeErrorKind::TakeWheel);
  // Pointing backwards: the target lies behind the truck.
  EXPECT_EQ(law_error(call(0, -10, 0.5f, 10, 0)), NativeErrorKind::TakeWheel);

  // Almost past the end of the path: the target, the lane's end, is 0.3 m ahead.
  EXPECT_EQ(law_error(gps_drive::steer_along_lanes(lanes, 39.7 / 40, 0, -39.7, 0.0f, 10, 0, {}, tuning)),
            NativeErrorKind::TakeWheel);
  EXPECT_TRUE(gps_drive::steer_along_lanes(lanes, 39.0 / 40, 0, -39.0, 0.0f, 10, 0, {}, tuning));

  // A lane whose curve has no direction cannot be evaluated.
  LaneCurve point_lane;
  point_lane.length = 1;
  const std::vector<LaneCurve> degenerate{point_lane};
  EXPECT_EQ(law_error(gps_drive::steer_along_lanes(degenerate, 0, 0, 0, 0.0f, 10, 0, {}, tuning)), NativeErrorKind::NoCurve);
}

// A rig with a known trailer swings out in a junction bend: its rear axle aims half way between
// where the front axle and the trailer's axle run (k (a² - wb²) / 4 outside the lane centre),
// but never so far that the front axle would be more than 0.7 m out (0.7 - k wb² / 2).
TEST(SteeringLaw, TrailerJunctionAimTable) {
  struct Row {
    const char* what;
    double k, wheelbase, trailer, aim;
  };
  const Row rows[] = {
      {"50 m left, 8 m trailer: half way", 0.02, 4, 8, (64.0 - 16) / 200},
      {"30 m left, 11.1 m trailer: the front's room", 1.0 / 30, 4, 11.1, 0.7 - 16.0 / 60},
      {"50 m right, 8 m trailer: to the left", -0.02, 4, 8, -(64.0 - 16) / 200},
      {"100 m left, 11.1 m trailer: half way", 0.01, 4, 11.1, (11.1 * 11.1 - 16) / 400},
      {"10 m left: no room left for the front", 0.1, 4, 11.1, 0},
      {"a straight", 0, 4, 11.1, 0},
      {"no trailer", 1.0 / 30, 4, 0, 0},
      {"a trailer shorter than the wheelbase cuts in less than the front swings out", 1.0 / 30, 4, 3, 0},
      {"a curvature that is not a number", kNaN, 4, 8, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_NEAR(gps_drive::trailer_junction_aim(row.k, row.wheelbase, row.trailer), row.aim, 1e-12);
  }
}

// On a road bend the rig swings out by the bend ahead: sized as in a junction but with the front
// axle kept within 0.2 m (0.2 - k wb² / 2) in a town bend of 100 m and less, within 0.1 m in an
// open road's bend of 150 m and more, begun before the bend, taken back as the bend ends past the
// target, and grown only as the path and the rig turn round out of a bend the other way. A 4 m
// tractor with a 10.5 m trailer; the second curvature is the one the rig turns at.
TEST(SteeringLaw, TrailerBendAimTable) {
  struct Row {
    const char* what;
    double path_k, turning_k, beyond_k, trailer, aim;
  };
  const double k80 = 1.0 / 80;
  const Row rows[] = {
      {"a straight", 0, 0, 0, 10.5, 0},
      {"steady in an 80 m left bend: the front's room", k80, k80, k80, 10.5, 0.2 - k80 * 8},
      {"steady in a 200 m right bend: the open road's room", -0.005, -0.005, -0.005, 10.5, -(0.1 - 0.005 * 8)},
      {"steady in a 600 m left bend: half way", 1.0 / 600, 1.0 / 600, 1.0 / 600, 10.5,
       (10.5 * 10.5 - 16) / 4 / 600},
      {"steady in a 120 m bend: between the two rooms", 1.0 / 120, 1.0 / 120, 1.0 / 120, 10.5,
       0.1 + 0.5 * 0.1 - 8.0 / 120},
      {"on the straight before a 60 m bend: by the bend past the target", 0, 0, 1.0 / 120,
       10.5, 0.1 + 0.5 * 0.1 - 8.0 / 120},
      {"the bend ends half way past the target: a quarter of the swing", k80, k80, k80 / 2, 10.5,
       (0.2 - k80 * 8) / 4},
      {"the path past the target turns back", k80, k80, -k80, 10.5, 0},
      {"the rig still turns the other way: in part", k80, -0.005, k80, 10.5, (0.2 - k80 * 8) * 0.6},
      {"the rig turns the other way as hard", k80, -k80, k80, 10.5, 0},
      {"nothing known past the target", k80, k80, 0, 10.5, 0},
      {"a 20 m bend leaves the front no room", 0.05, 0.05, 0.05, 10.5, 0},
      {"no trailer", k80, k80, k80, 0, 0},
      {"a curvature that is not a number", k80, k80, kNaN, 10.5, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_NEAR(gps_drive::trailer_bend_aim(row.path_k, row.turning_k, row.beyond_k, 4, row.trailer), row.aim, 1e-12);
  }
}

// In a junction's 30 m left turn a truck on the lane's line with an 11.1 m trailer steers less
// to the left than one without, so it moves towards the outside; on an ordinary road bend as
// tight, where the lane beside is one of traffic, the front has no room to, and the law is the
// one without.
TEST(SteeringLaw, TrailerKnownInAJunctionSteersTowardsTheOutside) {
  const auto turn = TrackBuilder(0, 0, 0).junction_begin().arc(30, kPi / 2).junction_end().straight(50).lanes();
  // A junction's lanes as the game's prefab carries them: tagged, not marked as a junction.
  auto tagged = turn;
  for (auto& lane : tagged) lane.junction = false;
  const auto road = TrackBuilder(0, 0, 0).arc(30, kPi / 2).straight(50).lanes();
  const auto p = *shm::lane_curve_point(turn[0].geometry, 0.3, 0);
  const float heading = static_cast<float>(std::atan2(-p.tx, -p.tz) / (2 * kPi));
  // The steering without and with the trailer known, on the lane's line at 6 m/s.
  const auto both = [&](const std::vector<LaneCurve>& lanes, bool hold) {
    SteerContext context;
    context.wheelbase_m = 4;
    context.path_complete = true;
    context.junction_hold = hold;
    const auto without = gps_drive::steer_with_default_tuning(lanes, 0.3, p.x, p.z, heading, 6, 0, context);
    context.trailer_axle_m = 11.1;
    const auto with = gps_drive::steer_with_default_tuning(lanes, 0.3, p.x, p.z, heading, 6, 0, context);
    EXPECT_TRUE(without && with);
    return std::pair{without ? without->steer : kNaN, with ? with->steer : kNaN};
  };
  const auto [junction_without, junction_with] = both(turn, true);
  EXPECT_GT(junction_without, 0.0);
  EXPECT_LT(junction_with, junction_without - 0.03) << "the aim towards the outside of the left turn";
  const auto [tagged_without, tagged_with] = both(tagged, false);
  EXPECT_LT(tagged_with, tagged_without - 0.03) << "a junction's tagged lane without the mark";
  const auto [road_without, road_with] = both(road, false);
  EXPECT_EQ(road_with, road_without) << "a road bend this tight leaves the front no room to swing out";
}

// On the road 25 m before a bend a rig with a known trailer already swings out, but not before a
// junction's turn: that turn has its own aim once the path runs into it, and a swing on the road
// before it only puts the cab across the line.
TEST(SteeringLaw, ATrailerSwingsOutBeforeARoadBendButNotBeforeAJunctionTurn) {
  const auto road = TrackBuilder(0, 0, 0).straight(40).arc(60, -kPi / 2).straight(50).lanes();
  const auto junction =
      TrackBuilder(0, 0, 0).straight(40).junction_begin().arc(60, -kPi / 2).junction_end().straight(50).lanes();
  const auto steer = [](const std::vector<LaneCurve>& lanes, double trailer) {
    const auto p = *shm::lane_curve_point(lanes[0].geometry, 15.0 / 40, 0);
    const float heading = static_cast<float>(std::atan2(-p.tx, -p.tz) / (2 * kPi));
    SteerContext context;
    context.wheelbase_m = 4;
    context.path_complete = true;
    context.trailer_axle_m = trailer;
    const auto r = gps_drive::steer_with_default_tuning(lanes, 15.0 / 40, p.x, p.z, heading, 8, 0, context);
    EXPECT_TRUE(r);
    return r ? r->steer : kNaN;
  };
  EXPECT_GT(steer(road, 10.5), steer(road, 0) + 0.001) << "to the left, the outside of the right bend ahead";
  EXPECT_EQ(steer(junction, 10.5), steer(junction, 0));
}

// Mirroring the world in x mirrors the law: every command changes sign.
TEST(SteeringLaw, MirroredWorldMirroredCommand) {
  const auto lanes = TrackBuilder(0, 0, 0).straight(10).arc(40, kPi / 3).lanes();
  const auto mirror = testing::mirrored_lanes(lanes);
  SteerContext context;
  context.yaw_rate = 0.05;
  for (const auto& [wheelbase, trailer] : {std::pair{4.0, 0.0}, std::pair{6.8, 0.0}, std::pair{4.0, 10.5}}) {
    context.wheelbase_m = wheelbase;
    context.trailer_axle_m = trailer;
    SteerContext mirrored_context = context;
    mirrored_context.yaw_rate = -*context.yaw_rate;
    const auto r = gps_drive::steer_with_default_tuning(lanes, 0.5, 0.3, -5, 0.01f, 12, 0, context);
    const auto m = gps_drive::steer_with_default_tuning(mirror, 0.5, -0.3, -5, -0.01f, 12, 0, mirrored_context);
    ASSERT_TRUE(r && m);
    EXPECT_NEAR(m->steer, -r->steer, 1e-12);
  }
}

}  // namespace
}  // namespace drovara::gps
