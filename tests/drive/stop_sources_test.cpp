// The follow, stop and sign speed sources through the real control step: a scripted traffic
// snapshot, a counting speed-sign service and the fake game link.

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "drive/brake_response.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/status_snapshot.hpp"
#include "drive/step_sections.hpp"
#include "step_fixture.hpp"
#include "support/test_numbers.hpp"
#include "util/json.hpp"

namespace drovara::drive::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ScriptedTraffic final : public TrafficPicture {
 public:
  TrafficSnapshot traffic_snapshot(const shm::TelemetrySnapshot&, const TrafficRequest& request) override {
    requests.push_back(request);
    return snapshot;
  }
  std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot&, std::string_view) override {
    return std::nullopt;
  }
  double lead_vehicle_brake(const shm::TelemetrySnapshot&, const LeadFollowRequest&) override { return 0.0; }

  TrafficSnapshot snapshot;
  std::vector<TrafficRequest> requests;
};

class CountingSigns final : public SpeedSigns {
 public:
  void reset() override {}
  double request_cap(const shm::TelemetrySnapshot&, std::string_view kind, double offset_ms, double) override {
    ++requests;
    last_kind = std::string(kind);
    last_offset_ms = offset_ms;
    return cap;
  }
  double cap = drovara::test::kInf;
  int requests = 0;
  std::string last_kind;
  double last_offset_ms = 0;
};

class StopSourceTest : public StepTest {
 protected:
  StopSourceTest() {
    state.neighbours.traffic = traffic;
    state.neighbours.speed_signs = signs;
    state.settings.speed_mode = "manual";
    state.settings.manual_speed_kmh = 90;  // a 25 m/s target
    state.features.curve_speed = false;
    state.features.red_light_stop = true;
    traffic->snapshot.status = "available";
    traffic->snapshot.lane_view.emplace();
    traffic->snapshot.vehicles.emplace();
  }

  shm::TelemetrySnapshot at(double v, double x = 0) {
    auto f = frame(++frame_no);
    f.speed_ms = static_cast<float>(v);
    f.pos_x = x;
    return f;
  }
  // One tick at loop time t; the held buttons come up as the tick would let them.
  double tick(double v, double t, double x = 0) {
    (void)state.release_due_buttons(t);
    EXPECT_TRUE(run(at(v, x), t));
    return link->axes_written().back().brake.value_or(-1.0);
  }
  void set_light(std::string light_state, double distance_m, std::string id = "l/1/2") {
    traffic->snapshot.lane_view->light_ahead = LightAhead{std::move(id), std::move(light_state), distance_m};
  }
  // A vehicle standing on the truck's path with `gap` metres between its rear and the truck.
  static TrafficVehicle standing(std::string id, double gap) {
    TrafficVehicle v;
    v.id = std::move(id);
    v.chain_extent = 10.0;
    v.path_distance = gap + 10.0;
    v.chain_complete = true;
    v.speed_known = true;
    v.speed = 0.0;
    v.along_speed = 0.0;
    return v;
  }
  std::vector<TrafficVehicle>& vehicles() { return *traffic->snapshot.vehicles; }
  const StopSourceMemory& memory_of_stops() const { return state.step.stop_sources; }
  // The event lines about the remembered stopped vehicle.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (std::string& line : state.event_log->newest(64))
      if (line.find("stopped vehicle") != std::string::npos) out.push_back(std::move(line));
    return out;
  }
  util::Json status(double t) const { return autopilot::state_status_json(state, t); }

  std::shared_ptr<ScriptedTraffic> traffic = std::make_shared<ScriptedTraffic>();
  std::shared_ptr<CountingSigns> signs = std::make_shared<CountingSigns>();
  std::uint32_t frame_no = 0;
};

// ---- red light -----------------------------------------------------------------------------

// The section itself on plain structs: what it decides for the tick beside its memory.
TEST(StopSourcesSection, ARedLightAheadCapsBrakesAndHoldsTheCruiseControlOff) {
  TrafficSnapshot traffic;
  traffic.status = "available";
  traffic.lane_view.emplace();
  traffic.vehicles.emplace();
  traffic.lane_view->light_ahead = LightAhead{"l/1/2", "red", 30.0};
  auto frame = dt::live_frame(1);
  frame.cruise_control_ms = 20.0f;
  config::Features f;
  f.red_light_stop = true;
  f.npc_follow = f.gps_arrival_stop = f.gps_drive = false;
  const config::Settings settings;
  const sections::StopSourceInputs in{
      traffic, frame, 1000.0, 15.0, f, true, true, false, 25.0, "manual_speed", std::nullopt, ArrivalFlags{}, ""};

  StopSourceMemory m;
  const auto out = sections::follow_stop_sources(in, m, settings);
  EXPECT_LT(out.cap, 15.0);
  EXPECT_EQ(out.cap_reason, "red_light_stop");
  // 30 m at 15 m/s: the stop asks for its deceleration, which the step turns into the pedal.
  EXPECT_DOUBLE_EQ(out.stop_decel, autopilot::red_light_stop_decel(30.0, 15.0));
  EXPECT_EQ(out.stop_brake, 0.0);
  EXPECT_TRUE(out.stop_braking && out.stop_cap_active && out.red_light_tracked);
  EXPECT_EQ(out.cruise_engage_after, 1002.0);
  EXPECT_EQ(out.actions.press_names(), std::vector<std::string>{"cruiectrl"});
  EXPECT_EQ(m.stop_reason, "red_light_stop");
  EXPECT_EQ(m.red_light_id, "l/1/2");

  // A tick that asked for no traffic snapshot leaves the cap and asks for nothing.
  StopSourceMemory fresh;
  sections::StopSourceInputs unasked = in;
  unasked.traffic_asked = false;
  const auto idle = sections::follow_stop_sources(unasked, fresh, settings);
  EXPECT_EQ(idle.cap, 25.0);
  EXPECT_EQ(idle.cap_reason, "manual_speed");
  EXPECT_FALSE(idle.lead || idle.stop_braking || idle.cruise_engage_after);
  EXPECT_TRUE(idle.actions.empty());
}

// A red light asks for the stop's deceleration, with the way lost while the brakes build up; the
// truck commits to the stop once the law's reference deceleration is needed or 1.8 m/s^2 is, and
// the step finds the pedal for this truck (before it learnt anything: 6 m/s^2 at full pedal).
TEST_F(StopSourceTest, ARedLightBrakesByTheDecelerationItNeeds) {
  struct Case {
    const char* name;
    double distance_m;
    double v;
    bool coach;
    double decel;  // 0: no stop yet
  };
  const Case cases[] = {
      {"30 m at 15 m/s", 30.0, 15.0, false, 225.0 / (2.0 * (22.0 - 0.25 - 7.5))},  // more than the brakes give
      {"50 m at 10 m/s", 50.0, 10.0, false, 0.0},                                  // 1.36 m/s^2 would do
      {"60 m at 15 m/s", 60.0, 15.0, false, 225.0 / (2.0 * (52.0 - 0.25 - 7.5))},  // 2.54 m/s^2
      {"a coach 60 m at 15 m/s", 60.0, 15.0, true, 225.0 / (2.0 * (52.0 - 0.25 - 7.5))},
  };
  for (const Case& c : cases) {
    state.step.stop_sources = StopSourceMemory{};
    auto f = at(c.v);
    if (c.coach) f.truck_id = "setra_coach";
    set_light("red", c.distance_m);
    ASSERT_TRUE(run(f, 1000.0 + frame_no));
    const double sent = link->axes_written().back().brake.value_or(-1.0);
    const double pedal = std::min(c.decel / braking::kPriorFullPedalDecel, 1.0);
    if (c.coach) {
      // A coach's comfort brake takes the demand in at its own rate: it brakes, never harder.
      EXPECT_GT(sent, 0.0) << c.name;
      EXPECT_LE(sent, pedal + 1e-9) << c.name;
    } else {
      EXPECT_NEAR(sent, pedal, 1e-9) << c.name;
    }
    EXPECT_EQ(memory_of_stops().red_light_id.has_value(), c.decel > 0) << c.name;
    EXPECT_EQ(state.decisions.target_reason, "red_light_stop") << c.name;
  }
}

// Once committed, the stop is one steady application: it goes on where the gentler need would not
// have started it, rather than letting go and braking again.
TEST_F(StopSourceTest, OnceStoppingForALightTheBrakeStaysOn) {
  set_light("red", 38.0);
  const double first = tick(10.0, 1000.0);  // 2.02 m/s^2: the stop begins
  EXPECT_NEAR(first, autopilot::red_light_stop_decel(38.0, 10.0) / braking::kPriorFullPedalDecel, 0.02);
  EXPECT_EQ(memory_of_stops().stop_reason, "red_light_stop");
  set_light("red", 60.0);  // 1.07 m/s^2, under both thresholds
  EXPECT_GT(tick(10.0, 1000.05), 0.1);
  EXPECT_EQ(memory_of_stops().red_light_id, "l/1/2");
}

TEST_F(StopSourceTest, StandingAtARedLightThenGreenThenAmberWhileRolling) {
  set_light("red", 5.0);
  EXPECT_NEAR(tick(0.0, 1000.0), 0.4, 1e-9);
  EXPECT_EQ(memory_of_stops().red_light_id, "l/1/2");

  set_light("amber", 5.0);  // the committed light turns amber while the truck still rolls
  EXPECT_NEAR(tick(3.0, 1000.05), 1.0, 1e-9);  // as if red: 8 m margin passed, 0.4 + 0.22 x 3
  EXPECT_EQ(memory_of_stops().red_light_id, "l/1/2");
  EXPECT_NEAR(tick(0.0, 1000.1), 0.4, 1e-9);   // standing: held at the line

  set_light("green", 5.0);
  tick(0.0, 1000.15);
  EXPECT_FALSE(memory_of_stops().red_light_id);

  set_light("amber", 5.0);  // a light the truck did not commit to stop for
  tick(3.0, 1000.2);
  EXPECT_FALSE(memory_of_stops().red_light_id);
}

// ---- follow gaps, equal caps and the cruise-control press -----------------------------------

TEST_F(StopSourceTest, ACoachKeepsItsLargerGapsBehindAVehicleAhead) {
  state.features.npc_follow = true;
  state.features.red_light_stop = false;
  state.settings.acc_min_gap_m = 5;
  TrafficVehicle ahead;
  ahead.id = "a";
  ahead.ahead_m = 40.0;
  ahead.in_path = true;
  ahead.speed_known = true;
  vehicles().push_back(ahead);

  ASSERT_TRUE(run(at(10.0), 1000.0));
  EXPECT_NEAR(*state.decisions.speed_target_ms, (40.0 - 5.0 - 6.0) / 2.0, 1e-9);
  EXPECT_EQ(state.decisions.target_reason, "npc_follow");

  auto coach = at(10.0);
  coach.truck_id = "irizar_i6";
  ASSERT_TRUE(run(coach, 1000.05));
  EXPECT_NEAR(*state.decisions.speed_target_ms, (40.0 - 12.0 - 6.0) / 2.8, 1e-9);
}

// Behind a slower vehicle the tick's cap is that vehicle's speed; the route follower weighs the
// vehicle against the desired speed, or it would never find it slow enough to pass.
TEST_F(StopSourceTest, TheRouteFollowerIsToldTheDesiredSpeedBehindASlowVehicle) {
  state.features.npc_follow = true;
  state.features.gps_drive = true;
  TrafficVehicle ahead;
  ahead.id = "slow";
  ahead.ahead_m = 40.0;
  ahead.in_path = true;
  ahead.speed_known = true;
  ahead.speed = 12.0;
  vehicles().push_back(ahead);
  auto f = at(20.0);
  f.game_process_id = 4242;  // a game the route follower is told about (it finds none to read)
  ASSERT_TRUE(run(f, 1000.0));
  EXPECT_EQ(state.decisions.target_reason, "npc_follow");
  ASSERT_TRUE(state.decisions.speed_target_ms);
  EXPECT_LT(*state.decisions.speed_target_ms, 20.0);
  EXPECT_DOUBLE_EQ(state.gps.reference_speed_ms, 25.0);
}

TEST_F(StopSourceTest, TwoSourcesWithEqualCapsNameTheEarlierOne) {
  set_light("red", 8.0);  // cap 0
  TrafficVehicle ahead;
  ahead.id = "a";
  ahead.ahead_m = 10.0;  // closer than the minimum gap: cap max(speed 0, 0) = 0
  ahead.in_path = true;
  ahead.speed_known = true;
  vehicles().push_back(ahead);

  state.features.npc_follow = true;
  tick(5.0, 1000.0);
  EXPECT_EQ(state.decisions.target_reason, "npc_follow");
  EXPECT_EQ(state.decisions.speed_target_ms, 0.0);

  state.features.npc_follow = false;
  tick(5.0, 1000.05);
  EXPECT_EQ(state.decisions.target_reason, "red_light_stop");
}

TEST_F(StopSourceTest, TheGameCruiseControlIsSwitchedOffAtMostOncePer1200Ms) {
  set_light("red", 30.0);
  const auto cruising = [this](double t) {
    (void)state.release_due_buttons(t);
    auto f = at(22.0);
    f.cruise_control_ms = 22.0f;
    ASSERT_TRUE(run(f, t));
  };
  cruising(1000.0);
  EXPECT_EQ(link->button_downs("cruiectrl"), 1);
  cruising(1000.5);
  cruising(1001.0);
  EXPECT_EQ(link->button_downs("cruiectrl"), 1);
  cruising(1001.25);
  EXPECT_EQ(link->button_downs("cruiectrl"), 2);
}

// ---- speed signs -----------------------------------------------------------------------------

TEST_F(StopSourceTest, TheSignCapIsAskedForOnlyUnderTheRoadLimit) {
  signs->cap = 15.0;
  tick(20.0, 1000.0);
  EXPECT_EQ(signs->requests, 0);  // manual speed
  EXPECT_NE(state.decisions.target_reason, "upcoming_sign");

  state.settings.speed_mode = "road_limit";
  state.settings.road_offset_enabled = true;
  state.settings.speed_offset_kmh = 7.2;
  auto f = at(20.0);
  f.nav_speed_limit_ms = 25.0f;
  ASSERT_TRUE(run(f, 1000.05));
  EXPECT_EQ(signs->requests, 1);
  EXPECT_EQ(signs->last_kind, "truck");
  EXPECT_DOUBLE_EQ(signs->last_offset_ms, 2.0);
  EXPECT_EQ(state.decisions.target_reason, "upcoming_sign");
  EXPECT_EQ(state.decisions.speed_target_ms, 15.0);
  EXPECT_EQ(memory_of_stops().sign_cap_ms, 15.0);
  EXPECT_EQ(memory_of_stops().sign_cap_at, 1000.05);
}

// ---- the traffic request -------------------------------------------------------------------

TEST_F(StopSourceTest, TheSnapshotIsAskedWithTheTicksSources) {
  state.features.npc_follow = true;
  tick(10.0, 1000.0);
  ASSERT_THAT(traffic->requests, SizeIs(1));
  const TrafficRequest& r = traffic->requests.back();
  EXPECT_TRUE(r.follow);
  EXPECT_TRUE(r.red_light);
  EXPECT_FALSE(r.lanes || r.all_traffic || r.gps_route || r.arrival || r.gps_traffic);

  // Without npc_follow the vehicles ahead are still read while the autopilot holds the speed.
  state.features.npc_follow = false;
  state.features.red_light_stop = false;
  tick(10.0, 1000.05);
  ASSERT_THAT(traffic->requests, SizeIs(2));
  EXPECT_TRUE(traffic->requests.back().follow);
  EXPECT_FALSE(traffic->requests.back().red_light);

  state.features.speed_control = false;
  tick(10.0, 1000.1);
  EXPECT_THAT(traffic->requests, SizeIs(2));  // nothing wants it
}

// ---- what the truck stops for without npc_follow -------------------------------------------

// Traffic standing or much slower in the truck's path slows it whenever the autopilot holds the
// speed; only npc_follow makes it follow moving traffic at that traffic's speed.
TEST_F(StopSourceTest, StandingAndSlowTrafficSlowTheTruckWhateverNpcFollowSays) {
  struct Case {
    const char* name;
    bool npc_follow;
    double gap_m, lead_ms;
    bool slowed;
  };
  const Case cases[] = {
      {"a standing car 100 m ahead, npc_follow off", false, 100, 0, true},
      {"a standing car 100 m ahead, npc_follow on", true, 100, 0, true},
      {"a car at 10 m/s 60 m ahead, npc_follow off", false, 60, 10, true},
      {"a car at 20 m/s 60 m ahead, npc_follow off", false, 60, 20, false},
      {"a car at 20 m/s 60 m ahead, npc_follow on", true, 60, 20, true},
      {"a car at 20 m/s 10 m ahead, npc_follow off", false, 10, 20, true},
  };
  state.features.red_light_stop = false;
  double t = 1000.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.features.npc_follow = c.npc_follow;
    TrafficVehicle lead = standing("lead", c.gap_m);
    lead.speed = c.lead_ms;
    lead.along_speed = c.lead_ms;
    lead.same_lane = lead.in_path = true;
    vehicles() = {lead};
    tick(22.0, t += 0.05);
    ASSERT_TRUE(state.decisions.speed_target_ms);
    EXPECT_EQ(*state.decisions.speed_target_ms < 25.0, c.slowed) << *state.decisions.speed_target_ms;
    if (c.slowed && c.npc_follow) {
      EXPECT_EQ(state.decisions.target_reason, "npc_follow");
    }
  }
}

// ---- the stopped vehicle ---------------------------------------------------------------------

TEST_F(StopSourceTest, AStoppedVehicleIsRememberedAndForgottenWhenItLeavesThePath) {
  struct Case {
    const char* name;
    double along_speed;
    double forgotten_after_s;
  };
  const Case cases[] = {
      {"walking pace", 1.0, 0.45},
      {"3 m/s", 3.0, 0.0},
  };
  // Times in sixteenths of a second, so the 0.45 s wait falls between two ticks exactly.
  constexpr double kStep = 0.0625;
  double t = 1000.0;
  for (const Case& c : cases) {
    vehicles() = {standing("v1", 20.0)};
    EXPECT_GT(tick(5.0, t), 0.0) << c.name;
    ASSERT_EQ(memory_of_stops().stopped_vehicle_id, "v1") << c.name;

    TrafficVehicle off_path = standing("v1", 20.0);
    off_path.path_distance.reset();
    off_path.along_speed = c.along_speed;
    vehicles() = {off_path};
    const double first_off = t + kStep;
    for (int i = 0; i < 10; ++i) {
      t = first_off + i * kStep;
      const double brake = tick(2.0, t);
      const bool waited = i * kStep < c.forgotten_after_s;
      EXPECT_EQ(memory_of_stops().stopped_vehicle_id.has_value(), waited) << c.name << " at " << t - first_off;
      if (waited) {
        EXPECT_NEAR(brake, 0.4 + 0.15 * 2.0, 1e-9) << c.name;
      }
    }
    EXPECT_THAT(events(), IsEmpty()) << c.name;  // it never went out of sight
    t = std::floor(t) + 1.0;
  }
}

TEST_F(StopSourceTest, AVehicleOutOfSightIsBrakedForAtMostFourSeconds) {
  vehicles() = {standing("v1", 20.0)};
  tick(5.0, 1000.0);
  ASSERT_EQ(memory_of_stops().stopped_vehicle_id, "v1");
  EXPECT_TRUE(status(1000.0)["stopped_vehicle_lost"].is_null());

  vehicles().clear();  // culled
  for (double t = 1000.05; t < 1003.99; t += 0.5) EXPECT_NEAR(tick(2.0, t), 0.7, 1e-9) << t;
  const util::Json lost = status(1003.5)["stopped_vehicle_lost"];
  ASSERT_TRUE(lost.is_object());
  EXPECT_EQ(lost["id"], "v1");
  EXPECT_DOUBLE_EQ(lost["seconds_since_seen"].get<double>(), 3.5);
  EXPECT_THAT(events(), ElementsAre(HasSubstr("stopped vehicle v1 out of sight - braking for it")));

  EXPECT_EQ(tick(2.0, 1004.0), 0.0);  // 4 s after it was last seen
  EXPECT_FALSE(memory_of_stops().stopped_vehicle_id);
  EXPECT_TRUE(status(1004.0)["stopped_vehicle_lost"].is_null());
  EXPECT_THAT(events(), SizeIs(2));
  EXPECT_THAT(events().back(), HasSubstr("stopped vehicle v1 no longer braked for (4.0 s since last seen)"));
  tick(2.0, 1004.5);
  EXPECT_THAT(events(), SizeIs(2));
}

TEST_F(StopSourceTest, AVehicleOutOfSightIsReleasedOnceTheTruckPassesWhereItStood) {
  vehicles() = {standing("v1", 20.0)};
  tick(5.0, 1000.0, 100.0);
  vehicles().clear();
  EXPECT_NEAR(tick(2.0, 1000.5, 119.0), 0.7, 1e-9);  // 19 m on: it may still stand there
  EXPECT_EQ(tick(2.0, 1001.0, 120.5), 0.0);           // past its last gap of 20 m
  EXPECT_FALSE(memory_of_stops().stopped_vehicle_id);
  EXPECT_THAT(events(), SizeIs(2));
}

TEST_F(StopSourceTest, AVehicleSeenAgainWithinFourSecondsIsFollowedAsBefore) {
  vehicles() = {standing("v1", 20.0)};
  const double seen_brake = tick(5.0, 1000.0);
  vehicles().clear();
  tick(2.0, 1001.0);
  tick(2.0, 1003.0);
  ASSERT_TRUE(status(1003.0)["stopped_vehicle_lost"].is_object());

  vehicles() = {standing("v1", 20.0)};
  EXPECT_NEAR(tick(5.0, 1003.5), seen_brake, 1e-9);
  EXPECT_EQ(memory_of_stops().stopped_vehicle_id, "v1");
  EXPECT_TRUE(status(1003.5)["stopped_vehicle_lost"].is_null());
  EXPECT_THAT(events(), SizeIs(2));

  vehicles().clear();  // out of sight again: the 4 s count from this last sighting
  EXPECT_NEAR(tick(2.0, 1007.0), 0.7, 1e-9);
  EXPECT_EQ(tick(2.0, 1007.5), 0.0);
}

TEST_F(StopSourceTest, TheStopMemoriesStartAfreshWithEachDrive) {
  set_light("red", 5.0);
  vehicles() = {standing("v1", 20.0)};
  tick(0.0, 1000.0);
  ASSERT_TRUE(memory_of_stops().red_light_id);
  state.reset_drive_state(false);
  EXPECT_FALSE(memory_of_stops().red_light_id);
  EXPECT_FALSE(memory_of_stops().stopped_vehicle_id);
  EXPECT_FALSE(memory_of_stops().stop_reason);
}

}  // namespace
}  // namespace drovara::drive::test
