// The fuel-stop and rest-stop planners on plain frames: when a stop is due or urgent, the
// snooze, the effective distance to a stop, the caps and sides of pulling in, refuels and
// completed rests, the car's idle rest planner and each line once per change of mode.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_game_link.hpp"
#include "support/test_numbers.hpp"
#include "world/service_stop_planners.hpp"

namespace drovara::world {
namespace {

using test::kNaN;
using testing::live_frame;
using testing::mark_missing;
using Mode = ServiceStopMode;

// The tests hand this same time to their steps, so no time passes between them. A snooze until
// kNow + 10 is still running, and one until kNow is over.
constexpr double kNow = 1000.0;

// A truck at the origin with 600 of 1000 litres, a long range and a rest far off.
shm::TelemetrySnapshot planner_frame() {
  shm::TelemetrySnapshot t = live_frame();
  t.pos_x = 0;
  t.pos_z = 0;
  t.speed_ms = 20.0f;
  t.fuel_l = 600.0f;
  t.fuel_capacity_l = 1000.0f;
  t.fuel_range_km = 2000.0f;
  // Cleared because the warning alone makes fuel urgent, whatever the level and range say.
  t.truck_flags &= ~(1u << *shm::truck_flag_bit("fuel_warning"));
  // No route left, so neither the range nor the rest time is compared with a destination unless a
  // case sets one.
  t.nav_distance_m = 0;
  t.nav_time_s = 0;
  t.rest_stop_min = 600;
  return t;
}

// The position and the route distance are given separately because the flow weighs both. A
// negative lateral_m lies left of the route. The rest cases use the default kind too, which is why
// their lines also speak of a gas_station.
ServiceStopCandidate stop_at(double x, double z, double route_m, double lateral_m, std::string kind = "gas_station") {
  ServiceStopCandidate c;
  c.kind = std::move(kind);
  c.item = 77;
  c.world_x = x;
  c.world_z = z;
  c.route_dist_m = route_m;
  c.lateral_m = lateral_m;
  return c;
}

// One frame's fuel state and the outcome of a single step on a new planner. Mode and urgent are
// separate results: with auto off, fuel can be urgent while the mode stays idle.
struct FuelDueCase {
  const char* name;
  float fuel_l;
  float capacity_l;
  std::optional<float> range_km;  // none: the range channel is missing
  bool warning;
  float nav_m;
  bool auto_enabled;
  Mode mode;
  bool urgent;
};

// No candidate is set, so the mode can go no further than searching, and what is tested is only
// whether a stop is wanted.
TEST(FuelStopFlow, DueAndUrgentFollowTheThresholds) {
  // The route rows use a 280 km route: with 12 percent to spare it needs 280 * 1.12 = 313.6 km, so
  // a range of 300 km is due and 320 km is not. At 351 km the range is above the 350 km cap and
  // stays idle, even though the route is 400 km long.
  const std::vector<FuelDueCase> cases = {
      {"plenty", 600, 1000, 2000.0f, false, 0, true, Mode::idle, false},
      {"18 percent is due", 180, 1000, std::nullopt, false, 0, true, Mode::searching, false},
      {"18.1 percent is not", 181, 1000, std::nullopt, false, 0, true, Mode::idle, false},
      {"10 percent is urgent", 100, 1000, std::nullopt, false, 0, true, Mode::searching, true},
      {"range 180 km is due", 600, 1000, 180.0f, false, 0, true, Mode::searching, false},
      {"range 90 km is urgent", 600, 1000, 90.0f, false, 0, true, Mode::searching, true},
      {"range short of a long route", 600, 1000, 300.0f, false, 280000, true, Mode::searching, false},
      {"range with 12 percent to spare", 600, 1000, 320.0f, false, 280000, true, Mode::idle, false},
      {"route range cap 350 km", 600, 1000, 351.0f, false, 400000, true, Mode::idle, false},
      {"route of 5 km does not count", 600, 1000, 190.0f, false, 5000, true, Mode::idle, false},
      {"warning alone is urgent and due", 900, 1000, 2000.0f, true, 0, true, Mode::searching, true},
      {"warning without auto: urgent, not due", 900, 1000, 2000.0f, true, 0, false, Mode::idle, true},
      {"low without auto is not due", 100, 1000, std::nullopt, false, 0, false, Mode::idle, true},
      {"capacity 1 gives no percentage", 0.5f, 1.0f, std::nullopt, false, 0, true, Mode::idle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FuelStopPlanner p;
    p.auto_enabled = c.auto_enabled;
    auto t = planner_frame();
    t.fuel_l = c.fuel_l;
    t.fuel_capacity_l = c.capacity_l;
    if (c.range_km) {
      t.fuel_range_km = *c.range_km;
    } else {
      // Marked missing rather than set to 0, so that the level alone decides: 180 of 1000 litres
      // is 18 percent and due, while 181 is not.
      mark_missing(t, "fuel_range_km");
    }
    if (c.warning) t.truck_flags |= 1u << *shm::truck_flag_bit("fuel_warning");
    t.nav_distance_m = c.nav_m;
    const auto d = FuelStopFlow::step(p, t, kNow);
    EXPECT_EQ(d.mode, c.mode);
    // The mode is both returned and kept in the planner, where the next step compares against it,
    // so the two have to agree.
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(d.active, c.mode == Mode::searching);
    EXPECT_EQ(p.urgent, c.urgent);
    EXPECT_EQ(d.urgent, c.urgent);
  }
}

TEST(FuelStopFlow, ScanningLineNamesTheRangeOrManual) {
  FuelStopPlanner p;
  auto t = planner_frame();
  t.fuel_l = 150;
  mark_missing(t, "fuel_range_km");
  // The word manual stands for the unknown range here; this planner was not armed by hand.
  EXPECT_EQ(FuelStopFlow::step(p, t, kNow).message, "Low fuel (manual) — scanning route for nearest tankstation");

  FuelStopPlanner q;
  t = planner_frame();
  t.fuel_range_km = 172.4f;
  // The range is rounded to whole kilometres for the line, 172.4 to 172.
  EXPECT_EQ(FuelStopFlow::step(q, t, kNow).message, "Low fuel (172 km) — scanning route for nearest tankstation");
  // The same mode again says nothing.
  const auto again = FuelStopFlow::step(q, t, kNow);
  EXPECT_EQ(again.message, std::nullopt);
  EXPECT_EQ(again.mode, Mode::searching);
}

TEST(FuelStopFlow, UnavailableFuelChannelIsUnknown) {
  FuelStopPlanner p;
  auto t = planner_frame();
  t.fuel_l = 10;  // would be 1 percent
  // The value stays in the frame when its channel is missing. Read anyway, 10 of 1000 litres would
  // be 1 percent and would start an urgent search.
  mark_missing(t, "fuel_l");
  FuelStopFlow::step(p, t, kNow);
  EXPECT_EQ(p.fuel_l, std::nullopt);
  EXPECT_EQ(p.fuel_pct, std::nullopt);
  EXPECT_EQ(p.mode, Mode::idle);

  t = planner_frame();
  // A negative level is treated like a missing channel and not as an empty tank.
  t.fuel_l = -1;
  FuelStopFlow::step(p, t, kNow);
  EXPECT_EQ(p.fuel_l, std::nullopt);
}

struct SnoozeCase {
  const char* name;
  float fuel_l;  // of 1000
  bool armed;
  double snooze_until;
  Mode mode;
};

// The snooze only holds back a stop that is due without being urgent. It does not create a mode of
// its own: with enough fuel a running snooze still gives idle.
TEST(FuelStopFlow, SnoozeHoldsUnlessUrgentOrArmed) {
  // Out of 1000 litres, 150 is 15 percent, due but not urgent, and is held. 90 is 9 percent, under
  // the urgent limit of 10, and searches at once.
  const std::vector<SnoozeCase> cases = {
      {"due, snoozed", 150, false, kNow + 10, Mode::snoozed},
      {"urgent searches through the snooze", 90, false, kNow + 10, Mode::searching},
      {"snooze over", 150, false, kNow, Mode::searching},
      {"not due while snoozed is idle", 600, false, kNow + 10, Mode::idle},
      {"armed by hand ignores the snooze", 600, true, kNow + 10, Mode::searching},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FuelStopPlanner p;
    p.manual_armed = c.armed;
    p.snooze_until = c.snooze_until;
    auto t = planner_frame();
    t.fuel_l = c.fuel_l;
    mark_missing(t, "fuel_range_km");
    EXPECT_EQ(FuelStopFlow::step(p, t, kNow).mode, c.mode);
    EXPECT_EQ(p.announced_mode, c.mode == Mode::searching ? Mode::searching : c.mode);
  }
}

// One stop ahead of a truck at the origin, so x is the straight distance, and route_m is the
// distance along the route. The case holds for one step of a new planner.
struct ApproachCase {
  const char* name;
  bool rest;
  double x;  // the stop on the x axis, the truck at the origin
  double route_m;
  double lateral_m;
  float speed_ms;
  Mode mode;
  // None and 0.0 differ: none leaves the speed alone, 0.0 asks for a standstill.
  std::optional<double> cap;
  bool keep_right, turn_right, turn_left;
  const char* message;
};

// The cap falls in bands as the stop comes nearer. For fuel it is 18 m/s at 300 m, 10.5 at 130 m,
// 6.2 at 90 m, 3.2 at 50 m and 0 from 22 m. Rest has its own bands, with 3.5 at 55 m and 0 from 24
// m.
TEST(ServiceStopFlow, CapsSidesAndLinesFollowTheDistance) {
  // The straight distance counts only when the stop is also near along the route. At 250 m along
  // and 30 m straight the step works with 30 m and crawls at 3.2, while at 300 m along it keeps
  // 300 m and a cap of 18. Otherwise a road passing close by would brake the truck long before its
  // turn.
  const std::vector<ApproachCase> cases = {
      {"fuel far", false, 5000, 5000, 0, 20, Mode::searching, std::nullopt, false, false, false,
       "Low fuel — nearest gas_station in 5.0 km"},
      {"fuel approaching, no cap yet", false, 1800, 1800, 0, 20, Mode::approaching, std::nullopt, false, false, false,
       "Fuel station (gas_station) ahead in 1.8 km — moving to right lane"},
      {"fuel approaching keeps right", false, 1200, 1200, 0, 20, Mode::approaching, std::nullopt, true, false, false,
       "Fuel station (gas_station) ahead in 1.2 km — moving to right lane"},
      {"fuel approaching capped", false, 300, 300, 0, 20, Mode::approaching, 18.0, true, false, false,
       "Fuel station (gas_station) ahead in 0.3 km — moving to right lane"},
      {"fuel approaching on the left", false, 300, 300, -8, 20, Mode::approaching, 18.0, false, false, false,
       "Fuel station (gas_station) ahead in 0.3 km — preparing left turn-in"},
      {"fuel pulling in", false, 130, 130, 2, 20, Mode::pulling_in, 10.5, true, true, false,
       "Pulling into gas_station (130 m ahead, right) to refuel"},
      {"fuel pulling in slow", false, 90, 90, 2, 20, Mode::pulling_in, 6.2, true, true, false,
       "Pulling into gas_station (90 m ahead, right) to refuel"},
      {"fuel pulling in crawl, left", false, 50, 50, -7, 20, Mode::pulling_in, 3.2, false, false, true,
       "Pulling into gas_station (50 m ahead, left) to refuel"},
      {"fuel pulling in stop", false, 22, 22, 0, 5, Mode::pulling_in, 0.0, true, true, false,
       "Pulling into gas_station (22 m ahead, right) to refuel"},
      {"fuel 250 m along, 30 m straight", false, 30, 250, 0, 20, Mode::pulling_in, 3.2, true, true, false,
       "Pulling into gas_station (30 m ahead, right) to refuel"},
      {"fuel 300 m along counts 300", false, 30, 300, 0, 20, Mode::approaching, 18.0, true, false, false,
       "Fuel station (gas_station) ahead in 0.3 km — moving to right lane"},
      {"fuel arrived", false, 18, 18, 0, 0.5f, Mode::arrived, 0.0, false, false, false,
       "FUEL STOP ARRIVED — sluk motoren og hold Enter for at tanke"},
      // Standing where the zero cap stopped it is arrived: the whole stop radius, not a gap in it.
      {"fuel standing at 19 m has arrived", false, 19, 19, 0, 0, Mode::arrived, 0.0, false, false, false,
       "FUEL STOP ARRIVED — sluk motoren og hold Enter for at tanke"},
      {"fuel standing at 22 m has arrived", false, 22, 22, 0, 0.5f, Mode::arrived, 0.0, false, false, false,
       "FUEL STOP ARRIVED — sluk motoren og hold Enter for at tanke"},
      {"fuel standing at 22.5 m crawls on", false, 22.5, 22.5, 0, 0, Mode::pulling_in, 3.2, true, true, false,
       "Pulling into gas_station (22 m ahead, right) to refuel"},
      {"rest far", true, 5000, 5000, 0, 20, Mode::searching, std::nullopt, false, false, false,
       "Rest due — nearest gas_station in 5.0 km"},
      {"rest approaching", true, 340, 340, 0, 20, Mode::approaching, 18.0, true, false, false,
       "Rest stop (gas_station) ahead in 0.3 km — moving to right lane"},
      {"rest pulling in", true, 120, 120, 0, 20, Mode::pulling_in, 10.5, true, true, false,
       "Pulling into gas_station (120 m ahead, right) for rest stop"},
      {"rest pulling in slow", true, 100, 100, 0, 20, Mode::pulling_in, 6.5, true, true, false,
       "Pulling into gas_station (100 m ahead, right) for rest stop"},
      {"rest pulling in crawl", true, 55, 55, 0, 20, Mode::pulling_in, 3.5, true, true, false,
       "Pulling into gas_station (55 m ahead, right) for rest stop"},
      {"rest stop radius 24 m", true, 24, 24, -9, 20, Mode::pulling_in, 0.0, false, false, true,
       "Pulling into gas_station (24 m ahead, left) for rest stop"},
      {"rest arrived at 22 m", true, 22, 22, 0, -0.5f, Mode::arrived, 0.0, false, false, false,
       "REST STOP ARRIVED — sluk motoren og tryk E for at holde pause"},
      {"rest standing at 24 m has arrived", true, 24, 24, 0, 0, Mode::arrived, 0.0, false, false, false,
       "REST STOP ARRIVED — sluk motoren og tryk E for at holde pause"},
      {"rest standing at 24.5 m crawls on", true, 24.5, 24.5, 0, 0, Mode::pulling_in, 3.5, true, true, false,
       "Pulling into gas_station (24 m ahead, right) for rest stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = planner_frame();
    // Arrival needs near standstill in either direction: 0.5 and -0.5 m/s both count. At 22 m and
    // 5 m/s the truck is still pulling in, under a zero cap.
    t.speed_ms = c.speed_ms;
    ServiceStopDirective d;
    if (c.rest) {
      RestStopPlanner p;
      // Arming makes the stop wanted, since the frame's 600 minutes until rest would leave the
      // planner idle.
      p.manual_armed = true;
      p.nearest = stop_at(c.x, 0, c.route_m, c.lateral_m);
      d = RestStopFlow::step(p, t, kNow, false);
      EXPECT_FALSE(d.urgent);
      EXPECT_EQ(p.arrived_latch, c.mode == Mode::arrived);
    } else {
      FuelStopPlanner p;
      p.manual_armed = true;
      p.nearest = stop_at(c.x, 0, c.route_m, c.lateral_m);
      d = FuelStopFlow::step(p, t, kNow);
      EXPECT_EQ(p.arrived_latch, c.mode == Mode::arrived);
    }
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_TRUE(d.active);
    EXPECT_EQ(d.speed_cap_ms, c.cap);
    EXPECT_EQ(d.keep_right, c.keep_right);
    EXPECT_EQ(d.turn_in_right, c.turn_right);
    EXPECT_EQ(d.turn_in_left, c.turn_left);
    EXPECT_EQ(d.arrived, c.mode == Mode::arrived);
    // Only pulling in hands out a target to steer for; on arrival it is withdrawn together with
    // the turn-in flags.
    EXPECT_EQ(d.target.has_value(), c.mode == Mode::pulling_in);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.second_message, std::nullopt);
  }
}

// The same planner runs through the whole list, because the mode announced last is what silences a
// repeat. The way back from 1000 m to 3000 m is a change of mode again and repeats its line.
TEST(ServiceStopFlow, ModeFollowsTheCandidateBothWaysWithOneLineEach) {
  FuelStopPlanner p;
  p.manual_armed = true;
  auto t = planner_frame();
  std::vector<std::optional<std::string>> lines;
  // The step from 3000 to 100 skips approaching: the mode comes from the present distance and need
  // not pass through the ones between.
  for (double x : {3000.0, 2500.0, 1000.0, 900.0, 3000.0, 3000.0, 100.0}) {
    p.nearest = stop_at(x, 0, x, 0);
    lines.push_back(FuelStopFlow::step(p, t, kNow).message);
  }
  const std::vector<std::optional<std::string>> want = {
      "Low fuel — nearest gas_station in 3.0 km",
      std::nullopt,
      "Fuel station (gas_station) ahead in 1.0 km — moving to right lane",
      std::nullopt,
      "Low fuel — nearest gas_station in 3.0 km",
      std::nullopt,
      "Pulling into gas_station (100 m ahead, right) to refuel",
  };
  EXPECT_EQ(lines, want);
}

// The latch is set by a real arrival at 10 m and 0 m/s, and from then on it outranks distance,
// speed and even the candidate itself.
TEST(ServiceStopFlow, ArrivalHoldsThroughTheLatch) {
  FuelStopPlanner p;
  p.manual_armed = true;
  auto t = planner_frame();
  t.speed_ms = 0;
  p.nearest = stop_at(10, 0, 10, 0);
  EXPECT_EQ(FuelStopFlow::step(p, t, kNow).mode, Mode::arrived);
  // Moving off or losing the candidate keeps the arrival while the stop is wanted.
  t.speed_ms = 8;
  p.nearest = stop_at(200, 0, 200, 0);
  auto d = FuelStopFlow::step(p, t, kNow);
  EXPECT_EQ(d.mode, Mode::arrived);
  EXPECT_EQ(d.message, std::nullopt);
  // A search that finds nothing for a moment must not release the truck, so the zero cap has to
  // hold without a candidate too.
  p.nearest.reset();
  d = FuelStopFlow::step(p, t, kNow);
  EXPECT_EQ(d.mode, Mode::arrived);
  EXPECT_EQ(d.speed_cap_ms, 0.0);
  EXPECT_TRUE(d.arrived);
  // No longer wanted: the latch goes.
  p.manual_armed = false;
  // With 600 of 1000 litres and a 2000 km range, the arming was the only reason to stop, so taking
  // it away ends the arrival.
  d = FuelStopFlow::step(p, t, kNow);
  EXPECT_EQ(d.mode, Mode::idle);
  EXPECT_FALSE(p.arrived_latch);
}

struct RefuelCase {
  const char* name;
  float before_l, after_l;
  float capacity_l;
  bool range_known;
  bool refuel;
  const char* message;
};

// Either gain is enough. 100 to 125 litres in a 10000-litre tank is only 0.25 percent but reaches
// 25 litres, while 10 to 25 litres in a 100-litre tank is only 15 litres but reaches 15 percent.
TEST(FuelStopFlow, RefuelOf25LitresOr15PercentResumesTheRoute) {
  // The line shows 125 of 10000 litres, 1.25 percent, as 1%. When the percentage and the range are
  // unknown it falls back to 100% and 0 km.
  const std::vector<RefuelCase> cases = {
      {"+25 l", 100, 125, 10000, true, true, "Refueled (1% / 400 km range) — resuming normal route"},
      {"+24.9 l", 100, 124.9f, 10000, true, false, nullptr},
      {"+15 percent", 10, 25, 100, true, true, "Refueled (25% / 400 km range) — resuming normal route"},
      {"+14 percent", 10, 24, 100, true, false, nullptr},
      {"unknown percentage and range", 100, 200, 1, false, true, "Refueled (100% / 0 km range) — resuming normal route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FuelStopPlanner p;
    // Off, because 125 of 10000 litres is still low: with auto on, the planner would search again
    // in the same step instead of going idle.
    p.auto_enabled = false;
    auto t = planner_frame();
    t.speed_ms = 0;
    t.fuel_capacity_l = c.capacity_l;
    t.fuel_range_km = 400;
    if (!c.range_known) mark_missing(t, "fuel_range_km");
    t.fuel_l = c.before_l;
    p.manual_armed = true;
    p.nearest = stop_at(5, 0, 5, 0);
    // This step also records the level before refuelling, which the next step needs to see a gain.
    ASSERT_EQ(FuelStopFlow::step(p, t, kNow).mode, Mode::arrived);
    // Set only to show that a refuel clears it. It does not disturb the rows without one, as a
    // stop armed by hand ignores the snooze.
    p.snooze_until = kNow + 100;
    t.fuel_l = c.after_l;
    const auto d = FuelStopFlow::step(p, t, kNow);
    if (c.refuel) {
      EXPECT_EQ(d.message, c.message);
      EXPECT_EQ(d.mode, Mode::idle);
      EXPECT_FALSE(p.manual_armed);
      EXPECT_FALSE(p.arrived_latch);
      EXPECT_EQ(p.snooze_until, 0.0);
    } else {
      EXPECT_EQ(d.message, std::nullopt);
      EXPECT_EQ(d.mode, Mode::arrived);
    }
  }
}

TEST(FuelStopFlow, RefuelStillLowSendsBothLines) {
  // 25 litres into a 1000-litre tank at 5 percent: refuelled, and still due in the same tick.
  FuelStopPlanner p;
  auto t = planner_frame();
  mark_missing(t, "fuel_range_km");
  t.fuel_l = 50;
  ASSERT_EQ(FuelStopFlow::step(p, t, kNow).mode, Mode::searching);
  // The gain is exactly 25 litres, so it counts as a refuel, but 75 of 1000 litres is 7.5 percent,
  // shown as 8% and still under the 18 percent limit.
  t.fuel_l = 75;
  const auto d = FuelStopFlow::step(p, t, kNow);
  EXPECT_EQ(d.message, "Refueled (8% / 0 km range) — resuming normal route");
  // The mode was searching before as well, yet its line comes again: after a refuel the search is
  // announced anew, and the second message keeps it from replacing the first.
  EXPECT_EQ(d.second_message, "Low fuel (manual) — scanning route for nearest tankstation");
  EXPECT_EQ(d.mode, Mode::searching);
}

struct RestDueCase {
  const char* name;
  std::optional<std::int32_t> rest_min;  // none: the channel is missing
  float nav_time_s;
  Mode mode;
  bool urgent;
};

// The directive's urgent flag stays false even at 45 minutes; for rest the urgency is found only
// in the planner.
TEST(RestStopFlow, DueAndUrgentFollowTheThresholds) {
  // The break is in minutes and the navigation time in seconds. With 180 minutes left, 181 * 60 =
  // 10860 s passes the break and is due early, while 10740 s arrives before it. From 181 minutes
  // on even a 500-minute drive does not bring the stop forward.
  const std::vector<RestDueCase> cases = {
      {"far off", 600, 0, Mode::idle, false},
      {"120 min is due", 120, 0, Mode::searching, false},
      {"121 min is not", 121, 0, Mode::idle, false},
      {"45 min is urgent", 45, 0, Mode::searching, true},
      {"46 min is not urgent", 46, 0, Mode::searching, false},
      {"destination beyond the break", 180, 181 * 60, Mode::searching, false},
      {"destination before the break", 180, 179 * 60, Mode::idle, false},
      {"181 min never early", 181, 500 * 60, Mode::idle, false},
      {"missing channel", std::nullopt, 0, Mode::idle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestStopPlanner p;
    auto t = planner_frame();
    if (c.rest_min) {
      t.rest_stop_min = *c.rest_min;
    } else {
      // A value that would be urgent if it were read, so an idle result shows that the missing
      // mark is respected.
      t.rest_stop_min = 10;
      mark_missing(t, "rest_stop_min");
    }
    t.nav_time_s = c.nav_time_s;
    const auto d = RestStopFlow::step(p, t, kNow, false);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(p.urgent, c.urgent);
    EXPECT_FALSE(d.urgent);
    EXPECT_EQ(p.rest_stop_min, c.rest_min);
  }
}

TEST(RestStopFlow, LinesOfScanningAndCompletedRest) {
  RestStopPlanner p;
  auto t = planner_frame();
  t.rest_stop_min = 90;
  EXPECT_EQ(RestStopFlow::step(p, t, kNow, false).message, "Rest due (90 min) — scanning route for nearest P-plads");
  t.rest_stop_min = 269;  // +179
  // 269 minutes is above the 120-minute limit, so the stop is no longer due. The gain is one
  // minute short of a completed rest, and falling back to idle has no line of its own.
  EXPECT_EQ(RestStopFlow::step(p, t, kNow, false).message, std::nullopt);
  t.rest_stop_min = 449;  // +180
  const auto d = RestStopFlow::step(p, t, kNow, false);
  // 449 / 60 is 7.48, shown as 7.5 hours.
  EXPECT_EQ(d.message, "Rest completed (7.5 h until next rest) — resuming normal route");
  EXPECT_EQ(d.mode, Mode::idle);

  RestStopPlanner armed;
  armed.manual_armed = true;
  // The frame still holds 449 minutes, but without the channel only the arming makes the stop
  // wanted, and the line says manual in place of a time.
  mark_missing(t, "rest_stop_min");
  EXPECT_EQ(RestStopFlow::step(armed, t, kNow, false).message, "Rest due (manual) — scanning route for nearest P-plads");
}

// The planner starts with everything that would otherwise bring on a stop: armed, urgent, a stop
// 50 m ahead and 10 minutes left. The last argument of step, true for a car, overrides all of it.
TEST(RestStopFlow, CarPlannerStaysIdleAndSilent) {
  RestStopPlanner p;
  p.manual_armed = true;
  p.urgent = true;
  p.mode = Mode::approaching;
  p.nearest = stop_at(50, 0, 50, 0);
  auto t = planner_frame();
  t.rest_stop_min = 10;
  const auto d = RestStopFlow::step(p, t, kNow, true);
  EXPECT_EQ(d.mode, Mode::idle);
  EXPECT_FALSE(d.active);
  EXPECT_EQ(d.message, std::nullopt);
  EXPECT_EQ(d.speed_cap_ms, std::nullopt);
  EXPECT_FALSE(p.urgent);
  EXPECT_EQ(p.mode, Mode::idle);
  EXPECT_TRUE(p.manual_armed);  // nothing else changes
  // The channel is present in the frame, but for a car the step does not take it into the planner.
  EXPECT_EQ(p.rest_stop_min, std::nullopt);
}

}  // namespace
}  // namespace drovara::world
