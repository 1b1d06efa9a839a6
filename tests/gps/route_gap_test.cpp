// Route-gap bridging on small chains of lanes: the route key, remembering a live path, the
// projection onto it, continuation, the bridging step, the splice and the diagnostic record.

#include "gps/route_gap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "support/steering_harness.hpp"
#include "support/test_numbers.hpp"

namespace drovara::gps {
namespace {

using native::LaneCurve;
using test::kNaN;
using test::kT0;
using testing::TrackBuilder;

// Straight lanes of `length` m from the origin towards -z (heading 0), one after the other.
std::vector<LaneCurve> gap_road(std::size_t count, double length) {
  TrackBuilder b(0, 0, 0);
  for (std::size_t i = 0; i < count; ++i) b.straight(length);
  return b.lanes();
}

// The truck at `along` m down the road, heading along it.
shm::TelemetrySnapshot gap_frame(double along, double speed) {
  shm::TelemetrySnapshot f;
  f.game_id = "eut2";
  f.session_id = 77;
  f.game_process_id = 4242;
  f.pos_x = 0;
  f.pos_z = -along;
  f.heading = 0;
  f.speed_ms = static_cast<float>(speed);
  f.nav_distance_m = 900;
  f.truck_id = "vehicle.scania.s";
  return f;
}

native::TrafficSnapshot gap_snapshot(std::string id = "00000000000abc01") {
  native::TrafficSnapshot s;
  native::RouteDestination d;
  d.id = std::move(id);
  d.x = 120.5;
  d.y = 3;
  d.z = -870.25;
  d.route_entries = 12;
  s.destination = d;
  return s;
}

// A cache as remember_live_route leaves it for a truck at `along` on `lanes`.
RouteGapCache remembered_at(const std::vector<LaneCurve>& lanes, double along, double speed, double cap = 12.5) {
  RouteGapCache cache;
  const double t = along / lanes.front().length;
  route_gap::remember_live_route(cache, gap_frame(along, speed), gap_snapshot(), lanes, t, cap, kT0);
  EXPECT_TRUE(cache.valid);
  return cache;
}

TEST(RouteGapKey, AbsentWithoutADestinationLabelOrAPositiveNavigationDistance) {
  struct Row {
    const char* what;
    bool destination;
    std::string label;
    float nav;
    bool present;
  };
  const Row rows[] = {
      {"a route", true, "00000000000abc01", 900, true},
      {"no destination", false, "", 900, false},
      {"an empty label", true, "", 900, false},
      {"navigation distance 0", true, "00000000000abc01", 0, false},
      {"navigation distance below 0", true, "00000000000abc01", -1, false},
      {"navigation distance NaN", true, "00000000000abc01", static_cast<float>(kNaN), false},
      {"a tiny navigation distance", true, "00000000000abc01", 1e-3f, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto frame = gap_frame(0, 10);
    frame.nav_distance_m = row.nav;
    native::TrafficSnapshot snapshot = gap_snapshot(row.label);
    if (!row.destination) snapshot.destination.reset();
    const auto key = route_gap::route_key(frame, snapshot);
    ASSERT_EQ(key.has_value(), row.present);
    if (!key) continue;
    EXPECT_EQ(key->game_id, "eut2");
    EXPECT_EQ(key->destination_label, row.label);
    EXPECT_EQ(key->session_id, 77u);
    EXPECT_EQ(key->game_process_id, 4242u);
  }
}

TEST(RouteGapKey, EveryFieldCountsAndTwoAbsentKeysAreTheSameRoute) {
  const auto frame = gap_frame(0, 10);
  const auto base = route_gap::route_key(frame, gap_snapshot());
  ASSERT_TRUE(base);
  EXPECT_TRUE(RouteKey::equals(base, route_gap::route_key(frame, gap_snapshot())));
  EXPECT_TRUE(RouteKey::equals(std::nullopt, std::nullopt));
  EXPECT_FALSE(RouteKey::equals(base, std::nullopt));
  EXPECT_FALSE(RouteKey::equals(std::nullopt, base));

  auto other_game = frame;
  other_game.game_id = "ats";
  auto other_session = frame;
  other_session.session_id = 78;
  auto other_process = frame;
  other_process.game_process_id = 4243;
  auto moved = gap_snapshot();
  moved.destination->z += 0.5;
  EXPECT_FALSE(RouteKey::equals(base, route_gap::route_key(other_game, gap_snapshot())));
  EXPECT_FALSE(RouteKey::equals(base, route_gap::route_key(other_session, gap_snapshot())));
  EXPECT_FALSE(RouteKey::equals(base, route_gap::route_key(other_process, gap_snapshot())));
  EXPECT_FALSE(RouteKey::equals(base, route_gap::route_key(frame, gap_snapshot("00000000000abc02"))));
  EXPECT_FALSE(RouteKey::equals(base, route_gap::route_key(frame, moved)));
  // The route's entry count falls as the truck passes nodes: the same route.
  auto fewer_entries = gap_snapshot();
  fewer_entries.destination->route_entries = 11;
  EXPECT_TRUE(RouteKey::equals(base, route_gap::route_key(frame, fewer_entries)));
}

TEST(RouteGapRemember, StoresTheLivePathWithItsCapture) {
  const auto lanes = gap_road(3, 40);
  auto frame = gap_frame(10, 14);
  RouteGapCache cache;
  route_gap::remember_live_route(cache, frame, gap_snapshot(), lanes, 0.25, 11.0, kT0);
  ASSERT_TRUE(cache.valid);
  ASSERT_TRUE(cache.route);
  EXPECT_EQ(cache.route->captured_at_s, kT0);
  ASSERT_TRUE(cache.route->lanes);
  EXPECT_EQ(cache.route->lanes->size(), 3u);
  EXPECT_EQ(cache.route->first_lane_t, 0.25);
  EXPECT_EQ(cache.route->speed_at_capture_ms, 14.0);
  EXPECT_EQ(cache.route->extended_age, 0u);
  EXPECT_EQ(cache.route_key, route_gap::route_key(frame, gap_snapshot()));
  EXPECT_EQ(cache.captured_x, 0.0);
  EXPECT_EQ(cache.captured_z, -10.0);
  EXPECT_EQ(cache.cap_ms, 11.0);
  EXPECT_EQ(cache.nav_distance_m, 900.0);
}

// Every call starts by forgetting, so a path that does not qualify also drops the old one.
TEST(RouteGapRemember, APathThatDoesNotQualifyLeavesTheCacheCleared) {
  auto broken = gap_road(2, 40);
  TrackBuilder far(0, -41.6, 0);  // starts 1.6 m after the first lane's end
  broken[1] = far.straight(40).lanes()[0];
  auto bent = gap_road(2, 40);
  bent[1] = TrackBuilder(0, -40, 0.4).straight(40).lanes()[0];  // 23° off: tangent dot 0.92
  struct Row {
    const char* what;
    std::vector<LaneCurve> lanes;
    bool destination;
  };
  const Row rows[] = {
      {"no route key", gap_road(2, 40), false},
      {"no lanes", {}, true},
      {"ends 1.6 m apart", broken, true},
      {"tangents 23 degrees apart", bent, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RouteGapCache cache = remembered_at(gap_road(2, 40), 10, 10);
    native::TrafficSnapshot snapshot = gap_snapshot();
    if (!row.destination) snapshot.destination.reset();
    route_gap::remember_live_route(cache, gap_frame(10, 10), snapshot, row.lanes, 0.25, 9.0, kT0 + 1);
    EXPECT_FALSE(cache.valid);
    EXPECT_FALSE(cache.route);
    EXPECT_FALSE(cache.route_key);
    EXPECT_EQ(cache.cap_ms, 0.0);
    EXPECT_EQ(cache.nav_distance_m, 0.0);
  }
}

RememberedRoute route_over(std::vector<LaneCurve> lanes, double first_t, double speed) {
  RememberedRoute r;
  r.captured_at_s = kT0;
  r.lanes = std::move(lanes);
  r.first_lane_t = first_t;
  r.speed_at_capture_ms = speed;
  return r;
}

TEST(RouteGapProjection, FindsTheTruckAheadOfItsCapturedPoint) {
  // Captured 10 m down the first of three 40 m lanes; 0.5 s later at 10 m/s the truck is 5 m on.
  const RememberedRoute route = route_over(gap_road(3, 40), 0.25, 10);
  auto frame = gap_frame(15, 10);
  frame.pos_x = 0.5;
  const auto p = route_gap::project_to_nav_distance(route, frame, kT0 + 0.5, 2.45);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->lane_index, 0u);
  EXPECT_NEAR(p->distance_m, 0.5, 1e-3);
  EXPECT_NEAR(p->t, 15.0 / 40, 1e-3);
  EXPECT_NEAR(p->along_m, 5, 0.05);
  // On the second lane the running length of the first counts from the captured point (2 s at
  // 20 m/s: 45 m of reach).
  const auto q = route_gap::project_to_nav_distance(route, gap_frame(45, 20), kT0 + 2.0, 2.45);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->lane_index, 1u);
  EXPECT_NEAR(q->along_m, 35, 0.05);
}

// reach = age · max(capture speed, speed) + 5, along at least -2: a point outside is no candidate.
TEST(RouteGapProjection, OnlyWithinTheReachOfTheCapture) {
  struct Row {
    const char* what;
    double along;     // the truck's place on the road, m
    double age;       // s
    double speed;     // m/s, now; 10 at capture
    bool found;
  };
  const Row rows[] = {
      {"1 s at 10 m/s: 15 m reach", 10 + 14.5, 1.0, 10, true},
      {"just beyond the reach", 10 + 15.5, 1.0, 10, false},
      {"faster now: 20 m/s widens it", 10 + 24.5, 1.0, 20, true},
      {"1.5 m behind the captured point", 10 - 1.5, 0.1, 10, true},
      {"2.5 m behind", 10 - 2.5, 0.1, 10, false},
      {"at 2 s", 10 + 4, 2.0, 10, true},
      {"older than 2 s", 10 + 4, 2.01, 10, false},
      {"captured in the future", 10, -0.01, 10, false},
  };
  const RememberedRoute route = route_over(gap_road(3, 40), 0.25, 10);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto p = route_gap::project_to_nav_distance(route, gap_frame(row.along, row.speed), kT0 + row.age, 2.45);
    EXPECT_EQ(p.has_value(), row.found);
  }
  // Captured standing and still standing: 5 m of reach.
  const RememberedRoute stopped = route_over(gap_road(3, 40), 0.25, 0);
  EXPECT_TRUE(route_gap::project_to_nav_distance(stopped, gap_frame(14.5, 0), kT0 + 1, 2.45));
  EXPECT_FALSE(route_gap::project_to_nav_distance(stopped, gap_frame(15.5, 0), kT0 + 1, 2.45));
}

TEST(RouteGapProjection, ExtendedAgeAllowsTwelveSeconds) {
  RememberedRoute route = route_over(gap_road(3, 40), 0.25, 2);
  route.extended_age = 1;
  EXPECT_TRUE(route_gap::project_to_nav_distance(route, gap_frame(30, 2), kT0 + 12, 2.45));
  EXPECT_FALSE(route_gap::project_to_nav_distance(route, gap_frame(30, 2), kT0 + 12.01, 2.45));
  route.extended_age = 0;
  EXPECT_FALSE(route_gap::project_to_nav_distance(route, gap_frame(30, 2), kT0 + 3, 2.45));
}

TEST(RouteGapProjection, ToleranceHeadingAndHeight) {
  const RememberedRoute route = route_over(gap_road(2, 40), 0.25, 10);
  auto frame = gap_frame(12, 10);
  frame.pos_x = 2.0;
  EXPECT_TRUE(route_gap::project_to_nav_distance(route, frame, kT0 + 0.2, 2.45));
  EXPECT_FALSE(route_gap::project_to_nav_distance(route, frame, kT0 + 0.2, 1.5));

  struct Row {
    const char* what;
    double heading_deg;
    bool found;
  };
  const Row rows[] = {{"aligned", 0, true}, {"34 degrees off", 34, true}, {"36 degrees off", 36, false},
                      {"reversed", 180, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto turned = gap_frame(12, 10);
    turned.heading = static_cast<float>(row.heading_deg / 360.0);
    EXPECT_EQ(route_gap::project_to_nav_distance(route, turned, kT0 + 0.2, 2.45).has_value(), row.found);
  }
  auto nan_heading = gap_frame(12, 10);
  nan_heading.heading = static_cast<float>(kNaN);
  EXPECT_FALSE(route_gap::project_to_nav_distance(route, nan_heading, kT0 + 0.2, 2.45));

  RememberedRoute raised = route;
  for (LaneCurve& lane : *raised.lanes) lane.geometry.height = shm::LaneHeight{5, 5, 0, 0};
  for (double y : {3.1, 5.0, 6.9}) {
    auto f = gap_frame(12, 10);
    f.pos_y = y;
    EXPECT_TRUE(route_gap::project_to_nav_distance(raised, f, kT0 + 0.2, 2.45)) << y;
  }
  for (double y : {2.9, 7.1}) {
    auto f = gap_frame(12, 10);
    f.pos_y = y;
    EXPECT_FALSE(route_gap::project_to_nav_distance(raised, f, kT0 + 0.2, 2.45)) << y;
  }
}

// A nearer lane crossing the truck's way by more than 35 degrees is no candidate.
TEST(RouteGapProjection, ANearerLaneAcrossTheHeadingIsIgnored) {
  for (const double degrees : {40.0, 30.0}) {
    SCOPED_TRACE(degrees);
    const double a = degrees * std::numbers::pi / 180;
    std::vector<LaneCurve> lanes = gap_road(1, 2);  // ends 2 m before the truck
    // Four metres through a point 0.3 m right of the truck, at the angle to the road.
    lanes.push_back(TrackBuilder(0.3 + 2 * std::sin(a), -4 + 2 * std::cos(a), a).straight(4).lanes()[0]);
    const RememberedRoute route = route_over(lanes, 0.0, 10);
    const auto p = route_gap::project_to_nav_distance(route, gap_frame(4, 10), kT0 + 0.1, 2.45);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lane_index, degrees > 35 ? 0u : 1u);
    EXPECT_NEAR(p->distance_m, degrees > 35 ? 2.0 : 0.3 * std::cos(a), 1e-3);
  }
}

}  // namespace
}  // namespace drovara::gps
