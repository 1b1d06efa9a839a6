// The self-test: run as the program in a sandbox of user folders, and in process over the
// environment it is given and with broken parts handed in.

#include "app/selftest.hpp"

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drive/local_autopilot.hpp"
#include "overlay/selftest_view.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "program_runner.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

constexpr const char* kSelftestEnvNames[] = {"TARVOSSA_CONFIG", "TARVOSSA_TUNING", "TARVOSSA_SHM"};

// Every file and folder below `root` with its size and modification time: equal listings mean
// nothing was added, removed, written or touched.
std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> selftest_tree(const fs::path& root) {
  std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto size = entry.is_regular_file() ? entry.file_size() : 0;
    tree[fs::relative(entry.path(), root)] = {size, entry.last_write_time()};
  }
  return tree;
}

// The user's three files, each with its own bytes and an old modification time, so a rewrite of
// the same bytes still shows.
struct SelftestUserFiles {
  explicit SelftestUserFiles(const fs::path& home) : folder(home / "tarvossa") {
    fs::create_directories(folder);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& [name, bytes] : contents) {
      testing::write_file(folder / name, bytes);
      fs::last_write_time(folder / name, old);
    }
  }
  void expect_unchanged() const {
    for (const auto& [name, bytes] : contents) EXPECT_EQ(testing::read_file(folder / name), bytes) << name;
  }
  fs::path folder;
  std::map<std::string, std::string> contents = {
      {"config.json", "{\"features\":{\"gps_drive\":false}}\n"},
      {"tuning.json", "{\"user\":\"tuned by hand\"}\n"},
      {"ui-preferences.json", "{\"overlay_columns\":2}\n"},
  };
};

// Every user folder in `home`, the system's temporary folder in `systemp`, and the self-test's
// own variables unset.
void sandbox_selftest_env(testing::ScopedEnv& env, const fs::path& home, const fs::path& systemp) {
  fs::create_directories(systemp);
  for (const char* name : {"HOME", "APPDATA", "USERPROFILE", "LOCALAPPDATA"}) env.set(name, home.string());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME"}) env.unset(name);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.set(name, systemp.string());
  for (const char* name : kSelftestEnvNames) env.unset(name);
}

// The summary line of a passing run: the drawn-pixel count is the renderer's, every other
// member is fixed.
void expect_selftest_line(const std::string& out) {
  const std::string prefix = "SELFTEST OK ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
  const Json summary = Json::parse(out.substr(prefix.size()));
  ASSERT_TRUE(summary["drawn_pixels"].is_number_unsigned()) << out;
  EXPECT_GE(summary["drawn_pixels"].get<std::uint64_t>(), 1000u);
  const std::string expected = prefix + "{\"drawn_pixels\":" + std::to_string(summary["drawn_pixels"].get<std::uint64_t>()) +
                               ",\"features\":26,\"overlay_dib\":[554,368],\"route_3d_ok\":true,\"settings\":20,"
                               "\"version\":\"2.0.0.0\"}\n";
  EXPECT_EQ(out, expected);
}

// The program with every user folder in tmp_/home and the system's temporary folder in
// tmp_/systemp; the self-test's own variables are left unset.
class SelftestProgramTest : public ProgramTest {
 protected:
  SelftestProgramTest() : user_(home_) { sandbox_selftest_env(env_, home_, systemp_); }

  fs::path home_ = tmp_ / "home";
  fs::path systemp_ = tmp_ / "systemp";
  SelftestUserFiles user_;
};

TEST_F(SelftestProgramTest, EveryRoutePrintsItsLineAndTouchesNoFileOfTheUser) {
  const struct {
    std::vector<std::string> args;
    bool silent_listener;  // something holds the service port and never answers
  } cases[] = {
      {{"--selftest"}, false},
      {{"selftest"}, false},
      {{"gui", "--selftest"}, false},
      {{"selftest"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.silent_listener ? " with a silent listener" : ""));
    std::unique_ptr<service::LoopbackListener> listener;
    if (c.silent_listener) {
      auto bound = service::LoopbackListener::bind(0);
      ASSERT_EQ(bound.kind, service::LoopbackListener::Kind::listener) << bound.error;
      listener = std::move(bound.listener);
      env_.set("TARVOSSA_PORT", std::to_string(listener->address().port));
    }
    const auto home_before = selftest_tree(home_);
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 0u) << r.err;
    expect_selftest_line(r.out);
    user_.expect_unchanged();
    EXPECT_EQ(selftest_tree(home_), home_before);
    // The self-test's folder is gone, and nothing else was left in the temporary folder.
    EXPECT_TRUE(fs::is_empty(systemp_));
  }
}

TEST_F(SelftestProgramTest, AVehicleWithoutAGameFailsWithTheControllersTextAndCleansUp) {
  const auto home_before = selftest_tree(home_);
  const ProgramRun r = run({"--selftest", "--vehicle", "truck"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out, "");
  // The logger's start-up line comes first; the mode's text is the last line.
  EXPECT_TRUE(r.err.ends_with("\nLoad a vehicle before selecting its profile\n") ||
              r.err == "Load a vehicle before selecting its profile\n")
      << r.err;
  user_.expect_unchanged();
  EXPECT_EQ(selftest_tree(home_), home_before);
  EXPECT_TRUE(fs::is_empty(systemp_));
}

// In process: the environment the run sees, and what it leaves behind.
class SelftestRunTest : public ::testing::Test {
 protected:
  SelftestRunTest() : user_(home_) {
    sandbox_selftest_env(env_, home_, systemp_);
    env_.set("DROVARA_LOG_DIR", (tmp_ / "logs").string());
  }

  // What the controller factory saw while the run was going on.
  struct Seen {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<fs::path> temp_entries;  // the temporary folder's contents
    std::set<std::string> in_folder;     // variables naming a file in the self-test's folder
  };

  SelftestParts recording_parts(Seen& seen) {
    SelftestParts parts = SelftestParts::standard();
    parts.make_controller = [&seen, this]() -> util::Result<drive::AutopilotHandle> {
      auto controller = drive::LocalAutopilot::create().handle();
      for (const char* name : kSelftestEnvNames) seen.env[name] = platform::env_var(name);
      for (const auto& entry : fs::directory_iterator(systemp_)) seen.temp_entries.push_back(entry.path());
      // Compared while the folder exists: the system may spell the temporary folder its own way.
      for (const auto& [name, value] : seen.env) {
        std::error_code ec;
        if (value && seen.temp_entries.size() == 1 &&
            fs::equivalent(fs::path(*value).parent_path(), seen.temp_entries.front(), ec))
          seen.in_folder.insert(name);
      }
      return controller;
    };
    return parts;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  fs::path home_ = tmp_ / "home";
  fs::path systemp_ = tmp_ / "systemp";
  SelftestUserFiles user_;
};

TEST_F(SelftestRunTest, OwnFilesOnlyForWhatTheCallerDidNotNameAndTheEnvironmentPutBack) {
  const std::string pid = std::to_string(platform::current_process_id());
  const std::string shm = "Local\\Tarvossa.Selftest." + pid;
  // Files the caller named: the self-test reads them as they are (the controller may bring the
  // tuning file up to date, as it would for the caller's own program).
  const fs::path callers = tmp_ / "callers";
  fs::create_directories(callers);
  testing::write_file(callers / "config.json", "{\"features\":{\"gps_drive\":true}}\n");
  const std::string callers_config = (callers / "config.json").string();
  const std::string callers_tuning = (callers / "tuning.json").string();
  const std::string own = "(own)";  // the file of that name in the self-test's folder
  const struct {
    std::string name;
    std::map<std::string, std::string> given;     // set before the run
    std::map<std::string, std::string> during;    // seen by the controller
    bool folder;                                  // the self-test made its folder
    std::map<std::string, std::string> after;     // absent: unset after the run
  } cases[] = {
      {"nothing set", {}, {{"TARVOSSA_CONFIG", own}, {"TARVOSSA_TUNING", own}, {"TARVOSSA_SHM", shm}}, true, {}},
      {"config named",
       {{"TARVOSSA_CONFIG", callers_config}},
       {{"TARVOSSA_CONFIG", callers_config}, {"TARVOSSA_TUNING", own}, {"TARVOSSA_SHM", shm}},
       true,
       {{"TARVOSSA_CONFIG", callers_config}}},
      {"config empty",
       {{"TARVOSSA_CONFIG", ""}},
       {{"TARVOSSA_CONFIG", own}, {"TARVOSSA_TUNING", own}, {"TARVOSSA_SHM", shm}},
       true,
       {}},
      {"tuning named",
       {{"TARVOSSA_TUNING", callers_tuning}},
       {{"TARVOSSA_CONFIG", own}, {"TARVOSSA_TUNING", callers_tuning}, {"TARVOSSA_SHM", shm}},
       true,
       {{"TARVOSSA_TUNING", callers_tuning}}},
      {"config and tuning named",
       {{"TARVOSSA_CONFIG", callers_config}, {"TARVOSSA_TUNING", callers_tuning}},
       {{"TARVOSSA_CONFIG", callers_config}, {"TARVOSSA_TUNING", callers_tuning}, {"TARVOSSA_SHM", shm}},
       false,
       {{"TARVOSSA_CONFIG", callers_config}, {"TARVOSSA_TUNING", callers_tuning}}},
      {"section named",
       {{"TARVOSSA_SHM", "drovara-selftest-own-section"}},
       {{"TARVOSSA_CONFIG", own}, {"TARVOSSA_TUNING", own}, {"TARVOSSA_SHM", "drovara-selftest-own-section"}},
       true,
       {{"TARVOSSA_SHM", "drovara-selftest-own-section"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv run_env;
    for (const auto& [name, value] : c.given) run_env.set(name, value);
    Seen seen;
    std::ostringstream out;
    const util::Status result = run_selftest({}, recording_parts(seen), out);
    ASSERT_TRUE(result) << result.error().message;
    expect_selftest_line(out.str());

    ASSERT_EQ(seen.temp_entries.size(), c.folder ? 1u : 0u);
    if (c.folder) {
      const fs::path folder = seen.temp_entries.front();
      EXPECT_TRUE(folder.filename().string().starts_with("drovara_app_selftest_" + pid + "_")) << folder;
      for (const auto& [name, value] : c.during) {
        ASSERT_TRUE(seen.env[name]) << name;
        if (value != own) {
          EXPECT_EQ(*seen.env[name], value) << name;
          continue;
        }
        const fs::path file(*seen.env[name]);
        EXPECT_EQ(file.filename(), name == "TARVOSSA_CONFIG" ? "config.json" : "tuning.json") << name;
        EXPECT_TRUE(seen.in_folder.contains(name)) << *seen.env[name];
      }
    } else {
      for (const auto& [name, value] : c.during) EXPECT_EQ(seen.env[name], std::optional<std::string>(value)) << name;
    }
    for (const char* name : kSelftestEnvNames) {
      const auto it = c.after.find(name);
      EXPECT_EQ(platform::env_var(name), it == c.after.end() ? std::nullopt : std::optional<std::string>(it->second))
          << name;
    }
    EXPECT_TRUE(fs::is_empty(systemp_));
    user_.expect_unchanged();
    // The caller's configuration is only read: the preferences beside it are not written.
    EXPECT_EQ(testing::read_file(callers / "config.json"), "{\"features\":{\"gps_drive\":true}}\n");
    EXPECT_FALSE(fs::exists(callers / "ui-preferences.json"));
  }
}

TEST_F(SelftestRunTest, ThePredictableOldNameIsLeftToWhoeverMadeIt) {
  // Someone else made the folder (or a link to one of theirs) under the name a run of this
  // process could have taken; it and what it holds stay.
  const fs::path planted = systemp_ / ("drovara_app_selftest_" + std::to_string(platform::current_process_id()));
  fs::create_directories(planted);
  testing::write_file(planted / "theirs.txt", "not the self-test's");
  std::ostringstream out;
  const util::Status result = run_selftest({}, SelftestParts::standard(), out);
  ASSERT_TRUE(result) << result.error().message;
  expect_selftest_line(out.str());
  EXPECT_EQ(testing::read_file(planted / "theirs.txt"), "not the self-test's");
  EXPECT_EQ(std::distance(fs::directory_iterator(systemp_), fs::directory_iterator()), 1);
}

TEST_F(SelftestRunTest, AFolderThatCannotBeMadeEndsTheRunBeforeTheEnvironmentChanges) {
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env_.set(name, (tmp_ / "missing").string());
  std::ostringstream out;
  const util::Status result = run_selftest({}, SelftestParts::standard(), out);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Failed creating selftest temp dir: ")) << result.error().message;
  EXPECT_GT(result.error().message.size(), std::string("Failed creating selftest temp dir: ").size());
  for (const char* name : kSelftestEnvNames) EXPECT_EQ(platform::env_var(name), std::nullopt) << name;
  EXPECT_EQ(out.str(), "");
}

overlay::HudFrame selftest_solid_frame(std::int32_t width, std::int32_t height, std::uint8_t alpha) {
  overlay::HudFrame frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) frame.pixels[i] = alpha;
  return frame;
}

TEST_F(SelftestRunTest, ABrokenPartFailsWithItsTextAndTheCleanUpStillRuns) {
  const struct {
    std::string name;
    std::function<void(SelftestParts&)> break_part;
    std::string error;
  } cases[] = {
      {"blank frame",
       [](SelftestParts& p) { p.render = [](const overlay::StatusView&, std::int32_t) { return selftest_solid_frame(554, 368, 0); }; },
       "Rendered offscreen overlay buffer appears blank"},
      {"frame 319 wide",
       [](SelftestParts& p) { p.render = [](const overlay::StatusView&, std::int32_t) { return selftest_solid_frame(319, 368, 255); }; },
       "Rendered offscreen overlay dimensions unexpectedly small"},
      {"frame 259 high",
       [](SelftestParts& p) { p.render = [](const overlay::StatusView&, std::int32_t) { return selftest_solid_frame(554, 259, 255); }; },
       "Rendered offscreen overlay dimensions unexpectedly small"},
      {"broken conversion",
       [](SelftestParts& p) {
         // Colour without alpha: red above a zero alpha on every pixel.
         p.to_bgra = [](std::span<const std::uint8_t>, std::span<std::uint8_t> out) {
           for (std::size_t i = 2; i < out.size(); i += 4) out[i] = 1;
         };
       },
       "Premultiplied BGRA invariant violated"},
      {"status error",
       [](SelftestParts& p) {
         p.read_status = [](drive::Autopilot&) -> util::Result<Json> { return util::fail("connection reset by peer"); };
       },
       "Autopilot::status() failed: connection reset by peer"},
      {"status without assistance",
       [](SelftestParts& p) {
         p.read_status = [](drive::Autopilot& a) -> util::Result<Json> {
           Json status = a.status();
           status.erase("assistance");
           return status;
         };
       },
       "Status JSON missing 'assistance'"},
      {"status not an object",
       [](SelftestParts& p) { p.read_status = [](drive::Autopilot&) -> util::Result<Json> { return Json::array(); }; },
       "Status JSON missing 'features'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    SelftestParts parts = recording_parts(seen);
    c.break_part(parts);
    std::ostringstream out;
    const util::Status result = run_selftest({}, parts, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(out.str(), "");
    ASSERT_EQ(seen.temp_entries.size(), 1u);  // the folder was there during the run
    EXPECT_TRUE(fs::is_empty(systemp_));
    for (const char* name : kSelftestEnvNames) EXPECT_EQ(platform::env_var(name), std::nullopt) << name;
    user_.expect_unchanged();
  }
}

TEST(SelftestView, TheRouteIsVisibleIn3dOnlyWhileEveryPointIsBeforeTheCamera) {
  overlay::StatusView view = overlay::selftest_status_view();
  EXPECT_TRUE(route_visible_in_3d(view));
  // The camera stands 2 m behind the truck, pitched down, and sees from a depth of 1.2 m: its
  // near plane lies about 0.9 m behind the truck. A point 1 m behind is hidden, one 0.5 m behind
  // still shows (ahead is world -z at heading 0).
  view.preview_points.push_back({0, 1.0});
  EXPECT_FALSE(route_visible_in_3d(view));
  view.preview_points.back() = {0, 0.5};
  EXPECT_TRUE(route_visible_in_3d(view));
  // Turned round (half a turn), the whole route lies behind.
  view = overlay::selftest_status_view();
  view.heading = 0.5F;
  EXPECT_FALSE(route_visible_in_3d(view));
}

}  // namespace
}  // namespace drovara::app
