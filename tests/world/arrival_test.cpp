// The arrival at the destination on straight and curved harness tracks: when the route end is
// taken as the destination, the capture of the path to it, the finishing limits, arrival by
// standing close, the identity reset, and the harness truck steered over the last 60 m after
// the navigation has ended.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "gps/steering_law.hpp"
#include "native/lane_geometry.hpp"
#include "support/fake_game_link.hpp"
#include "support/steering_harness.hpp"
#include "world/arrival.hpp"

namespace drovara::world {
namespace {

using arrival::capture_destination_path;
using arrival::steer_to_destination;
using arrival::track_destination;

constexpr double kT = 1000.0;

// A truck on the z axis heading south (-z), the way the straight tracks below run.
shm::TelemetrySnapshot arrival_frame(double z, double speed, double nav, double x = 0) {
  shm::TelemetrySnapshot t = testing::live_frame();
  t.pos_x = x;
  t.pos_y = 0;
  t.pos_z = z;
  t.heading = 0;
  t.avel_y = 0;
  t.speed_ms = static_cast<float>(speed);
  t.nav_distance_m = static_cast<float>(nav);
  t.local_scale = 1;
  return t;
}

native::RouteDestination route_end_at(double x, double z) {
  native::RouteDestination d;
  d.id = "00000000000000d5";
  d.route_entries = 3;
  d.x = x;
  d.z = z;
  return d;
}

std::vector<native::LaneCurve> straight_south(double length = 300) {
  return testing::TrackBuilder(0, 0, 0).straight(length).lanes();
}

TEST(ArrivalTracking, LocalScaleOutside1To100LeavesTheDistanceUnknown) {
  struct Row {
    float scale;
    bool known;
  };
  for (const Row r : {Row{0.5f, false}, Row{150, false}, Row{1, true}, Row{100, true}, Row{19, true}}) {
    SCOPED_TRACE(r.scale);
    ArrivalTracker a;
    auto t = arrival_frame(0, 10, 50 * r.scale);
    t.local_scale = r.scale;
    const auto view = track_destination(a, t, route_end_at(0, -50), kT);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->destination_distance_m.has_value(), r.known);
    EXPECT_EQ(a.destination.has_value(), r.known);
    if (r.known) {
      EXPECT_NEAR(*view->destination_distance_m, 50, 1e-3);
    }
  }
}

TEST(ArrivalTracking, RouteEndTakenOnlyWhenItsStraightDistanceAgrees) {
  struct Row {
    double nav, end_z;
    bool taken;
  };
  // 10 % or 4 m, whichever is more; within 120 m only.
  for (const Row r : {Row{100, -110, true}, Row{100, -111, false}, Row{30, -34, true}, Row{30, -34.5, false},
                      Row{120, -120, true}, Row{121, -121, false}}) {
    SCOPED_TRACE(r.end_z);
    ArrivalTracker a;
    track_destination(a, arrival_frame(0, 10, r.nav), route_end_at(0, r.end_z), kT);
    EXPECT_EQ(a.destination.has_value(), r.taken);
  }
}

TEST(ArrivalTracking, MissingChannelsAndAnotherSessionReset) {
  ArrivalTracker a;
  track_destination(a, arrival_frame(0, 10, 50), route_end_at(0, -50), kT);
  ASSERT_TRUE(a.destination);

  auto other = arrival_frame(0, 10, 50);
  other.session_id += 1;
  other.nav_distance_m = 0;  // the new session's view is not used: the tracker starts afresh
  track_destination(a, other, std::nullopt, kT + 0.05);
  EXPECT_FALSE(a.destination);
  EXPECT_EQ(a.session_id, other.session_id);

  track_destination(a, arrival_frame(0, 10, 50), route_end_at(0, -50), kT);
  ASSERT_TRUE(a.destination);
  auto process = arrival_frame(0, 10, 50);
  process.game_process_id += 1;
  track_destination(a, process, std::nullopt, kT);
  EXPECT_FALSE(a.destination);

  track_destination(a, arrival_frame(0, 10, 50), route_end_at(0, -50), kT);
  auto blind = arrival_frame(0, 10, 50);
  testing::mark_missing(blind, "pos_y");
  EXPECT_FALSE(track_destination(a, blind, route_end_at(0, -50), kT)->destination_distance_m);
  EXPECT_FALSE(a.destination);
}

TEST(ArrivalTracking, AGrowingDistanceDropsTheRememberedPath) {
  ArrivalTracker a;
  const auto lanes = straight_south();
  track_destination(a, arrival_frame(0, 10, 100), route_end_at(0, -100), kT);
  capture_destination_path(a, arrival_frame(0, 10, 100), lanes, 0, kT);
  ASSERT_TRUE(a.path_captured);
  // +5 m is within max(3 %, 5 m); +6 m is a new route.
  track_destination(a, arrival_frame(0, 10, 105), route_end_at(0, -100), kT + 0.05);
  EXPECT_TRUE(a.path_captured);
  track_destination(a, arrival_frame(0, 10, 111), route_end_at(0, -100), kT + 0.1);
  EXPECT_FALSE(a.path_captured);
}

TEST(ArrivalCapture, WithinRangeOnAContinuousPath) {
  struct Row {
    double nav;
    double gap_m;  // between the two lanes
    bool captured;
  };
  for (const Row r : {Row{120, 0, true}, Row{120.5, 0, false}, Row{80, 1.5, true}, Row{80, 1.6, false}}) {
    SCOPED_TRACE(::testing::Message() << r.nav << " m, gap " << r.gap_m);
    auto lanes = testing::TrackBuilder(0, 0, 0).straight(60).lanes();
    const auto second = testing::TrackBuilder(0, -60 - r.gap_m, 0).straight(200).lanes();
    lanes.insert(lanes.end(), second.begin(), second.end());
    ArrivalTracker a;
    const auto t = arrival_frame(0, 10, r.nav);
    track_destination(a, t, route_end_at(0, -r.nav), kT);
    capture_destination_path(a, t, lanes, 0, kT);
    EXPECT_EQ(a.path_captured, r.captured);
    if (r.captured) {
      ASSERT_TRUE(a.destination);
      EXPECT_NEAR(a.destination->z, -r.nav - r.gap_m, 0.05);
      EXPECT_EQ(a.captured_remaining_m, r.nav);
    }
  }
  // An observation older than 0.1 s captures nothing.
  ArrivalTracker a;
  track_destination(a, arrival_frame(0, 10, 90), route_end_at(0, -90), kT);
  capture_destination_path(a, arrival_frame(0, 10, 90), straight_south(), 0, kT + 0.2);
  EXPECT_FALSE(a.path_captured);
}

// Observes the route end `remaining` m ahead at `speed`, captures the path, then ends the
// navigation on the next tick: whether finishing started.
bool finishing_starts(double remaining, double speed) {
  ArrivalTracker a;
  const auto lanes = straight_south(400);
  const auto t = arrival_frame(-10, speed, remaining);
  track_destination(a, t, route_end_at(0, -10 - remaining), kT);
  capture_destination_path(a, t, lanes, 10.0 / 400.0, kT);
  const auto moved = arrival_frame(-10 - speed * 0.05, speed, 0);
  const auto view = track_destination(a, moved, std::nullopt, kT + 0.05);
  if (a.finishing) {
    EXPECT_TRUE(view && view->destination_distance_m);
    EXPECT_NEAR(*view->destination_distance_m, remaining - speed * 0.05, 0.2);  // the nearest-point search's step
  }
  return a.finishing;
}

TEST(ArrivalFinishing, StartsOnlyWithinTheSpeedsLimit) {
  // v²/3 + 8: 41.3 m at 10 m/s, capped at 80 m from 20 m/s.
  EXPECT_TRUE(finishing_starts(41, 10));
  EXPECT_FALSE(finishing_starts(42, 10));
  EXPECT_TRUE(finishing_starts(80, 20));
  EXPECT_FALSE(finishing_starts(81, 20));
  EXPECT_TRUE(finishing_starts(80, 25));
  EXPECT_FALSE(finishing_starts(4, 1));  // 4 m or less is no finishing
}

TEST(ArrivalStanding, ArrivedAt8MetresWithFreshDataNotAt9) {
  struct Row {
    double distance;
    double age_s;
    bool arrived;
  };
  for (const Row r : {Row{8, 0.05, true}, Row{9, 0.05, false}, Row{8, 2.5, false}}) {
    SCOPED_TRACE(::testing::Message() << r.distance << " m after " << r.age_s << " s");
    ArrivalTracker a;
    track_destination(a, arrival_frame(0, 0, r.distance), route_end_at(0, -r.distance), kT);
    ASSERT_TRUE(a.destination);
    const auto view = track_destination(a, arrival_frame(0, 0, 0), std::nullopt, kT + r.age_s);
    EXPECT_EQ(a.arrived, r.arrived);
    if (r.arrived) {
      EXPECT_EQ(view->destination_distance_m, 0.0);
    }
  }
  // Arrival holds within 12 m while the navigation stays at 0, and a new route ends it.
  ArrivalTracker a;
  track_destination(a, arrival_frame(0, 0, 8), route_end_at(0, -8), kT);
  track_destination(a, arrival_frame(0, 0, 0), std::nullopt, kT + 0.05);
  ASSERT_TRUE(a.arrived);
  track_destination(a, arrival_frame(4, 1, 0), std::nullopt, kT + 30);
  EXPECT_TRUE(a.arrived) << "12 m from the destination";
  track_destination(a, arrival_frame(0, 1, 0, 13), std::nullopt, kT + 31);
  EXPECT_FALSE(a.arrived);
  track_destination(a, arrival_frame(0, 0, 8), route_end_at(0, -8), kT + 32);
  track_destination(a, arrival_frame(0, 0, 0), std::nullopt, kT + 32.05);
  ASSERT_TRUE(a.arrived);
  track_destination(a, arrival_frame(0, 0, 500), route_end_at(0, -500), kT + 33);
  EXPECT_FALSE(a.arrived);
  EXPECT_FALSE(a.destination);
}

TEST(ArrivalSteering, NoneWithoutAFreshPathOrForAnotherSession) {
  ArrivalTracker a;
  const auto lanes = straight_south();
  const auto t = arrival_frame(-20, 10, 60);
  EXPECT_FALSE(steer_to_destination(a, t, kT, "truck"));
  track_destination(a, t, route_end_at(0, -80), kT);
  capture_destination_path(a, t, lanes, 20.0 / 300.0, kT);
  EXPECT_TRUE(steer_to_destination(a, t, kT + 1, "truck"));
  EXPECT_FALSE(steer_to_destination(a, t, kT + 2.1, "truck")) << "2 s without finishing";
  EXPECT_FALSE(steer_to_destination(a, arrival_frame(-20, 0.19, 60), kT + 1, "truck"));
  auto other = t;
  other.session_id += 1;
  EXPECT_FALSE(steer_to_destination(a, other, kT + 1, "truck"));
  auto aside = arrival_frame(-30, 10, 60, 1.6);  // beyond 1.5 m of the path
  EXPECT_FALSE(steer_to_destination(a, aside, kT + 1, "truck"));
}

TEST(ArrivalHarness, TruckFinishesOnTheRememberedPathAndArrivesWithin4Metres) {
  // 100 m straight, a 60 m bend of radius 200 m to the left, then 100 m straight; the destination
  // lies 20 m into the last straight, 180 m from the start.
  const auto track = testing::TrackBuilder(0, 0, 0).straight(100).arc(200, 0.3).straight(100).lanes();
  constexpr double kDestinationAlong = 180;
  constexpr double kNavEndsAt = 60;  // m before the destination
  const auto end_lane = native::itinerary::advance_along_curve(track.back(), 0, 20);
  ASSERT_TRUE(end_lane);
  const auto end_point = shm::lane_curve_point(track.back().geometry, end_lane->t, 0);
  ASSERT_TRUE(end_point);
  native::RouteDestination end = route_end_at(end_point->x, end_point->z);

  ArrivalTracker a;
  std::optional<double> arrived_at;  // truck to destination when arrival was declared
  bool finished_once = false;
  int fallbacks = 0;
  const testing::SteerLaw law = [&](const testing::LawCall& call) -> testing::LawAnswer {
    const double left = kDestinationAlong - call.travelled;
    shm::TelemetrySnapshot t = arrival_frame(call.z, call.speed, left > kNavEndsAt ? left : 0.0, call.x);
    t.heading = call.heading;
    t.avel_y = static_cast<float>(call.yaw_rate.value_or(0.0) / (2 * std::numbers::pi));
    const double now = kT + call.time;
    track_destination(a, t, left > kNavEndsAt ? std::optional(end) : std::nullopt, now);
    finished_once = finished_once || a.finishing;
    if (a.arrived && !arrived_at) arrived_at = std::hypot(call.x - end.x, call.z - end.z);
    if (left > kNavEndsAt) {
      capture_destination_path(a, t, call.lanes, call.t0, now);
      const auto steered = gps::gps_drive::steer_with_default_tuning(call.lanes, call.t0, call.x, call.z, call.heading,
                                                                     call.speed, 0, gps::SteerContext{});
      if (!steered) return {};
      return {steered->steer, "GPS"};
    }
    const auto steer = steer_to_destination(a, t, now, "truck");
    if (!steer) ++fallbacks;
    return {steer, "ARRIVAL"};
  };
  testing::LoopSetup setup;
  setup.speed = 15;
  setup.distance_m = kDestinationAlong + 2;
  const auto run = testing::run_closed_loop(track, testing::TruckModel{}, setup, law);

  EXPECT_TRUE(finished_once);
  ASSERT_TRUE(arrived_at) << "never arrived";
  EXPECT_LE(*arrived_at, 4.0 + 15 * 0.05);  // one law tick of travel past the 4 m mark at most
  EXPECT_EQ(fallbacks, 0);
  EXPECT_LT(run.max_abs_cross(kDestinationAlong - kNavEndsAt, kDestinationAlong), 0.3);
}

}  // namespace
}  // namespace drovara::world
