/*
 * Runs the configuration store against real files in a temporary folder and checks three results
 * of a call: the returned value, the text left on disk and the warnings logged. The store's
 * functions take no path; they find the file through TARVOSSA_CONFIG, so the fixture sets that
 * variable before a test body runs. Two table-driven suites build on the fixture, one for
 * accepting or refusing a document and one for the order in which its layers win. A log capture
 * has to be created before the call under test, since the warnings are read from it afterwards.
 * The later tests cover saving: what is merged, what is refused, and which side files appear.
 */
#include "config/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>
#include <thread>

#include "config/app_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;
using util::Json;

// Fixture for tests that need a config file. The file itself does not exist at the start; a test
// that wants one calls write() or saves through the store.
class Store : public ::testing::Test {
 protected:
  // Both members are already constructed when this body runs, which is why path() may use dir_
  // here.
  Store() { env_.set("TARVOSSA_CONFIG", path().string()); }
  fs::path path() const { return dir_ / "config.json"; }
  void write(const std::string& text) { write_file(path(), text); }
  // Reads the disk again at each call and returns by value. A caller that wants a part of the
  // document later has to copy it, because a reference into the temporary would dangle.
  Json file() const { return Json::parse(read_file(path())); }

  // Declared before env_ and therefore destroyed after it, so the folder outlasts the object that
  // holds the variable pointing into it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// Walks down the sources of the path one at a time. The steps build on the environment left by the
// step before, so their order matters.
TEST(ConfigPath, OverrideAndAppDataFallbacks) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("TARVOSSA_CONFIG", (dir / "any.cfg").string());
  EXPECT_EQ(config_path(), dir / "any.cfg");
  // An empty override counts as no override. APPDATA is treated differently: the last step shows
  // an empty value there being used as it stands.
  env.set("TARVOSSA_CONFIG", "");
  env.set("APPDATA", dir.path().string());
  EXPECT_EQ(config_path(), dir / "tarvossa" / "config.json");
  env.unset("APPDATA");
  env.unset("XDG_CONFIG_HOME");  // the roaming folder's other sources on Linux
  env.unset("HOME");
  env.set("USERPROFILE", (dir / "me").string());
  // Windows names the roaming folder itself; the profile is the fallback when the system names none.
  EXPECT_EQ(config_path(), testing::roaming_folder_without_appdata().value_or(dir / "me") / "tarvossa" / "config.json");
  env.set("APPDATA", "");  // present but empty: relative to the current folder
  EXPECT_EQ(config_path(), fs::path("tarvossa") / "config.json");
}

// The extension runs from the last dot of the file name, so "a.b.c" with "json.tmp" gives
// "a.b.json.tmp". A leading dot does not start an extension, so ".hidden" keeps its whole name.
// For "config.json" the ".json" is dropped and comes back as part of the new extension.
TEST(CompanionPath, ReplacesTheExtensionOfTheFileName) {
  struct Case {
    const char* file;
    const char* extension;
    const char* out;
  } cases[] = {
      {"d/config.json", "json.bak", "d/config.json.bak"},
      {"d/config.json", "json.tmp", "d/config.json.tmp"},
      {"d/settings.cfg", "json.bak", "d/settings.json.bak"},
      {"d/config", "json.tmp", "d/config.json.tmp"},
      {"d/.hidden", "json.bak", "d/.hidden.json.bak"},
      {"d/a.b.c", "json.tmp", "d/a.b.json.tmp"},
      {"d/config.json", "interventions.json", "d/config.interventions.json"},
  };
  // Compared as paths and not as strings, so the kind of separator between folder and file makes
  // no difference.
  for (const auto& c : cases) EXPECT_EQ(companion_path(c.file, c.extension), fs::path(c.out)) << c.file;
}

TEST(GameIdText, ParsesExactly) {
  // Two layers: the outer one is success or error, the inner optional is the game. Absent input is
  // a success without a game, and the star removes the outer layer alone.
  EXPECT_EQ(*parse_game_id(std::nullopt), std::nullopt);
  EXPECT_EQ(*parse_game_id("eut2"), GameId::ets2);
  EXPECT_EQ(*parse_game_id("ets2"), GameId::ets2);
  EXPECT_EQ(*parse_game_id("ats"), GameId::ats);
  // There is no case folding and no trimming, and an empty string is an error although absent
  // input is not. The message repeats the input unchanged, so the last one ends in (got ' ats').
  for (const char* bad : {"ETS2", "Ats", "", " ats"}) {
    EXPECT_EQ(parse_game_id(bad).error().message, std::string("game must be eut2, ats, or None (got '") + bad + "')");
  }
  // The game is accepted under two spellings but has one key, "eut2", and that is the name its
  // section carries in the file.
  EXPECT_EQ(game_key(GameId::ets2), "eut2");
}

// Errors of the message kind get no prefix, because their text is shown as a complete sentence.
TEST(ConfigErrorText, PrefixesByKind) {
  EXPECT_EQ(config_error_text(ConfigError::io("Is a directory (os error 21)")), "I/O error: Is a directory (os error 21)");
  EXPECT_EQ(config_error_text(ConfigError::json("bad")), "JSON error: bad");
  EXPECT_EQ(config_error_text(ConfigError::message("plain")), "plain");
}

// A missing file is a normal state: both profiles get their own built-in switches and the same
// built-in settings, whichever game is asked for.
TEST_F(Store, NoFileGivesTheBuiltInDefaultsWithoutWarnings) {
  LogCapture capture;
  for (auto game : {std::optional<GameId>{}, std::optional{GameId::ets2}, std::optional{GameId::ats}}) {
    const ProfileConfig truck = load_config(game, VehicleProfile::truck);
    EXPECT_EQ(truck.features, truck_default_features());
    EXPECT_EQ(truck.settings, default_settings());
    const ProfileConfig car = load_config(game, VehicleProfile::car);
    EXPECT_EQ(car.features, car_default_features());
    EXPECT_EQ(car.settings, default_settings());
  }
  // Looks at the whole capture and not just at warnings, so a note at another captured level would
  // fail the test too.
  EXPECT_TRUE(capture.records().empty());
  // Loading must not create the file. The first save relies on its absence to know that there is
  // nothing to back up.
  EXPECT_FALSE(fs::exists(path()));
}

// What another program may put at config.json: the defaults at once, with the reason.
TEST_F(Store, OversizedDeepOrNonRegularConfigGivesTheDefaultsAtOnce) {
  // The file is made by a stored action, because it can be put in place only after the previous
  // case's file is gone.
  struct Case {
    const char* what;
    std::function<void()> put;
    std::string warning;
  };
  // The first two documents are well-formed JSON, so size and depth are the sole grounds for
  // refusal: 2 << 20 is 2097152 spaces against a limit of 1048576 bytes, and the second nests 100
  // arrays inside an object.
  std::vector<Case> cases = {
      {"oversized", [&] { write("{\"pad\":\"" + std::string(2 << 20, ' ') + "\"}"); },
       "Failed reading config.json (using defaults): larger than 1048576 bytes"},
      {"deep", [&] { write("{\"pad\":" + std::string(100, '[') + std::string(100, ']') + "}"); },
       "Invalid configuration JSON; using defaults until repaired"},
  };
#ifndef _WIN32
  // A failed ASSERT inside this lambda leaves the lambda and not the test, so the loop would still
  // go on to load.
  cases.push_back({"fifo", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); },
                   "Failed reading config.json (using defaults): not a regular file"});
#endif
  for (const auto& c : cases) {
    // mkfifo fails on a path that exists, so the previous file has to be removed first. Removing a
    // missing file is no error, which covers the first round.
    fs::remove(path());
    c.put();
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const ProfileConfig truck = load_config(GameId::ets2, VehicleProfile::truck);
    // Generous for a loaded machine, yet a FIFO blocks for ever and the unbounded reads took 13-15 s;
    // the bench has the figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(truck.settings, default_settings()) << c.what;
    // The complete list is compared, so a second warning for the same file would fail as well.
    EXPECT_EQ(capture.messages(LogLevel::warn), std::vector<std::string>{c.warning}) << c.what;
  }
}

// One document and what reading its root gives: the exact warnings in order, and whether a
// document comes back at all.
struct RootCase {
  const char* text;
  std::vector<std::string> warnings;
  bool document;
};

class ConfigRoot : public Store, public ::testing::WithParamInterface<RootCase> {};

// Calls the root reader directly, so a refusal shows as an absent value. Through load_config it
// would be hidden behind the defaults.
TEST_P(ConfigRoot, WarnsAndFallsBack) {
  write(GetParam().text);
  LogCapture capture;
  EXPECT_EQ(read_config_root().has_value(), GetParam().document);
  EXPECT_EQ(capture.messages(LogLevel::warn), GetParam().warnings);
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "drovara_config::store");
  // Reading never writes.
  EXPECT_EQ(read_file(path()), GetParam().text);
}

const char* const kInvalid = "Invalid configuration JSON; using defaults until repaired";
// A root is accepted when it is an object whose schema_version is absent or the integer 2. The
// number 2.0 and the string "2" are refused, and the warning shows the value in its JSON form, so
// the string keeps its quotes. Parsing is strict: a byte order mark, a comment, a trailing comma
// and an empty file all count as invalid. The last case, a string holding a byte that is not
// UTF-8, gives no document and expects no warning from this reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRoot,
    ::testing::Values(RootCase{"{}", {}, true}, RootCase{R"({"schema_version": 2})", {}, true},
                      RootCase{"[]", {"Configuration root is not an object; using defaults"}, false},
                      RootCase{"7", {"Configuration root is not an object; using defaults"}, false},
                      RootCase{R"({"schema_version": 3})", {"unsupported configuration schema 3; keeping source untouched"}, false},
                      RootCase{R"({"schema_version": 2.0})", {"unsupported configuration schema 2.0; keeping source untouched"}, false},
                      RootCase{R"({"schema_version": "2"})", {"unsupported configuration schema \"2\"; keeping source untouched"}, false},
                      RootCase{R"({"schema_version": null})", {"unsupported configuration schema null; keeping source untouched"}, false},
                      RootCase{R"({"schema_version": -1})", {"unsupported configuration schema -1; keeping source untouched"}, false},
                      RootCase{"\xEF\xBB\xBF{}", {kInvalid}, false}, RootCase{"{} // note", {kInvalid}, false},
                      RootCase{R"({"a": 1,})", {kInvalid}, false}, RootCase{"", {kInvalid}, false},
                      RootCase{"{\"a\": \"\xFF\"}", {}, false}));

// Migration moves the top-level "features" and "settings" under "defaults" and sets the version to
// 2. A moved section replaces the one already there as a whole: in the third case {"a": 1} gives
// way to {"b": true}, while the neighbour "x" survives. A "defaults" that is not an object is
// replaced by a new one. A document already at version 2 passes unchanged, even with a top-level
// "features".
TEST(NormalizeSchema, MigratesSchemaOne) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({})", R"({"defaults": {}, "schema_version": 2})"},
      {R"({"schema_version": 1, "features": {"gps_drive": true}, "settings": 5, "games": {"ats": {}}})",
       R"({"defaults": {"features": {"gps_drive": true}, "settings": 5}, "games": {"ats": {}}, "schema_version": 2})"},
      {R"({"defaults": {"features": {"a": 1}, "x": 2}, "features": {"b": true}})",
       R"({"defaults": {"features": {"b": true}, "x": 2}, "schema_version": 2})"},
      {R"({"defaults": [1], "settings": {}})", R"({"defaults": {"settings": {}}, "schema_version": 2})"},
      {R"({"schema_version": 2, "features": {"b": true}})", R"({"features": {"b": true}, "schema_version": 2})"},
  };
  for (const auto& c : cases) {
    auto out = normalize_schema(Json::parse(c.in));
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, Json::parse(c.out)) << c.in;
  }
}

// One lookup in one document: which game and profile are loaded, which key is inspected, and the
// value and warnings expected for it.
struct LayerCase {
  const char* name;
  const char* document;
  std::optional<GameId> game;
  VehicleProfile profile;
  const char* key;  // a settings key or a switch name
  Json expected;
  std::vector<std::string> warnings;
};

class Layering : public Store, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(Layering, EffectiveValue) {
  const LayerCase& c = GetParam();
  write(c.document);
  LogCapture capture;
  const ProfileConfig loaded = load_config(c.game, c.profile);
  // Both maps need names, because the reference taken below points into one of them.
  const Json features = features_to_map(loaded.features);
  const Json settings = settings_to_json(loaded.settings);
  // Switches are searched first and settings second, which lets one table cover both kinds of key.
  const Json& value = features.contains(c.key) ? features.at(c.key) : settings.at(c.key);
  EXPECT_EQ(value, c.expected);
  EXPECT_EQ(capture.messages(LogLevel::warn), c.warnings);
}

constexpr auto kTruck = VehicleProfile::truck;
constexpr auto kCar = VehicleProfile::car;
constexpr auto kEts2 = std::optional{GameId::ets2};
constexpr auto kAts = std::optional{GameId::ats};
constexpr std::optional<GameId> kNoGame;
// Has no schema_version, so it goes through migration and its switch ends up in the defaults
// layer.
const char* const kSchemaOne = R"({"features": {"gps_drive": true}})";
// The layers disagree on purpose, so the number that comes out tells its origin. From defaults to
// game to car, max_speed_kmh is 70, 80, 110 and limiter_kmh is 120, 90, 70.
const char* const kTwoLayers =
    R"({"schema_version": 2, "defaults": {"settings": {"max_speed_kmh": 70, "limiter_kmh": 120}},
        "games": {"eut2": {"settings": {"max_speed_kmh": 80, "limiter_kmh": 90},
                           "features": {"speed_limiter": true},
                           "vehicle_profiles": {"car": {"settings": {"limiter_kmh": 70, "max_speed_kmh": 110},
                                                        "features": {"speed_limiter": false, "auto_retarder": true}}}}}})";

// A truck takes the built-in value, then defaults, then the game section. A car takes its own keys
// from its section or its built-in values, skipping defaults: without a game max_speed_kmh is 85,
// not 70. Shared keys follow the truck's layers, and a copy in the car section is ignored, so
// limiter_kmh is 90, not 70. A bad value costs that one key and logs a warning. Here a leading
// underscore does not excuse an unknown key. Manual mode needs a positive target, else it falls
// back to road_limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layering,
    ::testing::Values(
        LayerCase{"SchemaOneDefaultsReachEveryTruck", kSchemaOne, kEts2, kTruck, "gps_drive", true, {}},
        LayerCase{"SchemaOneDefaultsReachNoGame", kSchemaOne, kNoGame, kTruck, "gps_drive", true, {}},
        LayerCase{"CarDoesNotInheritDefaults", kSchemaOne, kEts2, kCar, "gps_drive", false, {}},
        LayerCase{"GameOverDefaults", kTwoLayers, kEts2, kTruck, "max_speed_kmh", 80.0, {}},
        LayerCase{"OtherGameGetsDefaults", kTwoLayers, kAts, kTruck, "max_speed_kmh", 70.0, {}},
        LayerCase{"NoGameGetsDefaults", kTwoLayers, kNoGame, kTruck, "max_speed_kmh", 70.0, {}},
        LayerCase{"CarOwnSetting", kTwoLayers, kEts2, kCar, "max_speed_kmh", 110.0, {}},
        LayerCase{"CarSharedSettingFromTruck", kTwoLayers, kEts2, kCar, "limiter_kmh", 90.0, {}},
        LayerCase{"CarSharedSwitchFromTruck", kTwoLayers, kEts2, kCar, "speed_limiter", true, {}},
        LayerCase{"CarOwnSwitch", kTwoLayers, kEts2, kCar, "auto_retarder", true, {}},
        LayerCase{"CarWithoutGameTakesSharedDefaults", kTwoLayers, kNoGame, kCar, "limiter_kmh", 120.0, {}},
        LayerCase{"CarWithoutGameOwnDefault", kTwoLayers, kNoGame, kCar, "max_speed_kmh", 85.0, {}},
        LayerCase{"NonObjectHoldersAreSilent", R"({"schema_version": 2, "defaults": 5, "games": {"eut2": []}})", kEts2,
                  kTruck, "max_speed_kmh", 85.0, {}},
        LayerCase{"SectionNotAnObject", R"({"schema_version": 2, "defaults": {"features": [true]}})", kNoGame, kTruck,
                  "gps_drive", false, {"Ignoring configuration section that is not an object"}},
        LayerCase{"UnderscoreKey", R"({"schema_version": 2, "defaults": {"settings": {"_comment": "x"}}})", kNoGame,
                  kTruck, "max_speed_kmh", 85.0,
                  {"Ignoring invalid configuration value: unknown setting/feature '_comment'"}},
        LayerCase{"SwitchAsNumber", R"({"schema_version": 2, "games": {"ats": {"features": {"gps_drive": 1}}}})", kAts,
                  kTruck, "gps_drive", false, {"Ignoring invalid configuration value: gps_drive must be true or false"}},
        LayerCase{"IntegerSettingAccepted", R"({"schema_version": 2, "defaults": {"settings": {"loop_hz": 30}}})",
                  kNoGame, kTruck, "loop_hz", 30.0, {}},
        LayerCase{"OutOfRangeSettingIgnored", R"({"schema_version": 2, "defaults": {"settings": {"loop_hz": 99}}})",
                  kNoGame, kTruck, "loop_hz", 20.0,
                  {"Ignoring invalid configuration value: loop_hz must be between 5 and 50"}},
        LayerCase{"ManualWithoutTarget", R"({"schema_version": 2, "defaults": {"settings": {"speed_mode": "manual"}}})",
                  kNoGame, kTruck, "speed_mode", "road_limit",
                  {"Ignoring saved manual speed mode without a positive target"}},
        LayerCase{"ManualWithTarget",
                  R"({"schema_version": 2, "games": {"eut2": {"vehicle_profiles": {"car": {"settings":
                     {"speed_mode": "manual", "manual_speed_kmh": 60}}}}}})",
                  kEts2, kCar, "speed_mode", "manual", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the text as well as the values, because the layout on disk is part of what a save
// promises.
TEST_F(Store, TruckSaveWritesSortedPrettyDocument) {
  Settings settings = default_settings();
  settings.max_speed_kmh = 90;
  ASSERT_TRUE(save_config(truck_default_features(), settings, GameId::ets2, kTruck));
  const std::string text = read_file(path());
  const Json doc = Json::parse(text);
  // Parsing the text and printing it again must give the same bytes. That proves sorting,
  // indentation and number format without spelling out the whole document.
  EXPECT_EQ(text, util::dump_pretty(doc));
  EXPECT_TRUE(text.ends_with("}\n"));
  // An empty "defaults" object is written although the save was for one game.
  EXPECT_NE(text.find("\n  \"defaults\": {},\n  \"games\": {\n"), std::string::npos) << text;
  EXPECT_LT(text.find("\"games\""), text.find("\"schema_version\": 2"));
  EXPECT_NE(text.find("\"max_speed_kmh\": 90.0"), std::string::npos);
  // A save writes the full set, not just the value that changed. These counts have to follow when
  // a switch or a setting is added.
  EXPECT_EQ(doc.at("games").at("eut2").at("features").size(), 26u);
  EXPECT_EQ(doc.at("games").at("eut2").at("settings").size(), 29u);
  EXPECT_EQ(load_config(GameId::ets2, kTruck).settings, settings);
  // The other game still gets the built-in settings, so the save stayed inside the section of its
  // own game.
  EXPECT_EQ(load_config(GameId::ats, kTruck).settings, default_settings());
}

// Settings pass through floating point on the way in and out, so a hand-written 85 comes back as
// 85.0 after a save.
TEST_F(Store, IntegerSettingIsWrittenBackAsFloat) {
  write(R"({"schema_version": 2, "defaults": {"settings": {"max_speed_kmh": 85}}})");
  ASSERT_TRUE(save_config(truck_default_features(), load_config(kNoGame, kTruck).settings, kNoGame, kTruck));
  EXPECT_NE(read_file(path()).find("\"max_speed_kmh\": 85.0"), std::string::npos);
}

// Saving a car splits its values in two. Shared keys go to the game's own sections, the rest to
// the car section, and old shared copies are erased there. The sizes add up to the full set: 7 +
// 22 settings and 1 + 25 switches.
TEST_F(Store, CarSaveMovesSharedKeysToTheGameSections) {
  write(R"({"schema_version": 2, "games": {"ats": {"vehicle_profiles": {"car": {
             "settings": {"limiter_kmh": 70, "display_units": "imperial"}, "features": {"speed_limiter": true}}}}}})");
  ProfileConfig car = load_config(GameId::ats, kCar);
  car.settings.limiter_kmh = 95;
  car.settings.max_speed_kmh = 100;
  // Has to be set by hand: the switch is shared, so the true stored in the car section does not
  // reach the loaded car.
  car.features.speed_limiter = true;
  ASSERT_TRUE(save_config(car.features, car.settings, GameId::ats, kCar));

  const Json ats = file().at("games").at("ats");
  EXPECT_EQ(ats.at("settings").size(), 7u);
  EXPECT_EQ(ats.at("settings").at("limiter_kmh"), 95.0);
  // The shared switch is the single one written at game level. The truck's other switches stay
  // absent and go on falling through to the defaults.
  EXPECT_EQ(ats.at("features"), Json::parse(R"({"speed_limiter": true})"));
  const Json& car_section = ats.at("vehicle_profiles").at("car");
  EXPECT_EQ(car_section.at("settings").size(), 22u);
  EXPECT_FALSE(car_section.at("settings").contains("limiter_kmh"));
  EXPECT_FALSE(car_section.at("settings").contains("display_units"));
  EXPECT_EQ(car_section.at("features").size(), 25u);
  EXPECT_FALSE(car_section.at("features").contains("speed_limiter"));

  // A consequence of sharing: the car's new limiter of 95 now applies to the truck, while the
  // car's top speed of 100 leaves the truck at 85.
  EXPECT_EQ(load_config(GameId::ats, kTruck).settings.limiter_kmh, 95.0);
  EXPECT_TRUE(load_config(GameId::ats, kTruck).features.speed_limiter);
  EXPECT_EQ(load_config(GameId::ats, kCar).settings.max_speed_kmh, 100.0);
  EXPECT_EQ(load_config(GameId::ats, kTruck).settings.max_speed_kmh, 85.0);
}

// A save merges into the document it finds. Root members, other games, neighbouring sections and
// unknown keys inside the very sections being written all survive.
TEST_F(Store, SaveKeepsWhatItDoesNotOwn) {
  write(R"({"schema_version": 2, "note": "mine",
            "games": {"ats": {"settings": {"loop_hz": 30}},
                      "eut2": {"vehicle_assignments": {"scania": "car"}, "settings": {"my_key": 1},
                               "features": {"old_switch": true}}}})");
  ASSERT_TRUE(save_config(truck_default_features(), default_settings(), GameId::ets2, kTruck));
  const Json doc = file();
  EXPECT_EQ(doc.at("note"), "mine");
  EXPECT_EQ(doc.at("games").at("ats"), Json::parse(R"({"settings": {"loop_hz": 30}})"));
  EXPECT_EQ(doc.at("games").at("eut2").at("vehicle_assignments").at("scania"), "car");
  EXPECT_EQ(doc.at("games").at("eut2").at("settings").at("my_key"), 1);
  EXPECT_EQ(doc.at("games").at("eut2").at("features").at("old_switch"), true);
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "scania"), kCar);
}

// The document is brought to version 2 in memory and written together with the new assignment. No
// built-in values are filled in: "settings" still holds just loop_hz.
TEST_F(Store, FirstSaveMigratesSchemaOne) {
  write(R"({"features": {"gps_drive": true}, "settings": {"loop_hz": 25}})");
  ASSERT_TRUE(save_vehicle_assignment(GameId::ats, "bus", kCar));
  EXPECT_EQ(file(), Json::parse(R"({"defaults": {"features": {"gps_drive": true}, "settings": {"loop_hz": 25}},
      "games": {"ats": {"vehicle_assignments": {"bus": "car"}}}, "schema_version": 2})"));
}

// A load answers such a document with defaults and a warning, but a save must fail. Writing would
// replace content whose schema this code does not support.
TEST_F(Store, UnsupportedSchemaFailsAndLeavesTheFile) {
  const std::string text = "{\"schema_version\": 3, \"x\": 1}";
  write(text);
  auto saved = save_config(truck_default_features(), default_settings(), GameId::ets2, kTruck);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), ConfigError::message("unsupported configuration schema 3"));
  EXPECT_EQ(read_file(path()), text);
}

// The target folder does not exist, so its absence at the end shows that the refused saves ended
// before creating anything.
TEST_F(Store, StrictChecksRefuseBeforeTouchingAnything) {
  const fs::path nested = dir_ / "new" / "config.json";
  env_.set("TARVOSSA_CONFIG", nested.string());
  auto car = save_config(car_default_features(), default_settings(), kNoGame, kCar);
  // A car's section lives under a game, so without one there is no place to store it.
  EXPECT_EQ(car.error(), ConfigError::message("Saving a Car profile requires an explicit game"));
  Settings bad = default_settings();
  bad.loop_hz = 99;
  // Two values are out of range. The error names this one, the earlier in alphabetical order,
  // although the other was assigned first.
  bad.acc_time_gap_s = 9;
  EXPECT_EQ(save_config(truck_default_features(), bad, GameId::ets2, kTruck).error().detail,
            "acc_time_gap_s must be between 1 and 4");
  bad = default_settings();
  // NaN compares false with both ends of a range, so a test for "below or above" would let it
  // through. It needs its own check and has its own message.
  bad.curve_min_kmh = std::nan("");
  EXPECT_EQ(save_config(truck_default_features(), bad, GameId::ets2, kTruck).error().detail,
            "curve_min_kmh must be a finite number");
  bad = default_settings();
  bad.display_units = "Metric";
  EXPECT_EQ(save_config(truck_default_features(), bad, GameId::ets2, kTruck).error().detail,
            "display_units must be metric or imperial");
  EXPECT_EQ(save_vehicle_assignment(GameId::ets2, "  ", kCar).error().detail,
            "vehicle_id must be a nonempty string of at most 128 characters without control characters");
  EXPECT_FALSE(fs::exists(nested.parent_path()));
}

// The backup keeps the file as it was before the first overwrite. After saving a, b and c it still
// holds the version with a alone, so later saves cannot push the original out.
TEST_F(Store, FirstSaveOverAFileMakesTheOnlyBackup) {
  const fs::path backup = dir_ / "config.json.bak";
  ASSERT_TRUE(save_vehicle_assignment(GameId::ets2, "a", kCar));  // no file yet: nothing to back up
  EXPECT_FALSE(fs::exists(backup));
  const std::string first = read_file(path());
  ASSERT_TRUE(save_vehicle_assignment(GameId::ets2, "b", kCar));
  EXPECT_EQ(read_file(backup), first);
  ASSERT_TRUE(save_vehicle_assignment(GameId::ets2, "c", kCar));
  EXPECT_EQ(read_file(backup), first);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

// The side files take their names from the overridden file: settings.cfg gives settings.json.bak.
// The document itself stays under the name the user chose.
TEST_F(Store, CompanionsFollowAnOverriddenName) {
  env_.set("TARVOSSA_CONFIG", (dir_ / "settings.cfg").string());
  write_file(dir_ / "settings.cfg", "{}");
  ASSERT_TRUE(save_vehicle_assignment(GameId::ats, "x", kTruck));
  EXPECT_EQ(read_file(dir_ / "settings.json.bak"), "{}");
  EXPECT_EQ(assigned_vehicle_profile(GameId::ats, "x"), kTruck);
}

TEST_F(Store, UnreadableFileFailsTheSaveAndReplacesNothing) {
  fs::create_directory(path());  // unreadable as a file, for root too
  // Something inside the folder lets the test tell the original folder from a fresh one put in its
  // place.
  write_file(path() / "keep", "x");
  auto saved = save_vehicle_assignment(GameId::ets2, "a", kCar);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ConfigError::Kind::io);
  EXPECT_EQ(config_error_text(saved.error()), "I/O error: not a regular file");
  EXPECT_TRUE(fs::is_directory(path()));
  EXPECT_EQ(read_file(path() / "keep"), "x");
  // The save gives up while reading, before the temporary file or a backup is made.
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "config.json.bak"));
}

// Content that cannot serve as a document does not block a save, unlike an unsupported schema. It
// is set aside byte for byte, and the save starts from an empty document.
TEST_F(Store, UnusableFileIsKeptBeforeItIsReplaced) {
  for (const char* text : {"{broken", "[1, 2]", "\xEF\xBB\xBF{}"}) {
    // Clears what the previous round left, so the count of kept files below belongs to this text
    // alone.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    write(text);
    LogCapture capture;
    ASSERT_TRUE(save_vehicle_assignment(GameId::ets2, "a", kCar)) << text;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      // The end of the name varies, so the kept file is found by its prefix.
      if (e.path().filename().string().starts_with("config.json.corrupt-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(read_file(kept[0]), text);
    EXPECT_EQ(capture.messages(LogLevel::warn),
              std::vector<std::string>{"Kept unusable config.json as " + kept[0].filename().string() +
                                       " before replacing it"});
    EXPECT_EQ(file(), Json::parse(R"({"defaults": {}, "games": {"eut2": {"vehicle_assignments": {"a": "car"}}},
                                      "schema_version": 2})"));
  }
}

TEST_F(Store, FailedTemporaryWriteLeavesTheFile) {
  write("{}");
  // A folder in the place of the temporary file makes the write fail, even for a user who ignores
  // permissions.
  fs::create_directory(dir_ / "config.json.tmp");
  auto saved = save_vehicle_assignment(GameId::ets2, "a", kCar);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ConfigError::Kind::io);
  EXPECT_EQ(read_file(path()), "{}");
}

// The limit is counted in UTF-8 bytes: 42 signs of 3 bytes make 126 and pass, 43 make 129 and
// fail. A tab and byte 7F are refused, while U+0085 is let through. An id of blanks alone is
// refused, and a no-break space counts as blank, but spaces around other text are kept.
TEST(VehicleId, Rule) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros42, euros43;
  for (int i = 0; i < 42; ++i) euros42 += euro;
  euros43 = euros42 + euro;
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"   ", false},  {"", false},
      {"a\tb", false},               {"a\x7F", false},               {euros42, true}, {euros43, false},
      {" scania r ", true},          {"\xC2\xA0", false},            {"\xC2\x85x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_vehicle_id(c.id).has_value(), c.ok) << c.id;
}

// Truck is the answer whenever no valid assignment is found: no file, no game, another game, an
// unknown id or a malformed entry.
TEST_F(Store, VehicleAssignments) {
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "x"), kTruck);
  ASSERT_TRUE(save_vehicle_assignment(GameId::ets2, "volvo", kCar));
  ASSERT_TRUE(save_vehicle_assignment(GameId::ets2, "man", kTruck));
  // A truck assignment is stored explicitly, although looking it up would give the same answer
  // without it.
  EXPECT_EQ(file().at("games").at("eut2").at("vehicle_assignments"), Json::parse(R"({"man": "truck", "volvo": "car"})"));
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "volvo"), kCar);
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "man"), kTruck);
  EXPECT_EQ(assigned_vehicle_profile(GameId::ats, "volvo"), kTruck);
  EXPECT_EQ(assigned_vehicle_profile(kNoGame, "volvo"), kTruck);

  // Values must match exactly, so "Car" and 1 are not assignments. Inside this raw string \t is a
  // JSON escape, so the last key is a real tab and equals the id looked up below.
  write(R"({"schema_version": 2, "games": {"eut2": {"vehicle_assignments": {"a": "Car", "b": 1, "c": "car", "\t": "car"}}}})");
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "a"), kTruck);
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "b"), kTruck);
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "c"), kCar);
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "\t"), kTruck);  // the id itself fails the rule
  write(R"({"schema_version": 2, "games": {"eut2": {"vehicle_assignments": []}}})");
  EXPECT_EQ(assigned_vehicle_profile(GameId::ets2, "c"), kTruck);
}

// A save reads the whole document, changes it and writes it back. Without serialisation two
// threads could start from the same text and the later write would drop the other's entry. The 6
// threads with 5 distinct ids leave 30 entries if none is lost.
TEST_F(Store, ConcurrentSavesLoseNoChange) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, because the loop variable changes while the thread
    // runs.
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(save_vehicle_assignment(GameId::ats, "v" + std::to_string(t) + "-" + std::to_string(i), kCar));
      }
    });
  }
  // All writers have to finish before the file is counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(file().at("games").at("ats").at("vehicle_assignments").size(), 30u);
}

}  // namespace
}  // namespace drovara::config
