// The lane manoeuvre planner on a straight road heading east (+x, the right of the lane is +z):
// the truck's margins standing and moving, a move already at its target, cars in its own lane,
// above it and closing in from behind, the scan ended by a side lane; the route check; and the
// neighbour lane lookup over game lane records in a fake image.

#include "gps/lane_maneuvers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "crossing_fixture.hpp"
#include "lane_record_fixture.hpp"
#include "support/image_builder.hpp"
#include "support/steering_harness.hpp"
#include "support/test_numbers.hpp"

namespace drovara::gps::lane_maneuvers {
namespace {

using crossing_fixture::moving_car;
using crossing_fixture::straight_lane;
using crossing_fixture::traffic_with;
using crossing_fixture::truck_at;
using native::TrafficVehicle;
using lane_record_fixture::LaneRecords;

constexpr double kRig = 16.5;
constexpr double kLeft = -3.5;  // the lane on the left

// The truck at x = 0 on a lane from x = -200 to x = `end_x`.
struct Road {
  explicit Road(double end_x = 300) : lane(straight_lane(-200, 0, end_x, 0)), t(200 / (end_x + 200)) {}
  native::LaneCurve lane;
  double t;
};

std::vector<TrafficVehicle> none() { return {}; }

// A car in the left lane whose centre lies `back` m behind the rig's tail, driving east.
TrafficVehicle car_behind(double back, double speed) {
  TrafficVehicle v = moving_car(-(kRig + back + 2.25), kLeft, 1, 0, speed);
  v.id = "behind";
  return v;
}

bool plan_on(const Road& road, std::vector<TrafficVehicle> vehicles, double speed, bool in_progress = false,
             double z = 0, std::vector<native::LaneCurve> ahead = {}) {
  shm::TelemetrySnapshot telemetry = truck_at(0, speed);
  telemetry.pos_z = z;
  return plan(traffic_with(std::move(vehicles)), road.lane, road.t, kLeft, telemetry, kRig, ahead, in_progress, false);
}

TEST(LaneManeuverPlan, StandingTruckNeedsFifteenMetresPastTheRig) {
  // N = 15 + 16.5 = 31.5 m of forward path, whatever traffic there is.
  struct Case {
    const char* name;
    double end_x;
    bool clear;
  };
  const Case cases[] = {{"31.6 m left", 31.6, true}, {"31.3 m left", 31.3, false}, {"far end", 300, true}};
  for (const Case& c : cases) EXPECT_EQ(plan_on(Road(c.end_x), none(), 0), c.clear) << c.name;
}

TEST(LaneManeuverPlan, ScanReachesPastTheNeedWithTraffic) {
  // With a vehicle anywhere the scan runs L = 32 + 10 + 4 = 46 m; only N = 31.5 m must exist.
  const TrafficVehicle far_car = moving_car(-150, 40, 1, 0, 0);
  EXPECT_TRUE(plan_on(Road(35), {far_car}, 0));
  // A standing car in the left lane 40 m ahead lies inside the scan, beyond the need.
  EXPECT_FALSE(plan_on(Road(300), {moving_car(40, kLeft, 1, 0, 0)}, 0));
  EXPECT_TRUE(plan_on(Road(300), {moving_car(60, kLeft, 1, 0, 0)}, 0));
}

TEST(LaneManeuverPlan, LooksBehindTwelveMetresPastTheRig) {
  const Road road;
  const auto behind = trace_behind(road.lane, road.t, kLeft, 12 + kRig);
  ASSERT_TRUE(behind);
  double total = 0;
  for (const ManeuverSample& s : *behind) total += s.length;
  EXPECT_NEAR(total, 28.5, 1e-9);
  EXPECT_NEAR(behind->back().s, -28.5, 1e-9);
  EXPECT_NEAR(behind->back().start.x, -28.5, 1e-6);
  EXPECT_NEAR(behind->back().start.z, kLeft, 1e-6);
  EXPECT_LE(behind->front().length, 3.1);
}

TEST(LaneManeuverPlan, BehindThePathStartGoesOnStraight) {
  // Only 5 m of lane lie behind the truck: the rest of the 20 m continues along the start.
  const native::LaneCurve lane = straight_lane(-5, 0, 95, 0);
  const auto behind = trace_behind(lane, 0.05, 0, 20);
  ASSERT_TRUE(behind);
  EXPECT_NEAR(behind->back().start.x, -20, 1e-6);
  EXPECT_NEAR(behind->back().length, 15, 1e-6);
  EXPECT_NEAR(behind->back().s, -20, 1e-9);
}

TEST(LaneManeuverPlan, InProgressAtTheTargetNeedsOnlyThreeMetres) {
  // The truck already stands on the target line: N = min(31.5, max(R, 3)).
  struct Case {
    const char* name;
    double end_x;
    bool clear;
  };
  const Case cases[] = {{"3.2 m of route left", 3.2, true}, {"2.5 m of route left", 2.5, false}};
  for (const Case& c : cases) {
    const Road road(c.end_x);
    EXPECT_EQ(plan_on(road, none(), 0, true, kLeft), c.clear) << c.name;
    EXPECT_FALSE(plan_on(road, none(), 0, false, kLeft)) << c.name << ", not yet moving";
  }
}

TEST(LaneManeuverPlan, VehiclesOnAndAroundThePath) {
  struct Case {
    const char* name;
    std::function<std::vector<TrafficVehicle>()> vehicles;
    bool with_heights;
    bool clear;
  };
  const auto overpass = [] { return std::vector{moving_car(10, kLeft - 10, 0, 1, 10, 5.0)}; };
  const Case cases[] = {
      {"empty left lane", none, true, true},
      // Standing in the truck's own lane 8 m ahead, nearer than S = 14 m.
      {"own lane car at 8 m", [] { return std::vector{moving_car(8, 0, 1, 0, 0)}; }, true, false},
      {"own lane car at 20 m", [] { return std::vector{moving_car(20, 0, 1, 0, 0)}; }, true, true},
      {"car crossing the left lane", [] { return std::vector{moving_car(10, kLeft - 10, 0, 1, 10)}; }, true, false},
      {"overpass car", overpass, true, true},
      {"overpass car, path without heights", overpass, false, false},
      {"car without bodies",
       [] {
         TrafficVehicle v = moving_car(100, 40, 1, 0, 0);
         v.footprints.clear();
         return std::vector{v};
       },
       true, false},
      {"car not ready for motion",
       [] {
         TrafficVehicle v = moving_car(100, 40, 1, 0, 0);
         v.chain_complete = false;
         return std::vector{v};
       },
       true, false},
      {"car with a non-finite corner",
       [] {
         TrafficVehicle v = moving_car(100, 40, 1, 0, 0);
         v.footprints[0].corners[2].x = test::kNaN;
         return std::vector{v};
       },
       true, false},
  };
  for (const Case& c : cases) {
    Road road;
    if (!c.with_heights) road.lane.geometry.height.reset();
    EXPECT_EQ(plan_on(road, c.vehicles(), 0), c.clear) << c.name;
  }
}

TEST(LaneManeuverPlan, SideLaneEndsTheScan) {
  // 20 m of the truck's lane, then a junction side lane: the scan stops short of N = 31.5 m.
  const Road road(20);
  for (const char* tag : {"l", "r", "off", "junction"}) {
    native::LaneCurve next = straight_lane(20, 0, 120, 0);
    next.tag = tag;
    EXPECT_FALSE(plan_on(road, none(), 0, false, 0, {next})) << tag;
  }
  EXPECT_TRUE(plan_on(road, none(), 0, false, 0, {straight_lane(20, 0, 120, 0)}));
  native::LaneCurve company = straight_lane(20, 0, 120, 0);
  company.company_entry = true;
  EXPECT_FALSE(plan_on(road, none(), 0, false, 0, {company}));
}

TEST(LaneManeuverPlan, CarClosingFromBehindIsNotIgnored) {
  // The truck at 10 m/s; a car 20 m behind its tail in the target lane.
  struct Case {
    const char* name;
    std::function<TrafficVehicle()> car;
    bool clear;
  };
  const Case cases[] = {
      {"closing at +10 m/s", [] { return car_behind(20, 20); }, false},
      {"at the truck's speed", [] { return car_behind(20, 10); }, true},
      {"slower", [] { return car_behind(20, 4); }, true},
      {"velocity unknown",
       [] {
         TrafficVehicle v = car_behind(20, 20);
         v.speed_known = false;
         return v;
       },
       false},
      {"velocity unknown, height separates it",
       [] {
         TrafficVehicle v = car_behind(20, 20);
         v.speed_known = false;
         v.footprints[0].height = 9;
         return v;
       },
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_on(Road(), {c.car()}, 10), c.clear) << c.name;
}

TEST(LaneManeuverPlan, LooksFarBackAlongTheTargetLane) {
  // The truck at 80 km/h about to pull out: a change of about 107 m (4.8 s), then up to 20 s in the
  // lane, and 3 s in hand, so a car closing at c m/s must be more than about 27.8 c m behind
  // the rig's tail; within 150 m a car of unknown speed blocks. A change already running is judged
  // by its own short horizon alone, not held back by the far look.
  const double v = 80 / 3.6;
  struct Case {
    const char* name;
    std::function<TrafficVehicle()> car;
    bool in_progress, clear;
  };
  const Case cases[] = {
      {"81 m back closing at 11 m/s", [v] { return car_behind(81, v + 11); }, false, false},
      {"140 m back closing at 2 m/s", [v] { return car_behind(140, v + 2); }, false, true},
      {"140 m back closing at 6 m/s", [v] { return car_behind(140, v + 6); }, false, false},
      {"50 m back, slower", [v] { return car_behind(50, v - 3); }, false, true},
      {"100 m back, speed unknown",
       [v] {
         TrafficVehicle car = car_behind(100, v + 11);
         car.speed_known = false;
         return car;
       },
       false, false},
      {"in the truck's own lane", [v] { return moving_car(-(kRig + 60), 0, 1, 0, v + 11); }, false, true},
      {"140 m back closing at 6 m/s, the change running", [v] { return car_behind(140, v + 6); }, true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_on(Road(), {c.car()}, v, c.in_progress), c.clear) << c.name;
}

// The far look times the change by the length it is steered along. In an 800 m bend at 80 km/h
// the bend itself takes 0.62 m/s² of the lateral budget, so the change runs about 146 m (6.6 s)
// instead of 103 m (4.6 s) on a straight: a car closing at 4 m/s must be about 118 m behind the
// rig's tail there, not 111 m; and it closes in at its speed along the lane, not along the
// truck's heading.
TEST(LaneManeuverPlan, TimesAChangeInABendByItsLengthThere) {
  const double v = 80 / 3.6, radius = 800, arc_m = 500;
  const auto bend = testing::TrackBuilder(0, 0, 0).arc(radius, arc_m / radius).lanes();
  ASSERT_EQ(bend.size(), 1u);
  const native::LaneCurve& lane = bend.front();
  const auto at = [&](double s, double offset) { return shm::lane_curve_point(lane.geometry, s / arc_m, offset); };
  struct Case {
    const char* name;
    bool in_bend;
    double gap_m;  // the car's front to the rig's tail, along the target lane
    bool clear;
  };
  const Case cases[] = {
      {"straight, 114.5 m back", false, 114.5, true},
      {"bend, 114.5 m back", true, 114.5, false},
      {"bend, 125 m back", true, 125, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrafficVehicle closing_in_lane = [&] {
      if (!c.in_bend) return car_behind(c.gap_m, v + 4);
      const auto p = at(arc_m / 2 - (kRig + c.gap_m + 2.25), kLeft);
      EXPECT_TRUE(p);
      TrafficVehicle car = moving_car(p->x, p->z, p->tx, p->tz, v + 4);
      car.id = "behind";
      return car;
    }();
    if (!c.in_bend) {
      EXPECT_EQ(plan_on(Road(), {closing_in_lane}, v), c.clear);
      continue;
    }
    const auto truck = at(arc_m / 2, 0);
    ASSERT_TRUE(truck);
    shm::TelemetrySnapshot telemetry =
        truck_at(truck->x, v, static_cast<float>(std::atan2(-truck->tx, -truck->tz) / (2 * std::numbers::pi)));
    telemetry.pos_z = static_cast<float>(truck->z);
    EXPECT_EQ(plan(traffic_with(std::vector{closing_in_lane}), lane, 0.5, kLeft, telemetry, kRig, {}, false, false),
              c.clear);
  }
}

TEST(LaneManeuverPlan, NothingIsBehindWithoutARig) {
  // A standing car 10 m back in the target lane: behind a 5 m rig it is skipped, with a rig
  // length of 0 nothing counts as behind and it stands on the path behind.
  const Road road;
  const auto traffic = traffic_with(std::vector{moving_car(-10, kLeft, 1, 0, 0)});
  EXPECT_TRUE(plan(traffic, road.lane, road.t, kLeft, truck_at(0, 0), 5, {}, false, false));
  EXPECT_FALSE(plan(traffic, road.lane, road.t, kLeft, truck_at(0, 0), 0, {}, false, false));
}

TEST(LaneManeuverPlan, UnusableSnapshotsAreNotClear) {
  const Road road;
  struct Case {
    const char* name;
    std::function<void(native::TrafficSnapshot&)> edit;
    double rig;
  };
  const Case cases[] = {
      {"usable", [](native::TrafficSnapshot&) {}, kRig},
      {"unavailable", [](native::TrafficSnapshot& s) { s.status = "unavailable"; }, kRig},
      {"unsupported", [](native::TrafficSnapshot& s) { s.status = "unsupported"; }, kRig},
      {"flag set", [](native::TrafficSnapshot& s) { s.partial = true; }, kRig},
      {"no player view", [](native::TrafficSnapshot& s) { s.lane_view.reset(); }, kRig},
      {"no vehicle list", [](native::TrafficSnapshot& s) { s.vehicles.reset(); }, kRig},
      {"129 vehicles",
       [](native::TrafficSnapshot& s) { s.vehicles->assign(129, moving_car(-150, 40, 1, 0, 0)); }, kRig},
      {"negative rig", [](native::TrafficSnapshot&) {}, -1},
      {"rig not finite", [](native::TrafficSnapshot&) {}, test::kNaN},
  };
  for (const Case& c : cases) {
    native::TrafficSnapshot s = traffic_with(none());
    c.edit(s);
    const bool expected = std::string(c.name) == "usable";
    EXPECT_EQ(plan(s, road.lane, road.t, kLeft, truck_at(0, 0), c.rig, {}, false, false), expected) << c.name;
    const std::vector<native::LaneCurve> lanes{road.lane};
    EXPECT_EQ(route_is_clear(s, lanes, road.t, truck_at(0, 0), c.rig), expected) << c.name;
  }
}

TEST(LaneManeuverRoute, ChecksTheLaneChainAhead) {
  const Road road;
  const std::vector<native::LaneCurve> lanes{road.lane};
  const auto clear = [&](std::vector<TrafficVehicle> vehicles, double speed = 10) {
    return route_is_clear(traffic_with(std::move(vehicles)), lanes, road.t, truck_at(0, speed), kRig);
  };
  TrafficVehicle along = moving_car(30, 0, 1, 0, 10);
  along.same_lane = true;
  along.along_speed = 10.0;
  TrafficVehicle standing = moving_car(30, 0, 1, 0, 0);
  standing.same_lane = true;
  standing.along_speed = 0.0;
  TrafficVehicle closing = moving_car(-(kRig + 22.25), 0, 1, 0, 20);
  EXPECT_TRUE(clear(none()));
  EXPECT_TRUE(clear({along})) << "moves along with the truck";
  EXPECT_FALSE(clear({standing})) << "stands in the truck's lane";
  EXPECT_FALSE(clear({closing})) << "closes in from behind";
  closing.vx = closing.speed = 10;
  EXPECT_TRUE(clear({closing})) << "follows at the truck's speed";

  const std::vector<native::LaneCurve> broken{straight_lane(-200, 0, 100, 0), straight_lane(103, 0, 300, 0)};
  EXPECT_FALSE(route_is_clear(traffic_with(none()), broken, road.t, truck_at(0, 10), kRig));
  EXPECT_FALSE(route_is_clear(traffic_with(none()), {}, 0, truck_at(0, 10), kRig));
}

TEST(LaneManeuverRoute, VehiclesMovingAlongAreLeftOut) {
  struct Case {
    const char* name;
    bool same_lane, along, parked;
    double speed;
    bool kept;
  };
  const Case cases[] = {
      {"along at 0.45 of own speed", true, true, false, 9, false},
      {"along, slower", true, true, false, 8.9, true},
      {"another lane", false, true, false, 20, true},
      {"not the truck's way", true, false, false, 20, true},
      {"parked", true, true, true, 20, true},
  };
  for (const Case& c : cases) {
    TrafficVehicle v = moving_car(30, 0, 1, 0, c.speed);
    v.same_lane = c.same_lane;
    if (c.along) v.along_speed = c.speed;
    v.parked = c.parked;
    EXPECT_EQ(vehicles_to_check(std::vector{v}, 20).size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(NeighbourLaneLookup, FindsTheLaneOneIndexAway) {
  LaneRecords w;
  const std::uint64_t l0 = w.lane(0), l1 = w.lane(1), l2 = w.lane(2);
  w.parent({l0, 5, l1, l2}, {l0, l1, l2});  // 5: an empty slot
  struct Case {
    const char* name;
    std::uint64_t from;
    double offset;
    std::optional<std::uint64_t> address;
    NeighbourMatch match;
  };
  const Case cases[] = {
      {"right", l1, 3.5, l2, NeighbourMatch::Side},
      {"left", l1, -3.5, l0, NeighbourMatch::Side},
      {"just above 2.7", l1, 2.71, l2, NeighbourMatch::Side},
      {"just below 5.1", l1, -5.09, l0, NeighbourMatch::Side},
      {"2.7", l1, 2.7, std::nullopt, NeighbourMatch::Side},
      {"5.1", l1, 5.1, std::nullopt, NeighbourMatch::Side},
      {"-5.1", l1, -5.1, std::nullopt, NeighbourMatch::Side},
      // Index 0 towards index -1: only the reverse neighbour is looked for.
      {"index 0 to the left", l0, -3.5, l1, NeighbourMatch::Reverse},
      {"index 2 to the right", l2, 3.5, l1, NeighbourMatch::Reverse},
      {"an empty address", 0x8000, 3.5, std::nullopt, NeighbourMatch::Side},
  };
  for (const Case& c : cases) {
    const auto found = w.find(c.from, c.offset);
    ASSERT_EQ(found.has_value(), c.address.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->address, *c.address) << c.name;
    EXPECT_EQ(found->match, c.match) << c.name;
  }
}

TEST(NeighbourLaneLookup, DoubtfulRecordsGiveNone) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(LaneRecords&)> make;  // returns the lane looked from
    bool found;
  };
  const Case cases[] = {
      {"sound", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2);
         w.parent({a, n}, {a, n});
         return a;
       }, true},
      {"own address twice", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2);
         w.parent({a, n, a}, {a, n});
         return a;
       }, false},
      {"own address missing", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2);
         w.parent({n}, {a, n});
         return a;
       }, false},
      {"two side candidates", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2), m = w.lane(2);
         w.parent({a, n, m}, {a, n, m});
         return a;
       }, false},
      {"a side candidate wins over a reverse one", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2), r = w.lane(0);
         w.parent({a, r, n}, {a, n, r});
         return a;
       }, true},
      {"neighbour of another parent", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2);
         w.parent({a, n}, {a});
         w.parent({n}, {n});
         return a;
       }, false},
      {"neighbour's value 0.2 off", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2, 0x800, 120.2f);
         w.parent({a, n}, {a, n});
         return a;
       }, false},
      {"neighbour of the other direction", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2, 0x400);
         w.parent({a, n}, {a, n});
         return a;
       }, false},
      {"both direction bits", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1, 0xC00), n = w.lane(2, 0xC00);
         w.parent({a, n}, {a, n});
         return a;
       }, false},
      {"value of 1", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1, 0x800, 1), n = w.lane(2, 0x800, 1);
         w.parent({a, n}, {a, n});
         return a;
       }, false},
      {"own lane of a junction class", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2);
         w.parent({a, n}, {a, n});
         w.b.u64(a, w.b.address_of(native::build_index::kJunctionLaneClass));
         return a;
       }, false},
      {"a listed lane that cannot be read", [](LaneRecords& w) {
         const std::uint64_t a = w.lane(1), n = w.lane(2);
         w.parent({a, n, test::kUnmapped}, {a, n});
         return a;
       }, false},
  };
  for (const Case& c : cases) {
    LaneRecords w;
    const std::uint64_t from = c.make(w);
    EXPECT_EQ(w.find(from, 3.5).has_value(), c.found) << c.name;
  }
}

}  // namespace
}  // namespace drovara::gps::lane_maneuvers
