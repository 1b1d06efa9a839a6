// The trip warnings with their re-arming, the tick's service-stop update, and the coach's stop at
// the end of its route on a scripted game link.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drive/step_sections.hpp"
#include "section_tick.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

// Counts calls to update() and returns default directives, so a test can tell whether the tick
// reached the service stops without any directive changing the outcome.
class CountingStops final : public ServiceStops {
 public:
  void refresh_index(const shm::TelemetrySnapshot&) override {}
  ServiceStopDirectives update(AutopilotState&, const shm::TelemetrySnapshot&, double) override {
    ++updates;
    return {};
  }
  int updates = 0;
};

// The warnings on plain structs: the event lines of one tick.
class TripWarningsTest : public ::testing::Test {
 protected:
  // Builds the inputs anew from frame and enabled on each call, while memory carries over.
  // Consecutive calls therefore act as consecutive ticks, and a test only edits frame between
  // them.
  std::vector<std::string> tick() { return sections::trip_warnings({frame, enabled}, memory).announcements(); }

  shm::TelemetrySnapshot frame = drovara::testing::live_frame();
  TripWarningMemory memory;
  bool enabled = true;
};

TEST_F(TripWarningsTest, FuelRangeIsWarnedOnceAndReArmedAbove130Percent) {
  struct Step {
    float route_km, range_km;
    std::vector<std::string> events;
  };
  const std::string warned = "fuel range 104 km < route 100 km - refuel on the way";
  // The rows run in order on one memory. The first 104 km warns and the second stays silent; 130
  // km is exactly 130 % of the route and does not re-arm, so the next 104 km is silent too. Only
  // 131 km re-arms, and the last 104 km warns again.
  const std::vector<Step> steps = {
      {100, 104, {warned}}, {100, 104, {}}, {100, 130, {}}, {100, 104, {}}, {100, 131, {}}, {100, 104, {warned}},
      {0.9f, 0.1f, {}},  // a route under 1 km warns of nothing
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // The frame holds the route in metres but the range in kilometres, so only the route is
    // converted.
    frame.nav_distance_m = steps[i].route_km * 1000.0f;
    frame.fuel_range_km = steps[i].range_km;
    EXPECT_EQ(tick(), steps[i].events);
  }
}

TEST_F(TripWarningsTest, RestIsWarnedOnceAndReArmedAnHourAhead) {
  struct Step {
    std::int32_t rest_min;
    float arrival_min;
    std::vector<std::string> events;
  };
  // The rest is due after 300 min and the arrival after 301 min, and both print as 5.0 h.
  // Re-arming takes more than 60 min of margin: 361 against 301 is exactly 60 and leaves the
  // warning spent, 362 re-arms it.
  const std::string warned = "rest due in 5.0 h, arrival in 5.0 h - plan a stop";
  const std::vector<Step> steps = {
      {300, 301, {warned}}, {300, 301, {}}, {361, 301, {}}, {300, 301, {}}, {362, 301, {}}, {300, 301, {warned}},
      {-1, 600, {}},  // no rest time from the game
      {0, 0.9f, {}},  // arrival within a minute
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    frame.rest_stop_min = steps[i].rest_min;
    frame.nav_time_s = steps[i].arrival_min * 60.0f;
    EXPECT_EQ(tick(), steps[i].events);
  }
}

TEST_F(TripWarningsTest, LowFuelOncePerWarning) {
  set_flag(frame, "fuel_warning", true);
  EXPECT_EQ(tick(), (std::vector<std::string>{"LOW FUEL"}));
  EXPECT_TRUE(tick().empty());
  // A tick with the flag off is what re-arms the warning. Without it the flag coming on again
  // would stay silent, as the second tick above does.
  set_flag(frame, "fuel_warning", false);
  EXPECT_TRUE(tick().empty());
  set_flag(frame, "fuel_warning", true);
  EXPECT_EQ(tick(), (std::vector<std::string>{"LOW FUEL"}));
}

TEST_F(TripWarningsTest, NothingIsWarnedWithoutTheFeature) {
  enabled = false;
  set_flag(frame, "fuel_warning", true);
  EXPECT_TRUE(tick().empty());
}

TEST(ServiceStopUpdate, RunsEveryTickEvenWithoutWarnings) {
  SectionTick rig;
  // The test keeps its own shared pointer to the concrete type, because the state only holds the
  // ServiceStops interface and the counter is read afterwards.
  auto stops = std::make_shared<CountingStops>();
  rig.state.neighbours.service_stops = stops;
  rig.state.features.trip_warnings = false;
  for (int i = 0; i < 2; ++i) autopilot::update_service_stops(rig.state, rig.begin(kT0 + 0.05 * i));
  EXPECT_EQ(stops->updates, 2);
}

// ---- the coach bus stop ----

struct CoachStopRig {
  // The rig is kept apart from the gtest fixture so that a test can also build a fresh one for
  // each of its cases. It starts engaged with GPS Drive on, which lets the tests see whether a
  // stop switches either of them off.
  CoachStopRig() {
    rig.state.features.gps_arrival_stop = true;
    rig.state.features.gps_drive = true;
    rig.state.engagement.engaged = true;
  }
  // A tick with the stop `d` metres ahead along the route at speed `v`.
  SectionResult tick(double after, double d, float v = 0.0f) {
    rig.frame.speed_ms = v;
    StepContext& ctx = rig.begin(kT0 + after);
    ctx.coach = true;
    // The destination is created anew on each tick and only its distance is filled in, so nothing
    // of an earlier tick's destination carries over.
    ctx.traffic.destination.emplace();
    ctx.traffic.destination->destination_distance_m = d;
    return autopilot::coach_bus_stop(rig.state, ctx);
  }
  StepContext& ctx() { return *rig.ctx; }
  // What a held coach looks like while the drive goes on: a cap of zero under the stop's own
  // reason, a brake demand of at least 0.55, and the autopilot still engaged.
  void expect_held() {
    EXPECT_TRUE(ctx().flags.stop_requested);
    EXPECT_TRUE(ctx().flags.gps_speed_hold);
    EXPECT_DOUBLE_EQ(ctx().cap, 0.0);
    EXPECT_EQ(ctx().cap_reason, "coach_bus_stop");
    EXPECT_GE(ctx().brake_demand, 0.55);
    EXPECT_TRUE(rig.engaged.load());
  }
  // Counts over the presses of the whole run, not of the last tick, so repeated presses add up.
  std::size_t count(const std::string& input) const {
    const auto p = rig.presses();
    return static_cast<std::size_t>(std::count(p.begin(), p.end(), input));
  }
  std::size_t unconfirmed_messages() const {
    std::size_t n = 0;
    // Matches only the part of the message without the distance, so the count works for a stop at
    // any distance. The confirmed message does not contain this part.
    for (const auto& e : rig.events()) n += e.find("parkeringsbremsen er ikke bekr\u00e6ftet") != std::string::npos;
    return n;
  }

  SectionTick rig;
};

class CoachBusStopTest : public ::testing::Test, public CoachStopRig {};

TEST_F(CoachBusStopTest, TheApproachCapsTheSpeed) {
  struct Case {
    double d;
    double cap;
  };
  // The cap is the speed from which a steady 1.1 m/s² brings the coach to rest 28 m before the
  // destination: v = sqrt(2 x 1.1 x (d - 28)). At 40 m that is sqrt(12 x 2.2), about 5.1 m/s; at
  // 100 m about 12.6 m/s; at 28 m zero.
  for (const Case c : {Case{28, 0.0}, Case{40, std::sqrt(12 * 2.2)}, Case{100, std::sqrt(72 * 2.2)}}) {
    SCOPED_TRACE(c.d);
    EXPECT_FALSE(tick(0, c.d, 10.0f).ends());
    EXPECT_NEAR(ctx().cap, std::min(20.0, c.cap), 1e-9);
  }
  // At 25 m the coach is past the point where the cap reaches zero but still rolling. 0.16 x 5
  // gives 0.8, which the upper bound cuts to 0.4.
  tick(0, 25, 5.0f);
  EXPECT_NEAR(ctx().brake_demand, 0.4, 1e-6);  // clamp(0.16 x 5, 0.12, 0.4)
}

TEST_F(CoachBusStopTest, StandingWithin38MetresIsAtTheStop) {
  // 0.2 m/s still counts as standing, so a coach that creeps a little is held and gets its parking
  // brake.
  tick(0, 35, 0.2f);
  expect_held();
  EXPECT_EQ(count("parkingbrake"), 1u);
  // A second rig, because the first one already has a press and a stop in its memory. Here 39 m is
  // just outside the 38 m, so neither a press nor a stop request may come.
  SectionTick other;
  other.state.features.gps_arrival_stop = true;
  other.frame.speed_ms = 0.2f;
  StepContext& c = other.begin(kT0);
  c.coach = true;
  c.traffic.destination.emplace();
  c.traffic.destination->destination_distance_m = 39;
  autopilot::coach_bus_stop(other.state, c);
  EXPECT_TRUE(other.presses().empty());
  EXPECT_FALSE(c.flags.stop_requested);
}

TEST_F(CoachBusStopTest, TheConfirmedParkingBrakeEndsTheDrive) {
  EXPECT_FALSE(tick(0, 12).ends());
  EXPECT_EQ(count("parkingbrake"), 1u);
  // The press alone does not end the drive. Only the flag in the telemetry does, so it is set
  // between the two ticks.
  set_flag(rig.frame, "parking_brake", true);
  const SectionResult r = tick(0.1, 12);
  EXPECT_TRUE(r.ends());
  EXPECT_TRUE(r.store_tick);
  EXPECT_FALSE(rig.state.features.gps_drive);
  EXPECT_FALSE(rig.engaged.load());
  // The disengage line comes last, so the coach's own message has to be searched for among the
  // events.
  EXPECT_EQ(rig.events().back(), "autopilot disengaged - you have control");
  const auto events = rig.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Coach stoppested forude (12 m) \u2014 parkeringsbremse aktiveret og GPS Drive sl\u00e5et fra"),
            events.end());
  EXPECT_EQ(unconfirmed_messages(), 0u);
}

TEST_F(CoachBusStopTest, WithoutAConfirmedParkingBrakeTheCoachStaysHeld) {
  struct Case {
    const char* name;
    bool buttons;
    bool channel;
    std::size_t presses;  // after 5 s
  };
  // The channel decides whether pressing again is allowed: with it the game can show that the
  // brake is still off, without it a repeated press might undo the first one.
  const std::vector<Case> cases = {
      {"the flag never comes on", true, true, 6},  // at least 0.8 s apart on the 20 Hz ticks
      {"no flag channel", true, false, 1},         // pressed once: a second press could release it
      {"no buttons", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so presses, events and the stop's memory start empty and the counts
    // below belong to this case alone.
    CoachStopRig fixture_body;
    SectionTick& r = fixture_body.rig;
    r.state.tick_state.buttons_supported = c.buttons;
    if (!c.channel) drovara::testing::mark_missing(r.frame, "parking_brake");
    for (double t = 0; t <= 5.0; t += 0.05) {
      r.release_held();
      ASSERT_FALSE(fixture_body.tick(t, 10).ends()) << t;
      // Checked after every tick, not just at the end, so a single tick that lets go of the brake
      // fails the test.
      fixture_body.expect_held();
    }
    EXPECT_EQ(fixture_body.count("parkingbrake"), c.presses);
    // One message over about a hundred ticks: the memory keeps it from being repeated while the
    // coach stands there.
    EXPECT_EQ(fixture_body.unconfirmed_messages(), 1u);
    EXPECT_TRUE(r.state.features.gps_drive);
    const auto events = r.events();
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "Coach stoppested forude (10 m) \u2014 parkeringsbremsen er ikke bekr\u00e6ftet; holder med bremsen"),
              events.end());
  }
}

TEST_F(CoachBusStopTest, TheUnconfirmedMessageWaitsForTheGameToShowTheBrake) {
  tick(0, 10);
  // The wait counts from the first tick at the stop and ends between 1.1 s and 1.25 s: the second
  // tick is still silent, the third one tells.
  tick(1.1, 10);
  EXPECT_EQ(unconfirmed_messages(), 0u);
  tick(1.25, 10);
  EXPECT_EQ(unconfirmed_messages(), 1u);
}

TEST_F(CoachBusStopTest, TheDriversThrottleTakesThePedalsOverAsUsual) {
  tick(0, 10);
  // The throttle is set after the stop's tick, so the cruise section meets a driver pressing the
  // pedal while the stop is already holding. The stop must not lock the driver out.
  rig.frame.input_throttle = 0.8f;
  StepContext& c = ctx();
  autopilot::apply(sections::holding_cruise(autopilot::holding_cruise_inputs(rig.state, c), c.memory.longitudinal,
                                           {rig.state.settings, rig.state.tuning}),
                  rig.state, c);
  EXPECT_FALSE(c.pedals_in_charge);
}

TEST_F(CoachBusStopTest, ACompanyEntryCountsItsRouteDistance) {
  rig.state.gps.status = "COMPANY ENTRY";
  rig.frame.nav_distance_m = 400.0f;
  rig.frame.speed_ms = 0.0f;
  // No destination is set here, so the distance comes from nav_distance_m. The expected cap,
  // sqrt((400 - 28) x 2.2) or about 28.6 m/s, is above the 20 that bounds the approach test, hence
  // the 40 given to begin.
  StepContext& c = rig.begin(kT0, 40.0);
  c.coach = true;
  autopilot::coach_bus_stop(rig.state, c);
  EXPECT_FALSE(c.flags.stop_requested);  // not 500 m early
  EXPECT_NEAR(c.cap, std::sqrt(372 * 2.2), 1e-3);

  // With an infinite route distance there is nothing to count down, and the standing coach is
  // stopped at once.
  rig.frame.nav_distance_m = std::numeric_limits<float>::infinity();
  StepContext& c2 = rig.begin(kT0 + 0.05);
  c2.coach = true;
  autopilot::coach_bus_stop(rig.state, c2);
  EXPECT_TRUE(c2.flags.stop_requested);
}

TEST_F(CoachBusStopTest, OnlyForACoachWithTheArrivalStop) {
  rig.state.features.gps_arrival_stop = false;
  // The same tick, standing at 10 m, holds the coach in the tests above; only the switched-off
  // feature makes the difference.
  tick(0, 10);
  EXPECT_FALSE(ctx().flags.stop_requested);
}

// The section itself on plain inputs: a coach standing 10 m before its stop, the first tick at
// the stop at kT0 unless the memory says otherwise.
TEST(CoachBusStop, AtTheStopThePressAndTheMessagesFollowWhatTheGameShows) {
  struct Case {
    const char* name;
    bool channel;
    bool shown;
    bool buttons;
    std::optional<double> pressed_at;  // of the last parking-brake press
    double since_s;                    // how long the coach has stood at the stop
    bool finish;
    bool press;
    std::vector<std::string> lines;
  };
  const std::string confirmed = "Coach stoppested forude (10 m) \u2014 parkeringsbremse aktiveret og GPS Drive sl\u00e5et fra";
  const std::string unconfirmed =
      "Coach stoppested forude (10 m) \u2014 parkeringsbremsen er ikke bekr\u00e6ftet; holder med bremsen";
  // In the third row the last press is 0.9 s old, more than the 0.8 s between presses, and 1.5 s
  // at the stop is past the wait, so it both presses and tells. Where no flag or no buttons exist,
  // waiting could confirm nothing and the message comes on the first tick.
  const std::vector<Case> cases = {
      {"the game shows the brake: the drive ends", true, true, true, std::nullopt, 0.0, true, false, {confirmed}},
      {"not shown yet: pressed, the game given time", true, false, true, std::nullopt, 0.0, false, true, {}},
      {"still not shown: pressed again and told", true, false, true, kT0 - 0.9, 1.5, false, true, {unconfirmed}},
      {"no flag channel: pressed once", false, false, true, std::nullopt, 0.0, false, true, {unconfirmed}},
      {"no flag channel, pressed since the stop: no second press", false, false, true, kT0 - 0.5, 1.0, false, false,
       {unconfirmed}},
      {"no buttons: only told", true, false, false, std::nullopt, 0.0, false, false, {unconfirmed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native::RouteDestination destination;
    destination.destination_distance_m = 10.0;
    sections::CoachStopInputs in;
    in.now = kT0;
    in.coach = true;
    in.gps_arrival_stop = true;
    in.speed_control = true;
    // The inputs only point at the destination, so it has to outlive the call.
    in.destination = &destination;
    in.parking_brake_channel = c.channel;
    in.parking_brake_shown = c.shown;
    in.buttons = c.buttons;
    in.parking_brake_pressed_at = c.pressed_at;
    CoachStopMemory memory;
    // An empty since means that this call is the first tick at the stop. In the row with a press
    // at kT0 - 0.5, since is kT0 - 1.0, so the press belongs to this stop and is not repeated.
    if (c.since_s > 0) memory.since = kT0 - c.since_s;
    const sections::CoachStopOutput out = sections::coach_bus_stop(in, memory);
    EXPECT_EQ(out.finish, c.finish);
    EXPECT_EQ(out.actions.press_names(), c.press ? std::vector<std::string>{"parkingbrake"} : std::vector<std::string>{});
    EXPECT_EQ(out.actions.announcements(), c.lines);
    // The hold is expected in every row, also in the one that finishes, so the brake is not
    // released on the tick that ends the drive.
    EXPECT_TRUE(out.speed.stop_requested);
    EXPECT_TRUE(out.speed.gps_speed_hold);
    EXPECT_EQ(out.speed.cap, 0.0);
    EXPECT_EQ(out.speed.cap_reason, "coach_bus_stop");
    EXPECT_DOUBLE_EQ(out.speed.brake_demand, 0.55);
    if (c.finish) {
      EXPECT_FALSE(memory.since) << "the memory ends with the stop";
    } else {
      // The memory starts untold, so the mark must be set exactly when this call gave the message;
      // otherwise the next tick would repeat it or never give it.
      EXPECT_EQ(memory.unconfirmed_told, !c.lines.empty());
    }
  }
}

}  // namespace
}  // namespace drovara::drive::test
