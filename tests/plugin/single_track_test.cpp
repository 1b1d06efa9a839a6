// The stand-in game's steering truck against the closed-form single-track results: straight
// runs, steady turns of radius L / tan(delta), the trailer's off-tracking sqrt(R^2 - l^2), and
// the lag and rate limit of the wheel; then the telemetry channels that follow it.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "game_host.hpp"
#include "single_track.hpp"
#include "vehicle_model.hpp"

namespace drovara::testing {
namespace {

using tools::SingleTrackState;
using tools::SingleTrackTruck;

constexpr double kStep = 1.0 / 200.0;

struct SteadyCase {
  const char* name;
  double steer;      // held from the start (no lag, no limit)
  double speed;      // m/s
  double wheelbase;  // m
  std::optional<double> trailer;
  double seconds;
};

class SingleTrackSteady : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SingleTrackSteady, MatchesTheClosedForm) {
  const SteadyCase& c = GetParam();
  const SingleTrackTruck truck{c.wheelbase, 0.6, 0, std::numeric_limits<double>::infinity(), c.trailer};
  SingleTrackState s;
  s.steer = c.steer;
  const int steps = static_cast<int>(std::lround(c.seconds / kStep));
  for (int i = 0; i < steps; ++i) tools::single_track_step(truck, s, c.steer, c.speed, kStep);
  const double t = steps * kStep;
  const double delta = 0.6 * c.steer;
  if (c.steer == 0) {
    EXPECT_NEAR(s.x, 0, 1e-12);
    EXPECT_NEAR(s.z, -c.speed * t, 1e-9);
    EXPECT_NEAR(s.heading, 0, 1e-15);
    return;
  }
  // The rear axle runs on a circle of radius L / tan(delta) about a centre to the turn's side.
  const double radius = c.wheelbase / std::tan(delta);
  const double yaw = c.speed / radius;
  EXPECT_NEAR(tools::single_track_yaw_rate(truck, c.speed, c.steer), yaw, 1e-12);
  EXPECT_NEAR(s.heading, yaw * t, 1e-9);
  const double cx = -radius;  // heading 0: left is -x
  EXPECT_NEAR(std::hypot(s.x - cx, s.z), std::fabs(radius), 1e-4 * std::fabs(radius));
  EXPECT_NEAR(s.x, -radius * (1 - std::cos(yaw * t)), 1e-3);
  EXPECT_NEAR(s.z, -radius * std::sin(yaw * t), 1e-3);
  if (c.trailer) {
    // Settled, the trailer axle runs inside on radius sqrt(R^2 - l^2): its heading trails the
    // truck's by asin(l / R).
    const double l = *c.trailer;
    const double behind = s.heading - s.trailer_heading;
    EXPECT_NEAR(behind, std::asin(l / radius), 1e-4);
    const double ax = s.x - -std::sin(s.trailer_heading) * l;
    const double az = s.z - -std::cos(s.trailer_heading) * l;
    EXPECT_NEAR(std::hypot(ax - cx, az), std::sqrt(radius * radius - l * l), 1e-3);
  }
}

const SteadyCase kSteadyCases[] = {
    {"straight", 0, 20, 4, std::nullopt, 10},
    {"left_turn", 0.2, 10, 4, std::nullopt, 8},
    {"right_turn_long_wheelbase", -0.3, 8, 6, std::nullopt, 8},
    {"tight_slow_turn", 0.8, 3, 4, std::nullopt, 12},
    {"trailer_left_turn", 0.2, 10, 4, 8.0, 120},
    {"trailer_right_turn_long", -0.35, 6, 5, 12.0, 200},
};

INSTANTIATE_TEST_SUITE_P(Table, SingleTrackSteady, ::testing::ValuesIn(kSteadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SingleTrackWheel, FollowsWithItsLagAndNoFasterThanItsRate) {
  // Lag alone: 1 - exp(-t / tau) of a step command.
  SingleTrackTruck lagged{4, 0.6, 0.2, std::numeric_limits<double>::infinity(), std::nullopt};
  SingleTrackState s;
  for (int i = 0; i < 40; ++i) tools::single_track_step(lagged, s, 1.0, 10, kStep);
  EXPECT_NEAR(s.steer, 1 - std::exp(-0.2 / 0.2), 1e-9);
  // Rate alone: a ramp of `rate` per second up to the command.
  SingleTrackTruck limited{4, 0.6, 0, 2.0, std::nullopt};
  SingleTrackState r;
  for (int i = 0; i < 50; ++i) tools::single_track_step(limited, r, 1.0, 10, kStep);
  EXPECT_NEAR(r.steer, 0.5, 1e-9);
  for (int i = 0; i < 100; ++i) tools::single_track_step(limited, r, 1.0, 10, kStep);
  EXPECT_EQ(r.steer, 1.0);
}

// The game's telemetry follows the model: heading falls in a right turn, the yaw rate is
// v tan(delta) / L in turns per second, the lateral acceleration v times the yaw rate.
TEST(SteeringVehicleModel, ChannelsFollowTheSingleTrackTruck) {
  tools::VehicleModel::Config config;
  config.steering_lag_s = 0;
  config.steering_rate = 1000;
  config.wheelbase_m = 5;
  tools::VehicleModel model(config);
  model.place(10, 0, 20, 0, 15);
  tools::GameInputState in;
  in.axes[0] = 0.25f;  // the game's axis: right
  model.step(in);
  const auto& s = model.state();
  const double yaw = -15 * std::tan(0.6 * 0.25) / 5;  // rad/s, positive left
  EXPECT_NEAR(s.yaw_rate, yaw / (2 * std::numbers::pi), 1e-3);
  EXPECT_NEAR(s.lateral_acceleration, s.speed * yaw, 0.05);
  EXPECT_GT(s.heading, 0.99);  // just below a whole turn: turned right
  EXPECT_FLOAT_EQ(s.steering, 0.25f);
  const auto channels = model.channel_values();
  const auto value = [&](const std::string& name) {
    for (const auto& c : channels)
      if (c.name == name) return c.value;
    ADD_FAILURE() << name;
    return scs_value_t{};
  };
  EXPECT_FLOAT_EQ(value("truck.local.velocity.angular").u.value_fvector.y, static_cast<float>(s.yaw_rate));
  // Local x is right: a right turn pulls towards +x.
  EXPECT_GT(value("truck.local.acceleration.linear").u.value_fvector.x, 0.0f);
  EXPECT_FLOAT_EQ(value("truck.local.acceleration.linear").u.value_fvector.x,
                  static_cast<float>(-s.lateral_acceleration));
  EXPECT_EQ(value("truck.world.placement").u.value_dplacement.position.x, s.x);
  // The steering channels are counterclockwise: the right turn reads negative.
  EXPECT_FLOAT_EQ(value("truck.effective.steering").u.value_float.value, -0.25f);
  EXPECT_FLOAT_EQ(value("truck.input.steering").u.value_float.value, -0.25f);
}

TEST(SteeringVehicleModel, TheBiasPullsAStraightAxis) {
  tools::VehicleModel::Config config;
  config.steering_bias = 0.02;
  tools::VehicleModel model(config);
  model.place(0, 0, 0, 0, 15);
  tools::GameInputState in;
  for (int i = 0; i < 120; ++i) model.step(in);
  EXPECT_LT(model.state().heading, 1.0);
  EXPECT_GT(model.state().heading, 0.9);  // drifted right
  EXPECT_NEAR(model.state().steering, 0.02f, 1e-4);
}

}  // namespace
}  // namespace drovara::testing
