#include "native/follow_lead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::awareness {
namespace {

using drovara::test::kInf;

// Queue 4 m, time gap 2 s, minimum gap 15 m, red-brake distance 37 m: a = 3.10103940414 m/s^2.
const FollowGaps kGaps{4, 2, 15, 37};

TrafficVehicle lead_at(double path_distance, double chain_extent, double speed, bool known) {
  TrafficVehicle v;
  v.path_distance = path_distance;
  v.chain_extent = chain_extent;
  v.speed = speed;
  v.speed_known = known;
  return v;
}

TrafficSnapshot with_vehicles(std::vector<TrafficVehicle> vehicles, std::optional<double> front = std::nullopt) {
  TrafficSnapshot s;
  s.vehicles = std::move(vehicles);
  if (front) {
    s.lane_view.emplace();
    s.lane_view->front_extent = *front;
  }
  return s;
}

TEST(FollowLeadVehicle, Table) {
  struct Case {
    const char* name;
    TrafficSnapshot snapshot;
    FollowGaps gaps;
    double v;
    double target, brake;
    bool slow;
  };
  const FollowGaps short_gap{4, 0.2, 15, 37};  // the time gap counts as 0.5 s
  const std::vector<Case> cases = {
      {"no list", TrafficSnapshot{}, kGaps, 10, kInf, 0, false},
      {"empty list", with_vehicles({}), kGaps, 10, kInf, 0, false},
      {"nobody placed on the path", with_vehicles({TrafficVehicle{}}), kGaps, 10, kInf, 0, false},
      // No lane view: own front 4 m, so d = 19 - 4 - 4 = 11 with an unmeasured speed.
      {"unmeasured lead 11 m away", with_vehicles({lead_at(19, 0, 0, false)}), kGaps, 10, 10, 0, false},
      {"unmeasured lead 11 m away, reversing", with_vehicles({lead_at(19, 0, 0, false)}), kGaps, -1, 0, 0, false},
      // A standing lead is stopped for as a truck brakes: 0.5 s of the air brake building
      // (here 5 m) and then 1.5 m/s², so the stop speed is sqrt(2 x 1.5 x (9 - 5)).
      {"unmeasured lead 9 m away is followed", with_vehicles({lead_at(17, 0, 0, false)}), kGaps, 10, std::sqrt(12.0),
       1, true},
      // The lane view's front extent of 10 m brings the same lead within 5 m: no room left.
      {"own front from the lane view", with_vehicles({lead_at(19, 0, 0, false)}, 10.0), kGaps, 10, 0, 1, true},
      {"slow closing on a moving lead", with_vehicles({lead_at(28, 0, 1.3, true)}), kGaps, 1.4, 8.26, 0, false},
      {"at the gap behind a stopped lead", with_vehicles({lead_at(8, 0, 0, true)}), kGaps, 1, 0, 0.62, true},
      {"closing faster than a stop allows", with_vehicles({lead_at(18, 0, 0, true)}), short_gap, 7.9,
       std::sqrt(3.0 * (10 - 3.95)), 0.84892, true},
      {"equal gaps: the first is the lead",
       with_vehicles({lead_at(25, 5, 0, true), lead_at(22, 2, 9, true), lead_at(30, 0, 9, true)}), kGaps, 1, 4.8,
       0, true},
      {"the chain extent counts", with_vehicles({lead_at(40, 20, 0, true), lead_at(30, 0, 9, true)}), kGaps, 1, 4.8,
       0, true},
      // d = 12 m behind a lead at 8.3 m/s, inside its 2 s (16.6 m): the truck drops back, by a
      // coasting step at a time and to no less than 0.8 c, and does not brake.
      {"inside the time gap at the lead's speed: coasts back", with_vehicles({lead_at(20, 0, 8.3, true)}), kGaps, 8.3,
       8.0, 0, false},
      {"inside the time gap, already slower: 0.8 of the lead", with_vehicles({lead_at(20, 0, 8.3, true)}), kGaps, 6,
       0.8 * 8.3, 0, false},
      {"inside the time gap, nearly open: the time-gap speed", with_vehicles({lead_at(24, 0, 8.3, true)}), kGaps, 7.9,
       (16 - 16.6) / 2.5 + 8.3, 0, false},
      {"beyond the time gap: the lead's speed is held", with_vehicles({lead_at(26, 0, 8.3, true)}), kGaps, 8.3,
       (18 - 16.6) / 2.5 + 8.3, 0, false},
      // Closing at 9 m/s on a lead at 16 m/s (its time gap 32 m): far back, the speed eases down
      // along 0.6 m/s² to the lead's at the time gap; near it, the time-gap speed governs.
      {"closing far back: the approach speed", with_vehicles({lead_at(140, 0, 16, true)}), kGaps, 25,
       16 + std::sqrt(1.2 * 100), 0, false},
      {"closing 30 m beyond the time gap: brakes gently", with_vehicles({lead_at(70, 0, 16, true)}), kGaps, 25, 22,
       0.18, false},
      {"closing 4 m beyond the time gap: the time-gap speed", with_vehicles({lead_at(44, 0, 16, true)}), kGaps, 18,
       16 + 4 / 2.5, 0.024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FollowResult r = follow_lead_vehicle(c.snapshot, c.gaps, c.v);
    if (std::isinf(c.target)) {
      EXPECT_EQ(r.target_speed, c.target);
    } else {
      EXPECT_NEAR(r.target_speed, c.target, 1e-4);
    }
    EXPECT_NEAR(r.brake, c.brake, 1e-4);
    EXPECT_EQ(r.slow_lead, c.slow);
  }
}

// How far a vehicle standing in the lane is looked for: a stop with a truck's brake (0.5 s to
// build, then 2.5 m/s²), 20 m more, and a lane change of 6 s at the speed; never below 150 m.
TEST(StandingLookahead, GrowsWithTheSpeed) {
  struct Case {
    double kmh;
    double stop_m, lookahead_m;
  };
  const Case cases[] = {
      {0, 0, 150},
      {50, 6.944 + 38.580, 150},
      {90, 12.5 + 125, 12.5 + 125 + 20 + 150},
      {110, 15.278 + 186.728, 15.278 + 186.728 + 20 + 183.333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kmh);
    EXPECT_NEAR(truck_stop_distance(c.kmh / 3.6), c.stop_m, 1e-2);
    EXPECT_NEAR(standing_lookahead_m(c.kmh / 3.6), c.lookahead_m, 1e-2);
  }
  EXPECT_EQ(standing_lookahead_m(-3.0), 150.0) << "reversing";
  EXPECT_EQ(standing_lookahead_m(std::nan("")), 150.0);
}

// At 90 km/h a car standing 130 m ahead is stopped for along a truck's braking from the start:
// the stop speed is below the truck's, so it brakes now, where the old 3.1 m/s² plan (which a
// truck whose brake takes half a second to build cannot keep) would still have let it run on.
TEST(FollowLeadVehicle, AStandingCarIsStoppedForWithATrucksBrake) {
  const FollowResult r = follow_lead_vehicle(with_vehicles({lead_at(138, 0, 0, true)}), kGaps, 25);
  EXPECT_LT(r.target_speed, 25.0);
  EXPECT_NEAR(r.target_speed, std::sqrt(3.0 * (130 - 12.5)), 1e-9);
  EXPECT_GT(r.brake, 0.0);
  EXPECT_EQ(r.lead_speed, 0.0);
  EXPECT_TRUE(r.slow_lead);
  // 160 m short of it the stop has begun; while a lane change passes it the truck keeps its
  // speed, since 2.5 m/s² would still stop it there.
  const auto far = with_vehicles({lead_at(168, 0, 0, true)});
  EXPECT_NEAR(follow_lead_vehicle(far, kGaps, 25).target_speed, std::sqrt(3.0 * 147.5), 1e-9);
  EXPECT_NEAR(follow_lead_vehicle(far, kGaps, 25, StandingLeadPlan::Pass).target_speed, std::sqrt(5.0 * 147.5), 1e-9);
  EXPECT_EQ(follow_lead_vehicle(far, kGaps, 25, StandingLeadPlan::Pass).brake, 0.0);
}

// A truck that reaches the law's speed with a second's lag and at most 1.2 m/s² of braking,
// closing on a slower lead with no way past: it arrives at the set time gap at the lead's speed,
// never inside it, and never brakes harder than a gentle approach needs.
TEST(FollowLeadVehicle, AClosingApproachEndsAtTheTimeGap) {
  struct Case {
    const char* name;
    double v0, lead;  // m/s
  };
  const Case cases[] = {
      {"90 km/h onto 60 km/h", 25, 60 / 3.6},
      {"90 km/h onto 36 km/h", 25, 10},
      {"80 km/h onto 72 km/h", 22.2, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double dt = 0.05, lag = 1.0, hardest = 1.2;
    double v = c.v0, gap = 250, slowest_decel = 0, inside = kInf;
    for (double t = 0; t < 120; t += dt) {
      const double d = gap - 8;  // own front 4 m, the queue gap 4 m
      const FollowResult r = follow_lead_vehicle(with_vehicles({lead_at(gap, 0, c.lead, true)}), kGaps, v);
      const double accel = std::clamp((r.target_speed - v) / lag, -hardest, 0.5);
      slowest_decel = std::min(slowest_decel, accel);
      v += accel * dt;
      gap += (c.lead - v) * dt;
      inside = std::min(inside, d - c.lead * kGaps.acc_time_gap_s);
    }
    EXPECT_GE(inside, -0.3) << "m inside the time gap";
    EXPECT_GT(slowest_decel, -hardest + 0.05) << "the approach needed the hardest braking";
    EXPECT_NEAR(v, c.lead, 0.05);
  }
}

TEST(FollowLeadVehicle, BrakeGrowsAsTheGapCloses) {
  double previous = 0;
  for (const double gap : {60.0, 40.0, 25.0, 15.0, 9.0}) {
    const FollowResult r = follow_lead_vehicle(with_vehicles({lead_at(gap, 0, 2, true)}), kGaps, 15);
    EXPECT_GE(r.brake, previous) << gap;
    EXPECT_LE(r.brake, 1.0);
    previous = r.brake;
  }
  EXPECT_GT(previous, 0.0);
}

RouteDestination destination(std::optional<double> path, double straight, double nav) {
  RouteDestination d;
  d.destination_distance_m = path;
  d.straight_m = straight;
  d.nav_distance_m = nav;
  return d;
}

TrafficVehicle stopped_ahead(double ahead, bool known, bool in_path = true) {
  TrafficVehicle v;
  v.ahead_m = ahead;
  v.speed_known = known;
  v.in_path = in_path;
  return v;
}

TEST(StopSpeedCap, Table) {
  struct Case {
    const char* name;
    std::optional<RouteDestination> dest;
    std::optional<std::vector<TrafficVehicle>> vehicles;
    std::optional<LightAhead> light;
    bool lane_view;
    bool arrival, follow, red;
    bool follow_computed;
    double cap;
  };
  const auto light = [](const char* state, double d) { return LightAhead{"1/2/3", state, d}; };
  TrafficVehicle placed = stopped_ahead(16, false);
  placed.path_distance = 16;
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, true, true, true, true, false, kInf},
      {"destination 4 m away", destination(4, 0, 0), std::nullopt, std::nullopt, false, true, false, false, false, 0},
      {"destination 16 m away", destination(16, 0, 0), std::nullopt, std::nullopt, false, true, false, false, false,
       6},
      {"destination at -0", destination(-0.0, 0, 0), std::nullopt, std::nullopt, false, true, false, false, false, 0},
      {"without the arrival flag", destination(16, 0, 0), std::nullopt, std::nullopt, false, false, true, true, false,
       kInf},
      {"straight 60 m, navigation 250 m", destination(std::nullopt, 60, 250), std::nullopt, std::nullopt, false, true,
       false, false, false, std::sqrt(168.0)},
      {"straight 60.1 m", destination(std::nullopt, 60.1, 250), std::nullopt, std::nullopt, false, true, false, false,
       false, kInf},
      {"navigation 250.1 m", destination(std::nullopt, 20, 250.1), std::nullopt, std::nullopt, false, true, false,
       false, false, kInf},
      {"negative path distance falls back", destination(-1, 20, 100), std::nullopt, std::nullopt, false, true, false,
       false, false, std::sqrt(48.0)},
      {"no lane view: the red light is not seen", std::nullopt, std::nullopt, light("red", 8), false, false, false,
       true, false, kInf},
      {"unmeasured stopped vehicle 20 m ahead", std::nullopt, std::vector{stopped_ahead(20, false)}, std::nullopt,
       true, false, true, false, false, kInf},
      {"unmeasured stopped vehicle 16 m ahead", std::nullopt, std::vector{stopped_ahead(16, false)}, std::nullopt,
       true, false, true, false, false, 0},
      {"measured vehicle 40 m ahead", std::nullopt, std::vector{stopped_ahead(40, true)}, std::nullopt, true, false,
       true, false, false, 9.5},
      {"not in the path", std::nullopt, std::vector{stopped_ahead(10, true, false)}, std::nullopt, true, false, true,
       false, false, kInf},
      {"without the follow flag", std::nullopt, std::vector{stopped_ahead(10, true)}, std::nullopt, true, false,
       false, false, false, kInf},
      {"the follower placed it", std::nullopt, std::vector{placed}, std::nullopt, true, false, true, false, true,
       kInf},
      {"the follower did not run", std::nullopt, std::vector{placed}, std::nullopt, true, false, true, false, false,
       0},
      {"red-amber 8 m ahead", std::nullopt, std::nullopt, light("red-amber", 8), true, false, false, true, false, 0},
      {"red 30 m ahead", std::nullopt, std::nullopt, light("red", 30), true, false, false, true, false,
       std::sqrt(2 * 179.86028544 / 58.0 * 22.0)},
      {"amber", std::nullopt, std::nullopt, light("amber", 30), true, false, false, true, false, kInf},
      {"red without the flag", std::nullopt, std::nullopt, light("red", 30), true, true, true, false, false, kInf},
      {"the smallest wins", destination(16, 0, 0), std::vector{stopped_ahead(40, true)}, light("red", 30), true, true,
       true, true, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficSnapshot s;
    s.destination = c.dest;
    s.vehicles = c.vehicles;
    if (c.lane_view) {
      s.lane_view.emplace();
      s.lane_view->light_ahead = c.light;
    }
    TrafficRequest request;
    request.arrival = c.arrival;
    request.follow = c.follow;
    request.red_light = c.red;
    const double cap = compute_stop_speed_cap(s, request, kGaps, c.follow_computed);
    if (std::isinf(c.cap)) {
      EXPECT_EQ(cap, c.cap);
    } else {
      EXPECT_NEAR(cap, c.cap, 1e-9);
    }
  }
}

// A footprint of the given box in the ground plane, corners in the footprint's order.
std::array<shm::Vec2, 4> box(double x0, double z0, double x1, double z1) {
  return {shm::Vec2{x0, z0}, shm::Vec2{x0, z1}, shm::Vec2{x1, z1}, shm::Vec2{x1, z0}};
}

TEST(FootprintPathHit, TheStripAroundOnePiece) {
  // A 10 m piece along +x from the origin, 5 m along the path: lateral is z, along is x.
  PathSample piece;
  piece.dir_x = 1;
  piece.length = 10;
  piece.distance = 5;
  piece.has_height = true;
  const std::vector<PathSample> samples{piece};
  struct Case {
    const char* name;
    std::array<shm::Vec2, 4> corners;
    bool height_used;
    double height;
    bool hit;
    double distance;
  };
  const std::vector<Case> cases = {
      {"inside the strip", box(2, -1, 4, 1), false, 0, true, 7},
      {"beside the strip", box(2, 2, 4, 3), false, 0, false, 0},
      {"straddling it: only edges cross", box(2, -3, 4, 3), false, 0, true, 7},
      {"touching one edge from outside", box(2, 1.5, 4, 3), false, 0, true, 7},
      {"behind the piece's start", box(-4, -1, -1, 1), false, 0, false, 0},
      {"over the piece's start", box(-1, -1, 1, 1), false, 0, true, 5},
      {"beyond its end", box(10, -1, 12, 1), false, 0, false, 0},
      {"4 m above with the height used", box(2, -1, 4, 1), true, 4, false, 0},
      {"3.5 m above with the height used", box(2, -1, 4, 1), true, 3.5, true, 7},
      {"4 m above, height not used", box(2, -1, 4, 1), false, 4, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathHit h = footprint_path_hit(c.corners, 1.5, samples, c.height_used, c.height, 3.5);
    EXPECT_EQ(h.hit, c.hit);
    if (c.hit) {
      EXPECT_NEAR(h.distance, c.distance, 1e-9);
    }
  }
}

TEST(FootprintPathHit, TheNearestPieceWins) {
  PathSample a;
  a.dir_x = 1;
  a.length = 10;
  PathSample b = a;
  b.x = 10;
  b.distance = 10;
  // The box lies over the seam: the first piece already sees it at 8 m.
  const PathHit h = footprint_path_hit(box(8, -1, 12, 1), 1.5, std::vector{a, b}, false, 0, 3.5);
  ASSERT_TRUE(h.hit);
  EXPECT_DOUBLE_EQ(h.distance, 8);
}

TrafficVehicle vehicle_over(double x0, double z0, double x1, double z1, double height = 0) {
  TrafficVehicle v;
  UnitFootprint f;
  f.corners = box(x0, z0, x1, z1);
  f.height = height;
  v.footprints.push_back(f);
  return v;
}

TEST(CheckPathAgainstTraffic, SeamsAndBends) {
  const LaneCurve first = testing::straight_lane_curve(0, 0, 0, -30);
  // A car 15 m into the second lane (z -44 to -46).
  const std::vector<TrafficVehicle> car{vehicle_over(-1, -46, 1, -44)};
  const double bend = 21.0 * std::numbers::pi / 180.0;  // cos 21 deg = 0.934 < 0.94
  const double easy = 19.0 * std::numbers::pi / 180.0;  // cos 19 deg = 0.946
  struct Case {
    const char* name;
    LaneCurve second;
    std::vector<TrafficVehicle> vehicles;
    bool hit;
    double distance;
  };
  const auto turned = [](double angle) {
    return testing::straight_lane_curve(0, -30, 30 * std::sin(angle), -30 - 30 * std::cos(angle));
  };
  const auto over_turned = [](double angle) {
    const double x = 15 * std::sin(angle), z = -30 - 15 * std::cos(angle);
    return std::vector{vehicle_over(x - 1, z - 1, x + 1, z + 1)};
  };
  const std::vector<Case> cases = {
      {"joined lanes", testing::straight_lane_curve(0, -30, 0, -60), car, true, 44},
      {"a seam of 1.5 m", testing::straight_lane_curve(1.5, -30, 1.5, -60), std::vector{vehicle_over(0.5, -46, 2.5, -44)},
       true, 44},
      {"a seam of 1.51 m", testing::straight_lane_curve(1.51, -30, 1.51, -60),
       std::vector{vehicle_over(0.5, -46, 2.5, -44)}, false, 0},
      {"a bend of 19 degrees", turned(easy), over_turned(easy), true, 0},
      {"a bend of 21 degrees", turned(bend), over_turned(bend), false, 0},
      {"a car in the first lane", testing::straight_lane_curve(1.51, -30, 1.51, -60),
       std::vector{vehicle_over(-1, -16, 1, -14)}, true, 14},
      {"a car beside the path", testing::straight_lane_curve(0, -30, 0, -60), std::vector{vehicle_over(3, -16, 5, -14)},
       false, 0},
      {"a car beyond the maximum", testing::straight_lane_curve(0, -30, 0, -60),
       std::vector{vehicle_over(-1, -56, 1, -54)}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LaneCurve> lanes{first, c.second};
    const PathHit h = check_path_against_traffic(c.vehicles, lanes, 0.0, 0.0, 1.5, 50.0);
    EXPECT_EQ(h.hit, c.hit);
    if (c.hit && c.distance > 0) {
      EXPECT_NEAR(h.distance, c.distance, 0.05);
    }
  }
}

TEST(CheckPathAgainstTraffic, OffsetStartHeightAndEmptyInputs) {
  const std::vector<LaneCurve> lanes{testing::straight_lane_curve(0, 0, 0, -30),
                                     testing::straight_lane_curve(0, -30, 0, -60)};
  // Starting half-way along the first lane, the car at z -20 lies 5 m ahead.
  EXPECT_NEAR(check_path_against_traffic(std::vector{vehicle_over(-1, -21, 1, -20)}, lanes, 0.5, 0, 1.5, 50).distance,
              5.0, 0.05);
  // 3 m along the lane's left normal (+x for a lane heading -z) the strip misses the car.
  const auto shifted = check_path_against_traffic(std::vector{vehicle_over(-1, -21, 1, -20)}, lanes, 0, 3.0, 1.5, 50);
  EXPECT_FALSE(shifted.hit);
  // A footprint 4 m above a lane with a height profile is filtered; the lanes here have none.
  EXPECT_TRUE(check_path_against_traffic(std::vector{vehicle_over(-1, -21, 1, -20, 4.0)}, lanes, 0, 0, 1.5, 50).hit);
  EXPECT_FALSE(check_path_against_traffic({}, lanes, 0, 0, 1.5, 50).hit);
  EXPECT_FALSE(check_path_against_traffic(std::vector{vehicle_over(-1, -21, 1, -20)}, {}, 0, 0, 1.5, 50).hit);
}

}  // namespace
}  // namespace drovara::native::awareness
