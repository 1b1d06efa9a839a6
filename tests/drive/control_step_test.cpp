#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "config/logging.hpp"
#include "drive/self_improve.hpp"
#include "drive/status_objects.hpp"
#include "drive/step_end.hpp"
#include "drive/step_sections.hpp"
#include "drive/step_start.hpp"
#include "controller_fixture.hpp"
#include "fake_traffic.hpp"
#include "step_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/json.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using drovara::test::kInf;
using drovara::test::kNaN;

// ---- dt ---------------------------------------------------------------------------------

TEST(StepDt, FollowsThePreviousCompletedTick) {
  struct Case {
    std::optional<double> prev;
    double now;
    double dt;
  };
  const Case cases[] = {
      {std::nullopt, 1000.0, 0.05},  // first tick
      {1000.0, 1000.1, 0.1},
      {1000.0, 1003.0, 0.25},     // a long gap is clamped
      {1000.0, 1000.001, 0.01},   // too short
      {1001.0, 1000.0, 0.01},     // previous time in the future
      {kNaN, 1000.0, 0.01},       // not finite
      {-kInf, 1000.0, 0.01},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(autopilot::step_dt(c.prev, c.now), c.dt, 1e-9) << (c.prev ? *c.prev : -1.0) << " -> " << c.now;
  }
}

// ---- order, early ends and outputs -------------------------------------------------------

TEST_F(StepTest, ACompletedTickWritesTheAxesAndKeepsItsTime) {
  state.features.speed_control = false;  // the pedals rest
  state.step.outputs.steering_history = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  ASSERT_TRUE(run(frame(), 1000.0));
  ASSERT_EQ(link->axes_written().size(), 1u);
  const auto axes = link->axes_written().back();
  EXPECT_EQ(axes.steer, 0.0);
  EXPECT_EQ(axes.throttle, 0.0);
  EXPECT_EQ(axes.brake, 0.0);
  EXPECT_FALSE(axes.clutch);
  EXPECT_EQ(state.step.outputs.last_steering_cmd, 0.0);
  EXPECT_EQ(state.step.prev_tick_at, 1000.0);
  EXPECT_EQ(state.step.prev_speed_ms, 20.0);
  EXPECT_THAT(state.step.outputs.steering_history, ElementsAre(0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.0));
  EXPECT_THAT(state.step.outputs.throttle_history, ElementsAre(0.0, 0.0));
  ASSERT_TRUE(state.tick_state.last_frame);
  EXPECT_EQ(state.tick_state.last_frame->frame, 1u);
}

TEST_F(StepTest, AFrameThatCannotBeRefreshedEndsTheStepBeforeTheVehicleState) {
  state.features.red_light_stop = true;  // the tick wants the traffic picture, so it reads again
  auto live = dt::live_frame(1);
  live.avel_y = 0.0f;
  link->set_frame(live);
  ASSERT_TRUE(run(live, 1000.0));

  auto paused = live;
  paused.paused = 1;
  link->set_frame(paused);
  auto turning = live;
  turning.avel_y = 1.0f;
  ASSERT_TRUE(run(turning, 1000.05));
  EXPECT_EQ(state.state_id, "paused");
  EXPECT_EQ(link->axes_written().size(), 1u);
  EXPECT_EQ(state.step.outputs.yaw_rate, 0.0);  // the vehicle state did not run
  EXPECT_EQ(state.step.prev_tick_at, 1000.0);

  // The next tick's dt spans both: 0.15 s, so the yaw filter moves 4 x 0.15 of the way.
  link->set_frame(live);
  ASSERT_TRUE(run(turning, 1000.15));
  EXPECT_NEAR(state.step.outputs.yaw_rate, 0.6, 1e-9);
  EXPECT_EQ(link->axes_written().size(), 2u);
}

// A rig's length counts in its cornering limits even when the game does not flag the trailer:
// the reach behind the head unit comes from the tick's lane view.
TEST_F(StepTest, TheEnvelopeTakesTheRigsReachFromTheTicksLaneView) {
  struct Case {
    const char* name;
    std::optional<double> reach;
    double trailer_length_m;  // what the envelope is to be computed with
  };
  const Case cases[] = {
      {"reach unknown: a solo truck", std::nullopt, 0.0},
      {"a short trailer", 8.0, 8.0},
      {"a trailer over 9 m", 12.0, 12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.features.red_light_stop = true;  // the tick reads the traffic snapshot
    auto traffic = std::make_shared<FakeTraffic>();
    traffic->trailers_reach = c.reach;
    state.neighbours.traffic = traffic;
    state.step.stability_factor = 1.0;
    const auto f = frame();
    ASSERT_TRUE(run(f, 1000.0));
    const double expected =
        autopilot::handling_envelope(f, VehicleKind{false, false}, std::nullopt, c.trailer_length_m, 1.0).dynamic_curve_lat;
    EXPECT_DOUBLE_EQ(state.step.dynamic_curve_lat, expected);
  }
  EXPECT_LT(autopilot::handling_envelope(frame(), VehicleKind{false, false}, std::nullopt, 12.0, 1.0).dynamic_curve_lat,
            autopilot::handling_envelope(frame(), VehicleKind{false, false}, std::nullopt, 8.0, 1.0).dynamic_curve_lat);
}

TEST_F(StepTest, AFailedAxisWriteIsTheResultAndTheTickIsNotKept) {
  ASSERT_TRUE(run(frame(), 1000.0));
  link->set_controls_error(shm::ShmError{shm::ShmErrorKind::Unavailable, "control block gone"});
  const auto failed = run(frame(2), 1000.05);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("control block gone"));
  EXPECT_EQ(state.step.prev_tick_at, 1000.0);
  EXPECT_THAT(state.step.outputs.throttle_history, ElementsAre(0.0, 0.0));
}

TEST_F(StepTest, TheSpeedTargetReadsTheEnvelopeOfThePreviousTick) {
  state.settings.speed_mode = "manual";
  state.settings.manual_speed_kmh = 100;
  state.settings.curve_lat_accel = 6;  // above the envelope: the envelope decides
  state.step.outputs.yaw_rate = 0.05;
  auto f = frame();
  f.avel_y = 0.05f;
  const double omega = static_cast<double>(0.05f) * 2.0 * std::numbers::pi;

  ASSERT_TRUE(run(f, 1000.0));
  EXPECT_EQ(state.decisions.target_reason, "curve_speed");
  EXPECT_NEAR(*state.decisions.speed_target_ms, 3.0 / omega, 1e-6);  // the start value of the envelope
  EXPECT_DOUBLE_EQ(state.step.dynamic_curve_lat, 4.3);     // a solo truck in the dry

  ASSERT_TRUE(run(f, 1000.05));
  EXPECT_NEAR(*state.decisions.speed_target_ms, 4.3 / omega, 1e-6);

  // The user's cornering setting below the envelope is the ceiling.
  state.settings.curve_lat_accel = 2.5;
  ASSERT_TRUE(run(f, 1000.1));
  EXPECT_NEAR(*state.decisions.speed_target_ms, 2.5 / omega, 1e-6);
}

TEST_F(StepTest, WaitingForARoadLimitHoldsTheSpeedAndShowsNoTarget) {
  state.features.gps_drive = true;
  state.settings.fallback_limit_kmh = 0;  // no fallback either
  auto f = frame();
  dt::mark_missing(f, "nav_speed_limit_ms");
  ASSERT_TRUE(run(f, 1000.0));
  EXPECT_EQ(state.decisions.target_reason, "waiting_for_road_limit");
  EXPECT_FALSE(state.decisions.speed_target_ms);
}

TEST_F(StepTest, SpeedControlOffLeavesNoCapAndNoReason) {
  state.features.speed_control = false;
  ASSERT_TRUE(run(frame(), 1000.0));
  EXPECT_EQ(state.decisions.speed_target_ms, 0.0);
  EXPECT_FALSE(state.decisions.target_reason);
}

// ---- availability gate -----------------------------------------------------------------

config::Features all_on() {
  config::Features f;
  for (auto name : config::feature_names()) config::set_feature_value(f, name, true);
  return f;
}

TEST(AvailabilityGate, WithoutButtonsTheButtonFeaturesGoInTableOrder) {
  auto frame = dt::live_frame();
  frame.capabilities &= ~shm::kCapInputButtons;
  config::Features f = all_on();
  EXPECT_THAT(autopilot::gate_features(f, frame),
              ElementsAre("use_cruise_control", "auto_park", "auto_engine", "auto_lights", "auto_high_beam",
                          "auto_hazards", "auto_retarder", "auto_engine_brake", "auto_blinkers"));
  EXPECT_FALSE(f.auto_park);
  EXPECT_TRUE(f.speed_control);
  EXPECT_TRUE(f.curve_speed);

  config::Features some;  // the truck defaults: cruise, park, engine, lights, hazards, retarder on
  EXPECT_THAT(autopilot::gate_features(some, frame),
              ElementsAre("use_cruise_control", "auto_park", "auto_engine", "auto_lights", "auto_high_beam",
                          "auto_hazards", "auto_retarder"));
}

TEST(AvailabilityGate, EachMissingChannelSwitchesOffTheFeaturesThatNeedIt) {
  struct Case {
    const char* channel;
    std::vector<std::string> off;
  };
  const Case cases[] = {
      {"parking_brake", {"auto_park"}},
      {"avel_y", {"heading_hold", "curve_speed", "auto_blinkers"}},
      {"engine_enabled", {"auto_engine"}},
      {"electric_enabled", {"auto_engine"}},
      {"light_low_beam", {"auto_lights", "auto_high_beam"}},
      {"heading", {"heading_hold"}},
      {"hazard_warning", {"auto_hazards"}},
      {"input_brake", {"auto_hazards"}},
      {"retarder_level", {"auto_retarder"}},
      {"light_lblinker", {"auto_blinkers"}},
      {"light_rblinker", {"auto_blinkers"}},
      {"fuel_range_km", {"trip_warnings"}},
      {"nav_distance_m", {"trip_warnings"}},
      {"rest_stop_min", {"trip_warnings"}},
      {"light_high_beam", {"auto_high_beam"}},
      {"game_time_min", {"auto_high_beam"}},
      {"motor_brake", {"auto_engine_brake"}},
      {"cruise_control_ms", {"use_cruise_control"}},
      {"speed_ms", {}},  // no feature is switched off by it here
  };
  for (const Case& c : cases) {
    auto frame = dt::live_frame();
    dt::mark_missing(frame, c.channel);
    config::Features f = all_on();
    EXPECT_THAT(autopilot::gate_features(f, frame), ElementsAreArray(c.off)) << c.channel;
    for (const auto& name : c.off) EXPECT_EQ(config::feature_value(f, name), false) << c.channel;
  }
}

TEST_F(StepTest, TheGateActsOnTheTickCopyAndNeverOnTheSavedFeatures) {
  state.features.heading_hold = true;
  auto f = frame();
  dt::mark_missing(f, "heading");
  ASSERT_TRUE(run(f, 1000.0));
  EXPECT_THAT(state.decisions.unavailable_features, ElementsAre("heading_hold"));
  EXPECT_TRUE(state.features.heading_hold);

  ASSERT_TRUE(run(frame(2), 1000.05));
  EXPECT_THAT(state.decisions.unavailable_features, IsEmpty());
  EXPECT_TRUE(state.tick_state.buttons_supported);
  auto no_buttons = frame(3);
  no_buttons.capabilities &= ~shm::kCapInputButtons;
  ASSERT_TRUE(run(no_buttons, 1000.1));
  EXPECT_FALSE(state.tick_state.buttons_supported);
}

// ---- rig sync ------------------------------------------------------------------------------

class RigSync : public StepTest {
 protected:
  static shm::TelemetrySnapshot rig_frame(std::uint32_t seq = 3) {
    auto f = dt::live_frame();
    f.capabilities |= shm::kCapRigMetadata;
    f.rig_metadata_schema = 1;
    f.rig_metadata_seq = seq;
    f.truck_id = "vehicle.scania.r";
    return f;
  }
  void write_rig(std::uint32_t seq) {
    util::Json doc = {{"schema", 1},
                      {"game_id", "eut2"},
                      {"game_process_id", 4242},
                      {"session_id", 0x5151},
                      {"config_seq", seq},
                      {"units", util::Json::array({{{"index", 0},
                                                    {"present", true},
                                                    {"model_id", "vehicle.scania.r"},
                                                    {"hook_position", {0.0, 1.0, 2.5}},
                                                    {"wheel_count", 4},
                                                    {"wheel_positions",
                                                     {{-1, 0, -3.3}, {1, 0, -3.3}, {-1, 0, 0.9}, {1, 0, 0.9}}}}})}};
    dt::write_file(rig_path(), util::dump_compact(doc));
  }
  // One step's rig sync, then the loop's serving of what it asked for; the reply is taken by
  // the next sync.
  void sync(const shm::TelemetrySnapshot& f, double t) {
    autopilot::sync_rig(state, f, t);
    serve_files();
  }
};

TEST_F(RigSync, NoIdentityMeansTheDefaultWheelbaseAndNoRead) {
  write_rig(3);
  for (auto arrange : {+[](shm::TelemetrySnapshot& f) { f.session_id = 0; },
                       +[](shm::TelemetrySnapshot& f) { f.game_process_id = 0; },
                       +[](shm::TelemetrySnapshot& f) { f.capabilities &= ~shm::kCapRigMetadata; }}) {
    auto f = rig_frame();
    arrange(f);
    state.step.steer_wheelbase_m = 6.0;
    autopilot::sync_rig(state, f, 1000.0);
    EXPECT_FALSE(state.step.rig_read);
    serve_files();
    sync(f, 1000.05);
    EXPECT_EQ(state.step.steer_wheelbase_m, 4.0);
    EXPECT_FALSE(state.step.rig_key);
  }
}

TEST_F(RigSync, AFailedFirstLoadWaitsASecondThenTheWheelbaseIsLoggedOnce) {
  dt::LogCapture logs;
  sync(rig_frame(), 1000.0);  // no file yet
  write_rig(3);
  sync(rig_frame(), 1000.5);
  EXPECT_EQ(state.step.steer_wheelbase_m, 4.0);
  EXPECT_FALSE(state.step.rig_key);
  sync(rig_frame(), 1001.0);
  sync(rig_frame(), 1001.05);
  EXPECT_DOUBLE_EQ(state.step.steer_wheelbase_m, 4.2);
  ASSERT_TRUE(state.step.rig_key);
  sync(rig_frame(), 1001.1);
  EXPECT_THAT(logs.messages(config::LogLevel::info),
              ElementsAre("Vehicle kinematics synced: truck_id=vehicle.scania.r steer_wheelbase_m=4.2000 "
                          "trailer_axle_m=0.0000"));
  EXPECT_EQ(state.step.steer_trailer_axle_m, 0.0) << "the file describes no trailer";
}

TEST_F(RigSync, AChangedRigResetsTheWheelbaseAndIsTriedEveryTick) {
  write_rig(3);
  sync(rig_frame(3), 1000.0);
  sync(rig_frame(3), 1000.05);
  ASSERT_DOUBLE_EQ(state.step.steer_wheelbase_m, 4.2);
  sync(rig_frame(4), 1000.1);  // the file still describes sequence 3
  EXPECT_EQ(state.step.steer_wheelbase_m, 4.0);
  write_rig(4);
  sync(rig_frame(4), 1000.15);  // 50 ms later, not a second
  sync(rig_frame(4), 1000.2);
  EXPECT_DOUBLE_EQ(state.step.steer_wheelbase_m, 4.2);
  EXPECT_EQ(state.step.rig_key->rig_metadata_seq, 4u);
}

// The step only asks: what the file holds when the loop serves the request is what counts.
TEST_F(RigSync, TheStepReadsNoRigFileAndTheServedReadDecides) {
  write_rig(3);
  ASSERT_TRUE(run(rig_frame(), 1000.0));
  EXPECT_EQ(state.step.steer_wheelbase_m, 4.0);
  ASSERT_TRUE(state.step.rig_read);
  std::filesystem::remove(rig_path());
  serve_files();
  ASSERT_TRUE(run(rig_frame(), 1000.05));
  EXPECT_EQ(state.step.steer_wheelbase_m, 4.0);  // the read failed: a second before the next one
  EXPECT_FALSE(state.step.rig_read);

  write_rig(3);
  ASSERT_TRUE(run(rig_frame(), 1001.0));
  ASSERT_TRUE(state.step.rig_read);
  serve_files();
  ASSERT_TRUE(run(rig_frame(), 1001.05));
  EXPECT_DOUBLE_EQ(state.step.steer_wheelbase_m, 4.2);
}

// A reply for a rig the frames have left behind is dropped, and the new rig is asked for.
TEST_F(RigSync, AStaleReplyIsDropped) {
  write_rig(3);
  sync(rig_frame(3), 1000.0);
  sync(rig_frame(4), 1000.05);
  EXPECT_EQ(state.step.steer_wheelbase_m, 4.0);
  EXPECT_FALSE(state.step.rig_key);
  EXPECT_TRUE(state.step.rig_reply);  // the read for 4, failed (the file says 3)
}

// ---- coach G-meter red -------------------------------------------------------------------

TEST_F(StepTest, ARedEpisodeMarksOneIncidentAndRepeatsItsWarningEveryTwoSeconds) {
  dt::LogCapture logs;
  auto f = frame();
  f.truck_id = "vehicle.setra.s516hd";
  GMeterReading red;
  red.source = 1;
  red.complete = true;
  red.limits = {2.0, 3.0, 3.0};
  red.meter_now = {2.4, 0.3, 0.6};
  red.meter_peak = {2.5, 0.3, 0.9};
  red.zone = 2;
  StepContext ctx(f, 1000.0, engaged, memory);
  ctx.coach = true;
  ctx.gmeter = red;
  ctx.v = 10.0;
  ctx.cap = 12.5;
  ctx.cap_reason = "curve_speed";
  state.tick_state.incidents->record_sample(999.9, config::SessionScope{"eut2", 0, 0x5151}, util::Json::object());
  for (double t : {1000.0, 1001.0, 1002.0, 1003.5}) {
    ctx.now = t;
    autopilot::report_gmeter_red(state, ctx);
  }
  const auto warnings = logs.messages(config::LogLevel::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Coach G-meter RED: axis=X(lat) zone=2 load=[1.25,0.10,0.30] avg=[2.40,0.30,0.60] peak=[2.50,0.30,0.90] "
            "inst=[0.00,0.00,0.00] red=[2.00,3.00,3.00] speed=36.0 km/h target=45.0 km/h reason=curve_speed "
            "brake=0.00 steer=0.000 state=ARMED incident_marked=true");
  EXPECT_THAT(warnings[1], HasSubstr("incident_marked=false"));
  EXPECT_TRUE(state.tick_state.incidents->marked());

  ctx.gmeter->zone = 0;
  ctx.gmeter->meter_now = {0.1, 0.1, 0.1};
  ctx.gmeter->meter_peak = {0.1, 0.1, 0.1};
  ctx.now = 1004.0;
  autopilot::report_gmeter_red(state, ctx);
  EXPECT_FALSE(memory.gmeter_red.latched);
}

// ---- self-improvement --------------------------------------------------------------------

TEST_F(StepTest, TheObservationCarriesTheTick) {
  auto f = frame();
  f.truck_id = "vehicle.iveco.sway";
  f.nav_speed_limit_ms = 25.0f;
  f.nav_distance_m = 900.0f;
  f.roll = 0.01f;
  f.lacc_x = -1.5f;
  state.features.gps_drive = true;
  state.gps.status = "GPS STEER";
  StepContext ctx(f, 1000.0, engaged, memory);
  ctx.features = state.features;
  ctx.dt = 0.05;
  ctx.v = 20.0;
  ctx.brake = 0.2;
  ctx.cap_reason = "curve_speed";
  SelfImproveTick k = autopilot::self_improve_observation(state, ctx);
  EXPECT_EQ(k.nav_speed_limit_ms, 25.0);
  EXPECT_EQ(k.nav_distance_m, 900.0);
  EXPECT_FLOAT_EQ(static_cast<float>(k.roll), 0.01f);
  EXPECT_EQ(k.lateral_accel, 1.5);
  EXPECT_TRUE(k.curve_limited);
  EXPECT_TRUE(k.engaged && k.gps_drive);
  EXPECT_EQ(k.status_word, "GPS STEER");
  EXPECT_EQ(k.vehicle_id, "vehicle.iveco.sway");
  EXPECT_FALSE(k.coach_load);

  // Without the channels: no limit, no roll, and the lateral load from the yaw rate.
  dt::mark_missing(f, "nav_speed_limit_ms");
  dt::mark_missing(f, "roll");
  dt::mark_missing(f, "lacc_x");
  state.step.outputs.yaw_rate = 0.01;
  k = autopilot::self_improve_observation(state, ctx);
  EXPECT_EQ(k.nav_speed_limit_ms, 0.0);
  EXPECT_EQ(k.roll, 0.0);
  EXPECT_NEAR(k.lateral_accel, 0.01 * 2 * std::numbers::pi * 20.0, 1e-12);
}

// A change the tuning refuses is not lost: the tuner records it and the refusal is logged.
TEST_F(StepTest, ATuningChangeThatCannotBeWrittenReachesTheTunerAndTheLog) {
  dt::write_file(dir.path() / "blocker", "x");
  state.live_tuning = config::open_live_tuning(dir.path() / "blocker" / "tuning.json");  // writes fail
  state.tuning = state.live_tuning.active;
  state.neighbours.self_improve = std::make_shared<SelfImprove>(dir.path() / "tuner", clock);
  state.features.gps_drive = true;
  dt::LogCapture logs;

  auto f = frame();
  f.nav_speed_limit_ms = 25.0f;
  f.nav_distance_m = 50000.0f;
  double t = 1000.0;
  // A window with high-speed recentring turns (a trial starts), then a clean one (it is kept).
  for (int i = 0; i < 1600; ++i, t += 0.25) {
    state.gps.status = i < 32 && (i / 4) % 2 == 1 ? "RECENTER TURN" : "GPS STEER";
    ASSERT_TRUE(run_served(f, t));
  }
  const PersistedState& p = state.neighbours.self_improve->persisted();
  ASSERT_TRUE(p.last_reason);
  EXPECT_THAT(*p.last_reason, ::testing::StartsWith("Tuning refused"));
  EXPECT_THAT(logs.messages(config::LogLevel::warn), ::testing::Contains(HasSubstr("tuning refused")));
  // The trial's value is the one driving (it went live), and no success was announced.
  EXPECT_EQ(state.tuning, state.live_tuning.active);
  for (const auto& line : state.event_log->lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("KEPT"))) << line;
}

// The step only asks for the tuning.json write; the loop's serving writes it, and the kept value
// is announced as before once the reply is in.
TEST_F(StepTest, AKeptTrialIsWrittenByTheServedRequestNotByTheStep) {
  state.neighbours.self_improve = std::make_shared<SelfImprove>(dir.path() / "tuner", clock);
  state.features.gps_drive = true;
  const auto tuning_file = dir.path() / "tuning.json";
  auto f = frame();
  f.nav_speed_limit_ms = 25.0f;
  f.nav_distance_m = 50000.0f;
  double t = 1000.0;
  int i = 0;
  for (; i < 1600 && !state.step.tuning_write; ++i, t += 0.25) {
    state.gps.status = i < 32 && (i / 4) % 2 == 1 ? "RECENTER TURN" : "GPS STEER";
    ASSERT_TRUE(run(f, t));
    ASSERT_FALSE(state.step.rig_read);
  }
  ASSERT_TRUE(state.step.tuning_write);
  const std::string before = dt::read_file(tuning_file);
  const TuningWriteRequest asked = *state.step.tuning_write;
  EXPECT_EQ(asked.path, tuning_file);
  ASSERT_TRUE(asked.action.persist);
  for (const auto& line : state.event_log->lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("KEPT"))) << line;

  serve_files();
  EXPECT_FALSE(state.step.tuning_write);
  EXPECT_NE(dt::read_file(tuning_file), before);
  const auto on_disk = config::parse_tuning(dt::read_file(tuning_file));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, asked.record);
  EXPECT_EQ(state.tuning, state.live_tuning.active);
  EXPECT_EQ(state.live_tuning.loaded_mtime, std::filesystem::last_write_time(tuning_file));
  ASSERT_FALSE(state.event_log->lines().empty());
  EXPECT_THAT(state.event_log->lines().back(), ::testing::EndsWith(asked.action.message));
  EXPECT_THAT(asked.action.message, HasSubstr("KEPT"));
}

// A live tuning that changed while the file was written: the record is written again with both
// changes before the action completes, so neither is missing from the file.
TEST_F(StepTest, ATuningWriteOvertakenByAnotherChangeIsAskedAgain) {
  state.neighbours.self_improve = std::make_shared<SelfImprove>(dir.path() / "tuner", clock);
  SelfImproveAction action;
  action.kind = SelfImproveAction::Kind::apply;
  action.message = "self-improve gen #1: KEPT x";
  action.param = "lookahead_scale";
  action.value = config::TuningConfig{}.lookahead_scale + 0.01;
  action.persist = true;
  action.step = SelfImproveAction::Step::trial_end;
  auto record = state.neighbours.self_improve->record_to_write(state.live_tuning, action);
  ASSERT_TRUE(record);
  state.step.tuning_write = TuningWriteRequest{action, *record, state.live_tuning.path};
  auto work = autopilot::take_file_work(state);
  auto replies = autopilot::serve_file_work(work);
  // An operation changes another field in between, without writing.
  ASSERT_TRUE(config::apply_patch(state.live_tuning, util::Json{{"steer_tau_s", 0.12}}, false));
  autopilot::hand_in_replies(state, std::move(replies));
  ASSERT_TRUE(state.step.tuning_write);
  EXPECT_EQ(state.step.tuning_write->record.steer_tau_s, 0.12);
  serve_files();
  const auto on_disk = config::parse_tuning(dt::read_file(dir.path() / "tuning.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->steer_tau_s, 0.12);
  EXPECT_EQ(on_disk->lookahead_scale, action.value);
  EXPECT_EQ(state.tuning.lookahead_scale, action.value);
  EXPECT_THAT(state.event_log->lines().back(), ::testing::EndsWith(action.message));
}

}  // namespace
}  // namespace drovara::drive::test

namespace drovara::drive::test {
namespace {

TEST_F(StepTest, ASlowGpsTickIsLoggedAtMostEveryThreeQuartersOfASecond) {
  dt::LogCapture logs;
  auto f = frame(7);
  StepContext ctx(f, 1000.0, engaged, memory);
  ctx.features.gps_drive = true;
  ctx.v = 12.345;
  ctx.timings.pre_gps = std::chrono::milliseconds(120);
  ctx.timings.signs = std::chrono::milliseconds(30);
  ctx.timings.traffic = std::chrono::milliseconds(60);
  ctx.timings.path = std::chrono::milliseconds(70);
  ctx.timings.post_gps = std::chrono::milliseconds(10);
  struct Tick {
    double now;
    int total_ms;
    bool gps;
  };
  // Slow ticks 0.4 s and 0.6 s after a logged one give no line; a fast or non-GPS tick none; the
  // slow tick 0.8 s after the first one does.
  for (const Tick& k : {Tick{1000.0, 200, true}, Tick{1000.4, 200, true}, Tick{1000.6, 200, true},
                        Tick{1000.8, 149, true},
                        Tick{1000.8, 300, false}, Tick{1000.8, 150, true}}) {
    ctx.now = k.now;
    ctx.features.gps_drive = k.gps;
    autopilot::log_slow_tick(ctx, std::chrono::milliseconds(k.total_ms));
  }
  EXPECT_THAT(logs.messages(config::LogLevel::info),
              ElementsAre("Slow GPS tick: total 200 ms; pre_gps 120 ms (signs 30 ms; traffic 60 ms); path/preview 70 ms; "
                          "post_gps 10 ms; speed 12.35 m/s; frame 7",
                          HasSubstr("Slow GPS tick: total 150 ms")));
}

// ---- route overlay -------------------------------------------------------------------------

// The record carries the path the GPS section sampled, projected around the truck, with what the
// tick decided; a tick that sampled no path leaves none.
TEST(RouteOverlay, IsMadeFromTheTicksPathAndNoneWithoutOne) {
  const gps::PreviewGeometry geometry{{{100, -50}, {100, -60}}, {{100, -60}}};
  sections::RouteOverlayInputs in;
  in.geometry = &geometry;
  in.pos_x = 100;
  in.pos_z = -50;
  in.heading = 0.0f;  // world -z lies ahead
  in.speed_ms = 17.5;
  in.target_speed_ms = 20.0;
  in.steer = -0.125;
  in.light = LightAhead{"1/2/3", "red", 64.5};
  in.word = "GPS STEER";
  in.indicator = "l";
  in.curve_cap_ms = 15.0;
  in.cap_reason = "red_light";
  const auto overlay = sections::route_overlay(in);
  ASSERT_TRUE(overlay);
  const util::Json j = autopilot::route_overlay_json(*overlay);
  EXPECT_EQ(j["route"], autopilot::route_preview_json(geometry));
  // The truck at (120, 145); 10 m ahead turns into 22 pixels up the image.
  EXPECT_EQ(j["projected_points"], util::Json::parse("[[120.0,145.0],[120.0,123.0]]"));
  EXPECT_EQ(j["projected_exits"], util::Json::parse("[[120.0,123.0]]"));
  EXPECT_EQ(j["state"], "GPS STEER");
  EXPECT_EQ(j["speed_ms"], 17.5);
  EXPECT_EQ(j["target_speed_ms"], 20.0);
  EXPECT_EQ(j["cap_ms"], 15.0);
  EXPECT_EQ(j["cap_reason"], "red_light");
  EXPECT_EQ(j["steer"], -0.125);
  EXPECT_EQ(j["signal"], "red");
  EXPECT_EQ(j["signal_distance_m"], 64.5);
  EXPECT_EQ(j["indicator"], "l");

  // No curve limit, no light, no indicator, no reason: each optional member is absent alone.
  in.light.reset();
  in.curve_cap_ms = std::numeric_limits<double>::infinity();
  in.indicator.reset();
  in.cap_reason.reset();
  const auto bare_overlay = sections::route_overlay(in);
  ASSERT_TRUE(bare_overlay);
  const util::Json bare = autopilot::route_overlay_json(*bare_overlay);
  for (const char* key : {"cap_ms", "cap_reason", "signal", "signal_distance_m", "indicator"}) {
    EXPECT_TRUE(bare[key].is_null()) << key;
  }
  EXPECT_EQ(bare["target_speed_ms"], 20.0);

  in.geometry = nullptr;
  EXPECT_FALSE(sections::route_overlay(in));
}

// The step's glue hands the route overlay what the GPS section and the tick left.
TEST_F(StepTest, TheRouteOverlayInputsComeFromTheGpsSectionAndTheTick) {
  shm::TelemetrySnapshot f = frame();
  f.pos_x = 100;
  f.pos_z = -50;
  StepContext ctx(f, 1000.0, engaged, memory);
  ctx.v = 17.5;
  ctx.cap = 20.0;
  ctx.steer = -0.125;
  state.step.gps_section.gps_word = "GPS STEER";
  state.step.gps_section.indicator_request = "l";
  state.step.curve_cap_ms = 15.0;
  state.decisions.target_reason = "red_light";
  EXPECT_EQ(autopilot::route_overlay_inputs(state, ctx).geometry, nullptr);
  state.step.gps_section.preview_geometry = gps::PreviewGeometry{{{100, -50}, {100, -60}}, {{100, -60}}};
  const sections::RouteOverlayInputs in = autopilot::route_overlay_inputs(state, ctx);
  EXPECT_EQ(in.geometry, &*state.step.gps_section.preview_geometry);
  EXPECT_EQ(in.pos_x, 100);
  EXPECT_EQ(in.pos_z, -50);
  EXPECT_EQ(in.word, "GPS STEER");
  EXPECT_EQ(in.speed_ms, 17.5);
  EXPECT_EQ(in.target_speed_ms, 20.0);
  EXPECT_EQ(in.curve_cap_ms, 15.0);
  EXPECT_EQ(in.cap_reason, "red_light");
  EXPECT_EQ(in.steer, -0.125);
  EXPECT_EQ(in.indicator, "l");
}

// The controller's own control step is the real one: an engaged tick drives through it.
TEST_F(ControllerTest, TheDefaultControlStepDrivesAnEngagedTick) {
  auto ap = make_with(DriveNeighbours{});
  ap.with_state([](AutopilotState& s) {
    s.settings.speed_mode = "manual";
    s.settings.manual_speed_kmh = 72;
    s.features.curve_speed = false;
  });
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_TRUE(ap.engage());
  const auto before = link->axes_written().size();
  ASSERT_TRUE(tick(ap, dt::live_frame(2), 1000.05));
  EXPECT_EQ(link->axes_written().size(), before + 1);
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.state_id, "ready");
    EXPECT_EQ(s.decisions.speed_target_ms, 20.0);
    EXPECT_EQ(s.decisions.target_reason, "manual_speed");
    EXPECT_EQ(s.step.prev_tick_at, 1000.05);
  });
  ap.stop();
}

}  // namespace
}  // namespace drovara::drive::test
