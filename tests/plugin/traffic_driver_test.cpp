// The stand-in game's traffic driver: who a vehicle follows, and how its speed answers.

#include "traffic_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace drovara::testing {
namespace {

using tools::ContactBox;
using tools::TrafficLeader;
using tools::TrafficMover;

// Heading 0 runs towards -z; a car 4.5 m long with its centre at z.
ContactBox car_at(double x, double z, double heading = 0) { return {"car", x, z, heading, 0.9, 2.25}; }

TEST(TrafficDriver, TheLeaderIsTheNearestBoxAheadInTheLane) {
  struct Row {
    const char* what;
    std::vector<TrafficMover> others;
    std::optional<double> gap, speed;
  };
  const ContactBox self = car_at(0, 0);
  const std::vector<Row> rows = {
      {"nothing", {}, std::nullopt, std::nullopt},
      // Centre 20 m ahead: 20 - 2.25 - 2.25 from front to tail.
      {"a car ahead", {{car_at(0, -20), 10}}, 15.5, 10},
      {"the nearer of two", {{car_at(0, -40), 5}, {car_at(0.5, -20), 10}}, 15.5, 10},
      {"the next lane is not followed", {{car_at(3.75, -20), 10}}, std::nullopt, std::nullopt},
      {"a truck cutting in half over the line", {{{"rig", 2.4, -20, 0, 1.25, 8}, 20}}, 9.75, 20},
      {"behind is not ahead", {{car_at(0, 20), 30}}, std::nullopt, std::nullopt},
      {"beyond sight", {{car_at(0, -300), 10}}, std::nullopt, std::nullopt},
      {"alongside and overlapping: gap 0", {{car_at(0, -3), 10}}, 0.0, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto leader = tools::traffic_leader(self, row.others);
    ASSERT_EQ(leader.has_value(), row.gap.has_value());
    if (!leader) continue;
    EXPECT_NEAR(leader->gap, *row.gap, 1e-9);
    EXPECT_NEAR(leader->speed, *row.speed, 1e-9);
  }
}

TEST(TrafficDriver, FollowsBrakesWithinItsLimitAndKeepsToItsProfile) {
  const double dt = 0.01;
  // A free road: up to the profile's speed, and down to it at once when the profile slows.
  EXPECT_GT(tools::traffic_next_speed(20, 30, std::nullopt, dt), 20);
  EXPECT_EQ(tools::traffic_next_speed(30, 30, std::nullopt, dt), 30);
  EXPECT_EQ(tools::traffic_next_speed(30, 20, std::nullopt, dt), 20);
  // Far behind a leader at its own speed: nearly free.
  EXPECT_NEAR(tools::traffic_next_speed(25, 25, TrafficLeader{300, 25}, dt), 25, 0.01);
  // Closing on a slower leader in good time: a comfortable brake.
  const double comfortable = (25 - tools::traffic_next_speed(25, 25, TrafficLeader{100, 15}, dt)) / dt;
  EXPECT_GT(comfortable, 0.5);
  EXPECT_LT(comfortable, 3.0);
  // Cut in on at 3 m: never harder than the tyres give, never backwards.
  EXPECT_NEAR(tools::traffic_next_speed(25, 25, TrafficLeader{3, 15}, dt), 25 - 7 * dt, 1e-9);
  EXPECT_EQ(tools::traffic_next_speed(0.01, 25, TrafficLeader{0, 0}, dt), 0.0);
}

// A follower driven frame by frame behind a leader that stops from 20 m/s at 3 m/s²: it stops
// behind it without touching, braking no harder than 7 m/s².
TEST(TrafficDriver, StopsBehindABrakingLeaderWithoutContact) {
  const double dt = 0.02;
  double lead_pos = 60, lead_v = 20, pos = 0, v = 20, hardest = 0;
  for (int i = 0; i < 3000; ++i) {
    lead_v = std::max(lead_v - 3 * dt, 0.0);
    lead_pos += lead_v * dt;
    const double next = tools::traffic_next_speed(v, 20, TrafficLeader{lead_pos - pos - 4.5, lead_v}, dt);
    hardest = std::max(hardest, (v - next) / dt);
    v = next;
    pos += v * dt;
    ASSERT_GT(lead_pos - pos - 4.5, 0.5) << "frame " << i;
  }
  EXPECT_LT(v, 0.05);
  EXPECT_LE(hardest, 7.0 + 1e-9);
}

}  // namespace
}  // namespace drovara::testing
