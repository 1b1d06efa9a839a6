/*
 * Checks how a plain StatusInputs value becomes the status JSON, member by member and then at its
 * largest size. Tests that build a full status start from fresh() or gps_driving(), change a few
 * inputs and call status_json again, so later steps in a test build on the fields set before them.
 * The telemetry frame, the event log and the GPS objects are handed over as pointers and must
 * outlive those calls. The last test overfills text, lists and numbers to show that the reply
 * still fits the RPC line limit.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numbers>

#include "drive/status_limits.hpp"
#include "drive/status_snapshot.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;

// A controller right after start-up, at loop time 1000 + 12.
StatusInputs fresh() {
  StatusInputs in;
  in.t = 1012.0;
  in.speed_target_ms = 0.0;  // the per-drive reset leaves a zero target
  in.tuning_file = std::filesystem::path("/tmp/drovara-test/tuning.json");
  return in;
}

// The GPS members of the status need both engagement and the gps_drive feature. This sets the two
// together so that a test can take either away again.
StatusInputs gps_driving() {
  StatusInputs in = fresh();
  in.engaged = true;
  in.features.gps_drive = true;
  return in;
}

TEST(StatusSnapshot, ThirtyFiveMembersOfTheirTypesInByteOrder) {
  const util::Json j = autopilot::status_json(fresh());
  ASSERT_TRUE(j.is_object());
  struct Member {
    const char* key;
    util::Json::value_t type;
  };
  using V = util::Json::value_t;
  // Keys are listed in byte order, the order in which the JSON object is walked, so a new member
  // must be inserted at its sorted place. The types are those for fresh inputs: a member that is
  // null here can hold a number, string or object in other states.
  const Member members[] = {
      {"arrived", V::boolean},          {"assistance", V::object},        {"auto_disengage_alert", V::boolean},
      {"auto_disengage_flash", V::boolean}, {"camera", V::number_unsigned}, {"curve_cap_kmh", V::null},
      {"engaged", V::boolean},          {"features", V::object},          {"fuel_stop", V::object},
      {"gps_crossing", V::null},        {"gps_drive_state", V::string},   {"gps_lane_reason", V::string},
      {"gps_preview_geometry", V::null}, {"gps_static_obstacle", V::null}, {"heading_hold_active", V::boolean},
      {"holding", V::boolean},          {"interventions", V::object},     {"lead_distance_m", V::null},
      {"limiter_braking", V::boolean},  {"log", V::array},                {"mode", V::string},
      {"overlay", V::null},             {"red_braking", V::boolean},      {"red_handbrake_held", V::boolean},
      {"red_rearm_required", V::boolean}, {"rest_stop", V::object},       {"self_improve", V::object},
      {"session", V::object},           {"settings", V::object},          {"steering_handover", V::boolean},
      {"stopped_vehicle_lost", V::null}, {"target_kmh", V::number_float},  {"target_reason", V::null},       {"traffic_source", V::null},
      {"tuning_path", V::string},       {"vehicle", V::object},
  };
  // A wrong size ends the test here. The loop below indexes the table by i and would read past its
  // end if the object had more members.
  ASSERT_EQ(j.size(), 36u);
  std::size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    EXPECT_EQ(key, members[i].key);
    EXPECT_EQ(value.type(), members[i].type) << key;
    ++i;
  }
  const std::string text = util::dump_compact(j);
  EXPECT_EQ(text.rfind(R"({"arrived":false,"assistance":{)", 0), 0u) << text;
  // The closing "}}" ends both the vehicle object and the status, so this also pins vehicle as the
  // last member.
  EXPECT_NE(text.find(R"("vehicle":{"bound":false,"profile":"truck","revision":0,"source":"default","vehicle_id":""}})"),
            std::string::npos);
}

TEST(StatusSnapshot, StartUpValues) {
  const util::Json j = autopilot::status_json(fresh());
  EXPECT_EQ(j["camera"], 1u);
  EXPECT_EQ(j["mode"], "off");
  EXPECT_EQ(j["gps_drive_state"], "ARMED");
  EXPECT_EQ(j["target_kmh"], 0.0);
  EXPECT_EQ(j["session"], util::Json::object());
  EXPECT_EQ(j["interventions"], util::Json({{"commands", util::Json::array()}}));
  EXPECT_EQ(j["log"], util::Json::array());
  EXPECT_EQ(j["steering_handover"], false);
  EXPECT_EQ(j["red_handbrake_held"], false);
  EXPECT_EQ(j["tuning_path"], "/tmp/drovara-test/tuning.json");
  EXPECT_EQ(j["settings"].size(), 29u);
  EXPECT_EQ(j["features"].size(), 26u);
  EXPECT_EQ(j["assistance"]["state"], "disconnected");
  // Default curve_speed is on with curve_min_kmh 20 and no yaw: no cap.
  EXPECT_TRUE(j["curve_cap_kmh"].is_null());
}

TEST(StatusSnapshot, NoTargetIsNull) {
  StatusInputs in = fresh();
  in.speed_target_ms.reset();
  EXPECT_TRUE(autopilot::status_json(in)["target_kmh"].is_null());
  in.speed_target_ms = 25.0 / 3.6 + 0.0138;  // 25.0497 km/h
  EXPECT_EQ(autopilot::status_json(in)["target_kmh"], 25.0);
}

TEST(StatusSnapshot, AlertFlashTiming) {
  const double at = 1500.0;
  struct Case {
    double t;
    bool alert, flash;
  };
  // The alert ends 5 s after at, and the end is exclusive: 4.99 s in it still shows, at exactly
  // 5.0 s it is gone. The flash blinks while the alert lasts, on at 0 and 0.6 s and off at 0.3 s,
  // and is false once the alert is over.
  const Case cases[] = {{at, true, true},        {at + 0.3, true, false}, {at + 0.6, true, true},
                        {at + 4.99, true, false}, {at + 5.0, false, false}, {at + 9, false, false}};
  for (const Case& c : cases) {
    const auto phase = autopilot::auto_disengage_alert(at + 5.0, c.t);
    EXPECT_EQ(phase.alert, c.alert) << c.t - at;
    EXPECT_EQ(phase.flash, c.flash) << c.t - at;
  }
  // A NaN end counts as no alert, and an end of 0.0 lies long before 1500.
  EXPECT_FALSE(autopilot::auto_disengage_alert(kNaN, at).alert);
  EXPECT_FALSE(autopilot::auto_disengage_alert(0.0, at).alert);
  // An alert far in the future saturates instead of overflowing.
  EXPECT_TRUE(autopilot::auto_disengage_alert(1e300, at).alert);

  StatusInputs in = fresh();
  in.auto_disengage_alert_until = in.t + 5.0;
  const util::Json j = autopilot::status_json(in);
  EXPECT_EQ(j["auto_disengage_alert"], true);
  EXPECT_EQ(j["auto_disengage_flash"], true);
}

TEST(StatusSnapshot, CurveCapCases) {
  StatusInputs in = gps_driving();
  // 10 m/s is 36 km/h. The cap is present from the start, so the first null comes from curve_speed
  // being off.
  in.gps_speed_cap_ms = 10.0;
  in.features.curve_speed = false;
  EXPECT_TRUE(autopilot::status_json(in)["curve_cap_kmh"].is_null());
  in.features.curve_speed = true;
  // yaw_rate is in turns per second, hence the division by 2 pi. At 0.02 rad/s the vehicle counts
  // as driving straight and yaw adds no cap, which leaves the GPS cap alone.
  in.yaw_rate = 0.02 / (2 * std::numbers::pi);  // 0.02 rad/s: straight
  EXPECT_EQ(autopilot::status_json(in)["curve_cap_kmh"], 36.0);
  in.engaged = false;  // the GPS cap counts only while GPS driving
  EXPECT_TRUE(autopilot::status_json(in)["curve_cap_kmh"].is_null());

  StatusInputs turn = fresh();
  // One turn per second is 6.283 rad/s, and the negative sign does not prevent a cap. An allowance
  // of 1.0 divided by that rate gives 0.159 m/s, about 0.57 km/h, which the minimum lifts to 30.0.
  turn.yaw_rate = -1.0;
  turn.curve_allowance = 1.0;
  turn.settings.curve_min_kmh = 30;
  EXPECT_EQ(autopilot::status_json(turn)["curve_cap_kmh"], 30.0);
  // For a coach the minimum does not lift the result, so the bare curve speed shows: 0.57 km/h
  // rounds to 0.6.
  turn.is_coach = true;
  EXPECT_EQ(autopilot::status_json(turn)["curve_cap_kmh"], 0.6);
  turn.curve_allowance = kNaN;  // a NaN curve speed yields the minimum
  turn.is_coach = false;
  EXPECT_EQ(autopilot::status_json(turn)["curve_cap_kmh"], 30.0);
}

TEST(StatusSnapshot, LeadDistanceAgeAndRounding) {
  StatusInputs in = fresh();
  in.settings.acc_feed_timeout_s = 2.0;
  // An age equal to the timeout still counts as current: 1012 - 1010 = 2.0. At 2.0001 s the report
  // is too old and the distance becomes null.
  in.lead_reported_at = in.t - 2.0;
  in.lead_distance_m = 12.345;
  EXPECT_EQ(autopilot::status_json(in)["lead_distance_m"], 12.3);
  // 12.25 is exact in binary and so a true tie, which tells rounding away from zero (12.3) from
  // rounding to even (12.2).
  in.lead_distance_m = 12.25;
  EXPECT_EQ(autopilot::status_json(in)["lead_distance_m"], 12.3);
  in.lead_distance_m = -12.25;
  EXPECT_EQ(autopilot::status_json(in)["lead_distance_m"], -12.3);
  in.lead_reported_at = in.t - 2.0001;
  EXPECT_TRUE(autopilot::status_json(in)["lead_distance_m"].is_null());
  in.lead_reported_at = kNaN;
  EXPECT_TRUE(autopilot::status_json(in)["lead_distance_m"].is_null());
}

TEST(StatusSnapshot, KmhRoundsHalvesAwayFromZero) {
  // rounded_kmh takes m/s, so each tie is written as km/h divided by 3.6. The sign is kept: -1.25
  // goes to -1.3, not -1.2.
  EXPECT_EQ(autopilot::rounded_kmh(12.25 / 3.6 * 1.0), 12.3);
  EXPECT_EQ(autopilot::rounded_kmh(-1.25 / 3.6), -1.3);
  EXPECT_TRUE(autopilot::rounded_kmh(kInf).is_null());
}

TEST(StatusSnapshot, ReasonAndTrafficSourceWhileIdle) {
  StatusInputs in = fresh();
  // The same text is given to both inputs. target_reason is held back until the controller is
  // engaged, whereas traffic_source also shows while idle.
  in.target_reason = "red_light_stop";
  in.traffic_source = "red_light_stop";
  util::Json j = autopilot::status_json(in);
  EXPECT_TRUE(j["target_reason"].is_null());
  EXPECT_EQ(j["traffic_source"], "red_light_stop");
  in.engaged = true;
  EXPECT_EQ(autopilot::status_json(in)["target_reason"], "red_light_stop");
}

TEST(StatusSnapshot, CommandsList) {
  struct Case {
    bool engaged;
    double steer;
    std::optional<double> throttle, brake;
    bool independent, red;
    std::vector<std::string> expected;
  };
  // The thresholds are exclusive and steering counts by magnitude: 0.005 and 0.01 list nothing,
  // while -0.0051 and 0.02 do. Disengaged, the outputs are ignored however large, and independent
  // braking is listed instead, with the red flag choosing its name. Engaged, the independent flag
  // adds nothing.
  const Case cases[] = {
      {false, 0.5, 1.0, 1.0, false, false, {}},
      {true, 0.005, 0.01, 0.01, false, false, {}},
      {true, -0.0051, 0.02, 0.5, false, false, {"Steering", "Throttle", "Service brake"}},
      {true, 0, std::nullopt, std::nullopt, true, true, {}},
      {false, 0, std::nullopt, std::nullopt, true, false, {"Independent limiter braking"}},
      {false, 0, std::nullopt, std::nullopt, true, true, {"Independent RED STOP braking"}},
  };
  for (const Case& c : cases) {
    StatusInputs in = fresh();
    in.engaged = c.engaged;
    in.prev_steering_cmd = c.steer;
    in.newest_throttle_output = c.throttle;
    in.newest_brake_output = c.brake;
    in.independent_braking_active = c.independent;
    in.red_braking = c.red;
    // The journal's own members are merged with the computed command list, so "state" must survive
    // beside it.
    in.journal_status = util::Json{{"state", "idle"}};
    const util::Json iv = autopilot::status_json(in)["interventions"];
    EXPECT_EQ(iv["commands"], util::Json(c.expected));
    EXPECT_EQ(iv["state"], "idle");
  }
}

TEST(StatusSnapshot, BrakingIndications) {
  StatusInputs in = fresh();
  // This flag shows once independent braking is active as well. step_limiter_braking, tried on
  // fresh inputs below, is enough by itself.
  in.limiter_braking = true;
  EXPECT_EQ(autopilot::status_json(in)["limiter_braking"], false);
  in.independent_braking_active = true;
  EXPECT_EQ(autopilot::status_json(in)["limiter_braking"], true);
  in = fresh();
  in.step_limiter_braking = true;
  EXPECT_EQ(autopilot::status_json(in)["limiter_braking"], true);

  in = fresh();
  in.engaged = true;
  // There are two ways to red_braking. Engaged, with red_light_stop as the traffic source, the
  // newest brake output must be above zero, so 0.0 fails and 0.1 passes. Disengaged, that output
  // no longer counts, and independent braking together with the red flag brings the indication
  // back.
  in.traffic_source = "red_light_stop";
  in.newest_brake_output = 0.0;
  EXPECT_EQ(autopilot::status_json(in)["red_braking"], false);
  in.newest_brake_output = 0.1;
  EXPECT_EQ(autopilot::status_json(in)["red_braking"], true);
  in.engaged = false;
  EXPECT_EQ(autopilot::status_json(in)["red_braking"], false);
  in.independent_braking_active = true;
  in.red_braking = true;
  EXPECT_EQ(autopilot::status_json(in)["red_braking"], true);
}

TEST(StatusSnapshot, RedHandbrakeHeld) {
  shm::TelemetrySnapshot frame;
  // truck_flag_bit gives the position of the named bit, so 1 is shifted by it to build a frame
  // with just the parking brake set.
  frame.truck_flags = 1u << *shm::truck_flag_bit("parking_brake");
  StatusInputs in = fresh();
  in.red_hold_state = 3;
  EXPECT_EQ(autopilot::status_json(in)["red_handbrake_held"], false);  // no frame
  in.last_frame = &frame;
  EXPECT_EQ(autopilot::status_json(in)["red_handbrake_held"], true);
  for (const std::uint8_t state : {0, 1, 5}) {
    in.red_hold_state = state;
    EXPECT_EQ(autopilot::status_json(in)["red_handbrake_held"], false) << int(state);
  }
  in.red_hold_state = 2;
  in.red_release_pressed = true;
  EXPECT_EQ(autopilot::status_json(in)["red_handbrake_held"], false);
  in.red_release_pressed = false;
  // The inputs hold a pointer to frame, so clearing the flags here reaches the next status without
  // assigning last_frame again.
  frame.truck_flags = 0;
  EXPECT_EQ(autopilot::status_json(in)["red_handbrake_held"], false);
}

TEST(StatusSnapshot, HeadingHoldActive) {
  StatusInputs in = fresh();
  in.features.heading_hold = true;
  EXPECT_EQ(autopilot::status_json(in)["heading_hold_active"], false);
  // The feature alone has no heading to hold. It becomes active with a captured heading, even one
  // as small as 0.25, and drops out again once the feature is listed as unavailable.
  in.captured_heading = 0.25;
  EXPECT_EQ(autopilot::status_json(in)["heading_hold_active"], true);
  in.unavailable_features = {"heading_hold"};
  EXPECT_EQ(autopilot::status_json(in)["heading_hold_active"], false);
}

TEST(StatusSnapshot, LogHoldsTheNewestEightOldestFirst) {
  testing::VirtualClock clock;
  EventLog log(clock);
  StatusInputs in = fresh();
  in.event_log = &log;
  for (int i = 1; i <= 3; ++i) autopilot::push_event(log, "event " + std::to_string(i));
  util::Json lines = autopilot::status_json(in)["log"];
  ASSERT_EQ(lines.size(), 3u);
  // substr(9) skips the nine characters that stand ahead of the message on a log line.
  EXPECT_EQ(lines[0].get<std::string>().substr(9), "event 1");
  // Of 60 events the newest eight are 53 to 60, and index 0 holds the oldest of them.
  for (int i = 4; i <= 60; ++i) autopilot::push_event(log, "event " + std::to_string(i));
  lines = autopilot::status_json(in)["log"];
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].get<std::string>().substr(9), "event 53");
  EXPECT_EQ(lines[7].get<std::string>().substr(9), "event 60");
}

TEST(StatusSnapshot, VehicleBinding) {
  StatusInputs in = fresh();
  // An id that is present but empty counts as unbound.
  in.vehicle_id = "";
  EXPECT_EQ(autopilot::status_json(in)["vehicle"]["bound"], false);
  in.vehicle_id = "vehicle.scania.r";
  in.vehicle_is_car = true;
  in.profile_source = "saved";
  in.vehicle_revision = 3;
  EXPECT_EQ(util::dump_compact(autopilot::status_json(in)["vehicle"]),
            R"({"bound":true,"profile":"car","revision":3,"source":"saved","vehicle_id":"vehicle.scania.r"})");
}

TEST(StatusSnapshot, GpsObjectsOnlyWhileGpsDriving) {
  CrossingResult crossing;
  crossing.state = "CROSS TRAFFIC";
  CollisionVerdict verdict;
  verdict.outcome = ScanOutcome::Blocked;
  RoutePreview preview;
  preview.points = {{1, 2}};
  RouteOverlay overlay;
  overlay.route = preview;
  StatusInputs in = gps_driving();
  in.crossing = &crossing;
  in.static_obstacle = &verdict;
  in.preview = &preview;
  in.overlay = &overlay;
  util::Json j = autopilot::status_json(in);
  EXPECT_EQ(j["gps_crossing"]["state"], "CROSS TRAFFIC");
  EXPECT_EQ(j["gps_static_obstacle"]["status"], "blocked");
  EXPECT_EQ(util::dump_compact(j["gps_preview_geometry"]), R"({"exits":[],"points":[[1.0,2.0]]})");
  EXPECT_EQ(j["overlay"]["route"], j["gps_preview_geometry"]);
  // Each pass lacks one of the two conditions: first gps_drive is on but the controller is
  // disengaged, then it is engaged with gps_drive off. The pointers stay set, so a null must come
  // from the gate.
  for (const bool engaged : {false, true}) {
    in.engaged = engaged;
    in.features.gps_drive = !engaged;
    j = autopilot::status_json(in);
    for (const char* key : {"gps_crossing", "gps_static_obstacle", "gps_preview_geometry", "overlay"})
      EXPECT_TRUE(j[key].is_null()) << key;
  }
}

TEST(StatusSnapshot, TuningPathFallsBackToTheDefault) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  // With no path in the inputs, the status falls back to the default lookup, which takes the path
  // from this variable.
  env.set("TARVOSSA_TUNING", (dir.path() / "t.json").string());
  StatusInputs in = fresh();
  in.tuning_file.reset();
  EXPECT_EQ(autopilot::status_json(in)["tuning_path"], (dir.path() / "t.json").string());
  // A name that is no valid Unicode: stray bytes on Linux, an unpaired surrogate on Windows.
#ifdef _WIN32
  in.tuning_file = std::filesystem::path(std::wstring{L'/', L'x', L'/', wchar_t(0xD800), L'.', L'j', L's', L'o', L'n'});
#else
  in.tuning_file = std::filesystem::path("/x/\xff.json");
#endif
  // On both platforms one replacement character stands for the bad unit, so the reply holds valid
  // Unicode and the expected text is the same.
  EXPECT_EQ(autopilot::status_json(in)["tuning_path"], "/x/\ufffd.json");
}

// ---- the worst case against the RPC line limit ----

std::string filler(std::size_t n, char c) { return std::string(n, c); }

TEST(StatusSnapshot, WorstCaseFitsOneRpcLine) {
  constexpr double kWide = -1.2345678901234567e-300;  // 24 characters, the longest a double writes
  testing::VirtualClock clock;
  EventLog log(clock);
  for (int i = 0; i < 60; ++i) autopilot::push_event(log, filler(5000, '\x01'));

  StatusInputs in = gps_driving();
  in.features = config::Features{};
  // gps_drive has to be on, or the GPS objects would be null and drop out of the measured size.
  in.features.gps_drive = true;
  in.settings.display_units = filler(80, '\x01');
  in.settings.speed_mode = filler(80, '\x01');
  in.settings.hotkey_engage = in.settings.hotkey_release_all = in.settings.hotkey_limiter =
      in.settings.hotkey_curve = filler(80, '\x01');
  in.vehicle_id = filler(5000, '"');
  in.profile_source = filler(5000, '\x02');
  in.vehicle_revision = std::numeric_limits<std::uint64_t>::max();
  in.state_id = "error";
  in.last_error = filler(5000, '\x03');
  // Naming each feature as unavailable brings this list to its full length.
  for (const auto& name : config::feature_names()) in.unavailable_features.emplace_back(name);
  in.speed_source = in.gps_status = filler(5000, '\x04');
  in.gps_lane_reason = filler(5000, '\x05');
  in.target_reason = in.traffic_source = filler(5000, '\x06');
  in.speed_target_ms = kWide;

  CrossingResult crossing{kWide, kWide, filler(5000, '\x07'), kWide, filler(5000, '\x08'), kWide,
                          std::pair{kWide, kWide}, std::pair{kWide, kWide}};
  in.crossing = &crossing;

  CollisionVerdict verdict;
  verdict.outcome = ScanOutcome::Unavailable;
  verdict.cap_ms = verdict.distance_m = kWide;
  verdict.object_id = filler(5000, '\x0b');
  verdict.category = ObstacleCategory::ParkedOrDynamicVehicle;
  verdict.reason = filler(5000, '\x0c');
  verdict.diagnostic = verdict.last_rejection = verdict.scan_diagnostic = filler(5000, '\x0e');
  verdict.rejoin = true;
  verdict.trailer_boxes.assign(1000, CornerBox{{{kWide, kWide}, {kWide, kWide}, {kWide, kWide}, {kWide, kWide}}});
  CollisionContact contact;
  contact.body_index = std::numeric_limits<std::uint32_t>::max();
  contact.segment_start_m = kWide;
  contact.geometry = filler(5000, '\x0f');
  contact.triangle = std::array<WorldPoint, 3>{{{kWide, kWide, kWide}, {kWide, kWide, kWide}, {kWide, kWide, kWide}}};
  contact.triangle_above_box_floor_m = std::array<double, 3>{kWide, kWide, kWide};
  verdict.contact = contact;
  in.static_obstacle = &verdict;

  RoutePreview preview;
  preview.points.assign(1000, shm::Vec2{kWide, kWide});
  preview.exits.assign(1000, shm::Vec2{kWide, kWide});
  in.preview = &preview;
  RouteOverlay overlay;
  overlay.route = preview;
  overlay.projected_points.assign(1000, PreviewPixel{kWide, kWide});
  overlay.projected_exits.assign(1000, PreviewPixel{kWide, kWide});
  // emplace returns a reference to the new string, so state receives a copy of the cap reason.
  overlay.state = overlay.cap_reason.emplace(filler(5000, '\x10'));
  overlay.signal = overlay.indicator = filler(5000, '\x11');
  overlay.speed_ms = overlay.target_speed_ms = overlay.steer = kWide;
  overlay.cap_ms = overlay.signal_distance_m = kWide;
  in.overlay = &overlay;

  in.lead_distance_m = kWide;
  in.lead_reported_at = in.t;
  in.event_log = &log;
  in.tuning_file = std::filesystem::path(filler(5000, '\x12'));

  // The embedded objects of the other parts at their own largest: the plug-in information, a
  // journal owning all seven controls with sixteen recent messages, the tuner with a full history
  // ring of 24 entries and its three paths, and both service-stop planners.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  in.plugin_info = util::Json{{"game_id", filler(16, 'x')}, {"game_process_id", big}, {"session_id", big},
                              {"sdk_game_version", big},     {"sdk_telemetry_version", big},
                              {"sdk_input_version", big},    {"capabilities", big},
                              {"channel_count", big},        {"channel_registered_count", big}};
  util::Json journal = util::Json::object();
  for (const char* id : {"retarder", "engine_brake", "cruise", "left_indicator", "right_indicator", "hazards",
                         "parking_brake"}) {
    // Indexing creates the missing objects on the way, so each control id gets an entry in all
    // three groups.
    journal["owned"][id] = {{"baseline", 100}, {"before", 100}, {"seen_target", true}, {"target", 100}};
    journal["observed"][id] = 100;
    journal["cleanup"]["controls"][id] = {{"state", "unconfirmed"}, {"target", 100}};
  }
  journal["cleanup"]["state"] = "unconfirmed";
  for (int i = 0; i < 16; ++i) journal["recent"].push_back(filler(120, 'm'));
  in.journal_status = journal;
  util::Json history = util::Json::array();
  for (int i = 0; i < 24; ++i) {
    history.push_back({{"ts", big}, {"generation", big}, {"action", filler(24, 'a')}, {"param", filler(32, 'p')},
                       {"old", kWide}, {"new", kWide}, {"baseline_score", kWide}, {"canary_score", kWide},
                       {"symptom", filler(32, 's')}, {"reason", filler(120, 'r')}, {"vehicle", filler(64, 'v')}});
  }
  // The lengths here are written by hand. If the tuner's texts or history grow, these must grow
  // with them for the test to still cover the largest status.
  in.self_improve = {{"enabled", true}, {"generation", big}, {"kept_count", big}, {"rolled_back_count", big},
                     {"escalated_count", big}, {"best_score", kWide}, {"last_action", filler(64, 'l')},
                     {"last_reason", filler(200, 'l')}, {"window_s", kWide}, {"canary", nullptr},
                     {"recent_history", history},
                     {"paths", {{"state", filler(260, 'q')}, {"history", filler(260, 'q')}, {"queue", filler(260, 'q')}}}};
  // One object serves both planners below and is copied into each, so its bytes count twice in the
  // line.
  const util::Json nearest = {{"kind", filler(32, 'k')}, {"route_dist_m", kWide}, {"lateral_m", kWide},
                              {"world_x", kWide},        {"world_z", kWide},      {"is_trigger", true},
                              {"is_detour", true}};
  in.rest_stop = {{"auto_enabled", true}, {"manual_armed", true}, {"mode", "approaching"}, {"rest_stop_min", kWide},
                  {"eta_min", kWide}, {"urgent", true}, {"nearest", nearest}};
  in.fuel_stop = {{"auto_enabled", true}, {"manual_armed", true}, {"mode", "approaching"}, {"fuel_l", kWide},
                  {"fuel_pct", kWide}, {"fuel_range_km", kWide}, {"fuel_warning", true}, {"urgent", true},
                  {"nearest", nearest}};

  const util::Json j = autopilot::status_json(in);
  const std::string line = util::dump_compact(j);
  EXPECT_LE(line.size(), status_limits::kRpcLineBytes);
  // Leave room for the reply envelope the RPC service puts around the status.
  EXPECT_LE(line.size(), status_limits::kRpcLineBytes - 8192) << line.size();
  RecordProperty("worst_case_bytes", static_cast<int>(line.size()));
  // The inputs held 60 log lines and 1000 boxes and pixels, so these counts show that the caps did
  // the cutting.
  EXPECT_EQ(j["log"].size(), 8u);
  EXPECT_EQ(j["gps_static_obstacle"]["trailer_boxes"].size(), status_limits::kMaxTrailerBoxes);
  EXPECT_EQ(j["overlay"]["projected_points"].size(), status_limits::kMaxPreviewPoints);
}

}  // namespace
}  // namespace drovara::drive
