// The control interface of the in-process controller: every operation's valid call and refusals,
// and the operations whose arithmetic or bookkeeping is their own.
#include <cmath>
#include <functional>
#include <limits>

#include "controller_fixture.hpp"
#include "util/json.hpp"
#include "support/log_capture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kNaN;
using drovara::test::kInf;

// Reduces a result of whatever value type to a string, empty for success, so tables can compare
// accepted and refused calls in the same way.
template <class R>
std::string error_text(const R& result) {
  return result ? std::string() : result.error().message;
}

int count_events(const LocalAutopilot& ap, const std::string& message) {
  int n = 0;
  // An event line carries nine characters before its message, which are skipped so that the rest
  // must match exactly. The size check comes first because substr() throws when the start lies
  // beyond the end.
  for (const auto& line : ap.shared()->event_log->lines()) n += line.size() > 9 && line.substr(9) == message;
  return n;
}

class OperationsTest : public ControllerTest {
 protected:
  // A controller that has seen one frame, so the incident recorder holds a sample.
  LocalAutopilot ticked() {
    auto ap = make();
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a controller.
    EXPECT_TRUE(tick(ap, dt::live_frame(), 1000.1));
    return ap;
  }
};

TEST_F(OperationsTest, EveryOperationAcceptsAValidCall) {
  // mark_problem needs a recorded sample, so one tick has to happen before the table runs.
  auto ap = ticked();
  using Op = std::function<std::string(LocalAutopilot&)>;
  const auto ok = [](auto&& r) { return error_text(r); };
  // An operation passes when it returns an empty string. The rows share one controller and run in
  // this order, so position matters: the "engaged" row expects a disengaged autopilot and must
  // precede "engage", and the "camera" row expects preset 1 and must precede the rows that change
  // it.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"status", [](LocalAutopilot& a) { return a.status().is_object() ? "" : "not an object"; }},
      {"engaged", [](LocalAutopilot& a) { return a.engaged() ? "engaged" : ""; }},
      {"features", [](LocalAutopilot& a) { return a.features().speed_control ? "" : "speed_control off"; }},
      {"settings", [](LocalAutopilot& a) { return a.settings().loop_hz == 20 ? "" : "loop_hz"; }},
      {"log", [](LocalAutopilot& a) { return a.log().empty() ? "no lines" : ""; }},
      {"camera", [](LocalAutopilot& a) { return a.camera() == 1 ? "" : "camera"; }},
      {"start", [](LocalAutopilot& a) { a.start(); return ""; }},
      {"stop", [](LocalAutopilot& a) { a.stop(); return ""; }},
      {"disconnect", [](LocalAutopilot& a) { a.disconnect(); return ""; }},
      {"engage", [&](LocalAutopilot& a) { return ok(a.engage()); }},
      {"disengage", [&](LocalAutopilot& a) { return ok(a.disengage()); }},
      {"speed_assist", [&](LocalAutopilot& a) { return ok(a.speed_assist()); }},
      {"select_game", [&](LocalAutopilot& a) { return ok(a.select_game(std::string("eut2"))); }},
      {"select_vehicle_profile", [&](LocalAutopilot& a) { return ok(a.select_vehicle_profile("car")); }},
      {"adjust_set_speed", [&](LocalAutopilot& a) { return ok(a.adjust_set_speed(5)); }},
      {"release", [&](LocalAutopilot& a) { return ok(a.release()); }},
      {"neutral_controls", [&](LocalAutopilot& a) { return ok(a.neutral_controls()); }},
      {"set_feature", [&](LocalAutopilot& a) { return ok(a.set_feature("auto_lights", false)); }},
      {"toggle_feature", [&](LocalAutopilot& a) { return ok(a.toggle_feature("auto_lights")); }},
      {"mark_problem", [&](LocalAutopilot& a) { return ok(a.mark_problem()); }},
      {"capture_heading", [&](LocalAutopilot& a) { return ok(a.capture_heading()); }},
      {"toggle_camera", [&](LocalAutopilot& a) { return ok(a.toggle_camera()); }},
      {"set_camera", [&](LocalAutopilot& a) { return ok(a.set_camera(5)); }},
      {"tap", [&](LocalAutopilot& a) { return ok(a.tap("horn", 0.01)); }},
      {"hold", [&](LocalAutopilot& a) { return ok(a.hold("horn", true)); }},
      {"set_controls", [&](LocalAutopilot& a) { return ok(a.set_controls({0.1, 0.2, 0.0, 0.0})); }},
      {"update_settings",
       [&](LocalAutopilot& a) { return ok(a.update_settings(util::Json{{"queue_gap_m", 6}}, std::nullopt)); }},
      {"report_lead", [&](LocalAutopilot& a) { return ok(a.report_lead(30.0, 12.0)); }},
      {"telemetry", [&](LocalAutopilot& a) { return ok(a.telemetry()); }},
      {"save_config", [&](LocalAutopilot& a) { return ok(a.save_config()); }},
      {"client_hold", [&](LocalAutopilot& a) { return ok(a.client_hold("horn", false)); }},
      {"client_set_controls", [&](LocalAutopilot& a) { return ok(a.client_set_controls({0.0, 0.0, 0.0, 0.0})); }},
      {"collision_reload_capture", [&](LocalAutopilot& a) { return ok(a.collision_reload_capture()); }},
      {"get_tuning", [&](LocalAutopilot& a) { return ok(a.get_tuning()); }},
      {"update_tuning",
       [&](LocalAutopilot& a) { return ok(a.update_tuning(util::Json{{"steer_tau_s", 0.2}}, false)); }},
      {"reset_tuning", [&](LocalAutopilot& a) { return ok(a.reset_tuning(false)); }},
      {"get_self_improve", [&](LocalAutopilot& a) { return ok(a.get_self_improve()); }},
      {"set_self_improve", [&](LocalAutopilot& a) { return ok(a.set_self_improve(false, false)); }},
      {"get_rest_stop", [&](LocalAutopilot& a) { return ok(a.get_rest_stop()); }},
      {"set_rest_stop", [&](LocalAutopilot& a) { return ok(a.set_rest_stop(true, std::nullopt, false)); }},
      {"get_fuel_stop", [&](LocalAutopilot& a) { return ok(a.get_fuel_stop()); }},
      {"set_fuel_stop", [&](LocalAutopilot& a) { return ok(a.set_fuel_stop(std::nullopt, true, false)); }},
  };
  // Update this number together with the table; it catches a row that was dropped or added by
  // accident.
  ASSERT_EQ(ops.size(), 42u);
  // The check is non-fatal, so one failing operation is reported by name and the remaining rows
  // still run.
  for (const auto& [name, op] : ops) EXPECT_EQ(op(ap), "") << name;
}

// One refused call: arrange puts the link into the wanted condition, call makes the request and
// returns its error text, and text is the exact message expected.
struct Refusal {
  const char* name;
  std::function<void(dt::FakeGameLink&)> arrange;
  std::function<std::string(LocalAutopilot&)> call;
  std::string text;
};

TEST_F(OperationsTest, RefusalsCarryTheirTextAndChangeNothing) {
  const auto link_down = [](dt::FakeGameLink& l) { l.set_connected(false); };
  const auto no_game = [](dt::FakeGameLink& l) { l.set_frame(dt::live_frame(1, 0x5151, "")); };
  // The link's own message must come through unchanged: rows using this expect "read failed" as
  // the operation's error.
  const auto read_fails = [](dt::FakeGameLink& l) {
    l.set_read_error(shm::ShmError{shm::ShmErrorKind::Unavailable, "read failed"});
  };
  const auto camera_fails = [](dt::FakeGameLink& l) { l.fail_camera(); };
  const auto horn_fails = [](dt::FakeGameLink& l) { l.fail_button("horn"); };
  const auto none = [](dt::FakeGameLink&) {};
  const std::string speed_text = "speed adjustment must be a finite number within 200 km/h";
  const std::string tap_text = "button tap duration must be finite in (0, 10] seconds";
  const std::string lead_text = "lead distance and speed must be finite nonnegative numbers";
  // Number rows sit just outside the accepted range: 200.001 against a limit of 200 for the speed
  // step, 10.001 against 10 for a tap, and 0 because a tap must last longer than that. NaN and
  // infinity have rows of their own, since NaN compares false with both bounds of a range.
  const std::vector<Refusal> cases = {
      {"delta above 200", none, [](LocalAutopilot& a) { return error_text(a.adjust_set_speed(200.001)); }, speed_text},
      {"delta infinite", none, [](LocalAutopilot& a) { return error_text(a.adjust_set_speed(-kInf)); }, speed_text},
      {"delta NaN", none, [](LocalAutopilot& a) { return error_text(a.adjust_set_speed(kNaN)); }, speed_text},
      {"set speed without telemetry", read_fails,
       [](LocalAutopilot& a) { return error_text(a.adjust_set_speed(5)); }, "read failed"},
      {"profile in capitals", none, [](LocalAutopilot& a) { return error_text(a.select_vehicle_profile("Car")); },
       "vehicle_profile must be truck or car"},
      {"profile without a link", link_down,
       [](LocalAutopilot& a) { return error_text(a.select_vehicle_profile("car")); },
       "Load a vehicle before selecting its profile"},
      {"profile without a game", no_game,
       [](LocalAutopilot& a) { return error_text(a.select_vehicle_profile("car")); },
       "Select ETS2 or ATS before selecting a vehicle profile"},
      {"profile without telemetry", read_fails,
       [](LocalAutopilot& a) { return error_text(a.select_vehicle_profile("car")); }, "read failed"},
      {"toggle unknown feature", none, [](LocalAutopilot& a) { return error_text(a.toggle_feature("warp")); },
       "unknown feature 'warp'"},
      {"camera preset 3", none, [](LocalAutopilot& a) { return error_text(a.set_camera(3)); },
       "camera preset must be 1 or 5"},
      {"camera the game did not get", camera_fails, [](LocalAutopilot& a) { return error_text(a.set_camera(5)); },
       "camera press failed"},
      {"camera toggle the game did not get", camera_fails,
       [](LocalAutopilot& a) { return error_text(a.toggle_camera()); }, "camera press failed"},
      {"tap of 0 s", none, [](LocalAutopilot& a) { return error_text(a.tap("horn", 0)); }, tap_text},
      {"tap of -1 s", none, [](LocalAutopilot& a) { return error_text(a.tap("horn", -1)); }, tap_text},
      {"tap of NaN s", none, [](LocalAutopilot& a) { return error_text(a.tap("horn", kNaN)); }, tap_text},
      {"tap over 10 s", none, [](LocalAutopilot& a) { return error_text(a.tap("horn", 10.001)); }, tap_text},
      {"hold refused by the link", horn_fails, [](LocalAutopilot& a) { return error_text(a.hold("horn", true)); },
       "button write failed"},
      {"lead with negative speed", none, [](LocalAutopilot& a) { return error_text(a.report_lead(10.0, -1.0)); },
       lead_text},
      {"lead at NaN", none, [](LocalAutopilot& a) { return error_text(a.report_lead(kNaN, std::nullopt)); },
       lead_text},
      {"lead at infinite speed", none, [](LocalAutopilot& a) { return error_text(a.report_lead(5.0, kInf)); },
       lead_text},
      {"mark before any telemetry", none, [](LocalAutopilot& a) { return error_text(a.mark_problem()); },
       "No telemetry to record or a capture is already running"},
      {"telemetry without a game", link_down, [](LocalAutopilot& a) { return error_text(a.telemetry()); },
       "game telemetry unavailable (not attached)"},
      {"manual mode without a set speed", none,
       [](LocalAutopilot& a) { return error_text(a.update_settings(util::Json{{"speed_mode", "manual"}}, false)); },
       "Enter a positive set speed before selecting manual mode"},
      {"unknown game", none, [](LocalAutopilot& a) { return error_text(a.select_game(std::string("gta"))); },
       "game must be eut2, ats, or None (got 'gta')"},
      {"tuning field unknown", none,
       [](LocalAutopilot& a) { return error_text(a.update_tuning(util::Json{{"warp_factor", 1}}, false)); },
       "unknown tuning field 'warp_factor'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each row keeps a failure arranged for one case out of the next. It has to be
    // replaced before make(), so that the controller is built on it.
    link = std::make_shared<dt::FakeGameLink>();
    auto ap = make();
    // Gives a refused lead report an earlier one that it could wrongly overwrite or clear.
    ap.with_state([](AutopilotState& s) { s.lead_feed = LeadFeed{7.0, std::nullopt, 1000.0}; });
    // Arranged after make(), so the controller is built on a working link, and before the
    // snapshot, so that what the arrangement itself changes appears on both sides of the
    // comparison.
    c.arrange(*link);
    const util::Json before = ap.status();
    EXPECT_EQ(c.call(ap), c.text);
    EXPECT_EQ(ap.status(), before);
    // Checked for the camera rows above all: a press the game did not get must leave the preset at
    // 1, although 5 or a toggle was asked for.
    EXPECT_EQ(ap.camera(), 1);
  }
}

// Names are matched with their case, so "Speed_Control" is unknown to both calls. set_feature adds
// the list of valid names to its refusal and toggle_feature does not; a feature added or renamed
// changes the first text.
TEST_F(OperationsTest, SetFeatureAndToggleFeatureRefuseUnknownNamesDifferently) {
  auto ap = make();
  const std::string set_text = error_text(ap.set_feature("Speed_Control", true));
  EXPECT_EQ(set_text,
            "unknown feature 'Speed_Control' (valid: gps_drive, gps_lane_changes, lane_monitor, traffic_monitor, "
            "route_monitor, gps_arrival_stop, npc_follow, signal_handbrake, red_light_stop, speed_control, "
            "use_cruise_control, overspeed_brake, auto_park, auto_engine, auto_lights, auto_high_beam, "
            "auto_hazards, heading_hold, adaptive_speed, driver_override, speed_limiter, curve_speed, "
            "auto_retarder, auto_engine_brake, auto_blinkers, trip_warnings)");
  EXPECT_EQ(error_text(ap.toggle_feature("Speed_Control")), "unknown feature 'Speed_Control'");
}

// Speeds and limits from the frame are in m/s, while the set speed, the step and the expected
// result are in km/h. reads_telemetry says whether the call has to fetch a frame to find its
// starting point.
struct SetSpeedCase {
  const char* name;
  std::string mode;
  double manual_kmh;
  std::optional<float> limit_ms;  // none: the channel is missing
  float speed_ms;
  double delta;
  double expected;
  bool reads_telemetry;
};

TEST_F(OperationsTest, AdjustSetSpeedStartsFromSetSpeedRoadLimitOrCurrentSpeed) {
  // The start is the manual set speed if there is one, then the road limit, then the current
  // speed. Thus 80 + 5 = 85 needs no frame, and 25 m/s is 90 km/h, less 10 is 80. A limit of 0.5
  // m/s is 1.8 km/h and ignored, so 15 m/s backwards counts as 54, plus 6 is 60. At 0.2 m/s the
  // start is 0. Results are clamped: 90 + 200 gives 200, 90 - 200 gives 1.
  const std::vector<SetSpeedCase> cases = {
      {"manual set speed", "manual", 80, 25.0f, 10, +5, 85, false},
      {"manual without set speed uses the road limit", "manual", 0, 25.0f, 10, -10, 80, true},
      {"road limit", "road_limit", 0, 25.0f, 10, -10, 80, true},
      {"no limit, crawling counts as standing", "road_limit", 0, std::nullopt, 0.2f, +3, 3, true},
      {"a limit at or under 1.8 km/h is no limit", "road_limit", 0, 0.5f, -15.0f, +6, 60, true},
      {"capped at 200", "road_limit", 0, 25.0f, 10, +200, 200, true},
      {"at least 1", "road_limit", 0, 25.0f, 10, -200, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<dt::FakeGameLink>();
    auto frame = dt::live_frame();
    frame.speed_ms = c.speed_ms;
    if (c.limit_ms) {
      frame.nav_speed_limit_ms = *c.limit_ms;
    } else {
      // Marks the channel as absent, which differs from a limit that is present but too low to
      // count; the table has a row for both.
      dt::mark_missing(frame, "nav_speed_limit_ms");
    }
    link->set_frame(frame);
    auto ap = make();
    ap.with_state([&](AutopilotState& s) {
      s.settings.speed_mode = c.mode;
      s.settings.manual_speed_kmh = c.manual_kmh;
      // Switched off so that the check below proves the adjustment itself turns speed control on.
      s.features.speed_control = false;
    });
    // Compared as a difference, because the link may already have been read while the controller
    // was made.
    const int reads = link->read_calls();
    ASSERT_TRUE(ap.adjust_set_speed(c.delta));
    EXPECT_EQ(link->read_calls() > reads, c.reads_telemetry);
    const auto settings = ap.settings();
    // Adjusting the speed leaves manual mode selected whatever the mode was before.
    EXPECT_EQ(settings.speed_mode, "manual");
    EXPECT_NEAR(settings.manual_speed_kmh, c.expected, 1e-9);
    EXPECT_TRUE(ap.features().speed_control);
    // The new set speed reached config.json.
    EXPECT_NEAR(config::load_config(config::GameId::ets2, config::VehicleProfile::truck).settings.manual_speed_kmh,
                c.expected, 1e-6);
  }
}

TEST_F(OperationsTest, AdjustSetSpeedByZeroChangesNothing) {
  auto ap = make();
  const int reads = link->read_calls();
  // Negative zero compares equal to zero and must be covered too. Neither may read a frame or
  // leave road_limit mode, although any real step would switch to manual.
  for (double zero : {0.0, -0.0}) EXPECT_TRUE(ap.adjust_set_speed(zero));
  EXPECT_EQ(link->read_calls(), reads);
  EXPECT_EQ(ap.settings().speed_mode, "road_limit");
  // Steps of exactly 200 in either direction are still accepted; the refusal begins beyond them.
  EXPECT_TRUE(ap.adjust_set_speed(200));
  EXPECT_TRUE(ap.adjust_set_speed(-200));
}

TEST_F(OperationsTest, CameraPresetFollowsWhatTheGameReceived) {
  auto ap = make();
  ASSERT_TRUE(ap.set_camera(5));
  ASSERT_TRUE(ap.toggle_camera());
  EXPECT_EQ(ap.camera(), 1);
  ASSERT_TRUE(ap.toggle_camera());
  EXPECT_EQ(ap.camera(), 5);
  // Refused before it gets to the link: no 3 appears in the list of requests at the end.
  EXPECT_FALSE(ap.set_camera(3));
  EXPECT_EQ(ap.camera(), 5);
  link->fail_camera();
  EXPECT_EQ(error_text(ap.toggle_camera()), "camera press failed");
  EXPECT_EQ(ap.camera(), 5);
  // The last 1 is the toggle that failed. The link was asked for it, but the controller keeps 5
  // because the preset changes only after the press went through.
  EXPECT_EQ(link->cameras_requested(), (std::vector<int>{5, 1, 5, 1}));
}

TEST_F(OperationsTest, LeadReportIsStoredWithdrawnOrKept) {
  auto ap = make();
  // The lambda returns by value, so the test looks at a copy of the report and not at live state
  // outside with_state().
  const auto feed = [&] { return ap.with_state([](AutopilotState& s) { return s.lead_feed; }); };
  // A distance of zero is a valid report, and the speed may be unknown.
  ASSERT_TRUE(ap.report_lead(0.0, std::nullopt));
  ASSERT_TRUE(feed());
  EXPECT_EQ(feed()->distance_m, 0.0);
  EXPECT_FALSE(feed()->speed_ms);
  ASSERT_TRUE(ap.report_lead(25.0, 8.0));
  // Refused as a whole: the checks below still find 25 m and 8 m/s, so the valid distance of 10
  // was not taken over on its own.
  EXPECT_FALSE(ap.report_lead(10.0, -1.0));
  ASSERT_TRUE(feed());
  EXPECT_EQ(feed()->distance_m, 25.0);
  EXPECT_EQ(feed()->speed_ms, 8.0);
  // Exact equality works because nothing advances the virtual clock between the report and the
  // check.
  EXPECT_EQ(feed()->reported_at, ap.now());
  ASSERT_TRUE(ap.report_lead(std::nullopt, -3.0));  // a speed without a distance withdraws the report
  EXPECT_FALSE(feed());
}

TEST_F(OperationsTest, NeutralControlsLeavesAnEngagedAutopilotAlone) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  const auto written = link->axes_written().size();
  // While engaged the call succeeds but writes no axes, which leaves steering and pedals to the
  // loop. The clock stands still here, so the loop adds no writes of its own to the count.
  EXPECT_TRUE(ap.neutral_controls());
  EXPECT_EQ(link->axes_written().size(), written);
  // Both controllers use the same link, so the first is stopped before the second one's writes are
  // examined.
  ap.stop();

  auto idle = make();
  // A brake command left in the state must be cleared along with the axes; starting from 0 would
  // prove nothing.
  idle.with_state([](AutopilotState& s) { s.step.outputs.last_brake_cmd = 0.7; });
  const int releases = link->release_if_no_buttons_calls();
  ASSERT_TRUE(idle.neutral_controls());
  const auto last = link->axes_written().back();
  EXPECT_EQ(last.steer, 0.0);
  EXPECT_EQ(last.clutch, 0.0);
  EXPECT_EQ(idle.with_state([](AutopilotState& s) { return s.step.outputs.last_brake_cmd; }), 0.0);
  // Without an engagement the controls go back to the driver after the neutral write, unless a
  // button is still held.
  EXPECT_EQ(link->release_if_no_buttons_calls(), releases + 1);
}

TEST_F(OperationsTest, SetControlsRemembersOnlyWhatTheGameCanBeGiven) {
  auto ap = make();
  // A known old value makes the absent brake field distinguishable from one that was written as
  // zero.
  ap.with_state([](AutopilotState& s) { s.step.outputs.last_brake_cmd = 0.4; });
  // One field for each kind of input: steering out of range, throttle not a number, brake absent.
  // The call as a whole is still accepted.
  ASSERT_TRUE(ap.set_controls({3.0, kNaN, std::nullopt, 0.5}));
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.step.outputs.last_steering_cmd, 1.0);  // clamped as the link clamps it
    EXPECT_FALSE(s.step.outputs.last_throttle_cmd);    // not a number: not a command
    EXPECT_EQ(s.step.outputs.last_brake_cmd, 0.4);     // absent: unchanged
  });
}

TEST_F(OperationsTest, TapAndReleaseGiveIdleOwnershipBack) {
  auto ap = make();
  int releases = link->release_if_no_buttons_calls();
  ASSERT_TRUE(ap.tap("horn", 10));
  // The increment moves the baseline along, so each check asks for exactly one more release than
  // the last. Ten seconds is the longest tap accepted.
  EXPECT_EQ(link->release_if_no_buttons_calls(), ++releases);
  ASSERT_TRUE(ap.hold("horn", true));
  // A held button keeps ownership, so nothing is released until client_hold lets the horn go
  // below.
  EXPECT_EQ(link->release_if_no_buttons_calls(), releases);
  ASSERT_TRUE(ap.client_hold("horn", false));
  EXPECT_EQ(link->release_if_no_buttons_calls(), ++releases);
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(ap.tap("horn", 0.5));
  // An engaged autopilot still needs the controls after a tap, so the count must not move.
  EXPECT_EQ(link->release_if_no_buttons_calls(), releases);
  ap.stop();
}

TEST_F(OperationsTest, ServiceStopSwitchesPushAtMostOneLine) {
  auto ap = make();
  // Two changes in one call: automatic pull-in on, and the alert snoozed. Both take effect, but
  // only the first gets an event line, which is why the snooze text is counted as 0 below.
  auto fuel = ap.set_fuel_stop(true, std::nullopt, true);
  ASSERT_TRUE(fuel);
  EXPECT_EQ((*fuel)["auto_enabled"], true);
  EXPECT_EQ((*fuel)["mode"], "snoozed");
  EXPECT_EQ(count_events(ap, "auto fuel-stop pull-in ON"), 1);
  EXPECT_EQ(count_events(ap, "Fuel stop alert snoozed (10 min)"), 0);
  // Ten minutes are 600 s on the controller's own clock, which has not moved since the call.
  EXPECT_EQ(ap.with_state([](AutopilotState& s) { return s.service_stop_plans.fuel_stop.snooze_until; }), ap.now() + 600.0);

  const auto lines = ap.log().size();
  // Disarming a search that was not armed changes nothing and must stay silent; arming it
  // afterwards does write its line.
  auto rest = ap.set_rest_stop(std::nullopt, false, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(ap.log().size(), lines);
  ASSERT_TRUE(ap.set_rest_stop(std::nullopt, true, false));
  EXPECT_EQ(count_events(ap, "Rest stop search ARMED — looking for nearest P-plads"), 1);
  EXPECT_EQ((*ap.get_rest_stop())["manual_armed"], true);
}

TEST_F(OperationsTest, SelfImproveSwitchAnnouncesEvenWithoutAChange) {
  auto ap = make();
  // Reads the current switch instead of assuming a default, so the call below really sets the
  // value it already has.
  const bool enabled = (*ap.get_self_improve())["enabled"].get<bool>();
  auto status = ap.set_self_improve(enabled, false);
  ASSERT_TRUE(status);
  EXPECT_EQ(count_events(ap, enabled ? "recursive self-improve ON" : "recursive self-improve OFF"), 1);
  // Announcing an unchanged switch must not create the state file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "self-improve-state.json"));
  ASSERT_TRUE(ap.set_self_improve(std::nullopt, true));
  EXPECT_EQ(count_events(ap, "recursive self-improve history reset"), 1);
}

// The log lines of the tuning operations under the controller's target that name `what`.
std::vector<std::string> tuning_lines(const testing::LogCapture& log, config::LogLevel level, std::string_view what) {
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    // Level and target must match exactly, while the text may stand anywhere in the message. Lines
    // keep the order they were logged in, so callers can check their number as well as their
    // content.
    if (r.level == level && r.target == autopilot::kLogTarget && r.message.find(what) != std::string::npos) {
      lines.push_back(r.message);
    }
  }
  return lines;
}

TEST_F(OperationsTest, TuningPatchReportsItsChangedFields) {
  testing::LogCapture log;
  auto ap = make();
  const auto lines = ap.log().size();
  // Patching a field with its present value is accepted, but reports no changed fields and adds no
  // event.
  const double tau = (*ap.get_tuning())["tuning"]["steer_tau_s"].get<double>();
  auto same = ap.update_tuning(util::Json{{"steer_tau_s", tau}}, false);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["changed"], util::Json::array());
  EXPECT_EQ(ap.log().size(), lines);

  // The flag asks for the change to be written to tuning.json; the patch above, passed false,
  // applied to the running controller alone.
  auto changed = ap.update_tuning(util::Json{{"steer_tau_s", tau + 0.05}}, true);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["changed"], util::Json::array({"steer_tau_s"}));
  EXPECT_EQ(count_events(ap, "live tuning updated: steer_tau_s"), 1);
  // One change, one line in the log.
  EXPECT_THAT(tuning_lines(log, config::LogLevel::info, "steer_tau_s"),
              ::testing::ElementsAre("Live tuning updated via RPC: steer_tau_s"));
  EXPECT_NEAR(ap.with_state([](AutopilotState& s) { return s.tuning.steer_tau_s; }), tau + 0.05, 1e-9);
  auto reread = ap.get_tuning();
  EXPECT_EQ((*reread)["path"], (dir.path() / "tuning.json").string());

  // The reset reports the fields it actually changed, here the single one that the patch had moved
  // away from its default.
  auto reset = ap.reset_tuning(true);
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["changed"], util::Json::array({"steer_tau_s"}));
  EXPECT_EQ(count_events(ap, "live tuning reset to defaults"), 1);
  EXPECT_THAT(tuning_lines(log, config::LogLevel::info, "reset"), ::testing::ElementsAre("Live tuning reset via RPC: steer_tau_s"));
}

// A change that cannot be written (tuning.json's folder full or its temporary file blocked) is
// refused as a whole and said: an event for the driver, a warning in the log.
TEST_F(OperationsTest, ATuningChangeThatCannotBeSavedIsSaid) {
  auto ap = make();
  const double tau = (*ap.get_tuning())["tuning"]["steer_tau_s"].get<double>();
  // A directory occupying the temporary file's path keeps that file from being opened for writing.
  std::filesystem::create_directory(dir.path() / "tuning.json.tmp");  // every write now fails
  testing::LogCapture log;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "update");
    if (reset) {
      // An unsaved patch succeeds even with the file blocked, and it gives the reset something to
      // undo: the refused update of the first pass left the tuning as it was.
      ASSERT_TRUE(ap.update_tuning(util::Json{{"steer_tau_s", tau + 0.1}}, false));
    }
    auto refused = reset ? ap.reset_tuning(true) : ap.update_tuning(util::Json{{"steer_tau_s", tau + 0.05}}, true);
    ASSERT_FALSE(refused);
    // rfind() from position 0 tests for a prefix. What follows it comes from the system and
    // differs between platforms, so it is not compared.
    EXPECT_EQ(refused.error().message.rfind("write tuning.json failed: ", 0), 0u) << refused.error().message;
    const std::string said = "live tuning not saved: " + refused.error().message;
    // Both passes fail for the same cause and produce the same text, so the second finds the line
    // twice.
    EXPECT_EQ(count_events(ap, said), reset ? 2 : 1);
    EXPECT_THAT(tuning_lines(log, config::LogLevel::warn, "not saved"), ::testing::Contains(said));
  }
  // One warning for each refused save; the unsaved patch in between adds none.
  EXPECT_EQ(tuning_lines(log, config::LogLevel::warn, "not saved").size(), 2u);
  // A refusal of the caller's input is the caller's alone.
  ASSERT_FALSE(ap.update_tuning(util::Json{{"warp_factor", 1}}, true));
  // An unknown field is rejected with its own error even when saving was asked for, and the number
  // of warnings stays at 2.
  EXPECT_EQ(tuning_lines(log, config::LogLevel::warn, "not saved").size(), 2u);
}

TEST_F(OperationsTest, MarkProblemQueuesAnEpisodeOnce) {
  auto ap = ticked();
  ASSERT_TRUE(ap.mark_problem());
  EXPECT_EQ(count_events(ap, "Problem marked. Saving telemetry and queuing self-improve episode."), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "self-improve-queue.jsonl"));
  // The first capture is still running, so a second mark is refused and cannot queue the same
  // problem again. The message is the one also used when no telemetry was seen.
  EXPECT_EQ(error_text(ap.mark_problem()), "No telemetry to record or a capture is already running");
}

TEST_F(OperationsTest, DisconnectAndSelectGameEndTheEngagement) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  ap.disconnect();
  EXPECT_FALSE(ap.engaged());
  EXPECT_EQ(state_id(ap), "disconnected");
  // disconnect() leaves this flag set, yet the engage() that follows is still accepted.
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.engagement.red_rearm_required; }));

  ASSERT_TRUE(ap.engage());
  // Passing no game withdraws the choice. It ends the engagement just as disconnect() does, and
  // clears the session and plugin details that belonged to the previous game.
  ASSERT_TRUE(ap.select_game(std::nullopt));
  EXPECT_FALSE(ap.engaged());
  ap.with_state([](AutopilotState& s) {
    EXPECT_FALSE(s.identification.game);  // until the tick sees a frame naming one
    EXPECT_FALSE(s.tick_state.session);
    EXPECT_EQ(*s.tick_state.plugin_info, util::Json::object());
  });
  ASSERT_TRUE(ap.select_game(std::string("ats")));
  EXPECT_EQ(link->selected_game(), "ats");
  // An explicit name takes effect at once in both the link and the state, without a tick to
  // identify the game.
  EXPECT_EQ(ap.with_state([](AutopilotState& s) { return s.identification.game; }), config::GameId::ats);
  ap.stop();
}

}  // namespace
}  // namespace drovara::drive::test
