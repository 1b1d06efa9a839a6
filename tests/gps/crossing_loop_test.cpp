// The crossing decision in a closed loop: a truck with a simple longitudinal model (1 m/s² at
// full throttle, braking that follows the cap and the brake demand) approaches a junction behind a
// stop line while a car crosses in front at a scripted speed. The truck must stop before the
// junction entry, move off once the car has passed, and never share the crossing with the car.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crossing_fixture.hpp"
#include "gps/cross_traffic.hpp"

namespace drovara::gps::cross_traffic {
namespace {

using namespace crossing_fixture;

constexpr double kLoopDt = 0.05;  // s: the control tick
constexpr double kCruise = 10.0;  // m/s
constexpr double kTruckFront = 4.0, kTruckRear = 16.5, kTruckHalfWidth = 1.25;  // m from the reference point
constexpr double kCarHalfLength = 2.25, kCarHalfWidth = 0.9;

struct LoopTruck {
  double s = 0;  // reference point along +x
  double v = kCruise;
};

struct LoopRecord {
  double time = 0;
  double s = 0, v = 0;
  double car_z = 0;
  bool truck_in_crossing = false;
  bool car_in_crossing = false;
  std::optional<CrossingResult> verdict;
};

std::vector<LoopRecord> run_crossing(double car_start_z, double car_speed, double seconds) {
  const std::vector<native::LaneCurve> track = junction_path(false);
  CrossingMemory memory;
  LoopTruck truck;
  std::optional<double> last_throttle, last_brake;
  std::vector<LoopRecord> out;
  for (int tick = 0; tick * kLoopDt < seconds; ++tick) {
    const double now = 50.0 + tick * kLoopDt;
    const double car_z = car_start_z + car_speed * tick * kLoopDt;
    // The truck's lane and its parameter on it.
    std::size_t lane = 0;
    while (lane + 1 < track.size() && truck.s >= track[lane].geometry.end.x) ++lane;
    const auto& l = track[lane];
    const double t0 = std::clamp((truck.s - l.geometry.start.x) / l.length, 0.0, 1.0);
    const std::span<const native::LaneCurve> lanes(track.data() + lane, track.size() - lane);
    const auto traffic = traffic_with(std::vector{moving_car(kCrossX, car_z, 0, 1, car_speed)});
    const auto verdict =
        update_crossing(memory, traffic, lanes, t0, truck_at(truck.s, truck.v), now, kCruise, last_throttle, last_brake);

    const double target = verdict ? std::min(kCruise, verdict->cap_ms) : kCruise;
    double accel = truck.v < target ? std::min(1.0, (target - truck.v) / kLoopDt) : -std::min(3.0, (truck.v - target) / kLoopDt);
    if (verdict && verdict->brake > 0) accel = std::min(accel, -6.0 * verdict->brake);
    last_throttle = accel > 0 ? 1.0 : 0.0;
    last_brake = accel < 0 ? std::min(1.0, -accel / 6.0) : 0.0;

    LoopRecord r;
    r.time = now;
    r.s = truck.s;
    r.v = truck.v;
    r.car_z = car_z;
    r.truck_in_crossing = truck.s + kTruckFront >= kCrossX - kCarHalfWidth && truck.s - kTruckRear <= kCrossX + kCarHalfWidth;
    r.car_in_crossing = car_z + kCarHalfLength >= -kTruckHalfWidth && car_z - kCarHalfLength <= kTruckHalfWidth;
    r.verdict = verdict;
    out.push_back(r);

    truck.v = std::max(0.0, truck.v + accel * kLoopDt);
    truck.s += truck.v * kLoopDt;
  }
  return out;
}

bool car_not_yet_past(const LoopRecord& r) { return r.car_z - kCarHalfLength <= kTruckHalfWidth; }

void expect_never_shared(const std::vector<LoopRecord>& run) {
  for (const LoopRecord& r : run) ASSERT_FALSE(r.truck_in_crossing && r.car_in_crossing) << r.time;
  EXPECT_GT(run.back().s - kTruckRear, kCrossX + kCarHalfWidth);
}

TEST(CrossingLoop, StopsBeforeTheJunctionAndGoesAfterTheCar) {
  struct Case {
    double car_z, car_speed;
  };
  for (const Case& c : {Case{-20, 3}, Case{-12, 2}, Case{-16, 2.5}}) {
    SCOPED_TRACE(::testing::Message() << "car from z " << c.car_z << " at " << c.car_speed << " m/s");
    const auto run = run_crossing(c.car_z, c.car_speed, 40.0);
    if (std::getenv("DROVARA_LOOP_TRACE"))
      for (const LoopRecord& r : run)
        std::printf("%.2f s=%.2f v=%.2f z=%.2f %s\n", r.time, r.s, r.v, r.car_z,
                    r.verdict ? crossing_text(*r.verdict).c_str() : "-");
    expect_never_shared(run);
    // The truck stood still with its front before the junction entry (30 m), not far short of it.
    const auto stop = std::find_if(run.begin(), run.end(), [](const LoopRecord& r) { return r.v < 0.05; });
    ASSERT_NE(stop, run.end());
    EXPECT_LT(stop->s + kTruckFront, 30.0);
    EXPECT_GT(stop->s + kTruckFront, 25.0);
    EXPECT_TRUE(car_not_yet_past(*stop));
    // Its front entered the junction only after the car had passed.
    const auto entry = std::find_if(run.begin(), run.end(), [](const LoopRecord& r) { return r.s + kTruckFront >= 30.0; });
    ASSERT_NE(entry, run.end());
    EXPECT_FALSE(car_not_yet_past(*entry)) << entry->time;
    // What stopped it was the verified verdict before the control boundary.
    EXPECT_TRUE(std::any_of(run.begin(), run.end(), [](const LoopRecord& r) {
      return r.verdict && r.verdict->state == "CROSS TRAFFIC" && r.verdict->reason == "control_boundary";
    }));
  }
}

TEST(CrossingLoop, SlowsForACarThatClearsInTime) {
  // This car leaves the crossing while the truck is still braking: it slows, never stops.
  const auto run = run_crossing(-25, 4, 40.0);
  expect_never_shared(run);
  const auto slowest =
      std::min_element(run.begin(), run.end(), [](const LoopRecord& a, const LoopRecord& b) { return a.v < b.v; });
  EXPECT_LT(slowest->v, 1.0);
  EXPECT_GT(slowest->v, 0.05);
}

TEST(CrossingLoop, GoesFirstWhenTheCarIsStillFarAway) {
  // At 3.5 m/s from 32 m the car reaches the crossing after the truck has cleared it.
  const auto run = run_crossing(-32, 3.5, 20.0);
  expect_never_shared(run);
  for (const LoopRecord& r : run) ASSERT_FALSE(r.verdict) << r.time << " " << crossing_text(*r.verdict);
}

TEST(CrossingLoop, ALateCarLetsTheTruckThrough) {
  // The car reaches the crossing long after the truck has cleared it: no verdict at all.
  const auto run = run_crossing(-140, 8, 12.0);
  for (const LoopRecord& r : run) {
    ASSERT_FALSE(r.truck_in_crossing && r.car_in_crossing) << r.time;
    EXPECT_FALSE(r.verdict) << r.time << " " << crossing_text(*r.verdict);
  }
  EXPECT_GT(run.back().s - kTruckRear, kCrossX + kCarHalfWidth);
}

}  // namespace
}  // namespace drovara::gps::cross_traffic
