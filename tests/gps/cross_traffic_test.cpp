// The junction cross-traffic check on one small junction: a row per outcome and per fail-safe
// reason, the work budgets met and exceeded by one, the stop formula, the corridor window and the
// time to cover at their worked examples, and the text form.

#include "gps/cross_traffic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "crossing_fixture.hpp"

namespace drovara::gps {
namespace {

using namespace crossing_fixture;
using cross_traffic::corridor_window;
using cross_traffic::time_to_cover;

constexpr double kCheckInf = std::numeric_limits<double>::infinity();
constexpr double kCheckNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<CrossingResult> check(const native::TrafficSnapshot& traffic, const std::vector<native::LaneCurve>& lanes,
                                    double speed = 10.0, double x = 0.0, std::optional<double> cap = 20.0) {
  return CrossTrafficCheck::evaluate(traffic, lanes, x / 30.0, truck_at(x, speed), false, 0.6, cap);
}

struct ConflictRow {
  std::string name;
  std::function<native::TrafficSnapshot()> traffic;
  std::vector<native::LaneCurve> lanes;
  std::optional<CrossingResult> expected;  // windows and distances compared to 0.01
};

CrossingResult conflict(std::string state, std::string reason, double stop, double d_c, TimeWindow npc,
                        TimeWindow player) {
  CrossingResult r = CrossingResult::failsafe(state, reason, stop, 10.0);
  r.conflict_distance_m = d_c;
  r.npc_window_s = npc;
  r.player_window_s = player;
  return r;
}

native::TrafficSnapshot one_car(native::TrafficVehicle v) { return traffic_with(std::vector{std::move(v)}); }

template <class Edit>
native::TrafficSnapshot edited_car(Edit edit) {
  native::TrafficVehicle v = crossing_car();
  edit(v);
  return one_car(std::move(v));
}

std::vector<ConflictRow> conflict_rows() {
  using namespace cross_traffic::reasons;
  const auto fail = [](std::string_view reason, double d) {
    return CrossingResult::failsafe(cross_traffic::kCheckTraffic, reason, d, 10.0);
  };
  std::vector<ConflictRow> rows;
  // The car reaches the corridor at x = 40 while the truck would be there: the sample starting
  // at 38 m stops the truck 7 m before it (front 4 m, margin 3 m).
  rows.push_back({"crossing_car", [] { return one_car(crossing_car()); }, junction_path(),
                  conflict("CROSS TRAFFIC", std::string(kPredictedOverlap), 31, 38, {2.56, 3.45}, {1.77, 6.42})});
  rows.push_back({"crossing_car_without_heights", [] { return one_car(crossing_car()); },
                  without_heights(junction_path()),
                  conflict("CHECK TRAFFIC", std::string(kPredictedOverlap), 31, 38, {2.56, 3.45}, {1.09, 6.42})});
  rows.push_back({"car_on_overpass", [] { return one_car(moving_car(kCrossX, -30.05, 0, 1, 10, 6.0)); },
                  junction_path(), std::nullopt});
  rows.push_back({"parallel_car", [] { return one_car(moving_car(36, -1.0, 1, 0, 12)); }, junction_path(),
                  std::nullopt});
  // Behind a control boundary at the junction entry (30 m) the truck stops before the entry.
  rows.push_back({"beyond_control_boundary", [] { return one_car(crossing_car()); }, junction_path(false),
                  conflict("CROSS TRAFFIC", std::string(kControlBoundary), 23, 38, {2.56, 3.45}, {1.77, 6.42})});
  rows.push_back({"vehicle_list_absent", [] { return traffic_with(std::nullopt); }, junction_path(),
                  fail(kUnavailableSnapshot, 23)});
  rows.push_back({"vehicle_list_empty", [] { return traffic_with(std::vector<native::TrafficVehicle>{}); },
                  junction_path(), std::nullopt});
  rows.push_back({"snapshot_unavailable",
                  [] {
                    auto s = one_car(crossing_car());
                    s.status = "unavailable";
                    return s;
                  },
                  junction_path(), fail(kUnavailableSnapshot, 23)});
  rows.push_back({"snapshot_partial",
                  [] {
                    auto s = one_car(crossing_car());
                    s.partial = true;
                    return s;
                  },
                  junction_path(), fail(kUnavailableSnapshot, 23)});
  rows.push_back({"no_player_view",
                  [] {
                    auto s = one_car(crossing_car());
                    s.lane_view.reset();
                    return s;
                  },
                  junction_path(), fail(kUnavailableSnapshot, 23)});
  rows.push_back({"body_corner_not_finite",
                  [] { return edited_car([](native::TrafficVehicle& v) { v.footprints[0].corners[2].x = kCheckNaN; }); },
                  junction_path(), fail(kInvalidBody, 23)});
  rows.push_back({"body_height_not_finite",
                  [] { return edited_car([](native::TrafficVehicle& v) { v.footprints[0].height = kCheckInf; }); },
                  junction_path(), fail(kInvalidBody, 23)});
  rows.push_back({"motion_without_orientation",
                  [] { return edited_car([](native::TrafficVehicle& v) { v.speed_known = false; }); }, junction_path(),
                  fail(kUnknownMotion, 23)});
  rows.push_back({"velocity_not_finite",
                  [] { return edited_car([](native::TrafficVehicle& v) { v.vz = kCheckNaN; }); }, junction_path(),
                  fail(kInvalidVelocity, 23)});
  rows.push_back({"axis_not_finite",
                  [] { return edited_car([](native::TrafficVehicle& v) { v.footprints[0].forward_x = kCheckNaN; }); },
                  junction_path(), fail(kInvalidFootprint, 23)});
  // A car that cannot be swept, standing across the junction.
  rows.push_back({"static_car_across",
                  [] {
                    return edited_car([](native::TrafficVehicle& v) {
                      v.chain_complete = false;
                      v.vx = v.vz = 0;
                      v.z = 0;
                      v.footprints = {car_body(kCrossX, 0, 0, 1)};
                    });
                  },
                  junction_path(), fail(kIncompleteRig, 23)});
  rows.push_back({"static_car_without_bodies",
                  [] {
                    return edited_car([](native::TrafficVehicle& v) {
                      v.footprints.clear();
                      v.z = -5;
                    });
                  },
                  junction_path(), fail(kIncompleteRig, 23)});
  rows.push_back({"static_car_along_the_path",
                  [] {
                    return edited_car([](native::TrafficVehicle& v) {
                      v.chain_complete = false;
                      v.x = 45;
                      v.z = 0;
                      v.footprints = {car_body(45, 0, 1, 0)};
                    });
                  },
                  junction_path(), std::nullopt});
  rows.push_back({"static_car_position_not_finite",
                  [] {
                    return edited_car([](native::TrafficVehicle& v) {
                      v.chain_complete = false;
                      v.x = kCheckNaN;
                    });
                  },
                  junction_path(), fail(kIncompleteRig, 23)});
  // The parked list's vehicles are checked through their bodies only: without one, skipped.
  rows.push_back({"bodiless_parked_vehicle",
                  [] {
                    return edited_car([](native::TrafficVehicle& v) {
                      v.parked = true;
                      v.footprints.clear();
                    });
                  },
                  junction_path(), std::nullopt});
  rows.push_back({"behind_the_rig",
                  [] { return one_car(moving_car(-40, -30.05, 0, 1, 10)); }, junction_path(), std::nullopt});
  rows.push_back({"no_junction_ahead", [] { return one_car(crossing_car()); },
                  {straight_lane(0, 0, 30, 0), straight_lane(30, 0, 90, 0)}, std::nullopt});
  return rows;
}

void expect_result(const std::optional<CrossingResult>& got, const std::optional<CrossingResult>& want) {
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? crossing_text(*got) : "none");
  if (!want) return;
  EXPECT_EQ(got->state, want->state);
  EXPECT_EQ(got->reason, want->reason);
  EXPECT_NEAR(got->stop_distance_m, want->stop_distance_m, 0.01);
  EXPECT_NEAR(got->cap_ms, want->cap_ms, 0.01);
  EXPECT_NEAR(got->brake, want->brake, 0.01);
  ASSERT_EQ(got->conflict_distance_m.has_value(), want->conflict_distance_m.has_value());
  if (want->conflict_distance_m) {
    EXPECT_NEAR(*got->conflict_distance_m, *want->conflict_distance_m, 0.011);
  }
  for (const auto& [g, w] : {std::pair{got->npc_window_s, want->npc_window_s},
                             std::pair{got->player_window_s, want->player_window_s}}) {
    ASSERT_EQ(g.has_value(), w.has_value());
    if (!w) continue;
    EXPECT_NEAR(g->first, w->first, 0.011);
    EXPECT_NEAR(g->second, w->second, 0.011);
  }
}

TEST(CrossTrafficCheck, JunctionTable) {
  for (const ConflictRow& row : conflict_rows()) {
    SCOPED_TRACE(row.name);
    expect_result(check(row.traffic(), row.lanes), row.expected);
  }
}

TEST(CrossTrafficCheck, NoLanesAndNoJunctionAnswerNone) {
  EXPECT_FALSE(check(traffic_with(std::nullopt), {}));
  // Without a junction lane even an unusable snapshot is no reason to stop.
  auto s = traffic_with(std::nullopt);
  s.status = "unavailable";
  EXPECT_FALSE(check(s, {straight_lane(0, 0, 90, 0)}));
}

TEST(CrossTrafficCheck, ConflictValuesAreRoundedToHundredths) {
  const auto r = check(one_car(crossing_car()), junction_path());
  ASSERT_TRUE(r);
  for (double v : {*r->conflict_distance_m, r->npc_window_s->first, r->npc_window_s->second,
                   r->player_window_s->first, r->player_window_s->second})
    EXPECT_DOUBLE_EQ(v, std::round(v * 100) / 100) << v;
}

TEST(CrossTrafficCheck, SmallestStopDistanceWinsAndTiesKeepTheFirst) {
  // A second car crossing the same road later conflicts at the same sample: the first one stays.
  native::TrafficVehicle late = moving_car(kCrossX, -40.05, 0, 1, 10);
  late.id = "late";
  auto r = check(traffic_with(std::vector{crossing_car(), late}), junction_path());
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->npc_window_s->first, 2.56, 0.011);
  // A car crossing nearer to the truck wins although it comes second.
  native::TrafficVehicle near = moving_car(34, -30.05, 0, 1, 10);
  r = check(traffic_with(std::vector{crossing_car(), near}), junction_path());
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r->conflict_distance_m, 32.0, 0.011);
  EXPECT_NEAR(r->stop_distance_m, 25.0, 0.01);
}

TEST(CrossTrafficCheck, CommittedTruckIgnoresWindowsBeyondTheCommitHorizon) {
  // At 10 m/s the commit horizon is 6 s: a car entering at 2.56 s still counts, one at 6.21 s
  // (before the truck's clear time of 6.42 s) not.
  const auto lanes = junction_path();
  const auto early = one_car(crossing_car());
  const auto late = one_car(moving_car(kCrossX, -66.55, 0, 1, 10));
  const auto committed = [&](const native::TrafficSnapshot& s, bool c, float speed) {
    return CrossTrafficCheck::evaluate(s, lanes, 0.0, truck_at(0, speed), c, 0.6, 20.0);
  };
  EXPECT_TRUE(committed(early, true, 10));
  EXPECT_TRUE(committed(late, false, 10));
  EXPECT_FALSE(committed(late, true, 10));
  // Standing at the junction the flag does not count.
  EXPECT_TRUE(committed(late, true, 0.2f));
}

TEST(CrossTrafficCheck, PredictedPathIsSweptInsteadOfTheStraightLine) {
  // The car brakes to a stop 20 m short of the road within a second: its path says so.
  native::TrafficVehicle car = crossing_car();
  std::vector<native::PredictedPoint> path;
  for (int k = 0; k < 33; ++k) path.push_back({kCrossX, -30.05 + std::min(2.5 * k, 10.0), 0, 1, 0.25 * k});
  car.predicted_path = path;
  EXPECT_FALSE(check(one_car(car), junction_path()));
  // A path that is not usable (a point off the 0.25 s grid) falls back to the straight line.
  car.predicted_path->at(3).time_s = 0.8;
  EXPECT_TRUE(check(one_car(car), junction_path()));
  // A path ending after one second is continued for the rest of the 8 s.
  path.resize(5);
  for (int k = 0; k < 5; ++k) path[static_cast<std::size_t>(k)].z = -30.05 + 2.5 * k;
  car.predicted_path = path;
  const auto r = check(one_car(car), junction_path());
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->npc_window_s->first, 2.56, 0.011);
}

TEST(CrossTrafficCheck, InsideTheStartJunctionOnlyPresentOccupantsCount) {
  // The truck stands 8 m into an open junction lane; a car that has yet to arrive is left to
  // yield, one already in the corridor is not, and a car matched to the truck's lane counts.
  const std::vector<native::LaneCurve> lanes{junction_lane(straight_lane(0, 0, 20, 0), true),
                                             junction_lane(straight_lane(20, 0, 40, 0), true), straight_lane(40, 0, 90, 0)};
  const auto at = [&](const native::TrafficVehicle& v) {
    return CrossTrafficCheck::evaluate(one_car(v), lanes, 0.4, truck_at(8, 3), false, 0.6, 20.0);
  };
  EXPECT_FALSE(at(moving_car(30, -30.05, 0, 1, 10)));
  const auto present = at(moving_car(30, -1.0, 0, 1, 1));
  ASSERT_TRUE(present);
  EXPECT_EQ(present->npc_window_s->first, 0.0);
  native::TrafficVehicle matched = moving_car(30, -30.05, 0, 1, 10);
  matched.junction_flag = 1;
  EXPECT_TRUE(at(matched));
  // Without heights nothing is verified and the filter does not apply: "CHECK TRAFFIC".
  const auto unverified = CrossTrafficCheck::evaluate(one_car(moving_car(30, -30.05, 0, 1, 10)), without_heights(lanes),
                                                      0.4, truck_at(8, 3), false, 0.6, 20.0);
  ASSERT_TRUE(unverified);
  EXPECT_EQ(unverified->state, "CHECK TRAFFIC");
}

// ---- budgets ----

std::vector<native::LaneCurve> road_run(int count, double each_m, double length_field) {
  std::vector<native::LaneCurve> lanes;
  for (int i = 0; i < count; ++i) {
    lanes.push_back(straight_lane(i * each_m, 0, (i + 1) * each_m, 0));
    lanes.back().length = length_field;
  }
  return lanes;
}

TEST(CrossTrafficBudgets, SixtyFourLanesPassAndTheSixtyFifthFails) {
  // 0.5 m lanes stay inside the 45 m horizon; the last one is a junction lane.
  auto lanes = road_run(64, 0.5, 0.5);
  lanes.back() = junction_lane(lanes.back(), true);
  const auto empty = traffic_with(std::vector<native::TrafficVehicle>{});
  EXPECT_FALSE(check(empty, lanes, 0.0));
  lanes.insert(lanes.begin(), straight_lane(-0.5, 0, 0, 0));
  const auto r = check(empty, lanes, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "path_budget");
  // The junction lane was never reached: the stop distance comes from the 32 m walked.
  EXPECT_NEAR(r->stop_distance_m, 25.0, 1e-9);
}

TEST(CrossTrafficBudgets, StepsPerLaneAreCappedAndFiveHundredTwelveInAllPass) {
  // A length of 256 m asks for 128 steps; 1000 m would ask for 500 and still takes 128. Four
  // such 1 m lanes are 512 steps in all; a fifth lane's first step is the 513th.
  auto lanes = road_run(4, 1.0, 1000.0);
  lanes.push_back(junction_lane(straight_lane(4, 0, 6, 0), true));
  lanes.back().length = 0.1;  // one step
  const auto empty = traffic_with(std::vector<native::TrafficVehicle>{});
  auto r = check(empty, lanes, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "path_budget");
  EXPECT_NEAR(r->stop_distance_m, 0.0, 1e-9);
  lanes.pop_back();
  lanes.back() = junction_lane(lanes.back(), true);
  EXPECT_FALSE(check(empty, lanes, 0.0));
}

TEST(CrossTrafficBudgets, TwoHundredFiftyFiveSamplesPassAndTheNextFails) {
  // Junction lanes 5 m long with length fields of 256 m and 254 m: 128 + 127 = 255 samples.
  std::vector<native::LaneCurve> lanes{junction_lane(straight_lane(0, 0, 5, 0), true),
                                       junction_lane(straight_lane(5, 0, 10, 0), true)};
  lanes[0].length = 256;
  lanes[1].length = 254;
  const auto empty = traffic_with(std::vector<native::TrafficVehicle>{});
  EXPECT_FALSE(check(empty, lanes, 0.0));
  lanes[1].length = 256;
  const auto r = check(empty, lanes, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "path_budget");
}

TEST(CrossTrafficBudgets, FailedPointEvaluationFailsSafe) {
  auto lanes = junction_path();
  lanes[1].geometry.end = lanes[1].geometry.start;
  lanes[1].geometry.start_handle = lanes[1].geometry.end_handle = {0, 0};
  const auto r = check(one_car(crossing_car()), lanes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "path_budget");
  EXPECT_NEAR(r->stop_distance_m, 23.0, 1e-9);
}

// Cars standing just past the end of a one-lane junction path, across it: each costs exactly
// one narrow test (its box touches the last sample's widened box) and no window.
native::TrafficSnapshot cars_past_the_end(int count, double end_x) {
  std::vector<native::TrafficVehicle> cars;
  for (int i = 0; i < count; ++i) {
    native::TrafficVehicle v = moving_car(end_x + 1.2, 0, 0, 1, 0);
    cars.push_back(std::move(v));
  }
  return traffic_with(std::move(cars));
}

TEST(CrossTrafficBudgets, FiveHundredTwelveNarrowTestsPassAndTheNextFails) {
  // 20 samples: 513 cars are 10260 pairs, within the pair budget.
  const std::vector<native::LaneCurve> lanes{junction_lane(straight_lane(0, 0, 40, 0), true)};
  EXPECT_FALSE(check(cars_past_the_end(512, 40), lanes, 0.0));
  const auto r = check(cars_past_the_end(513, 40), lanes, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "scan_budget");
}

TEST(CrossTrafficBudgets, TwelveThousandPairsPassAndTheNextFails) {
  // Cars far to the side of a 200 m junction lane: no narrow test, one pair per sample.
  const std::vector<native::LaneCurve> lanes{junction_lane(straight_lane(0, 0, 200, 0), true)};
  auto far_cars = [](int count) {
    std::vector<native::TrafficVehicle> cars(static_cast<std::size_t>(count), moving_car(100, 500, 0, 1, 0));
    return traffic_with(std::move(cars));
  };
  // At 30 m/s the walk ends at 150 m: 75 samples; 160 cars are 12000 pairs.
  EXPECT_FALSE(check(far_cars(160), lanes, 30.0));
  const auto r = check(far_cars(161), lanes, 30.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "scan_budget");
}

// ---- formulas ----

TEST(CrossTrafficFormulas, FailsafeStopAtTheWorkedExamples) {
  const auto at_line = CrossingResult::failsafe("CHECK TRAFFIC", "path_budget", 0.3, 0);
  EXPECT_EQ(at_line.cap_ms, 0);
  EXPECT_EQ(at_line.brake, 0.4);
  const auto ten = CrossingResult::failsafe("CHECK TRAFFIC", "path_budget", 10, 10);
  EXPECT_NEAR(ten.cap_ms, std::sqrt(3 * 3.6), 1e-12);
  EXPECT_EQ(ten.brake, 0.58);
  EXPECT_EQ(ten.stop_distance_m, 10);
  EXPECT_FALSE(ten.conflict_distance_m || ten.npc_window_s || ten.player_window_s);
  // Within 4 m the ceiling is full brake; within 6 m the gain is 0.14.
  const auto close = CrossingResult::failsafe("CHECK TRAFFIC", "path_budget", 3, 10);
  EXPECT_EQ(close.cap_ms, 0);
  EXPECT_NEAR(close.brake, 1.0, 1e-12);
  const auto five = CrossingResult::failsafe("CHECK TRAFFIC", "path_budget", 5, 2);
  EXPECT_NEAR(five.brake, 0, 1e-12);  // already slower than the cap
}

TEST(CrossTrafficFormulas, TimeToCover) {
  EXPECT_EQ(time_to_cover(0, 5, 10), 0);
  EXPECT_EQ(time_to_cover(-3, 5, 10), 0);
  EXPECT_EQ(time_to_cover(10, 0, 0), kCheckInf);
  EXPECT_NEAR(time_to_cover(10, 0, 20), std::sqrt(120.0) / 6, 1e-12);
  // Ramp from 10 to 20 m/s covers 25 m, the rest at 20 m/s.
  EXPECT_NEAR(time_to_cover(36, 10, 20), 10.0 / 6 + 11.0 / 20, 1e-12);
  // Already faster than the top: constant speed.
  EXPECT_NEAR(time_to_cover(30, 15, 10), 2.0, 1e-12);
}

std::array<shm::Vec2, 4> square_at(double x, double z, double h) {
  return {shm::Vec2{x - h, z - h}, shm::Vec2{x + h, z - h}, shm::Vec2{x + h, z + h}, shm::Vec2{x - h, z + h}};
}

TEST(CrossTrafficFormulas, CorridorWindow) {
  const shm::Vec2 start{0, 0}, east{1, 0};
  // Already inside and standing: the whole duration.
  auto w = corridor_window(square_at(5, 0, 0.5), {0, 0}, start, east, 10, 2, 8);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (TimeWindow{0, 8}));
  // Standing beside: never.
  EXPECT_FALSE(corridor_window(square_at(5, 5, 0.5), {0, 0}, start, east, 10, 2, 8));
  // Coming north at 2 m/s from z = -10: enters when its top edge reaches -2, leaves past +2.
  w = corridor_window(square_at(5, -10, 0.5), {0, 2}, start, east, 10, 2, 8);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->first, 3.75, 1e-12);
  EXPECT_NEAR(w->second, 6.25, 1e-12);
  // The same, cut by the duration; and moving away: none.
  w = corridor_window(square_at(5, -10, 0.5), {0, 2}, start, east, 10, 2, 5);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->second, 5.0, 1e-12);
  EXPECT_FALSE(corridor_window(square_at(5, -10, 0.5), {0, -2}, start, east, 10, 2, 8));
  // A degenerate quadrilateral (a point) still works through the rectangle's axes.
  w = corridor_window({shm::Vec2{5, -4}, shm::Vec2{5, -4}, shm::Vec2{5, -4}, shm::Vec2{5, -4}}, {0, 1}, start, east,
                      10, 2, 8);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->first, 2.0, 1e-12);
  EXPECT_NEAR(w->second, 6.0, 1e-12);
}

TEST(CrossTrafficFormulas, WindowFiltersKeepOrder) {
  std::vector<TimeWindow> w{{0, 1}, {3, 4}, {kCheckNaN, 2}, {0.2, 5}, {1.5, 2}};
  auto a = w;
  cross_traffic::retain_keys_up_to(a, 1.5);
  EXPECT_EQ(a, (std::vector<TimeWindow>{{0, 1}, {0.2, 5}, {1.5, 2}}));
  auto b = w;
  cross_traffic::retain_zero_or_small(b, 1.0);
  EXPECT_EQ(b, (std::vector<TimeWindow>{{0, 1}, {0.2, 5}}));
  b = w;
  cross_traffic::retain_zero_or_small(b, 1.2);
  EXPECT_EQ(b, (std::vector<TimeWindow>{{0, 1}}));
}

TEST(CrossTrafficFormulas, BehindTest) {
  const auto truck = truck_at(0, 5);
  native::TrafficVehicle v = moving_car(-40, 0, 1, 0, 5);
  EXPECT_TRUE(cross_traffic::is_behind(v, truck, 16.5));
  EXPECT_FALSE(cross_traffic::is_behind(v, truck, 40.0));  // its front corner is 37.75 m back
  EXPECT_FALSE(cross_traffic::is_behind(v, truck, 121.0));
  EXPECT_FALSE(cross_traffic::is_behind(v, truck, kCheckNaN));
  v.chain_complete = false;
  EXPECT_FALSE(cross_traffic::is_behind(v, truck, 16.5));
  v.chain_complete = true;
  v.footprints[0].corners[1].x = kCheckNaN;
  EXPECT_FALSE(cross_traffic::is_behind(v, truck, 16.5));
}

TEST(CrossingText, EveryOptionalAbsentAndPresent) {
  CrossingResult r = CrossingResult::failsafe("CHECK TRAFFIC", "scan_budget", 10, 10);
  r.cap_ms = 3;
  EXPECT_EQ(crossing_text(r),
            "CrossingResult { cap_ms: 3.0, brake: 0.58, state: \"CHECK TRAFFIC\", stop_distance_m: 10.0, "
            "reason: \"scan_budget\", conflict_distance_m: None, npc_window_s: None, player_window_s: None }");
  r.conflict_distance_m = 38;
  r.npc_window_s = TimeWindow{2.56, 3.45};
  r.player_window_s = TimeWindow{0, kCheckInf};
  r.brake = kCheckNaN;
  EXPECT_EQ(crossing_text(r),
            "CrossingResult { cap_ms: 3.0, brake: NaN, state: \"CHECK TRAFFIC\", stop_distance_m: 10.0, "
            "reason: \"scan_budget\", conflict_distance_m: Some(38.0), npc_window_s: Some((2.56, 3.45)), "
            "player_window_s: Some((0.0, inf)) }");
}

}  // namespace
}  // namespace drovara::gps
