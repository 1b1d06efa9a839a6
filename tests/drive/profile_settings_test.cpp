// Features, settings and profiles on the live controller: what each switch does, partial settings
// updates, truck and car profiles, and saves that reach config.json or tell the caller why not.
#include "config/store.hpp"
#include "controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/json.hpp"

namespace drovara::drive::test {
namespace {

// Reads config.json back from disk, so a check sees what a save wrote and not what the controller
// holds in memory.
class ProfileSettingsTest : public ControllerTest {
 protected:
  util::Json config_file() {
    auto parsed = util::parse_json(dt::read_file(dir.path() / "config.json"));
    // A fatal assertion cannot be used in a function that returns a value, so a failed parse is
    // recorded and an empty Json returned.
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : util::Json();
  }
  // Points the configuration at a path whose folder is a plain file, so no save can succeed.
  void block_config() {
    // No folder can be made where a plain file stands, so the path below it cannot be created.
    // Both callers do this before they make the controller.
    dt::write_file(dir.path() / "blocker", "not a folder");
    env.set("TARVOSSA_CONFIG", (dir.path() / "blocker" / "config.json").string());
  }
  // Calls the state's own set_feature under with_state, so a test sees the FeatureSwitch it
  // returns, with start_loop, which the controller's set_feature does not hand out here.
  util::Result<FeatureSwitch> switch_feature(LocalAutopilot& ap, std::string_view name, bool on) {
    return ap.with_state([&](AutopilotState& s) { return s.set_feature(name, on, ap.shared()->engaged, ap.now()); });
  }
};

TEST_F(ProfileSettingsTest, SwitchesAndUpdatesReachConfigJson) {
  auto ap = make();
  ASSERT_TRUE(ap.set_feature("heading_hold", false));
  EXPECT_TRUE(log_has(ap, "heading_hold OFF"));
  // The file keeps this game under "eut2", while the code names it config::GameId::ets2.
  EXPECT_EQ(config_file()["games"]["eut2"]["features"]["heading_hold"], false);

  // Leaving the save choice out saves the update, just as true would; only false keeps it off the
  // disk.
  ASSERT_TRUE(ap.update_settings(util::Json{{"queue_gap_m", 7}}, std::nullopt));
  EXPECT_EQ(config_file()["games"]["eut2"]["settings"]["queue_gap_m"], 7.0);
  ASSERT_TRUE(ap.update_settings(util::Json{{"queue_gap_m", 8}}, false));
  EXPECT_EQ(ap.settings().queue_gap_m, 8);
  EXPECT_EQ(config_file()["games"]["eut2"]["settings"]["queue_gap_m"], 7.0);  // not saved

  auto toggled = ap.toggle_feature("heading_hold");
  ASSERT_TRUE(toggled);
  EXPECT_TRUE(*toggled);
  ASSERT_TRUE(ap.save_config());
  // A save writes the live settings, not just the latest change, so the 8 that was held back above
  // is now read from the file.
  EXPECT_EQ(config::load_config(config::GameId::ets2, config::VehicleProfile::truck).settings.queue_gap_m, 8);
}

// A failed save does not undo the change, so a caller must not read the error as "nothing
// happened".
TEST_F(ProfileSettingsTest, SaveFailureReachesTheCallerWhileTheChangeStaysLive) {
  block_config();
  auto ap = make();
  testing::LogCapture log;
  // The reply says the change is live; the event line says the save failed.
  const std::string prefix = "applied but not saved: ";
  const std::string event_prefix = "config save failed: ";

  // The plain save changes nothing and reports the store's own text.
  auto saved = ap.save_config();
  ASSERT_FALSE(saved);
  // The store's text is taken from a real failure and used as the reference below, so the test
  // does not depend on its wording.
  const std::string store_text = saved.error().message;
  EXPECT_EQ(store_text.find(prefix), std::string::npos);

  auto switched = ap.set_feature("heading_hold", false);
  ASSERT_FALSE(switched);
  const std::string feature_error = switched.error().message;
  EXPECT_EQ(feature_error, prefix + store_text);
  EXPECT_FALSE(ap.features().heading_hold);
  EXPECT_TRUE(log_has(ap, event_prefix + store_text));

  // Each way of changing a feature or setting must give the same reply, whatever it changed.
  auto toggled = ap.toggle_feature("auto_lights");
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().message, feature_error);
  auto assisted = ap.speed_assist();
  ASSERT_FALSE(assisted);
  EXPECT_EQ(assisted.error().message, feature_error);
  auto adjusted = ap.adjust_set_speed(5);
  ASSERT_FALSE(adjusted);
  EXPECT_EQ(adjusted.error().message, feature_error);

  auto updated = ap.update_settings(util::Json{{"queue_gap_m", 7}}, true);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, feature_error);
  EXPECT_EQ(ap.settings().queue_gap_m, 7);
  // With saving off the blocked path is not touched, so the update succeeds.
  EXPECT_TRUE(ap.update_settings(util::Json{{"queue_gap_m", 6}}, false));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocker" / "config.json"));

  // In the log each failed save is one warning, and no line besides.
  const auto lines_of = [&](config::LogLevel level) {
    int n = 0;
    for (const auto& message : log.messages(level)) n += message == event_prefix + store_text ? 1 : 0;
    return n;
  };
  int events = 0;
  // The first nine characters of an event line are skipped so that the rest can be compared whole.
  // A shorter line would make substr throw.
  for (const auto& line : ap.log()) events += line.substr(9) == event_prefix + store_text ? 1 : 0;
  // Without this the next check would also pass with no events and no warnings at all.
  EXPECT_GT(events, 0);
  EXPECT_EQ(lines_of(config::LogLevel::warn), events);
  EXPECT_EQ(lines_of(config::LogLevel::info), 0);
}

// An update and the speed mode, set speed and maximum expected after it.
struct UpdateCase {
  const char* name;
  util::Json update;
  std::string mode;
  double manual_kmh;
  double max_kmh;
};

TEST_F(ProfileSettingsTest, MaximumSpeedAloneMeansManualDriving) {
  const std::vector<UpdateCase> cases = {
      {"maximum alone", {{"max_speed_kmh", 90}}, "manual", 90, 90},
      {"maximum with a mode", {{"max_speed_kmh", 90}, {"speed_mode", "road_limit"}}, "road_limit", 0, 90},
      {"maximum wins over a set speed", {{"max_speed_kmh", 90}, {"manual_speed_kmh", 70}}, "manual", 90, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case, with saving off, keeps one case's settings out of the next.
    auto ap = make();
    ASSERT_TRUE(ap.update_settings(c.update, false));
    const auto s = ap.settings();
    EXPECT_EQ(s.speed_mode, c.mode);
    EXPECT_EQ(s.manual_speed_kmh, c.manual_kmh);
    EXPECT_EQ(s.max_speed_kmh, c.max_kmh);
  }
  auto ap = make();
  const auto before = ap.settings();
  // A value of the wrong type is refused, and so is manual mode with no speed beside it. A refused
  // update must leave the settings exactly as they were.
  EXPECT_FALSE(ap.update_settings(util::Json{{"queue_gap_m", "far"}}, false));
  EXPECT_FALSE(ap.update_settings(util::Json{{"speed_mode", "manual"}}, false));
  EXPECT_EQ(ap.settings(), before);
}

// Each profile has its own features and settings, but some keys belong to the driver and follow
// every switch: the limiter and its speed, the units, the overlay's click-through and the hotkeys.
// The queue gap is not one of them: the car's 12 stays behind and the truck's 6 returns.
TEST_F(ProfileSettingsTest, ProfileRoundTripRestoresThePairButCarriesSharedKeys) {
  auto ap = make();
  ap.with_state([](AutopilotState& s) {
    s.settings.queue_gap_m = 6;  // a truck-only change, never saved
    s.load_profile_config(config::VehicleProfile::car);
    EXPECT_EQ(s.identification.vehicle_profile, config::VehicleProfile::car);
    // Flipped rather than set, so the value surely differs from the one the car profile loaded.
    s.features.speed_limiter = !s.features.speed_limiter;
    s.settings.limiter_kmh = 77;
    s.settings.display_units = "imperial";
    s.settings.overlay_click_through = false;
    s.settings.hotkey_engage = "ctrl+e";
    s.settings.hotkey_release_all = "ctrl+r";
    s.settings.hotkey_limiter = "ctrl+l";
    s.settings.hotkey_curve = "ctrl+c";
    s.settings.queue_gap_m = 12;
    const bool limiter = s.features.speed_limiter;
    s.load_profile_config(config::VehicleProfile::truck);
    EXPECT_EQ(s.settings.queue_gap_m, 6);  // from the cache, not the file
    EXPECT_EQ(s.features.speed_limiter, limiter);
    EXPECT_EQ(s.settings.limiter_kmh, 77);
    EXPECT_EQ(s.settings.display_units, "imperial");
    EXPECT_FALSE(s.settings.overlay_click_through);
    EXPECT_EQ(s.settings.hotkey_engage, "ctrl+e");
    EXPECT_EQ(s.settings.hotkey_release_all, "ctrl+r");
    EXPECT_EQ(s.settings.hotkey_limiter, "ctrl+l");
    EXPECT_EQ(s.settings.hotkey_curve, "ctrl+c");
    const auto pair = std::make_pair(s.features, s.settings);
    // Loading the profile that is already live must change nothing.
    s.load_profile_config(config::VehicleProfile::truck);
    EXPECT_EQ(std::make_pair(s.features, s.settings), pair);
  });
}

TEST_F(ProfileSettingsTest, FeatureSwitchSideEffects) {
  auto ap = make();
  // Seeds the leftovers that the switches below must clear, so that each check can fail.
  ap.with_state([](AutopilotState& s) {
    s.step.heading_hold.captured_heading = 0.25;
    s.engagement.red_rearm_required = true;
    s.braking.independent_braking_active = true;
    s.braking.independent_braking.red_braking = true;
    s.game_input.held_inputs["motorbrake"] = 1001.0;
    s.step.engine_brake_since = 1000.5;
  });

  auto heading = switch_feature(ap, "heading_hold", true);  // already on: still forgets
  ASSERT_TRUE(heading);
  EXPECT_FALSE(heading->start_loop);
  EXPECT_FALSE(ap.with_state([](AutopilotState& s) { return s.step.heading_hold.captured_heading; }));

  auto red = switch_feature(ap, "red_light_stop", true);
  ASSERT_TRUE(red);
  // Red light stop asks for the loop to run even with the drive not engaged; heading hold above
  // does not.
  EXPECT_TRUE(red->start_loop);
  EXPECT_FALSE(ap.with_state([](AutopilotState& s) { return s.engagement.red_rearm_required; }));

  // Independent braking serves both the limiter and the red light stop, so it ends only when the
  // second of them goes off. The count covers both switches: one release in all, none for the
  // first.
  const int releases = link->release_calls();
  ASSERT_TRUE(switch_feature(ap, "speed_limiter", false));  // red_light_stop still brakes
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.braking.independent_braking_active; }));
  ASSERT_TRUE(switch_feature(ap, "red_light_stop", false));
  ap.with_state([](AutopilotState& s) {
    EXPECT_FALSE(s.braking.independent_braking_active);
    EXPECT_FALSE(s.braking.independent_braking.red_braking);
  });
  EXPECT_EQ(link->release_calls(), releases + 1);

  // Forgetting the held input is not enough: the button must also be written as released, or the
  // game would keep it pressed.
  ASSERT_TRUE(switch_feature(ap, "auto_engine_brake", false));
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.game_input.held_inputs.count("motorbrake"), 0u);
    EXPECT_FALSE(s.step.engine_brake_since);
  });
  EXPECT_EQ(link->buttons_written().back(), (std::pair<std::string, bool>{"motorbrake", false}));

  // The unchanged read count shows that switching off while not engaged takes no fresh frame.
  const int reads = link->read_calls();
  ASSERT_TRUE(switch_feature(ap, "gps_drive", false));  // not engaged: no hand-over
  EXPECT_EQ(link->read_calls(), reads);
  EXPECT_TRUE(log_has(ap, "gps_drive OFF"));
}

TEST_F(ProfileSettingsTest, SelectingAProfileStoresTheVehicleChoice) {
  auto ap = make();
  // The profile already live: nothing is saved, announced or counted.
  const auto revision = [&] { return ap.with_state([](AutopilotState& s) { return s.identification.vehicle_revision; }); };
  const auto lines = ap.log().size();
  // The revision counts real changes of vehicle, so choosing the live profile must leave it alone.
  const auto start = revision();
  ASSERT_TRUE(ap.select_vehicle_profile("truck"));
  EXPECT_EQ(ap.log().size(), lines);
  EXPECT_EQ(revision(), start);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));

  // No truck id: the choice holds for this session only.
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(ap.select_vehicle_profile("car"));
  EXPECT_FALSE(ap.engaged());
  EXPECT_TRUE(log_has(ap, "Car profile selected — controls released; engage again"));
  EXPECT_EQ(revision(), start + 1);
  EXPECT_EQ(ap.status()["vehicle"]["source"], "session");
  // The config file exists by now, but with no truck id there is nothing to store the choice
  // under.
  EXPECT_FALSE(config_file()["games"]["eut2"].contains("vehicle_assignments"));

  auto frame = dt::live_frame();
  frame.truck_id = "T-9";
  link->set_frame(frame);
  ASSERT_TRUE(ap.select_vehicle_profile("truck"));  // identification sees T-9 first
  ASSERT_TRUE(ap.select_vehicle_profile("car"));
  EXPECT_EQ(ap.status()["vehicle"]["source"], "manual");
  // Asked of the store and not of the controller, which shows that the choice was saved for this
  // truck.
  EXPECT_EQ(config::assigned_vehicle_profile(config::GameId::ets2, "T-9"), config::VehicleProfile::car);
  ap.stop();
}

// Unlike a feature or a setting, a choice for a known truck that cannot be stored is not applied
// at all: the truck profile stays and no change is announced.
TEST_F(ProfileSettingsTest, UnstoredVehicleChoiceLeavesTheProfile) {
  block_config();
  auto frame = dt::live_frame();
  frame.truck_id = "T-9";
  link->set_frame(frame);
  auto ap = make();
  auto selected = ap.select_vehicle_profile("car");
  ASSERT_FALSE(selected);
  // The reply carries the error without the event line's prefix.
  EXPECT_EQ(selected.error().message.find("config save failed"), std::string::npos);
  EXPECT_EQ(ap.with_state([](AutopilotState& s) { return s.identification.vehicle_profile; }), config::VehicleProfile::truck);
  EXPECT_FALSE(log_has(ap, "Car profile selected — controls released; engage again"));
}

}  // namespace
}  // namespace drovara::drive::test
