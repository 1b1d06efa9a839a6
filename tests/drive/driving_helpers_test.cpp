/*
 * Checks the arithmetic of the autopilot's driving helpers for steering, braking, follow gaps,
 * route preview, clamping and JSON output. Each test feeds literal inputs to free functions and
 * shares no state with the others, so their order does not matter. Many expected values are
 * recomputed here from the same formula and constants, so changing a constant in a helper means
 * changing it here too. Exact comparison mostly marks results that must come back untouched or hit
 * a fixed value, while a tolerance marks computed ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

#include "drive/driving_helpers.hpp"
#include "util/json.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;

TEST(SustainedSteerFactor, UsesOnlyTheLastFourCommands) {
  // The odd -0.1 is fifth from the end, outside the window, so the factor moves from 2.0 toward
  // 0.3 / 0.3 = 1.0 and lands near 1.819.
  const std::vector<double> steady{-0.1, 0.3, 0.3, 0.3, 0.3};
  const double moved = autopilot::sustained_steer_factor(2.0, steady, 0.3, 0.05, false);
  EXPECT_NEAR(moved, 2.0 + (1.0 - 2.0) * (1.0 - std::exp(-0.2)), 1e-12);
  // Here -0.1 is inside the last four, and one command of the other sign is enough to leave the
  // factor at exactly 2.0.
  const std::vector<double> broken{0.3, -0.1, 0.3, 0.3, 0.3};
  EXPECT_EQ(autopilot::sustained_steer_factor(2.0, broken, 0.3, 0.05, false), 2.0);
}

TEST(SustainedSteerFactor, AimsAtTheClampedRatio) {
  const std::deque<double> history{0.9, 0.9, 0.9, 0.9};
  // The ratio 0.9 / 0.2 = 4.5 is cut to 3.0 before blending; the long constant is 1 - exp(-0.2),
  // giving about 1.772.
  const double f = autopilot::sustained_steer_factor(1.5, history, 0.2, 0.05, false);
  EXPECT_NEAR(f, 1.5 + (3.0 - 1.5) * 0.18126924692201818, 1e-12);
}

TEST(SustainedSteerFactor, KeepsTheFactorWhenTheWindowDoesNotQualify) {
  struct Case {
    std::vector<double> history;
    double demand;
    bool gps;
  };
  const Case cases[] = {
      {{0.3, 0.3, 0.3}, 0.3, false},         // fewer than four
      {{0.04, 0.04, 0.04, 0.04}, 0.3, false},  // below the 0.05 floor
      {{0.1, 0.2, 0.2, 0.2}, 0.3, false},    // max above 1.5 x min
      {{0.1, 0.1, 0.1, 0.1}, 0.01, false},   // demand too small
      {{0.011, 0.011, 0.5, 0.5}, 0.3, true}, // GPS window below 0.012
      {{0.3, 0.3, 0.3, 0.3}, -0.3, false},   // sign differs
  };
  for (const Case& c : cases) EXPECT_EQ(autopilot::sustained_steer_factor(1.7, c.history, c.demand, 0.05, c.gps), 1.7);
  // In GPS mode only the older two of the four count.
  const std::vector<double> gps{0.02, 0.02, 0.5, 0.9};
  // The newer 0.5 and 0.9 would break the 1.5 spread rule if they counted. The demand of 0.01, too
  // small outside GPS mode, is accepted here.
  EXPECT_NE(autopilot::sustained_steer_factor(1.7, gps, 0.01, 0.05, true), 1.7);
}

TEST(SteerSlewLimit, ReturningTowardTheCentreGetsTheExtraAllowance) {
  config::TuningConfig tuning;
  const double a = 0.2, b = -0.2, v = 12, dt = 0.05;
  const double rate = std::min(tuning.steer_max_rate_high, 8.0 / std::max(1.0 * v * v, 1.0));
  // The extra 65 % of the rate lasts only for the time to the centre at 1.4 times the rate. With a
  // rate of at most 8 / 144 = 0.056 that is at least 2.5 s, so it covers the whole 0.05 s tick.
  const double step = dt * rate + std::min(dt, 0.2 / (1.4 * rate)) * 0.65 * rate;
  const double s = a + (b - a) * (1.0 - std::exp(-dt / tuning.steer_tau_s));
  EXPECT_NEAR(autopilot::steer_slew_limit(a, b, v, dt, 1.0, 1.0, tuning), std::max(s, a - step), 1e-12);
}

TEST(SteerSlewLimit, NeverMovesFartherThanTheStep) {
  config::TuningConfig tuning;
  tuning.steer_tau_s = 0.03;
  for (const double dt : {0.01, 0.05, 0.5, 3.0}) {
    for (const double v : {0.0, 5.0, 12.0, 30.0}) {
      const double out = autopilot::steer_slew_limit(0.5, -1.0, v, dt, 1.0, 0.02, tuning);
      const double rate = v < 10 ? tuning.steer_max_rate_low : tuning.steer_max_rate_high;
      // This is an upper bound, not the exact step: 0.5 / 0.0014 is about 357 s, so dt always wins
      // the min and the bound is 1.65 * dt * rate.
      EXPECT_LE(std::abs(out - 0.5), dt * rate + std::min(dt, 0.5 / (1.4 * 0.001)) * 0.65 * rate + 1e-12);
      EXPECT_LE(out, 0.5);
    }
  }
  // A NaN time step must hold the previous 0.3 rather than spread NaN into the steering.
  EXPECT_EQ(autopilot::steer_slew_limit(0.3, 0.8, 5, kNaN, 1.0, 1.0, tuning), 0.3);
}

TEST(RedLightBrakeDemand, Table) {
  struct Case {
    const char* state;
    double distance, speed, start;
    double expected;
  };
  const double r = 179.86028544 / 58.0;
  // The 30 is 38 less the 8 m stopping margin. Braking starts once v * v / 60 exceeds 0.52 * r =
  // 1.613, at about 9.84 m/s; the 1e-9 puts the speed just past that edge, and 0.01 less gives
  // zero.
  const double just_braking_v = std::sqrt(0.52 * r * 2.0 * 30.0) + 1e-9;
  const double n = just_braking_v * just_braking_v / 60.0;
  const Case cases[] = {
      {"green", 5, 10, 37, 0.0},
      {"amber", 20, 10, 37, 0.0},
      {"red", 5, 10, 37, 1.0},
      {"red-amber", 8, 0, 37, 0.4},
      {"red", 38, just_braking_v, 37, 0.12 + 0.23 * n},
      {"red", 38, just_braking_v - 0.01, 37, 0.0},
      {"red", 8, -3, 37, 0.4},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(autopilot::red_light_brake_demand(c.state, c.distance, c.speed, c.start), c.expected, 1e-9) << c.state;
  EXPECT_NEAR(r, 3.101, 1e-3);
  EXPECT_NEAR(0.12 + 0.23 * 0.52 * r, 0.491, 1e-3);
}

// Without the hysteresis (a truck not yet braking for the light) braking starts only at the full
// reference deceleration, as the driver-side braking uses it.
TEST(RedLightBrake, TheFactorScalesWhereBrakingStarts) {
  const double r = native::awareness::kThirtyMphSquared / 58.0;
  const double full_v = std::sqrt(r * 2.0 * 30.0);
  const double n = (full_v + 1e-9) * (full_v + 1e-9) / 60.0;
  EXPECT_EQ(autopilot::red_light_brake("red", 38, full_v - 0.01, 37, 1.0), 0.0);
  EXPECT_NEAR(autopilot::red_light_brake("red", 38, full_v + 1e-9, 37, 1.0), 0.12 + 0.23 * n, 1e-9);
  // The same speed that gives zero at factor 1.0 must brake here, which holds only while the
  // hysteresis factor stays below 1.
  EXPECT_GT(autopilot::red_light_brake("red", 38, full_v - 0.01, 37, autopilot::kRedLightHysteresis), 0.0);
  EXPECT_EQ(autopilot::red_light_brake("green", 38, full_v, 37, 0.0), 0.0);
  EXPECT_NEAR(native::awareness::kThirtyMphSquared, 179.86028544, 1e-9);
}

// A coach keeps at least its own gaps; the settings' larger ones stand, a car or truck keeps them.
TEST(FollowGaps, ACoachRaisesTheGapsToItsFloorsOnly) {
  config::Settings s;
  s.queue_gap_m = 4;
  const struct {
    double time_gap, min_gap, brake_distance;
    bool coach;
    double want_time_gap, want_min_gap, want_brake_distance;
  } cases[] = {
      {1.8, 6, 37, false, 1.8, 6, 37},
      {1.8, 6, 37, true, 2.8, 12, 105},
      {3.5, 20, 120, true, 3.5, 20, 120},
  };
  for (const auto& c : cases) {
    s.acc_time_gap_s = c.time_gap;
    s.acc_min_gap_m = c.min_gap;
    s.red_brake_distance_m = c.brake_distance;
    const auto g = autopilot::follow_gaps(s, c.coach);
    // The queue gap has no coach floor that lifts 4, unlike the three gaps below, which each take
    // the larger of setting and floor.
    EXPECT_EQ(g.queue_gap_m, 4);
    EXPECT_EQ(g.acc_time_gap_s, c.want_time_gap);
    EXPECT_EQ(g.acc_min_gap_m, c.want_min_gap);
    EXPECT_EQ(g.red_brake_distance_m, c.want_brake_distance);
  }
}

TEST(LimiterBrake, Table) {
  // At or below the limit the brake stays at 0.15. An excess of 2 adds 0.5, and an excess of 13 is
  // capped at 0.8.
  const struct {
    double v, limit, expected;
  } cases[] = {{27.0, 27.0, 0.15}, {25.0, 27.0, 0.15}, {29.0, 27.0, 0.65}, {40.0, 27.0, 0.8}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(autopilot::limiter_brake(c.v, c.limit), c.expected) << c.v;
  EXPECT_DOUBLE_EQ(autopilot::kLimiterHysteresisMs, 2.0 / 3.6);
}

TEST(ProjectRoutePreview, TruckAtTheCentreFacingUp) {
  const std::vector<shm::Vec2> points{{110, 50}, {100, 60}};
  const std::vector<shm::Vec2> exits{{100, 50}};
  const auto p = autopilot::project_route_preview(points, exits, 100, 50, 0.0f);
  ASSERT_EQ(p.points.size(), 2u);
  ASSERT_EQ(p.exits.size(), 1u);
  // The truck sits at pixel (120, 145) and one world unit is 2.2 pixels, so 10 units east give 120
  // + 22 = 142.
  EXPECT_NEAR(p.points[0].x, 142, 1e-9);
  EXPECT_NEAR(p.points[0].y, 145, 1e-9);
  EXPECT_NEAR(p.points[1].x, 120, 1e-9);
  EXPECT_NEAR(p.points[1].y, 167, 1e-9);
  EXPECT_EQ(p.exits[0], (PreviewPixel{120, 145}));
  // Heading is a fraction of a full turn: 0.25 swings the point from the truck's right to 22
  // pixels below it.
  const auto turned = autopilot::project_route_preview(points, {}, 100, 50, 0.25f);
  EXPECT_NEAR(turned.points[0].x, 120, 1e-9);
  EXPECT_NEAR(turned.points[0].y, 167, 1e-9);
  EXPECT_TRUE(turned.exits.empty());
}

TEST(ClampF64, Table) {
  // The bounds may come in either order. With finite bounds a NaN or infinite input gives the
  // lower one, so infinity yields 1, not 3. With a non-finite bound a finite input passes
  // unclamped and NaN becomes 0.
  const std::tuple<double, double, double, double> cases[] = {
      {5, 3, 1, 3}, {0, 3, 1, 1}, {2, 1, 3, 2}, {kNaN, 1, 3, 1}, {kInf, 3, 1, 1},
      {2, 1, kInf, 2}, {kNaN, 1, kInf, 0}, {-7, kNaN, 1, -7},
  };
  for (const auto& [x, b1, b2, want] : cases) EXPECT_EQ(autopilot::clamp_f64(x, b1, b2), want) << x;
}

TEST(StringsToJsonArray, KeepsOrderAndEmpty) {
  const std::vector<std::string> texts{"b", "a", ""};
  EXPECT_EQ(util::dump_compact(autopilot::strings_to_json_array(texts)), R"(["b","a",""])");
  // No strings must still give an empty array, not null.
  EXPECT_EQ(util::dump_compact(autopilot::strings_to_json_array({})), "[]");
}

}  // namespace
}  // namespace drovara::drive
