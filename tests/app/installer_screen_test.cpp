// The Installer & Logs screen's rules on fake game folders: the install rows, the plug-in copy's
// line, installs into a discovered game and into a typed folder (an empty or relative one is
// refused before the installer is asked), the rescan, the incident summary and the log tail.

#include "app/control_center/installer_screen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/game_discovery.hpp"
#include "config/incidents.hpp"
#include "installer_fixture.hpp"
#include "support/hostile_files.hpp"
#include "screen_app_fixture.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

namespace fs = std::filesystem;
using installer::GameInstall;
using installer::PluginFileStatus;

// Expected colours are spelled out as literals here, so a changed shade in the screen fails these
// tests. Teal marks an installed row and event lines, amber an outdated row or an absent copy, red
// a missing plug-in, grey the line of a present copy and the controller's log lines.
constexpr Rgb kRowTeal{45, 212, 191};
constexpr Rgb kRowAmber{245, 158, 11};
constexpr Rgb kRowRed{239, 68, 68};
constexpr Rgb kRowGrey{148, 163, 184};

// Adds a real scan of fake game folders to the shared app fixture. A test first sets up variables,
// folders and source_, then calls make(), which hands back an app whose install list is already
// filled while scans_ still reads 0; the counts checked later therefore belong to the action under
// test.
class InstallerScreenTest : public testing_screens::ScreenAppTest {
 protected:
  InstallerScreenTest() {
    installer::test::isolate_env(env_, tmp_ / "home");
    // The scan of the fake games, rated against the plug-in this program was built with.
    deps_.dll_scan = [this](std::shared_ptr<installer::InstallList> list, std::shared_ptr<std::atomic<bool>> busy) {
      // The lambda holds the fixture, not a copy of source_, so each scan sees the value source_
      // has at that moment. A test can therefore change the copy after make() and have the next
      // scan use it.
      installer::ScanSources sources;
      sources.plugin_source = source_;
      // The rating compares with the digest compiled into the program, which is why a game holding
      // the bytes "an older plug-in" comes out as outdated rather than ok.
      sources.expected_sha256 = std::string(installer::built_plugin_sha256());
      installer::discover_game_installs(list, busy, sources);
    };
  }

  // The built plug-in as the program's own copy; false when this build has none.
  bool use_built_plugin() {
    const fs::path built(installer::built_plugin_output());
    // Three things rule the copy out: no output path, no compiled-in digest, or an output that is
    // not on disk. source_ is then left as it was.
    if (built.empty() || installer::built_plugin_sha256().empty() || !fs::exists(built)) return false;
    source_ = built;
    return true;
  }
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test body would run on without a plug-in. It has to come before code
// that relies on source_.
#define REQUIRE_BUILT_PLUGIN() \
  if (!use_built_plugin()) GTEST_SKIP() << "this build has no game plug-in to install"

// The title names the file the rows below it install: libtarvossa.so on Linux.
TEST(InstallerScreenTitle, NamesThePluginFileOfThisSystem) {
#ifdef _WIN32
  EXPECT_EQ(installer_section_title(), "Game Bridge Plugin (tarvossa.dll)");
#else
  EXPECT_EQ(installer_section_title(), "Game Bridge Plugin (libtarvossa.so)");
#endif
}

TEST_F(InstallerScreenTest, RowsShowTheirWordColourAndTheButtonOnlyWhenNotOkWithACopy) {
  const std::vector<GameInstall> installs = {
      {"American Truck Simulator", "/games/ats", "/games/ats/p", PluginFileStatus::Ok},
      {"Euro Truck Simulator 2", "/games/ets2", "/games/ets2/p", PluginFileStatus::Outdated},
      {"Euro Truck Simulator 2", "/other/ets2", "/other/ets2/p", PluginFileStatus::Missing},
  };
  EXPECT_EQ(install_rows(installs, true),
            (std::vector<InstallRow>{{"American Truck Simulator", "ok", kRowTeal, "/games/ats", false},
                                     {"Euro Truck Simulator 2", "outdated", kRowAmber, "/games/ets2", true},
                                     {"Euro Truck Simulator 2", "missing", kRowRed, "/other/ets2", true}}));
  // Without a copy there is nothing to install from, so the outdated and missing rows lose the
  // button they had above; the row's word does not decide alone.
  for (const InstallRow& row : install_rows(installs, false)) EXPECT_FALSE(row.offers_install) << row.game_dir;
  EXPECT_EQ(install_message_of({"ok", "Game bridge is installed and verified", {}}),
            "[ok] Game bridge is installed and verified");
}

TEST_F(InstallerScreenTest, WithoutACopyTheLineIsAmberNoRowOffersAnInstallAndTheFolderInstallSaysSo) {
  env_.set("ETS2_GAME_DIR", installer::test::make_game(tmp_ / "ets2", installer::test::kEts2).string());
  auto app = make();
  const ColouredLine line = plugin_source_view(*app);
  EXPECT_EQ(line.colour, kRowAmber);
  EXPECT_EQ(line.text, installer::plugin_source_line(std::nullopt));
  // rfind with start 0 can match at index 0 alone, so a result of 0 means the text begins with the
  // prefix.
  EXPECT_EQ(line.text.rfind("No bundled ", 0), 0u) << line.text;
  for (const InstallRow& row : install_rows(app->installs->copy(), app->plugin_source_path.has_value())) {
    EXPECT_FALSE(row.offers_install);
  }
  app->manual_install_path = (tmp_ / "ets2").string();
  install_into_typed_folder(*app);
  EXPECT_EQ(app->install_message, "Bundled DLL unavailable");
  EXPECT_EQ(scans_, 0);
}

TEST_F(InstallerScreenTest, ATrimmedTypedFolderIsInstalledVerifiedAndRescannedOnce) {
  REQUIRE_BUILT_PLUGIN();
  const fs::path game = installer::test::make_game(tmp_ / "ets2", installer::test::kEts2);
  env_.set("ETS2_GAME_DIR", game.string());
  auto app = make();
  EXPECT_EQ(plugin_source_view(*app).colour, kRowGrey);
  EXPECT_EQ(plugin_source_view(*app).text, installer::plugin_source_line(source_));
  ASSERT_EQ(app->installs->copy().size(), 1u);
  EXPECT_EQ(app->installs->copy()[0].status, PluginFileStatus::Missing);

  app->manual_install_path = "  " + game.string() + "  ";
  install_into_typed_folder(*app);
  EXPECT_EQ(app->install_message, "[ok] Game bridge is installed and verified");
  EXPECT_TRUE(fs::is_regular_file(installer::plugin_dll_path(game)));
  // One install causes one scan, and the list then holds the new state: the row goes from missing
  // to ok and loses its button.
  EXPECT_EQ(scans_, 1);
  const auto rows = install_rows(app->installs->copy(), true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].word, "ok");
  EXPECT_FALSE(rows[0].offers_install);
}

TEST_F(InstallerScreenTest, AnEmptyOrRelativeFolderIsRefusedBeforeTheInstallerAndNothingIsScanned) {
  // A copy has to exist, or the answer would be the one for an unavailable copy and the folder
  // check would go untested. Its bytes do not matter, because the folder is refused before they
  // are needed.
  source_ = tmp_ / "copy" / "tarvossa.dll";
  ::drovara::testing::write_file(*source_, "a copy");
  struct Case {
    std::string typed;
    std::string message;
  };
  const Case cases[] = {
      {"", "[deferred] Enter the game installation folder"},
      {"   ", "[deferred] Enter the game installation folder"},
      {"game/dir", "[deferred] Enter the full path of the game installation folder; game/dir is relative"},
      {" game/dir\t", "[deferred] Enter the full path of the game installation folder; game/dir is relative"},
  };
  const fs::path here = fs::current_path();
  for (const Case& c : cases) {
    auto app = make();
    app->manual_install_path = c.typed;
    install_into_typed_folder(*app);
    EXPECT_EQ(app->install_message, c.message) << '"' << c.typed << '"';
    EXPECT_EQ(scans_, 0) << '"' << c.typed << '"';
    EXPECT_FALSE(fs::exists(here / "game")) << '"' << c.typed << '"';
    EXPECT_FALSE(fs::exists(installer::plugin_dll_path(here))) << '"' << c.typed << '"';
  }
}

TEST_F(InstallerScreenTest, InstallOrRepairOnARowInstallsThereAndRescans) {
  REQUIRE_BUILT_PLUGIN();
  const fs::path game = installer::test::make_game(tmp_ / "ats", installer::test::kAts);
  installer::test::put_plugin(game, "an older plug-in");
  env_.set("ATS_GAME_DIR", game.string());
  auto app = make();
  auto rows = install_rows(app->installs->copy(), true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].word, "outdated");
  EXPECT_TRUE(rows[0].offers_install);

  install_into_game(*app, game);
  EXPECT_EQ(app->install_message, "[ok] Game bridge is installed and verified");
  EXPECT_EQ(scans_, 1);
  rows = install_rows(app->installs->copy(), true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].word, "ok");

  // A failure comes back as the installer's deferred line.
  install_into_game(*app, tmp_ / "no-game-here");
  EXPECT_EQ(app->install_message.rfind("[deferred] ", 0), 0u) << app->install_message;
}

TEST_F(InstallerScreenTest, RescanLocatesTheCopyAgainThenScans) {
  auto app = make();
  // source_ was unset when the app was built, so a copy can turn up in plugin_source_path later
  // only if the rescan looks for it again.
  EXPECT_FALSE(app->plugin_source_path);
  source_ = tmp_ / "found" / "tarvossa.dll";
  ::drovara::testing::write_file(*source_, "a copy");
  rescan_games(*app);
  EXPECT_EQ(locates_, 1);
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(app->plugin_source_path, source_);
  EXPECT_EQ(plugin_source_view(*app).text, installer::plugin_source_line(source_));
}

TEST_F(InstallerScreenTest, TheIncidentSummaryReadsTheWritersFile) {
  const fs::path file = tmp_ / "appdata" / "tarvossa" / "latest-incident.json";
  EXPECT_EQ(latest_incident_path(), file);
  EXPECT_EQ(latest_incident_path().parent_path(), config::incidents::incident_dir());
  struct Case {
    std::optional<std::string> content;
    std::string expected;  // a prefix for the parser's message
  };
  const std::string shown = file.string();
  // A readable document is summed up even when its parts have the wrong type: a version that is
  // not text becomes v?, and a before or after that is not an array counts 0 frames. So version 7
  // with an object as before and [1] as after reads v?, before=0, after=1.
  const Case cases[] = {
      {std::nullopt, "No incident file at " + shown},
      {"{\"version\":", "Failed parsing " + shown + ": "},
      {"{} trailing", "Failed parsing " + shown + ": "},
      {R"({"version":"2.0.0.0","scope":"x","before":[{},{},{}],"after":[]})",
       "Loaded " + shown + ": v2.0.0.0, before=3 frames, after=0 frames"},
      {"[]", "Loaded " + shown + ": v?, before=0 frames, after=0 frames"},
      {R"({"version":7,"before":{},"after":[1]})", "Loaded " + shown + ": v?, before=0 frames, after=1 frames"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.content) {
      fs::create_directories(file.parent_path());
      ::drovara::testing::write_file(file, *c.content);
    }
    const std::string text = incident_summary(file);
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
    // An expectation that ends in a blank is a prefix whose rest the parser words itself, so the
    // text has to be longer than it.
    if (c.expected.back() == ' ') {
      EXPECT_GT(text.size(), c.expected.size()) << "the parser's own text follows";
    }
  }

  // What the incident writer leaves is what the button loads.
  auto app = make();
  ASSERT_TRUE(config::incidents::write_latest_incident(
      config::incidents::incident_dir(), *util::parse_json(R"({"version":"2.0.0.0","before":[1],"after":[2,3]})")));
  load_latest_incident(*app);
  EXPECT_EQ(app->incident_text, "Loaded " + shown + ": v2.0.0.0, before=1 frames, after=2 frames");
}

// What another program may put at the incident file is refused with the reason, at once.
TEST_F(InstallerScreenTest, AnOversizedDeepOrNonRegularIncidentFileIsRefusedAtOnce) {
  const fs::path file = tmp_ / "latest-incident.json";
  const std::string shown = file.string();
  // Keyed by the kind of file: at() throws on a kind that has no entry, so a new one in
  // hostile_files fails here until its message is added. 16777216 bytes are 16 × 1024 × 1024.
  const std::map<std::string, std::string> expected = {
      {"oversized", "Failed reading " + shown + ": larger than 16777216 bytes"},
      {"deep", "Failed parsing " + shown + ": nested 32 levels deep or more"},
      {"folder", "Failed reading " + shown + ": not a regular file"},
      {"fifo", "Failed reading " + shown + ": not a regular file"},
  };
  for (const auto& hostile : ::drovara::testing::hostile_files(config::IncidentRecorder::kMaxReportBytes,
                                                               config::IncidentRecorder::kMaxReportDepth)) {
    hostile.put(file);
    // The clock starts after the file is in place, so the limit covers the refusal alone. Opening
    // a pipe without a writer can block, and reading an oversized file to its end takes time; a
    // refusal must do neither.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(incident_summary(file), expected.at(hostile.what));
    EXPECT_LT(std::chrono::steady_clock::now() - start, ::drovara::testing::kPromptRefusal) << hostile.what;
  }
}

TEST_F(InstallerScreenTest, TheLogTailShowsTheNewest30ControllerLinesThenTheWholeEventLogNewestFirst) {
  util::Json log = util::Json::array();
  for (int i = 0; i < 50; ++i) {
    log.push_back("12:00:00 controller " + std::to_string(i));
    if (i % 10 == 0) log.push_back(i);  // not text: skipped, and not counted
  }
  log.push_back(util::Json::object());
  EventLog events;
  for (int i = 0; i < 5; ++i) events.push("event " + std::to_string(i));
  const auto lines = log_tail_lines(util::Json{{"log", log}}, events);
  ASSERT_EQ(lines.size(), 35u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              (LogTailLine{"12:00:00 controller " + std::to_string(49 - i), kRowGrey, true}));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(30 + i)], (LogTailLine{"event " + std::to_string(4 - i), kRowTeal, false}));
  }
  // A status without a text log shows the event log alone.
  for (const char* status : {R"({})", R"({"log":"one line"})", R"([1])"}) {
    EXPECT_EQ(log_tail_lines(*util::parse_json(status), events).size(), 5u) << status;
  }
}

}  // namespace
}  // namespace drovara::app
