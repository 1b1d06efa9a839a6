// Route-gap bridging on small chains of lanes: the route key, remembering a live path, the
// projection onto it, continuation, the bridging step, the splice and the diagnostic record.

#include "gps/route_gap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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

// A level road with a height profile, as the continuation test needs heights.
std::vector<LaneCurve> gap_level_road(std::size_t count, double length) {
  auto lanes = gap_road(count, length);
  for (LaneCurve& lane : lanes) lane.geometry.height = shm::LaneHeight{0, 0, 0, 0};
  return lanes;
}

TEST(RouteGapContinuation, TheSamePathATickLaterKeepsTheRememberedCap) {
  const auto lanes = gap_level_road(3, 40);
  const RouteGapCache cache = remembered_at(lanes, 10, 15, 9.5);
  const auto frame = gap_frame(11.5, 15);
  EXPECT_EQ(route_gap::live_route_continues_cached(cache, frame, gap_snapshot(), lanes, 11.5 / 40, kT0 + 0.1), 9.5);
}

TEST(RouteGapContinuation, RefusesWhatDoesNotContinue) {
  const auto lanes = gap_level_road(3, 40);
  struct Row {
    const char* what;
    std::function<void(shm::TelemetrySnapshot&, native::TrafficSnapshot&, std::vector<LaneCurve>&, double& age)> change;
  };
  const Row rows[] = {
      {"older than 0.25 s", [](auto&, auto&, auto&, double& age) { age = 0.26; }},
      {"slower than 0.5 m/s", [](auto& f, auto&, auto&, double&) { f.speed_ms = 0.4f; }},
      {"another destination", [](auto&, auto& s, auto&, double&) { s.destination->id = "00000000000abc02"; }},
      {"another session", [](auto& f, auto&, auto&, double&) { f.session_id = 78; }},
      {"another game process", [](auto& f, auto&, auto&, double&) { f.game_process_id = 1; }},
      {"no destination any more", [](auto&, auto& s, auto&, double&) { s.destination.reset(); }},
      {"the route grew by 27.1 m of 900", [](auto& f, auto&, auto&, double&) { f.nav_distance_m = 927.1f; }},
      {"the truck 5.3 m from its capture", [](auto& f, auto&, auto&, double&) { f.pos_z = -15.3; }},
      {"a company entry ahead", [](auto&, auto&, auto& l, double&) { l[2].company_entry = true; }},
      {"the end of the lane data", [](auto&, auto&, auto& l, double&) { l[1].company_lane = true; }},
      {"a branch end", [](auto&, auto&, auto& l, double&) { l[1].run_stop = true; }},
      {"a broken chain", [](auto&, auto&, auto& l, double&) { l[1].geometry.start.x += 2; }},
      {"no heights", [](auto&, auto&, auto& l, double&) { l[0].geometry.height.reset(); }},
      {"the live lane 0.3 m aside",
       [](auto&, auto&, auto& l, double&) {
         for (LaneCurve& lane : l) lane = testing::shifted_lanes(std::span(&lane, 1), 0.3)[0];
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const RouteGapCache cache = remembered_at(lanes, 10, 15, 9.5);
    auto frame = gap_frame(11.5, 15);
    auto snapshot = gap_snapshot();
    auto live = lanes;
    double age = 0.1;
    row.change(frame, snapshot, live, age);
    EXPECT_FALSE(route_gap::live_route_continues_cached(cache, frame, snapshot, live, 11.5 / 40, kT0 + age));
  }
  // Growth up to max(3 %, 5 m) is no reroute.
  const RouteGapCache cache = remembered_at(lanes, 10, 15, 9.5);
  auto frame = gap_frame(11.5, 15);
  frame.nav_distance_m = 926.9f;
  EXPECT_TRUE(route_gap::live_route_continues_cached(cache, frame, gap_snapshot(), lanes, 11.5 / 40, kT0 + 0.1));
}

// The live path must reach max(0.25 v + 6, clamp(0.56 v + 4, 5, 19)) m ahead: 12.4 m at 15 m/s.
TEST(RouteGapContinuation, AShortSingleLiveLaneNeverContinues) {
  const auto lanes = gap_level_road(3, 40);
  const RouteGapCache cache = remembered_at(lanes, 10, 15, 9.5);
  const auto frame = gap_frame(11.5, 15);
  for (const double ahead : {12.3, 12.5}) {
    SCOPED_TRACE(ahead);
    // One live lane from the truck's place to `ahead` m beyond it, matching the remembered one.
    std::vector<LaneCurve> live = TrackBuilder(0, -10, 0).straight(1.5 + ahead).lanes();
    live[0].geometry.height = shm::LaneHeight{0, 0, 0, 0};
    const double t = 1.5 / live[0].length;
    EXPECT_EQ(route_gap::live_route_continues_cached(cache, frame, gap_snapshot(), live, t, kT0 + 0.1).has_value(),
              ahead > 12.4);
  }
}

// Bridging on four 30 m lanes, captured 10 m down the first with cap 12.5 m/s.
struct GapBridge {
  std::vector<LaneCurve> lanes = gap_road(4, 30);
  RouteGapCache cache;
  double speed = 20;

  explicit GapBridge(double v) : speed(v) { cache = remembered_at(lanes, 10, v, 12.5); }
  shm::TelemetrySnapshot frame_after(double age) const { return gap_frame(10 + speed * age, speed); }
  std::optional<GapSteering> bridge(double age, std::optional<std::span<const LaneCurve>> live) const {
    return route_gap::steer_through_gap(cache, frame_after(age), gap_snapshot(), kT0 + age, "truck", std::nullopt,
                                        4.0, live);
  }
};

TEST(RouteGapBridging, AtTwentyMetresPerSecond) {
  const GapBridge b(20);
  for (const double age : {0.1, 0.3, 0.44}) {
    SCOPED_TRACE(age);
    const auto r = b.bridge(age, std::nullopt);
    ASSERT_TRUE(r) << "without a live path";
    EXPECT_EQ(r->cap_ms, 12.5);
    EXPECT_EQ(r->lanes.size(), 4u) << "from the lane the truck is on";
    EXPECT_NEAR(r->steer, 0.0, 1e-6);
  }
  EXPECT_FALSE(b.bridge(0.46, std::nullopt)) << "fast: 0.45 s at most";

  // A live path given: at most 0.18 s, spliced over the remembered one.
  std::vector<LaneCurve> live(b.lanes.begin(), b.lanes.begin() + 1);
  live[0].cross_check = true;
  const auto spliced = b.bridge(0.1, std::span<const LaneCurve>(live));
  ASSERT_TRUE(spliced);
  ASSERT_EQ(spliced->lanes.size(), 4u);
  EXPECT_TRUE(spliced->lanes[0].cross_check) << "the live lane";
  EXPECT_FALSE(spliced->lanes[1].cross_check);
  EXPECT_NEAR(spliced->lane_t, 12.0 / 30, 1e-3);
  EXPECT_EQ(spliced->cap_ms, 12.5);
  EXPECT_FALSE(b.bridge(0.3, std::span<const LaneCurve>(live)));
  EXPECT_FALSE(b.bridge(0.1, std::span<const LaneCurve>{})) << "an empty live path";
}

TEST(RouteGapBridging, SlowTheCapFallsToAStopAtOnePointTwoSeconds) {
  const GapBridge b(6);
  struct Row {
    double age;
    std::optional<double> cap;
  };
  // (The clock reads 1000 s, so 0.45 and 1.2 themselves are not exact: the rows keep off them.)
  const Row rows[] = {{0.44, 12.5}, {0.6, 4.0}, {1.0, 5.0 * 0.2 / 0.75}, {1.19, 5.0 * 0.01 / 0.75},
                      {1.21, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.age);
    const auto r = b.bridge(row.age, std::nullopt);
    ASSERT_EQ(r.has_value(), row.cap.has_value());
    if (r) {
      EXPECT_NEAR(r->cap_ms, *row.cap, 1e-9);
    }
  }
  EXPECT_NEAR(b.bridge(1.0, std::nullopt)->cap_ms, 1.3333, 1e-4);
  // A remembered cap lower than the ramp stays.
  GapBridge low(6);
  low.cache.cap_ms = 1.0;
  EXPECT_EQ(low.bridge(0.6, std::nullopt)->cap_ms, 1.0);
}

TEST(RouteGapBridging, RefusesAnotherRouteAReroutingOrADriftedTruck) {
  const GapBridge b(6);
  struct Row {
    const char* what;
    std::function<void(shm::TelemetrySnapshot&, native::TrafficSnapshot&)> change;
  };
  const Row rows[] = {
      {"another destination", [](auto&, auto& s) { s.destination->x += 1; }},
      {"another label", [](auto&, auto& s) { s.destination->id = "x"; }},
      {"another session", [](auto& f, auto&) { f.session_id = 1; }},
      {"another process", [](auto& f, auto&) { f.game_process_id = 1; }},
      {"the route grew by 27.1 m of 900", [](auto& f, auto&) { f.nav_distance_m = 927.1f; }},
      {"rolling backwards", [](auto& f, auto&) { f.speed_ms = -0.1f; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto frame = b.frame_after(0.5);
    auto snapshot = gap_snapshot();
    row.change(frame, snapshot);
    EXPECT_FALSE(route_gap::steer_through_gap(b.cache, frame, snapshot, kT0 + 0.5, "truck", std::nullopt, 4.0,
                                              std::nullopt));
  }
  // At 6 m/s the truck may be 1.2 · 6 + 1.5 = 8.7 m from the captured point.
  for (const double moved : {8.6, 8.8}) {
    auto frame = b.frame_after(1.0);
    frame.pos_z = -10 - moved;
    EXPECT_EQ(route_gap::steer_through_gap(b.cache, frame, gap_snapshot(), kT0 + 1.0, "truck", std::nullopt, 4.0,
                                           std::nullopt)
                  .has_value(),
              moved < 8.7)
        << moved;
  }
  // Both keys absent: the same route.
  GapBridge keyless(6);
  keyless.cache.route_key.reset();
  auto frame = keyless.frame_after(0.5);
  native::TrafficSnapshot no_destination;
  EXPECT_TRUE(route_gap::steer_through_gap(keyless.cache, frame, no_destination, kT0 + 0.5, "truck", std::nullopt,
                                           4.0, std::nullopt));
}

// After 0.45 s the remembered path must not end or branch within the steering lookahead.
TEST(RouteGapBridging, LateBridgingNeedsAPlainPathAhead) {
  for (const bool flagged : {false, true}) {
    GapBridge b(6);
    (*b.cache.route->lanes)[3].company_lane = flagged;
    EXPECT_EQ(b.bridge(0.4, std::nullopt).has_value(), true);
    EXPECT_EQ(b.bridge(0.6, std::nullopt).has_value(), !flagged);
  }
  // One 30 m lane captured 20 m down: after 0.6 s the truck has 6.4 m left and needs 7.36 m.
  RouteGapCache near_end;
  const auto single = gap_road(1, 30);
  route_gap::remember_live_route(near_end, gap_frame(20, 6), gap_snapshot(), single, 20.0 / 30, 12.5, kT0);
  for (const double age : {0.4, 0.6}) {
    EXPECT_EQ(route_gap::steer_through_gap(near_end, gap_frame(20 + 6 * age, 6), gap_snapshot(), kT0 + age, "truck",
                                           std::nullopt, 4.0, std::nullopt)
                  .has_value(),
              age < 0.45)
        << age;
  }
}

// The live path may still start with the lane the truck has just left: it is laid over the
// remembered path from one lane back, and the path goes on from the truck's lane.
TEST(RouteGapBridging, ALivePathStartingOneLaneBack) {
  const auto lanes = gap_road(4, 30);
  RouteGapCache cache;
  route_gap::remember_live_route(cache, gap_frame(29, 20), gap_snapshot(), lanes, 29.0 / 30, 12.5, kT0);
  std::vector<LaneCurve> live(lanes.begin(), lanes.begin() + 2);
  live[1].cross_check = true;  // shows which copy the path took
  const auto bridge = [&](double age) {
    return route_gap::steer_through_gap(cache, gap_frame(29 + 20 * age, 20), gap_snapshot(), kT0 + age, "truck",
                                        std::nullopt, 4.0, std::span<const LaneCurve>(live));
  };
  const auto r = bridge(0.1);  // 1 m into the second lane
  ASSERT_TRUE(r);
  ASSERT_EQ(r->lanes.size(), 3u);
  EXPECT_TRUE(r->lanes[0].cross_check) << "the live copy of the truck's lane";
  EXPECT_NEAR(r->lane_t, 1.0 / 30, 2e-3);
  // More than 2 m into the lane the live path is no longer one lane behind.
  EXPECT_FALSE(bridge(0.175));
}

TEST(RouteGapSplice, LiveLanesOverRememberedOnes) {
  const auto remembered = gap_road(3, 30);
  // Equal lanes are taken from the live path; a live boundary-exempt mark still counts as equal.
  auto live = std::vector<LaneCurve>(remembered.begin(), remembered.begin() + 2);
  live[1].cross_check = true;
  auto r = route_gap::splice_live_into_cached(0, -5, remembered, live, 0.2);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first.size(), 3u);
  EXPECT_TRUE(r->first[1].cross_check);
  EXPECT_TRUE(native::itinerary::lane_curve_equals(r->first[2], remembered[2]));
  EXPECT_EQ(r->second, 0.2);

  // The mark on the remembered lane only is a difference, and a road lane over a road lane has
  // no junction tag to merge.
  auto marked = remembered;
  marked[0].cross_check = true;
  EXPECT_FALSE(route_gap::splice_live_into_cached(0, -5, marked, live, 0.2));
  // As many live lanes as remembered ones: refused.
  EXPECT_FALSE(route_gap::splice_live_into_cached(0, -5, remembered, remembered, 0.2));
}

// A road lane read live over the tail of a remembered junction lane keeps the junction's marks
// with the live geometry, and the truck's parameter moves to the new lane.
TEST(RouteGapSplice, ALiveRoadLaneOverTheTailOfAJunctionLane) {
  auto remembered = gap_road(2, 30);
  remembered[0].tag = "junction";
  remembered[0].junction = true;
  remembered[0].nav_id = 7;
  remembered[0].access_mask = 64;
  std::vector<LaneCurve> live = TrackBuilder(0, -10, 0).straight(20).lanes();
  live[0].company_entry = true;
  auto r = route_gap::splice_live_into_cached(0, -15, remembered, live, 0.5);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first.size(), 2u);
  const LaneCurve& merged = r->first[0];
  EXPECT_EQ(merged.tag, "junction");
  EXPECT_TRUE(merged.junction);
  EXPECT_EQ(merged.nav_id, 7u);
  EXPECT_EQ(merged.access_mask, 64u);
  EXPECT_TRUE(merged.company_entry) << "the live lane's own";
  EXPECT_EQ(merged.length, 20);
  EXPECT_NEAR(r->second, 0.25, 2e-3) << "5 m down the live lane";

  auto offside = live;
  offside[0] = testing::shifted_lanes(live, 0.4)[0];
  EXPECT_FALSE(route_gap::splice_live_into_cached(0, -15, remembered, offside, 0.5));
  remembered[0].tag.clear();
  EXPECT_FALSE(route_gap::splice_live_into_cached(0, -15, remembered, live, 0.5)) << "no junction tag";
}

TEST(RouteGapDescription, TheTextOfOneRecord) {
  // A 2 m first lane keeps the nearest-point search's error below the printed 0.001 m.
  const auto lanes = TrackBuilder(0, 0, 0).straight(2).straight(40).straight(40).lanes();
  const RouteGapCache cache = remembered_at(lanes, 0.98, 15);
  auto frame = gap_frame(1, 15);
  frame.pos_x = 0.25;
  const auto live = gap_road(2, 30);
  const RouteGapDescription d = route_gap::describe_gap(cache, frame, gap_snapshot(), live, 0.5, kT0 + 0.0625);
  EXPECT_EQ(d.text(),
            "RouteGapDescription { age_ms: Some(63), same_route: true, live_length_m: 45.0, live_count: 2, "
            "cached_count: 3, cached_projection: Some([0.25, 0.0, 0.5, 0.02]) }");

  const RouteGapDescription empty = route_gap::describe_gap(RouteGapCache{}, frame, gap_snapshot(), {}, 0, kT0);
  EXPECT_EQ(empty.text(),
            "RouteGapDescription { age_ms: None, same_route: false, live_length_m: 0.0, live_count: 0, "
            "cached_count: 0, cached_projection: None }");
}

TEST(RouteGapDescription, AgeRoundsHalfAwayFromZeroAndSaturates) {
  struct Row {
    double captured_at, now;
    std::int64_t age_ms;
  };
  const Row rows[] = {
      {0, 0.0625, 63},
      {0.0625, 0, -63},
      {-1e300, 0, std::numeric_limits<std::int64_t>::max()},
      {1e300, 0, std::numeric_limits<std::int64_t>::min()},
      {kNaN, 0, 0},
  };
  for (const Row& row : rows) {
    RouteGapCache cache;
    cache.route = RememberedRoute{};
    cache.route->captured_at_s = row.captured_at;
    EXPECT_EQ(route_gap::describe_gap(cache, gap_frame(0, 0), gap_snapshot(), {}, 0, row.now).age_ms, row.age_ms);
  }
}

}  // namespace
}  // namespace drovara::gps
