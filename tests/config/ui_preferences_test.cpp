/*
 * Checks the catalogue of overlay actions and the path of UI preferences to and from their file.
 * Loading is lenient: an unusable file gives the defaults with a warning, and a bad member costs
 * only that member. Saving is strict: the record is validated first, then merged with what the
 * file holds, and earlier content is kept in a backup or set-aside copy. The file tests share a
 * fixture that points the environment at a temporary folder, so the default path resolves there.
 */
#include "config/ui_preferences.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "config/store.hpp"
#include "config/strict_json.hpp"
#include "support/hostile_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
namespace up = ui_preferences;
using Strings = std::vector<std::string>;

// The initializer of path uses dir, so dir must stay declared before it. SetUp only names the
// config file; the cfg folder does not exist until a test or a save makes it.
struct UiPreferences : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedEnv env;
  fs::path path = dir / "cfg" / "ui-preferences.json";

  void SetUp() override { env.set("TARVOSSA_CONFIG", (dir / "cfg" / "config.json").string()); }
  void write(const std::string& text) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, text);
  }
  util::Json file() { return util::parse_json(testing::read_file(path)).value(); }
};

TEST(OverlayCatalogue, TwentyUniqueActions) {
  const auto& all = store::overlay_actions();
  ASSERT_EQ(all.size(), 20u);
  std::set<std::string_view> ids;
  for (const auto& def : all) {
    EXPECT_TRUE(ids.insert(def.id).second) << def.id;
    EXPECT_TRUE(def.group == "Assistance" || def.group == "Truck" || def.group == "Camera") << def.id;
    // Comparing addresses shows that the lookup returns the catalogue's own entry and not a copy.
    EXPECT_EQ(store::overlay_action_def(def.id), &def);
    // Toggles, taps and holds need a target and camera presets need a camera number. Both sides
    // are compared as booleans, so a value that the kind does not call for fails as well as a
    // missing one.
    const bool needs_target = def.kind == OverlayActionKind::FeatureToggle || def.kind == OverlayActionKind::ButtonTap ||
                              def.kind == OverlayActionKind::ButtonHold;
    EXPECT_EQ(def.target.has_value(), needs_target) << def.id;
    EXPECT_EQ(def.camera.has_value(), def.kind == OverlayActionKind::CameraPreset) << def.id;
  }
  EXPECT_EQ(all.front().id, "autopilot");
  EXPECT_EQ(all.back().id, "camera_5");
  const auto* camera = store::overlay_action_def("camera_5");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->camera, std::uint8_t{5});
  EXPECT_EQ(camera->label, "Hood camera");
  const auto* hazards = store::overlay_action_def("hazards");
  EXPECT_EQ(hazards->target, std::optional<std::string_view>("flasher4way"));
  EXPECT_EQ(hazards->state_field, std::optional<std::string_view>("hazard_warning"));
  EXPECT_EQ(store::overlay_action_def("horn")->kind, OverlayActionKind::ButtonHold);
  // IDs match exactly, including case, and an unknown one gives null, so callers need a check.
  for (const char* id : {"", "Autopilot", "camera_2"}) EXPECT_EQ(store::overlay_action_def(id), nullptr) << id;
}

TEST_F(UiPreferences, FileFollowsTheConfigFile) { EXPECT_EQ(up::preferences_path(), path); }

TEST_F(UiPreferences, DefaultsRoundTrip) {
  testing::LogCapture logs;
  // No file exists yet, which is an ordinary first start: the defaults come back without a
  // warning.
  EXPECT_EQ(up::load_preferences(), up::default_preferences());
  ASSERT_TRUE(up::save_preferences(up::default_preferences()));
  EXPECT_EQ(up::load_preferences(), up::default_preferences());
  EXPECT_TRUE(logs.messages(LogLevel::warn).empty());
  const std::string text = testing::read_file(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 23), "{\n  \"overlay_actions\": ");
}

TEST_F(UiPreferences, UnusableFilesGiveDefaultsWithAWarning) {
  testing::LogCapture logs;
  for (const char* text : {"[]", "\"x\""}) {
    write(text);
    EXPECT_EQ(up::load_preferences(path), up::default_preferences());
  }
  EXPECT_EQ(logs.messages(LogLevel::warn), (Strings{"UI preferences root must be an object; using defaults",
                                                    "UI preferences root must be an object; using defaults"}));
  logs.clear();
  write("{oops");
  EXPECT_EQ(up::load_preferences(path), up::default_preferences());
  const auto warnings = logs.messages(LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, because the reason that follows depends on the parser.
  EXPECT_EQ(warnings[0].rfind("Cannot read UI preferences; using defaults: ", 0), 0u) << warnings[0];
}

// What another program may put at the file: the defaults at once, with the reason.
TEST_F(UiPreferences, OversizedDeepOrNonRegularFilesGiveTheDefaultsAtOnce) {
  // Keyed by the name each sample carries. at() throws for a name without an entry, so a new kind
  // of sample needs its reason added here.
  const std::map<std::string, std::string> reasons = {
      {"oversized", "larger than 1048576 bytes"},
      {"deep", "nested 64 levels deep or more"},
      {"folder", "not a regular file"},
      {"fifo", "not a regular file"},
  };
  fs::create_directories(path.parent_path());
  for (const auto& hostile : testing::hostile_files(kOwnFileMaxBytes, kOwnFileMaxDepth)) {
    hostile.put(path);
    testing::LogCapture logs;
    // Opening a FIFO that has no writer can block, so the time limit shows that the file is
    // refused without waiting for data.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(up::load_preferences(path), up::default_preferences()) << hostile.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kPromptRefusal) << hostile.what;
    EXPECT_EQ(logs.messages(LogLevel::warn),
              Strings{"Cannot read UI preferences; using defaults: " + reasons.at(hostile.what)})
        << hostile.what;
  }
}

TEST_F(UiPreferences, LoaderTakesOnlyValidMembers) {
  struct Case {
    const char* json;
    UIPreferences expected;
  };
  auto with = [](auto change) {
    UIPreferences p = up::default_preferences();
    change(p);
    return p;
  };
  // Each member is judged alone, and a bad one keeps its default instead of being clamped: -32001
  // and 100.0 both fall back. 18446744073709551615 would wrap to -1 in a signed 64-bit integer and
  // look in range, so the range must be checked before any narrowing. An empty action list is a
  // valid choice and stays empty, while an entry that is unknown, repeated or not a string is
  // dropped.
  const Case cases[] = {
      {R"({"overlay_actions":["horn","horn","future_action",5,"autopilot"]})",
       with([](UIPreferences& p) { p.overlay_actions = {"horn", "autopilot"}; })},
      {R"({"overlay_actions":[]})", with([](UIPreferences& p) { p.overlay_actions.clear(); })},
      {R"({"overlay_actions":"horn"})", up::default_preferences()},
      {R"({"overlay_x":-32000,"overlay_y":32000})", with([](UIPreferences& p) { p.overlay_x = -32000; p.overlay_y = 32000; })},
      {R"({"overlay_x":-32001,"overlay_y":100.0})", up::default_preferences()},
      {R"({"overlay_x":18446744073709551615})", up::default_preferences()},
      {R"({"overlay_columns":6})", with([](UIPreferences& p) { p.overlay_columns = 6; })},
      {R"({"overlay_columns":0})", up::default_preferences()},
      {R"({"overlay_columns":7})", up::default_preferences()},
      {R"({"overlay_columns":2.0})", up::default_preferences()},
      {R"({"overlay_opacity":1})", with([](UIPreferences& p) { p.overlay_opacity = 1.0; })},
      {R"({"overlay_opacity":0.44})", up::default_preferences()},
      {R"({"overlay_opacity":"0.5"})", up::default_preferences()},
      {R"({"overlay_locked":1,"overlay_click_through":true})", with([](UIPreferences& p) { p.overlay_click_through = true; })},
  };
  for (const auto& c : cases) {
    write(c.json);
    EXPECT_EQ(up::load_preferences(path), c.expected) << c.json;
  }
}

TEST(UiPreferencesCheck, MessagesInKeyOrder) {
  auto p = up::default_preferences();
  // A repeated action is no error. The check returns a record without the duplicate, so callers
  // should go on with the result and not with what they passed in.
  p.overlay_actions = {"limiter", "limiter"};
  auto checked = up::validate_preferences(p);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->overlay_actions, Strings{"limiter"});

  struct Case {
    void (*change)(UIPreferences&);
    const char* message;
  };
  // Unlike the loader, the check refuses an unknown ID. When two members are wrong only the first
  // is reported: with overlay_columns 7 and overlay_x 40000 the message names overlay_x.
  const Case cases[] = {
      {[](UIPreferences& q) { q.overlay_actions = {"Horn"}; }, "overlay_actions contains an unknown action ID"},
      {[](UIPreferences& q) { q.overlay_columns = 7; q.overlay_x = 40000; }, "overlay_x must be an integer between -32000 and 32000"},
      {[](UIPreferences& q) { q.overlay_y = -32001; }, "overlay_y must be an integer between -32000 and 32000"},
      {[](UIPreferences& q) { q.overlay_columns = 0; }, "overlay_columns must be an integer between 1 and 6"},
      {[](UIPreferences& q) { q.overlay_opacity = std::nan(""); }, "overlay_opacity must be a finite number between 0.45 and 1"},
      {[](UIPreferences& q) { q.overlay_opacity = 1.01; }, "overlay_opacity must be a finite number between 0.45 and 1"},
  };
  for (const auto& c : cases) {
    auto q = up::default_preferences();
    c.change(q);
    const auto result = up::validate_preferences(q);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
  for (double opacity : {0.45, 1.0}) {
    auto q = up::default_preferences();
    q.overlay_opacity = opacity;
    EXPECT_TRUE(up::validate_preferences(q)) << opacity;
  }
}

TEST_F(UiPreferences, SaveKeepsUnknownMembersAndNewerActionIds) {
  write(R"({"future_key":{"a":1},"overlay_actions":["future_action","horn"]})");
  auto p = up::default_preferences();
  p.overlay_actions = {"autopilot"};
  ASSERT_TRUE(up::save_preferences(p, path));
  const auto doc = file();
  // The new list comes first, then the IDs in the file that the catalogue does not know. horn is
  // known, so its absence from p counts as a removal and it is not carried over.
  EXPECT_EQ(doc["overlay_actions"], util::Json::parse(R"(["autopilot","future_action"])"));
  EXPECT_EQ(doc["future_key"], util::Json::parse(R"({"a":1})"));
  // Seven preference members plus future_key.
  EXPECT_EQ(doc.size(), 8u);
  EXPECT_EQ(up::load_preferences(path).overlay_actions, Strings{"autopilot"});
}

// The first save copies the original text to the backup. The second finds a backup there and
// leaves it, so it still holds overlay_x 1 and not the defaults that the first save wrote.
TEST_F(UiPreferences, BackupIsMadeOnce) {
  write(R"({"overlay_x":1})");
  ASSERT_TRUE(up::save_preferences(up::default_preferences(), path));
  const fs::path backup = dir / "cfg" / "ui-preferences.json.bak";
  EXPECT_EQ(testing::read_file(backup), R"({"overlay_x":1})");
  auto p = up::default_preferences();
  p.overlay_x = 5;
  ASSERT_TRUE(up::save_preferences(p, path));
  EXPECT_EQ(testing::read_file(backup), R"({"overlay_x":1})");
  EXPECT_EQ(file()["overlay_x"], 5);
  EXPECT_FALSE(fs::exists(dir / "cfg" / "ui-preferences.json.tmp"));
}

TEST_F(UiPreferences, FailedCheckTouchesNothing) {
  auto p = up::default_preferences();
  p.overlay_columns = 9;
  const auto result = up::save_preferences(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConfigError::message("overlay_columns must be an integer between 1 and 6"));
  // The check runs before any file work, so not even the folder is made.
  EXPECT_FALSE(fs::exists(dir / "cfg"));
}

TEST_F(UiPreferences, UnparsableFileIsKeptAsideBeforeItIsReplaced) {
  write("{oops");
  ASSERT_TRUE(up::save_preferences(up::default_preferences(), path));
  EXPECT_EQ(up::load_preferences(path), up::default_preferences());
  // The end of the copy's name is not fixed, so the folder is scanned for the prefix, and exactly
  // one copy with the original text must turn up.
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(dir / "cfg"))
    if (entry.path().filename().string().rfind("ui-preferences.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(testing::read_file(entry.path()), "{oops");
    }
  EXPECT_EQ(kept, 1);
}

TEST_F(UiPreferences, UnreadableFileFailsTheSaveAndReplacesNothing) {
  // Text that reads but does not parse can be set aside and replaced. Here there is no text to
  // keep, so the save stops with an io error and leaves the folder as it was.
  fs::create_directories(path / "inside");  // a folder where the file should be
  const auto result = up::save_preferences(up::default_preferences(), path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ConfigError::Kind::io);
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

}  // namespace
}  // namespace drovara::config
