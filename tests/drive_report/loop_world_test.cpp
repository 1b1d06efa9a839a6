// The loop's reading of the stand-in game's world lines: the line itself, a place seen from the
// route, the lead vehicle in the truck's lane and the off-tracking in a junction turn.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "closed_loop_rig.hpp"
#include "scenario.hpp"

namespace drovara::tools {
namespace {

// A two-lane straight of 200 m north (forward is -z, right is +x), then a right turn of 15 m
// radius in a junction.
constexpr const char* kWorld = R"({
  "schema": 1, "name": "loop world", "game": "eut2",
  "roads": [{"id": "road", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 200}]}],
  "junctions": [{"id": "turn", "route_lane": "right",
                 "lanes": [{"id": "right", "pieces": [{"arc": {"radius": 15, "angle_deg": -90}}]}]}],
  "route": ["road", "turn"],
  "truck": {"place": {"on": "road", "lane": 1, "along": 20}, "wheelbase": 4.0}
})";

Scenario world() {
  auto s = parse_scenario(kWorld);
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : Scenario{};
}

TEST(LoopWorld, ParsesTheHostsWorldLine) {
  const auto w = parse_world_line(
      R"(world {"frame":12,"x":1.5,"z":-20,"heading":0.1,"trailer_heading":0.2,"vehicles":[["van \"A\"",1,-40,0,1,3]]})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->frame, 12);
  EXPECT_DOUBLE_EQ(w->z, -20);
  EXPECT_DOUBLE_EQ(w->trailer_heading, 0.2);
  ASSERT_EQ(w->vehicles.size(), 1u);
  EXPECT_EQ(w->vehicles[0].id, "van \"A\"");
  EXPECT_DOUBLE_EQ(w->vehicles[0].half_length, 3);
}

TEST(LoopWorld, OtherLinesAreNoWorldLines) {
  for (const char* line : {"frame 60: steering=0.000", "world", "world {\"frame\":1",
                           "world {\"frame\":1,\"x\":0,\"z\":0,\"heading\":0,\"trailer_heading\":0,\"vehicles\":[[1]]}",
                           "contact 1: the tractor touched box 0 at frame 5"}) {
    EXPECT_FALSE(parse_world_line(line)) << line;
  }
}

TEST(LoopWorld, APlaceIsSeenAlongTheRouteInItsLane) {
  const Scenario s = world();
  const auto right = route_place(s, 2.0, -50);
  ASSERT_TRUE(right);
  EXPECT_NEAR(right->along, 50, 0.05);
  EXPECT_NEAR(right->offset, 2.0, 1e-3);
  EXPECT_NEAR(right->lane_centre, 1.8, 1e-9);  // lane 1, right of the middle
  EXPECT_FALSE(right->junction_turn);
  const auto left = route_place(s, -1.0, -120);
  ASSERT_TRUE(left);
  EXPECT_NEAR(left->lane_centre, -1.8, 1e-9);
  // Past the straight the junction's lane turns.
  const ScenarioPose on_turn = pose_along(s.junctions[0].lanes[0].curves, 5);
  const auto turn = route_place(s, on_turn.x, on_turn.z);
  ASSERT_TRUE(turn);
  EXPECT_TRUE(turn->junction_turn);
  EXPECT_NEAR(turn->along, 205, 0.1);
}

WorldLine truck_at(double z, double x = 1.8) {
  WorldLine w;
  w.x = x;
  w.z = z;
  return w;
}

TEST(LoopWorld, TheLeadIsTheNearestVehicleAheadInTheTrucksLane) {
  const Scenario s = world();
  WorldLine w = truck_at(-20);  // front axle at 24 m, the cab's front at 25.5 m
  w.vehicles = {{"behind", 1.8, -10, 0, 1, 2}, {"left lane", -1.8, -40, 0, 1, 2}, {"far", 1.8, -120, 0, 1, 2},
                {"near", 1.8, -60, 0, 1, 3}};
  const WorldReading r = world_reading(s, w);
  ASSERT_TRUE(r.lead_m);
  EXPECT_EQ(r.lead_id, "near");
  EXPECT_NEAR(*r.lead_m, 60 - 3 - 25.5, 0.05);
  EXPECT_FALSE(r.offtrack_m) << "no junction turn";
}

TEST(LoopWorld, NoLeadWhenTheLaneAheadIsClear) {
  const Scenario s = world();
  WorldLine w = truck_at(-20);
  w.vehicles = {{"left lane", -1.8, -40, 0, 1, 2}, {"crossing far right", 9.0, -60, 0, 1, 2}};
  EXPECT_FALSE(world_reading(s, w).lead_m);
  w.x = -1.8;
  const WorldReading left = world_reading(s, w);
  ASSERT_TRUE(left.lead_m) << "the truck changed to the left lane";
  EXPECT_EQ(left.lead_id, "left lane");
}

// A tractor alone with its rear axle on the turn's lane: the front axle runs on the tangent,
// outside the circle by sqrt(r^2 + wheelbase^2) - r.
TEST(LoopWorld, OffTrackingInAJunctionTurnIsTheRearAxlesRunInsideTheFront) {
  const Scenario s = world();
  const ScenarioPose rear = pose_along(s.junctions[0].lanes[0].curves, 8);
  WorldLine w;
  w.x = rear.x;
  w.z = rear.z;
  w.heading = w.trailer_heading = rear.heading;
  const WorldReading r = world_reading(s, w);
  ASSERT_TRUE(r.offtrack_m);
  EXPECT_NEAR(std::fabs(*r.offtrack_m), std::hypot(15.0, 4.0) - 15.0, 0.02);
}

// With a trailer the rearmost axle is the trailer's. In a steady turn its axle runs on the
// circle of sqrt(r^2 - l^2) about the turn's centre (hinge on the tractor's rear axle, which
// runs on the lane), so it runs r - sqrt(r^2 - l^2) inside the lane, and the front axle outside.
TEST(LoopWorld, OffTrackingWithATrailerIsItsAxlesRunInsideTheFront) {
  Scenario s = world();
  constexpr double r = 15, l = 9;
  s.truck.trailer_length = l;
  const auto& arc = s.junctions[0].lanes[0].curves;
  const ScenarioPose hinge = pose_along(arc, 15);
  // The turn's centre lies to the right of the lane's start (200 m north, heading -z).
  const double cx = 15, cz = -200;
  // The trailer's axle: on the inner circle, where the hinge was an angle acos(sqrt(r^2 - l^2) / r) ago.
  const double inner = std::sqrt(r * r - l * l);
  const ScenarioPose back = pose_along(arc, 15 - r * std::acos(inner / r));
  const double ax = cx + (back.x - cx) * inner / r, az = cz + (back.z - cz) * inner / r;
  WorldLine w;
  w.x = hinge.x;
  w.z = hinge.z;
  w.heading = hinge.heading;
  // Forward is (-sin h, -cos h): the trailer points from its axle to the hinge.
  w.trailer_heading = std::atan2(-(hinge.x - ax), -(hinge.z - az));
  // The lane is a cubic in the road form, within about 0.1 % of the circle.
  ASSERT_NEAR(std::hypot(hinge.x - ax, hinge.z - az), l, 5e-3);
  const WorldReading reading = world_reading(s, w);
  ASSERT_TRUE(reading.offtrack_m);
  EXPECT_NEAR(std::fabs(*reading.offtrack_m), (r - inner) + (std::hypot(r, 4.0) - r), 0.02);
}

}  // namespace
}  // namespace drovara::tools
