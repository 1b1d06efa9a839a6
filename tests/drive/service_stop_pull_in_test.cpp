// The fuel and rest stop the truck pulls into: the choice between the two planners, the keep-right
// hint, the turn-in signal request, the arrival and approach caps and brakes, the coach stop
// giving way to a chosen stop, and the watch that gives up a service detour blocked at a junction.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drive/gps_section.hpp"
#include "drive/step_sections.hpp"
#include "gps_section_rig.hpp"
#include "section_tick.hpp"
#include "step_fixture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

// The item number also shifts the position, so a test can tell from the coordinates which
// candidate was taken: item 2 lies at x 102, z -202. The defaults give a stop 3 m to the side that
// did not come from a parking trigger.
ServiceStopCandidate stop_at(std::uint64_t item, double route_dist_m, double lateral_m = 3.0, bool trigger = false) {
  ServiceStopCandidate c;
  c.kind = "truck_stop";
  c.item = item;
  c.world_x = 100.0 + static_cast<double>(item);
  c.world_z = -200.0 - static_cast<double>(item);
  c.route_dist_m = route_dist_m;
  c.lateral_m = lateral_m;
  c.is_trigger = trigger;
  return c;
}

// Answers every update with the directives the test sets.
class ScriptedStops final : public ServiceStops {
 public:
  // Does nothing, so the outcome of a tick rests on what update returns.
  void refresh_index(const shm::TelemetrySnapshot&) override {}
  // The directives are returned by value on every call, so a test can rewrite them between two
  // ticks and the next update hands out the new ones. State, frame and time are ignored.
  ServiceStopDirectives update(AutopilotState&, const shm::TelemetrySnapshot&, double) override { return directives; }
  ServiceStopDirectives directives;
};

// Puts the scripted planner into the controller state and runs just the service-stop step on it.
// Both members are initialised before the constructor body runs, so stops already points to an
// object when it is shared with the state, although it is declared after rig.
struct TripRig {
  TripRig() { rig.state.neighbours.service_stops = stops; }
  // Starts a new tick at the given time and runs the service-stop step on its context. The
  // returned context carries the pull-in chosen for that tick, and the state keeps what the step
  // wrote there.
  StepContext& update(double now = kT0) {
    StepContext& ctx = rig.begin(now);
    autopilot::update_service_stops(rig.state, ctx);
    return ctx;
  }
  SectionTick rig;
  std::shared_ptr<ScriptedStops> stops = std::make_shared<ScriptedStops>();
};

// ---- the pull-in choice ----

TEST(PullInChoice, FuelUnlessANearerRestStopAndNoUrgency) {
  // An absent distance means that planner has chosen no stop. The rest stop is built as item 1 and
  // the fuel stop as item 2, so item says which one must win; a case without a word expects no
  // pull-in at all.
  struct Case {
    const char* name;
    std::optional<double> rest_m, fuel_m;
    bool urgent;
    std::optional<std::string> word;
    std::uint64_t item;
  };
  // The rest stop wins over a fuel stop only when it is strictly nearer and the fuel is not
  // urgent. At 300 m against 400 m rest is taken, at 400 m against 400 m the tie goes to fuel, and
  // with urgent fuel at 400 m even a rest stop at 100 m loses.
  const std::vector<Case> cases = {
      {"nothing chosen", std::nullopt, std::nullopt, false, std::nullopt, 0},
      {"fuel alone", std::nullopt, 400, false, "FUEL PULL-IN", 2},
      {"rest alone", 400, std::nullopt, false, "REST PULL-IN", 1},
      {"rest strictly nearer", 300, 400, false, "REST PULL-IN", 1},
      {"equal distances keep the fuel", 400, 400, false, "FUEL PULL-IN", 2},
      {"fuel nearer", 500, 400, false, "FUEL PULL-IN", 2},
      {"urgent fuel wins over a nearer rest stop", 100, 400, true, "FUEL PULL-IN", 2},
      {"urgent fuel alone", std::nullopt, 400, true, "FUEL PULL-IN", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TripRig t;
    // The two stops lie on opposite sides, at -8 m and 4 m, and only the fuel stop is marked as a
    // trigger. A pull-in that mixed fields from both candidates would therefore fail the checks
    // below.
    if (c.rest_m) t.stops->directives.rest.target = stop_at(1, *c.rest_m, -8.0);
    if (c.fuel_m) t.stops->directives.fuel.target = stop_at(2, *c.fuel_m, 4.0, true);
    t.stops->directives.fuel.urgent = c.urgent;
    const StepContext& ctx = t.update();
    if (!c.word) {
      EXPECT_FALSE(ctx.pull_in);
      continue;
    }
    // A fatal assertion, because the checks after it dereference the optional.
    ASSERT_TRUE(ctx.pull_in);
    EXPECT_EQ(ctx.pull_in->word, *c.word);
    EXPECT_EQ(ctx.pull_in->item, c.item);
    // Rebuilds the winning candidate from its item number. The route distance of 0 is a filler,
    // since the distance is not compared.
    const ServiceStopCandidate expected = stop_at(c.item, 0, c.item == 1 ? -8.0 : 4.0, c.item == 2);
    EXPECT_DOUBLE_EQ(ctx.pull_in->x, expected.world_x);
    EXPECT_DOUBLE_EQ(ctx.pull_in->z, expected.world_z);
    EXPECT_DOUBLE_EQ(ctx.pull_in->lateral_m, expected.lateral_m);
    // Only the fuel stop here came from a parking trigger, which has no junction lanes.
    EXPECT_EQ(ctx.pull_in->no_junction_match, c.item == 2);
  }
}

// Emptied directives must clear both the pull-in and the directives copied into the context. A
// choice left over from the tick before would keep the truck heading for a stop that no planner
// names any more.
TEST(PullInChoice, TheChoiceIsMadeAfreshEachTick) {
  TripRig t;
  t.stops->directives.fuel.target = stop_at(2, 400);
  ASSERT_TRUE(t.update().pull_in);
  t.stops->directives = {};
  EXPECT_FALSE(t.update(kT0 + 0.05).pull_in);
  EXPECT_FALSE(t.rig.ctx->service_stops.fuel.target);
}

// One planner asking is enough, and neither asking must switch the hint off again, so the step has
// to write the flag in both directions.
TEST(PullInChoice, EitherPlannersKeepRightAsksForQuickLaneMoves) {
  struct Case {
    bool rest, fuel, quick;
  };
  for (const Case c :
       {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}, Case{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.rest << c.fuel);
    TripRig t;
    // Starts from the opposite of the expected value, so a step that left the flag alone would
    // fail in all four cases.
    t.rig.state.gps.quick_maneuvers = !c.quick;
    t.stops->directives.rest.keep_right = c.rest;
    t.stops->directives.fuel.keep_right = c.fuel;
    t.update();
    EXPECT_EQ(t.rig.state.gps.quick_maneuvers, c.quick);
  }
}

// ---- the turn-in signal request ----

TEST(PullInSignal, ThePlannersSideReplacesOrFillsTheGpsRequest) {
  // gps_request is what the drive already asked for before the planners are heard, and request is
  // what must come out. An absent value means no signal is wanted.
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> gps_request;
    bool rest_left, rest_right, fuel_left, fuel_right;
    std::optional<std::string> request;
  };
  // The status word decides who wins. With a left turn-in from the fuel planner and "r" from the
  // drive, "FUEL PULL-IN" gives "l" while "GPS STEER" keeps "r". The planners' flags are pooled
  // and left is looked at first, so a left from either one beats a right from the other.
  const std::vector<Case> cases = {
      {"pulling in: the planner's side wins", "FUEL PULL-IN", "r", false, false, true, false, "l"},
      {"rest pull-in word too", "REST PULL-IN", "l", false, true, false, false, "r"},
      {"the drive's own request stands otherwise", "GPS STEER", "r", false, false, true, false, "r"},
      {"no drive request: the planner fills in", "GPS STEER", std::nullopt, false, false, false, true, "r"},
      {"left before right", "GPS STEER", std::nullopt, false, true, true, false, "l"},
      {"rest left over fuel right", "FUEL PULL-IN", std::nullopt, true, false, false, true, "l"},
      {"no planner asks: the drive's request stays", "FUEL PULL-IN", "l", false, false, false, false, "l"},
      {"nobody asks", "GPS STEER", std::nullopt, false, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStopDirectives stops;
    stops.rest.turn_in_left = c.rest_left;
    stops.rest.turn_in_right = c.rest_right;
    stops.fuel.turn_in_left = c.fuel_left;
    stops.fuel.turn_in_right = c.fuel_right;
    sections::ServiceApproachInputs in;
    // The inputs hold only a pointer, so the directives must outlive the call.
    in.stops = &stops;
    in.cap = 20.0;
    in.gps_status = c.status;
    in.indicator = c.gps_request;
    EXPECT_EQ(sections::service_stop_approaches(in).indicator, c.request);
  }
}

// Runs the whole GPS section instead of the approach function alone, to show that the planner's
// side gets through to the recorded request, the indicator state and the button press. The
// directives are set directly on the context, so the service-stop step is not needed here.
TEST(PullInSignal, TheTurnInReachesTheIndicatorThroughTheGpsSection) {
  GpsSectionRig rig;
  rig.features.auto_blinkers = true;
  rig.state.tick_state.buttons_supported = true;
  rig.drive->answers = {steering_answer(0.0)};
  auto tick = rig.context(kT0);
  tick->ctx.service_stops.fuel.turn_in_right = true;
  tick->result = autopilot::gps_drive(rig.state, tick->ctx);
  EXPECT_EQ(rig.state.step.gps_section.indicator_request, "r");
  EXPECT_EQ(rig.state.game_input.indicator_side, Side::right);
  const auto presses = rig.presses();
  EXPECT_NE(std::find(presses.begin(), presses.end(), "rblinker"), presses.end());
  EXPECT_EQ(tick->ctx.gps_tick, nullptr);  // the section's record does not outlive it
}

// ---- arrival and approach ----

struct ApproachCase {
  // The defaults describe a tick in which nothing is asked for: the cap stays at the 20 m/s passed
  // in, with no reason, stop request, hold or brake. Each case then spells out what differs.
  const char* name;
  std::optional<double> rest_cap, fuel_cap;
  bool rest_arrived = false, fuel_arrived = false;
  float v = 10.0f;
  bool speed_control = true;
  double cap = 20.0;
  std::optional<std::string> reason;
  bool stop_requested = false;
  bool hold = false;
  double brake = 0.0;
};

TEST(ServiceStopApproach, CapsAndBrakes) {
  // The approach brake is 0.14 for each m/s above the cap, limited to 0.45: 12 m/s against 10
  // gives 0.28, while 15 against 3 would give 1.68 and is cut. A cap of 0 is a real cap, unlike an
  // absent one. Arrival requests a stop and caps at 0 even without speed control, but the 0.45
  // holding brake needs speed control and a truck almost at rest: it is set at 0.2 m/s and not at
  // 1 m/s.
  const std::vector<ApproachCase> cases = {
      {"fuel approach brakes over the speed", std::nullopt, 10.0, false, false, 12.0f, true, 10.0, "fuel_stop_approach",
       false, true, 0.14 * 2.0},
      {"the brake is at most 0.45", std::nullopt, 3.0, false, false, 15.0f, true, 3.0, "fuel_stop_approach", false,
       true, 0.45},
      {"within 0.4 m/s no brake", 8.0, 10.0, false, false, 8.3f, true, 8.0, "rest_stop_approach", false, false, 0.0},
      {"equal speeds name the fuel stop", 10.0, 10.0, false, false, 9.0f, true, 10.0, "fuel_stop_approach", false,
       false, 0.0},
      {"rest alone", 6.0, std::nullopt, false, false, 5.0f, true, 6.0, "rest_stop_approach", false, false, 0.0},
      {"a pull-in cap of 0 stops", std::nullopt, 0.0, false, false, 3.0f, true, 0.0, "fuel_stop_approach", false, true,
       0.14 * 3.0},
      {"above the tick's cap nothing changes", std::nullopt, 25.0, false, false, 26.0f, true, 20.0, std::nullopt, false,
       false, 0.0},
      {"without speed control nothing changes", std::nullopt, 10.0, false, false, 12.0f, false, 20.0, std::nullopt,
       false, false, 0.0},
      {"fuel arrived holds standing", std::nullopt, std::nullopt, false, true, 0.2f, true, 0.0, "fuel_stop_arrived",
       true, true, 0.45},
      {"rest arrived still rolling", std::nullopt, std::nullopt, true, false, 1.0f, true, 0.0, "rest_stop_arrived",
       true, false, 0.0},
      {"both arrived name the fuel stop", std::nullopt, std::nullopt, true, true, 0.0f, true, 0.0, "fuel_stop_arrived",
       true, true, 0.45},
      {"arrived without speed control: no brake", std::nullopt, std::nullopt, false, true, 0.0f, false, 0.0,
       "fuel_stop_arrived", true, false, 0.0},
      {"arrival wins over an approach", 5.0, std::nullopt, false, true, 0.0f, true, 0.0, "fuel_stop_arrived", true,
       true, 0.45},
  };
  for (const ApproachCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStopDirectives stops;
    stops.rest.speed_cap_ms = c.rest_cap;
    stops.fuel.speed_cap_ms = c.fuel_cap;
    stops.rest.arrived = c.rest_arrived;
    stops.fuel.arrived = c.fuel_arrived;
    sections::ServiceApproachInputs in;
    in.stops = &stops;
    in.v = c.v;
    in.cap = 20.0;
    in.speed_control = c.speed_control;
    const sections::SpeedRequest speed = sections::service_stop_approaches(in).speed;
    // An unset cap means the request leaves the tick's own 20 m/s in force, so both ways of ending
    // at 20 compare equal here. The reason check that follows tells them apart.
    EXPECT_DOUBLE_EQ(speed.cap.value_or(20.0), c.cap);
    EXPECT_EQ(speed.cap ? std::optional<std::string>(speed.cap_reason) : std::nullopt, c.reason);
    EXPECT_EQ(speed.stop_requested, c.stop_requested);
    EXPECT_EQ(speed.gps_speed_hold, c.hold);
    EXPECT_NEAR(speed.brake_demand, c.brake, 1e-6);
  }
}

// At 12 m/s against a cap of 10 the approach itself would ask for 0.28. The 0.6 already demanded
// has to survive that, while the speed cap still drops to 10.
TEST(ServiceStopApproach, AnEarlierBrakeDemandIsNeverLowered) {
  SectionTick rig;
  rig.frame.speed_ms = 12.0f;
  StepContext& ctx = rig.begin(kT0);
  ctx.brake_demand = 0.6;
  ctx.service_stops.fuel.speed_cap_ms = 10.0;
  autopilot::service_stop_approaches(ctx);
  EXPECT_DOUBLE_EQ(ctx.brake_demand, 0.6);
  EXPECT_DOUBLE_EQ(ctx.cap, 10.0);
}

// Everything shown here points to a coach stop: the feature is on, the truck is a coach and the
// destination is 10 m away. The rest stop chosen 300 m ahead must be enough to leave the cap, the
// stop request and the buttons untouched.
TEST(ServiceStopApproach, AChosenServiceStopKeepsTheCoachStopOut) {
  SectionTick rig;
  rig.state.features.gps_arrival_stop = true;
  StepContext& ctx = rig.begin(kT0);
  ctx.coach = true;
  ctx.traffic.destination.emplace();
  ctx.traffic.destination->destination_distance_m = 10.0;
  ctx.service_stops.rest.target = stop_at(1, 300);
  EXPECT_FALSE(autopilot::coach_bus_stop(rig.state, ctx).ends());
  EXPECT_FALSE(ctx.flags.stop_requested);
  EXPECT_DOUBLE_EQ(ctx.cap, 20.0);
  EXPECT_TRUE(rig.presses().empty());
}

// Runs the full step, so the directives must pass from the neighbour through the tick's context to
// the speed decision. The speed is 0.2 m/s in both ticks, so only the changed directives can move
// the target.
TEST_F(StepTest, TheTicksDirectivesReachTheStopCapsOfTheGpsSection) {
  state.features.gps_drive = true;
  auto stops = std::make_shared<ScriptedStops>();
  stops->directives.fuel.arrived = true;
  state.neighbours.service_stops = stops;
  auto f = frame();
  f.speed_ms = 0.2f;
  ASSERT_TRUE(run(f, 1000.0));
  EXPECT_EQ(state.decisions.target_reason, "fuel_stop_arrived");
  EXPECT_EQ(state.decisions.speed_target_ms, 0.0);

  // Clearing the arrival first matters, because an arrival wins over an approach cap and the 3 m/s
  // would not show.
  stops->directives = {};
  stops->directives.rest.speed_cap_ms = 3.0;
  ASSERT_TRUE(run(f, 1000.05));
  EXPECT_EQ(state.decisions.target_reason, "rest_stop_approach");
  EXPECT_EQ(state.decisions.speed_target_ms, 3.0);
}

// ---- the blocked-detour watch ----

constexpr std::string_view kDetourAbandoned =
    "DETOUR afbrudt (rute blokeret ved kryds) \u2014 forts\u00e6tter p\u00e5 hovedruten";

// The watch run through its glue on a controller state with a detour under way.
struct DetourRig {
  // Starts with a detour to item 7 and a route for it, so a test can see both being dropped. The
  // last search lies 1 s before the start time, which makes a changed search time easy to tell
  // from an untouched one.
  explicit DetourRig(bool for_rest = false) {
    rig.state.service_stop_plans.service_stop_scan.detour = world::ServiceDetour{for_rest, stop_at(7, 900)};
    rig.state.service_stop_plans.service_stop_scan.detour_route.emplace(1);
    rig.state.service_stop_plans.service_stop_scan.last_stop_scan = kT0 - 1.0;
  }
  // One tick of the watch with the GPS section's status word `status`.
  void tick(const std::string& status, double dt = 0.05) {
    // The clock moves before the tick begins, so after the call now is still the time the watch
    // saw. The expectations on the rejection and search times rely on this.
    now += dt;
    StepContext& ctx = rig.begin(now, 20.0, dt);
    tick_record.status = status;
    // The context only points at the record, which is why it is a member of the rig and not a
    // local.
    ctx.gps_tick = &tick_record;
    autopilot::watch_blocked_detour(rig.state, ctx);
  }
  // Counts exact matches of the announcement instead of looking for one, so a repeated
  // announcement would show up as 2.
  int abandoned() const {
    int n = 0;
    for (const auto& e : rig.events()) n += e == kDetourAbandoned;
    return n;
  }

  SectionTick rig;
  GpsTick tick_record;
  double now = kT0;
};

// The manoeuvre, the cached route and both steering holds are filled in first, so the test can
// prove that giving up clears whatever still belongs to the detour's route.
TEST(BlockedDetour, FourSecondsHeldBackAbandonTheDetour) {
  DetourRig d(true);
  d.rig.state.gps.maneuver_active = true;
  d.rig.state.step.gps_section.route_cache.valid = true;
  d.rig.state.step.gps_section.route_cache.route.emplace();
  d.rig.state.step.gps_section.steering.transient_hold = GapHoldStart{};
  d.rig.state.step.gps_section.steering.standby_hold = GapHoldStart{};
  // 79 ticks of 0.05 s make 3.95 s, just short of the limit; the next tick brings the total to 4
  // s.
  for (int i = 0; i < 79; ++i) d.tick("WAIT ROUTE");
  EXPECT_EQ(d.abandoned(), 0);
  ASSERT_TRUE(d.rig.state.service_stop_plans.service_stop_scan.detour);
  d.tick("WAIT ROUTE");
  EXPECT_EQ(d.abandoned(), 1);
  const world::ServiceStopScan& scan = d.rig.state.service_stop_plans.service_stop_scan;
  EXPECT_FALSE(scan.detour);
  EXPECT_FALSE(scan.detour_route);
  EXPECT_DOUBLE_EQ(scan.detour_blocked_s, 0.0);
  ASSERT_TRUE(scan.rejected_stops.contains(7));
  // The stop is barred for 180 s from the tick that gave up, so the planner does not pick the same
  // blocked stop straight away.
  EXPECT_DOUBLE_EQ(scan.rejected_stops.at(7), d.now + 180.0);
  EXPECT_DOUBLE_EQ(scan.last_stop_scan, d.now - 30.0);  // a rest detour searches again at once
  EXPECT_FALSE(d.rig.state.gps.maneuver_active);
  EXPECT_FALSE(d.rig.state.step.gps_section.route_cache.valid);
  EXPECT_FALSE(d.rig.state.step.gps_section.route_cache.route);
  EXPECT_FALSE(d.rig.state.step.gps_section.steering.transient_hold);
  EXPECT_FALSE(d.rig.state.step.gps_section.steering.standby_hold);
  // With the detour gone, further waiting has nothing to count and must not announce a second
  // time.
  d.tick("WAIT ROUTE");
  EXPECT_EQ(d.abandoned(), 1);
}

// 16 ticks of 0.25 s reach the same 4 s. Only a rest detour moves the search time back; here it
// must stay at the value the rig set.
TEST(BlockedDetour, AFuelDetourKeepsTheSearchTime) {
  DetourRig d(false);
  for (int i = 0; i < 16; ++i) d.tick("NO ROUTE", 0.25);
  EXPECT_EQ(d.abandoned(), 1);
  EXPECT_DOUBLE_EQ(d.rig.state.service_stop_plans.service_stop_scan.last_stop_scan, kT0 - 1.0);
}

// The watch itself on plain inputs: a detour held back with the word `status` for `dt`.
sections::DetourWatchOutput watch(double blocked_s, std::string_view status, double dt = 0.25) {
  // At 20 m/s the crawling rule cannot apply, so the status word alone decides whether the time
  // counts. The caller feeds blocked_s back in, since the function keeps no state of its own.
  sections::DetourWatchInputs in;
  in.detour = true;
  in.blocked_s = blocked_s;
  in.dt = dt;
  in.v = 20.0;
  in.gps_status = status;
  return sections::abandon_blocked_detour(in);
}

TEST(BlockedDetour, FreeDrivingUndoesTwiceItsTime) {
  double blocked = 0;
  for (int i = 0; i < 12; ++i) blocked = watch(blocked, "WAIT MATCH").blocked_s;  // 3 s
  for (int i = 0; i < 4; ++i) blocked = watch(blocked, "GPS STEER").blocked_s;    // 1 s free undoes 2 s
  EXPECT_DOUBLE_EQ(blocked, 1.0);
  // From 1 s, eleven ticks of 0.25 s lead to 3.75 s without giving up, and the twelfth reaches 4
  // s. A different waiting word is used than before, which shows that the words share one count.
  for (int i = 0; i < 11; ++i) {
    const auto out = watch(blocked, "CHECK LANE");
    ASSERT_FALSE(out.give_up);
    EXPECT_TRUE(out.actions.empty());
    blocked = out.blocked_s;
  }
  const auto out = watch(blocked, "CHECK LANE");
  EXPECT_TRUE(out.give_up);
  // Giving up also resets the count, so the caller can store the result as it is.
  EXPECT_DOUBLE_EQ(out.blocked_s, 0.0);
  EXPECT_EQ(out.actions.announcements(), std::vector<std::string>{std::string(kDetourAbandoned)});
  // The decay stops at 0.
  blocked = watch(0.0, "NO LANE").blocked_s;
  // The first free tick would take 0.5 s from the 0.25 s collected. Going below 0 would give a
  // later blockage extra time before the detour is dropped.
  for (int i = 0; i < 3; ++i) blocked = watch(blocked, "GPS STEER").blocked_s;
  EXPECT_DOUBLE_EQ(blocked, 0.0);
}

// Every case starts at 1 s with a tick of 0.05 s. Time that counts gives 1.05 s, and time that
// does not gives 0.9 s, because it is undone at twice the rate and not merely ignored.
TEST(BlockedDetour, WhatCountsAsHeldBack) {
  struct Case {
    const char* name;
    std::string_view status;
    double v;
    std::optional<std::string_view> reason;
    bool stop_requested = false;
    bool holding = false;
    bool waits_legitimately = false;
    bool counts = true;
  };
  // A waiting word counts by itself. Under "GPS STEER" the truck must be crawling and slowed for
  // one of the three junction or lane reasons: 0.5 m/s counts and 0.8 m/s does not, and rolling
  // back at 0.5 m/s counts too. A requested stop, a brake hold or a legitimate wait overrules even
  // "WAIT ROUTE".
  const std::vector<Case> cases = {
      {"waiting for the route", "WAIT ROUTE", 0.0, std::nullopt, false, false, false, true},
      {"crawling at a junction", "GPS STEER", 0.5, "junction_approach", false, false, false, true},
      {"crawling for a match", "GPS STEER", 0.5, "wait_match_slowdown", false, false, false, true},
      {"crawling with no lane", "GPS STEER", -0.5, "no_lane_safety", false, false, false, true},
      {"moving at a junction", "GPS STEER", 0.8, "junction_approach", false, false, false, false},
      {"crawling for another reason", "GPS STEER", 0.2, "curve_speed", false, false, false, false},
      {"driving freely", "GPS STEER", 10.0, std::nullopt, false, false, false, false},
      {"a stop is requested", "WAIT ROUTE", 0.0, std::nullopt, true, false, false, false},
      {"the driver's brake hold", "WAIT ROUTE", 0.0, std::nullopt, false, true, false, false},
      {"a legitimate wait", "WAIT ROUTE", 0.0, std::nullopt, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sections::DetourWatchInputs in;
    in.detour = true;
    in.blocked_s = 1.0;
    in.dt = 0.05;
    in.v = c.v;
    in.gps_status = c.status;
    in.cap_reason = c.reason;
    in.stop_requested = c.stop_requested;
    in.holding = c.holding;
    in.waits_legitimately = c.waits_legitimately;
    EXPECT_NEAR(sections::abandon_blocked_detour(in).blocked_s, c.counts ? 1.05 : 0.9, 1e-12);
  }
}

// What the glue takes for a legitimate wait: the red-light hold while it holds the truck, and a
// confirmed blocking obstacle.
TEST(BlockedDetour, LegitimateWaitsAreTheRedLightHoldAndABlockingObstacle) {
  struct Case {
    const char* name;
    std::uint8_t red_hold_state = 0;
    std::optional<ScanOutcome> obstacle;
    bool legitimate = false;
  };
  // The red-light hold excuses the wait in states 2 to 4. In state 1 the brake is not yet pressed
  // and in state 5 the hold has given up, so neither does. An obstacle verdict must be Blocked;
  // Limited is not enough.
  const std::vector<Case> cases = {
      {"nothing", 0, std::nullopt, false},
      {"red light, waiting to set the brake", 1, std::nullopt, false},
      {"red light, brake pressed", 2, std::nullopt, true},
      {"red light, brake set", 3, std::nullopt, true},
      {"red light, releasing", 4, std::nullopt, true},
      {"red light, given up", 5, std::nullopt, false},
      {"a blocked obstacle", 0, ScanOutcome::Blocked, true},
      {"a limited obstacle", 0, ScanOutcome::Limited, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionTick rig;
    rig.state.step.red_light_hold.state = c.red_hold_state;
    if (c.obstacle) {
      CollisionVerdict v;
      v.outcome = *c.obstacle;
      rig.state.decisions.route_static_obstacle = v;
    }
    // Checks only the inputs gathered from the state. How the watch uses the flag is covered by
    // the plain-input cases above.
    EXPECT_EQ(autopilot::detour_watch_inputs(rig.state, rig.begin(kT0)).waits_legitimately, c.legitimate);
  }
}

// The 3 s carried in are dropped at once instead of decaying, even under a waiting word. Otherwise
// a new detour could start with most of its 4 s already used up.
TEST(BlockedDetour, WithoutADetourNothingIsCounted) {
  sections::DetourWatchInputs in;
  in.blocked_s = 3.0;
  in.gps_status = "WAIT ROUTE";
  const auto out = sections::abandon_blocked_detour(in);
  EXPECT_DOUBLE_EQ(out.blocked_s, 0.0);
  EXPECT_FALSE(out.give_up);
  EXPECT_TRUE(out.actions.empty());
}

}  // namespace
}  // namespace drovara::drive::test
