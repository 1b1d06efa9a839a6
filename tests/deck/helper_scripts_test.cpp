// The helper-script keys against real processes: a stub "pwsh" first on PATH records its
// arguments and sleeps; pid files, queue and cursor files live in a temporary app-data folder.

#include "deck/helper_scripts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "deck_fixture.hpp"
#include "drive/self_improve_files.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_handle.hpp"
#include "platform/process_spawn.hpp"
#include "support/eventually.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace drovara::deck {
namespace {

namespace fs = std::filesystem;
using actions::HelperScript;
using actions::ToggleOutcome;
using namespace std::chrono_literals;

// Writes its own path and arguments, one per line, to argv.<pid> beside itself. The file is
// written under a .tmp name and then renamed, so a reader that finds the final name finds it
// complete. The sleep runs as a child of the shell, so a stop has to end the whole tree, not just
// the started process.
constexpr const char* kRecordingStub =
    "#!/bin/sh\nout=\"$(dirname \"$0\")/argv.$$\"\nprintf '%s\\n' \"$0\" \"$@\" > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n"
    "sleep 600\n";
// The same, deaf to SIGTERM (the sleep inherits the ignored signal).
constexpr const char* kStubbornStub =
    "#!/bin/sh\ntrap '' TERM\nout=\"$(dirname \"$0\")/argv.$$\"\nprintf '%s\\n' \"$0\" \"$@\" > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\nsleep 600\n";

// Returns the lines without their line ends. A file that cannot be opened gives an empty list.
std::vector<std::string> helper_test_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts real processes but points everything they depend on into a temporary folder: the program
// search path, the app-data folder and the places where scripts are looked for. Time comes from a
// virtual clock.
class HelperScriptTest : public DeckTest {
 protected:
  HelperScriptTest() {
    // Replaces the state made by the base fixture with one that uses clock_, so that the age of
    // the cached queue count moves just when a test advances it.
    state_ = std::make_shared<actions::BackendState>(
        drive::AutopilotHandle(fake_), [sent = sent_](std::string text) { sent->push(std::move(text)); }, false,
        clock_);
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.unset("TARVOSSA_TUNING");
    // The stub's folder comes first, so its pwsh is found before an installed one. The system
    // folders stay because the stub needs dirname, mv and sleep.
    env_.set("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin");
    // A script path set in the environment of whoever runs the tests would take precedence over
    // the ones placed here.
    env_.unset("DROVARA_AI_HUD_SCRIPT");
    env_.unset("DROVARA_SELF_IMPROVE_SCRIPT");
    fs::create_directories(tmp_ / "appdata" / "tarvossa");
    fs::create_directories(tmp_ / "bin");
    // The program path serves to locate the work folder beside it; no file is created at the path
    // itself.
    state_->helper_places = {tmp_ / "app" / "drovara_backend", {}, {}};
    place_script(tmp_ / "app" / "work" / "ai-hud.ps1");
    place_script(tmp_ / "app" / "work" / "self-improve-loop.ps1");
  }

  void SetUp() override {
#ifdef _WIN32
    // Skipping here keeps the test body from running, while TearDown still runs.
    GTEST_SKIP() << "the stub interpreter is a POSIX shell script";
#endif
  }

  // Nothing started here may outlive the test.
  void TearDown() override {
    // First the children the state still holds. The wait gives each up to five seconds to be gone
    // before the test goes on.
    for (auto* slot : {&state_->ai_hud_child, &state_->outer_loop_child}) {
      if (*slot && (*slot)->terminate_tree(true)) (void)(*slot)->wait_for(5s);
    }
    // Then every stub that recorded itself, which also covers those started by a test directly and
    // those no longer held in a slot. A process that has already ended cannot be opened and is
    // passed over.
    for (const auto& pid : stub_pids()) {
      platform::OsError error;
      if (auto process = platform::ProcessHandle::open(pid, error); process && process->terminate_tree(true))
        (void)process->wait_for(5s);
    }
  }

  // The content does not matter, since the stub records the script's path and does not read the
  // file.
  static void place_script(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "# helper\n");
  }
  void install_stub(const char* text) {
    testing::write_file(tmp_ / "bin" / "pwsh", text);
    // Without the execute permission the stub could not be started. Replacing the mode leaves the
    // owner as the one with access.
    fs::permissions(tmp_ / "bin" / "pwsh", fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path app_data() const { return tmp_ / "appdata" / "tarvossa"; }
  // Finds the stubs through the names of their records: "argv.4321" gives 4321. Names still ending
  // in .tmp are left out as unfinished. A folder that cannot be listed gives an empty result.
  std::vector<std::uint32_t> stub_pids() const {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp_ / "bin", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("argv.") && !name.ends_with(".tmp")) pids.push_back(std::stoul(name.substr(5)));
    }
    return pids;
  }
  // The arguments the stub of this pid recorded, once it has.
  std::vector<std::string> recorded_argv(std::uint32_t pid) {
    // The file's existence is enough to wait for, because the stub renames it into place when it
    // is complete. For the stubborn stub it also means that its trap is already set.
    const fs::path file = tmp_ / "bin" / ("argv." + std::to_string(pid));
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(file); }));
    return helper_test_lines(file);
  }
  // The outcome, or a test failure with the error.
  std::optional<ToggleOutcome> toggled(HelperScript script) {
    auto outcome = actions::toggle_helper_script(*state_, script);
    // The message is evaluated just when the expectation fails, so error() is not called on a
    // success.
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? std::optional<ToggleOutcome>(*outcome) : std::nullopt;
  }
  // A refusal becomes an empty path, so that tests can compare paths directly.
  static fs::path resolved(HelperScript script, const actions::HelperPlaces& places) {
    auto path = actions::resolve_helper_script(script, places);
    return path ? *path : fs::path();
  }
  // Gives 0 when the slot is empty. The slot is read under tools_lock because a toggle holds that
  // lock while it works.
  std::uint32_t child_pid(HelperScript script) {
    std::lock_guard lock(state_->tools_lock);
    auto& slot = script == HelperScript::AiHud ? state_->ai_hud_child : state_->outer_loop_child;
    return slot ? slot->pid() : 0;
  }
  // Opened while the process still runs, so that its end can be checked after a stop, when the
  // state has let go of the child.
  std::unique_ptr<platform::ProcessHandle> open_process(std::uint32_t pid) {
    platform::OsError error;
    auto process = platform::ProcessHandle::open(pid, error);
    EXPECT_TRUE(process) << error.message;
    return process;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  testing::VirtualClock clock_;
};

// Blanks around the number are accepted, blanks inside are not, and a plus needs a digit after it.
// 4294967295 is the largest 32-bit value; 4294967296 must be refused, not wrapped to 0. A 0 parses
// here, and it is the status check that treats it as stale.
TEST(PidText, AcceptsBlanksAndOnePlusOnly) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {" 1234\r\n", 1234u}, {"+42", 42u},       {"4294967295", 4294967295u}, {"0", 0u},
      {"-5", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt},       {"4294967296", std::nullopt},
      {"+", std::nullopt},  {"++1", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(actions::parse_pid_text(c.text), c.pid);
  }
}

TEST_F(HelperScriptTest, UnreadablePidFilesAreKeptAndAZeroIsStale) {
  const fs::path pid_file = app_data() / "self-improve-outer.pid";
  for (const char* text : {"-5", "12a", "", "4294967296"}) {
    SCOPED_TRACE(text);
    testing::write_file(pid_file, text);
    // The status is false for unreadable and stale files alike. What differs is the file: text
    // that is no pid is kept as it was, while a 0 is removed.
    EXPECT_FALSE(actions::read_outer_loop_status(*state_));
    EXPECT_EQ(testing::read_file(pid_file), text);
  }
  testing::write_file(pid_file, "0");
  EXPECT_FALSE(actions::read_outer_loop_status(*state_));
  EXPECT_FALSE(fs::exists(pid_file));

  // The toggle leaves a stale file alone and starts the script (the AI HUD writes no pid file).
  install_stub(kRecordingStub);
  testing::write_file(app_data() / "ai-hud.pid", "0");
  EXPECT_EQ(toggled(HelperScript::AiHud), ToggleOutcome::started);
  EXPECT_EQ(testing::read_file(app_data() / "ai-hud.pid"), "0");
  // The pid must come from the started child, since the pid file still says 0.
  EXPECT_NE(child_pid(HelperScript::AiHud), 0u);
}

// Runs both scripts through a full cycle by key presses: the first press starts the script and the
// second stops it. The start answers with showOk, the stop with nothing, and both are logged with
// the pid.
TEST_F(HelperScriptTest, StartRunsTheStubWithTheExactArgumentsAndAToggleStopsIt) {
  install_stub(kRecordingStub);
  const fs::path stub = tmp_ / "bin" / "pwsh";
  const struct {
    HelperScript script;
    const char* kind;
    std::vector<std::string> args;
    // Format texts filled in at run time once the pid is known. The outer loop's text also takes
    // the script path.
    const char* started;
    const char* stopped;
  } cases[] = {
      {HelperScript::AiHud, "aihud", {"-STA", "-NoProfile", "-WindowStyle", "Hidden", "-File"},
       "launched AI Veridurev mini-HUD (pid={})", "closed AI Veridurev mini-HUD (pid={})"},
      {HelperScript::OuterLoop, "outerloop", {"-NoProfile", "-WindowStyle", "Hidden", "-File"},
       "started outer AI self-improve loop (pid={}, script={})", "stopped outer AI self-improve loop (pid={})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path script = tmp_ / "app" / "work" / (c.script == HelperScript::AiHud ? "ai-hud.ps1" : "self-improve-loop.ps1");
    appear(c.kind, c.kind);
    // Drops whatever the appearance sent, so that just the answer to the press is compared.
    sent_->take();
    log_.clear();
    press(c.kind);
    EXPECT_EQ(sent_->take(), std::vector<std::string>{R"({"context":")" + std::string(c.kind) + R"(","event":"showOk"})"});
    const std::uint32_t pid = child_pid(c.script);
    ASSERT_NE(pid, 0u);
    // The stub records its own path first, so the list starts with the full path found through
    // PATH, followed by the options and, last, the script.
    std::vector<std::string> expected{stub.string()};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    expected.push_back(script.string());
    EXPECT_EQ(recorded_argv(pid), expected);
    if (c.script == HelperScript::OuterLoop) {
      // Only the outer loop leaves a pid file, ending in a line break. That file lets another
      // backend recognise the loop.
      EXPECT_EQ(testing::read_file(app_data() / "self-improve-outer.pid"), std::to_string(pid) + "\n");
    } else {
      EXPECT_FALSE(fs::exists(app_data() / "ai-hud.pid"));
    }
    EXPECT_TRUE(actions::read_helper_status(*state_, c.script));
    const auto infos = log_.messages(config::LogLevel::info);
    // Searches the whole list, because other info lines may stand beside the start message.
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        c.script == HelperScript::OuterLoop ? fmt::format(fmt::runtime(c.started), pid, script.string())
                                                            : fmt::format(fmt::runtime(c.started), pid)),
              infos.end());

    // Must be opened before the second press, or there would be no handle with which to check that
    // the process ended.
    auto process = open_process(pid);
    ASSERT_TRUE(process);
    press(c.kind);
    EXPECT_TRUE(sent_->take().empty());  // a stop answers nothing
    // A wait of 0 ms succeeds only if the process is already gone, so the press must have waited
    // for the end before returning.
    EXPECT_TRUE(process->wait_for(0ms));
    EXPECT_EQ(child_pid(c.script), 0u);
    EXPECT_FALSE(fs::exists(app_data() / "self-improve-outer.pid"));
    EXPECT_FALSE(actions::read_helper_status(*state_, c.script));
    const auto after = log_.messages(config::LogLevel::info);
    EXPECT_EQ(after.back(), fmt::format(fmt::runtime(c.stopped), pid));
  }
}

TEST_F(HelperScriptTest, AToggleStopsTheVerifiedScriptOfAPidFileWithAnEmptySlot) {
  install_stub(kRecordingStub);
  // Started by another backend: known here only through its pid file.
  platform::SpawnOptions options;
  // Gives the process a group of its own, so that ending its tree does not reach the test itself.
  options.own_process_group = true;
  platform::OsError error;
  // The script path lies outside the places this state would start it from, and no file exists
  // there. It is recognised all the same, so the check cannot depend on the exact path.
  auto other = platform::ChildProcess::spawn(
      tmp_ / "bin" / "pwsh", {"-NoProfile", "-File", (tmp_ / "elsewhere" / "self-improve-loop.ps1").string()}, options,
      error);
  ASSERT_TRUE(other) << error.message;
  (void)recorded_argv(other->pid());
  testing::write_file(app_data() / "self-improve-outer.pid", std::to_string(other->pid()) + "\n");
  EXPECT_TRUE(actions::read_outer_loop_status(*state_));

  // The slot is empty, so without the pid file this toggle would start a second loop.
  EXPECT_EQ(toggled(HelperScript::OuterLoop), ToggleOutcome::stopped);
  // 128 + 15 is the usual exit code for an end by SIGTERM, so the polite request was enough and no
  // forced kill was needed.
  EXPECT_EQ(other->wait_for(0ms), 128 + 15);
  EXPECT_FALSE(fs::exists(app_data() / "self-improve-outer.pid"));
  EXPECT_EQ(stub_pids().size(), 1u);  // nothing new was started
}

// A pid file whose id now belongs to an unrelated process: nothing is killed, the file counts as
// stale, and the toggle starts the script.
TEST_F(HelperScriptTest, APidFileNamingAnUnrelatedProcessKillsNothing) {
  install_stub(kRecordingStub);
  // A plain sleep is alive and has a valid pid, but its command line names no helper script.
  const auto sleep = platform::find_program_on_path("sleep");
  ASSERT_TRUE(sleep);
  platform::SpawnOptions options;
  options.own_process_group = true;
  platform::OsError error;
  auto unrelated = platform::ChildProcess::spawn(*sleep, {"600"}, options, error);
  ASSERT_TRUE(unrelated) << error.message;
  const std::string pid_text = std::to_string(unrelated->pid()) + "\n";
  testing::write_file(app_data() / "ai-hud.pid", pid_text);

  EXPECT_EQ(toggled(HelperScript::AiHud), ToggleOutcome::started);
  // The 50 ms leave time for a signal sent by mistake to take effect; a false result means the
  // process still runs.
  EXPECT_FALSE(unrelated->wait_for(50ms));
  EXPECT_EQ(testing::read_file(app_data() / "ai-hud.pid"), pid_text);
  EXPECT_NE(child_pid(HelperScript::AiHud), 0u);

  // The same pid in the outer loop's file: reading the status removes the file, whereas the toggle
  // above left the AI HUD's file in place. In both cases the process itself is left alone.
  testing::write_file(app_data() / "self-improve-outer.pid", pid_text);
  EXPECT_FALSE(actions::read_outer_loop_status(*state_));
  EXPECT_FALSE(fs::exists(app_data() / "self-improve-outer.pid"));
  EXPECT_FALSE(unrelated->wait_for(0ms));
}

// The stub ignores SIGTERM: the stop kills it after its bounded wait, and the key worker holds
// no release_lock meanwhile.
TEST_F(HelperScriptTest, AStubThatIgnoresTheRequestIsKilledAndTheButtonLockStaysFree) {
  install_stub(kStubbornStub);
  appear("hud", "aihud");
  press("hud");
  const std::uint32_t pid = child_pid(HelperScript::AiHud);
  ASSERT_NE(pid, 0u);
  (void)recorded_argv(pid);  // its trap is set by now
  auto process = open_process(pid);
  ASSERT_TRUE(process);

  // The second press stops the script and blocks until that is done, so it runs on its own thread
  // while this one looks at the locks.
  std::thread key([&] { press("hud"); });
  // The toggle holds tools_lock for the whole stop.
  const bool stopping = testing::eventually([&] {
    // Failing to get the lock means that the toggle holds it, so the stop is under way. When the
    // lock is free it is given back at once, or the toggle could not begin.
    if (!state_->tools_lock.try_lock()) return true;
    state_->tools_lock.unlock();
    return false;
  });
  bool release_free = false;
  // Tried while the stop is still waiting for the stub. Success shows that button releases are not
  // held up by it.
  if (state_->release_lock.try_lock()) {
    release_free = true;
    state_->release_lock.unlock();
  }
  key.join();
  // The results are checked after the join, so that no check can leave the test while the thread
  // is still running.
  EXPECT_TRUE(stopping);
  EXPECT_TRUE(release_free);
  EXPECT_TRUE(process->wait_for(0ms));
  EXPECT_EQ(child_pid(HelperScript::AiHud), 0u);
  // A warning with this text would mean that the stop gave up before the process had ended.
  for (const auto& warning : log_.messages(config::LogLevel::warn)) EXPECT_EQ(warning.find("still runs"), std::string::npos);
}

TEST_F(HelperScriptTest, NoInterpreterIsAnAlertNamingTheLastTry) {
  // Points PATH at a folder that was never created, so neither pwsh nor powershell.exe is found.
  // The error names powershell.exe because it is tried last.
  env_.set("PATH", (tmp_ / "nothing").string());
  appear("loop", "outerloop");
  sent_->take();
  press("loop");
  EXPECT_EQ(sent_->take(), std::vector<std::string>{R"({"context":"loop","event":"showAlert"})"});
  const auto warnings = log_.messages(config::LogLevel::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), "outerloop: failed to launch outer AI loop (powershell.exe: No such file or directory (os error 2))");
  // A start that failed must leave no pid file behind, or a later toggle would look for a loop
  // that never ran.
  EXPECT_FALSE(fs::exists(app_data() / "self-improve-outer.pid"));
  // Called directly, the toggle returns the bare message; through a key, the log puts the key's
  // kind in front of it.
  EXPECT_EQ(actions::toggle_helper_script(*state_, HelperScript::AiHud).error().message,
            "failed to launch ai-hud.ps1 (powershell.exe: No such file or directory (os error 2))");
}

// Changes the current folder for the whole process and restores it when the scope ends, even if a
// failed assertion leaves the test early. The old folder is saved before the change.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~CurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Walks through the search order by adding one place at a time. For the AI HUD the environment
// variable comes before the work folder beside the program. Scripts in the current folder or
// further up must not be picked up at any point.
TEST_F(HelperScriptTest, ScriptsComeOnlyFromTrustedPlaces) {
  const fs::path own = tmp_ / "app" / "work" / "ai-hud.ps1";
  // Planted in the current folder and beside a parent of the program's folder.
  fs::create_directories(tmp_ / "cwd");
  place_script(tmp_ / "cwd" / "work" / "ai-hud.ps1");
  place_script(tmp_ / "work" / "ai-hud.ps1");
  CurrentFolder cwd(tmp_ / "cwd");
  const auto& places = state_->helper_places;

  EXPECT_EQ(resolved(HelperScript::AiHud, places), own);
  // The path exists but is not a file, so the search goes on to the program's folder instead of
  // failing.
  env_.set("DROVARA_AI_HUD_SCRIPT", (tmp_ / "cwd").string());  // a folder: skipped
  EXPECT_EQ(resolved(HelperScript::AiHud, places), own);
  place_script(tmp_ / "env" / "hud.ps1");
  env_.set("DROVARA_AI_HUD_SCRIPT", (tmp_ / "env" / "hud.ps1").string());
  EXPECT_EQ(resolved(HelperScript::AiHud, places), tmp_ / "env" / "hud.ps1");

  // The outer loop: its settings file, then the build's fallback, then the program's folder.
  place_script(tmp_ / "llm" / "loop.ps1");
  place_script(tmp_ / "fallback" / "loop.ps1");
  testing::write_file(app_data() / "self-improve-llm.json", R"({"script_path":")" + (tmp_ / "llm" / "loop.ps1").string() + R"("})");
  // A copy, so that the fallback set here does not change the places held by the state.
  auto with_fallback = places;
  with_fallback.outer_loop_fallback = tmp_ / "fallback" / "loop.ps1";
  EXPECT_EQ(resolved(HelperScript::OuterLoop, with_fallback), tmp_ / "llm" / "loop.ps1");
  // A settings file that does not parse counts as naming no script, so the next place in the order
  // is used.
  testing::write_file(app_data() / "self-improve-llm.json", "{not json");
  EXPECT_EQ(resolved(HelperScript::OuterLoop, with_fallback), tmp_ / "fallback" / "loop.ps1");
  EXPECT_EQ(resolved(HelperScript::OuterLoop, places), tmp_ / "app" / "work" / "self-improve-loop.ps1");

  // A file another user may change is refused, and nothing else is looked for.
  env_.unset("DROVARA_AI_HUD_SCRIPT");
  // The script is still the right one in the right place; only its permission changes. That alone
  // must turn the result into "not found", with one warning that names the path.
  fs::permissions(own, fs::perms::others_write, fs::perm_options::add);
  log_.clear();
  const auto refused = actions::resolve_helper_script(HelperScript::AiHud, places);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ai-hud.ps1 not found");
  const auto warnings = log_.messages(config::LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(own.string()), std::string::npos);
  // With no override set and no program path there is no place left to look in.
  auto no_program = places;
  no_program.program.reset();
  EXPECT_FALSE(actions::resolve_helper_script(HelperScript::AiHud, no_program));
}

TEST_F(HelperScriptTest, AppDataFolderFallsBackToTheProfileThenTheCurrentFolder) {
  env_.unset("APPDATA");
  env_.set("USERPROFILE", (tmp_ / "profile").string());
  EXPECT_EQ(actions::resolve_app_data_dir(), tmp_ / "profile" / "tarvossa");
  env_.unset("USERPROFILE");
  // With neither variable set the result is a relative path, which depends on the folder the
  // program runs in.
  EXPECT_EQ(actions::resolve_app_data_dir(), fs::path(".") / "tarvossa");
}

// The controller's tuner writes its queue beside tuning.json: with TARVOSSA_TUNING elsewhere the
// count follows it there, not the app-data folder.
TEST_F(HelperScriptTest, PendingCountReadsTheQueueWhereTheTunerWritesIt) {
  env_.set("TARVOSSA_TUNING", (tmp_ / "tuning" / "tuning.json").string());
  testing::write_file(app_data() / "self-improve-queue.jsonl", "{\"episode_id\":\"elsewhere\"}\n");
  testing::write_file(tmp_ / "tuning" / "self-improve-queue.jsonl", "{\"episode_id\":\"a\"}\n{\"episode_id\":\"b\"}\n");
  // The queue in the tuning folder holds "a" and "b", and this cursor marks "a" as processed,
  // which leaves 1. Had the cursor been looked for in the app-data folder, nothing would be
  // subtracted and the count would be 2.
  testing::write_file(tmp_ / "tuning" / "self-improve-outer-cursor.json", R"({"processed_episodes":["a"]})");
  EXPECT_EQ(actions::count_pending_queue(*state_), 1u);
}

// Counting the queue starts no script, so it runs on Windows too.
class QueueCountTest : public HelperScriptTest {
  // Replaces the inherited SetUp, and with it the skip on Windows.
  void SetUp() override {}
};

// What another program may put at the queue is refused at once and the last count stands; a
// line nested too deep is skipped as one that does not parse.
TEST_F(QueueCountTest, AnOversizedOrNonRegularQueueKeepsTheLastCountAndADeepLineIsSkipped) {
  const fs::path queue = app_data() / "self-improve-queue.jsonl";
  // Maps each kind of hostile file to the count expected after it. A file that is refused leaves
  // the last count of 2. The deep one is read, but its line is skipped, so it gives 0.
  const std::map<std::string, std::uint64_t> expected = {{"oversized", 2}, {"deep", 0}, {"folder", 2}, {"fifo", 2}};
  for (const auto& hostile :
       testing::hostile_files(drive::kMaxQueueFileBytes, drive::kMaxQueueLineDepth, R"("episode_id":"z",)")) {
    testing::write_file(queue, "{\"episode_id\":\"a\"}\n{\"episode_id\":\"b\"}\n");
    // Makes the cached count old enough that the next call reads the file again.
    clock_.advance(2s);
    // Sets the last good count to 2 just before the hostile file takes the queue's place.
    ASSERT_EQ(actions::count_pending_queue(*state_), 2u);
    hostile.put(queue);
    clock_.advance(2s);
    // Measures with the real clock, since the virtual one would not show a delay. Opening a fifo
    // for reading, for example, can block until something opens it for writing.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(actions::count_pending_queue(*state_), expected.at(hostile.what)) << hostile.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kPromptRefusal) << hostile.what;
    // The hostile entry may be a folder, which a plain remove would refuse if it is not empty.
    fs::remove_all(queue);
  }
}

TEST_F(HelperScriptTest, PendingCountReadsTheQueueAtMostOnceInTwoSeconds) {
  const fs::path queue = app_data() / "self-improve-queue.jsonl";
  EXPECT_EQ(actions::count_pending_queue(*state_), 0u);  // no queue file
  clock_.advance(2s);
  // Four lines count: "a", "b" with blanks around it, "a" once more, and "c", which has no line
  // end. Blank lines, text that is not JSON, a numeric id, an array and an object without
  // episode_id are skipped. Repeated ids are counted each time.
  testing::write_file(queue,
                      "{\"episode_id\":\"a\"}\n\n   \nnot json\n{\"episode_id\":7}\n  {\"episode_id\":\"b\"} \r\n"
                      "{\"episode_id\":\"a\"}\n[1]\n{\"other\":\"c\"}\n{\"episode_id\":\"c\"}");
  EXPECT_EQ(actions::count_pending_queue(*state_), 4u);  // no cursor file
  clock_.advance(2s);
  // "a" and "c" are processed, which removes both "a" lines and "c" and leaves "b". The number in
  // the list is ignored.
  testing::write_file(app_data() / "self-improve-outer-cursor.json", R"({"processed_episodes":["a",5,"c"]})");
  EXPECT_EQ(actions::count_pending_queue(*state_), 1u);

  // Within 2 s the files are not read again...
  std::ofstream(queue, std::ios::app) << "\n{\"episode_id\":\"d\"}\n";
  // The added "d" is not seen at 1999 ms but is at 2000 ms, so the cache holds for less than two
  // full seconds: the count goes from 1 to 2.
  clock_.advance(1999ms);
  EXPECT_EQ(actions::count_pending_queue(*state_), 1u);
  clock_.advance(1ms);
  EXPECT_EQ(actions::count_pending_queue(*state_), 2u);

  // ... unless the outer loop was started or stopped in between.
  std::ofstream(queue, std::ios::app) << "{\"episode_id\":\"e\"}\n";
  install_stub(kRecordingStub);
  // Starting the loop drops the cached count, so "e" is seen without moving the clock, giving 3.
  // The stop further down does the same for "f", giving 4.
  EXPECT_EQ(toggled(HelperScript::OuterLoop), ToggleOutcome::started);
  EXPECT_EQ(actions::count_pending_queue(*state_), 3u);
  std::ofstream(queue, std::ios::app) << "{\"episode_id\":\"f\"}\n";
  EXPECT_EQ(toggled(HelperScript::OuterLoop), ToggleOutcome::stopped);
  EXPECT_EQ(actions::count_pending_queue(*state_), 4u);
  // A cache stamped after the clock's time is served too.
  std::ofstream(queue, std::ios::app) << "{\"episode_id\":\"g\"}\n";
  {
    std::lock_guard lock(state_->tools_lock);
    // Stamped ten seconds ahead and holding a number the file cannot give: reading the queue would
    // yield 5. Getting 9 shows that an entry from the future counts as fresh.
    state_->queue_count_cache = actions::QueueCount{clock_.steady_now() + 10s, 9};
  }
  EXPECT_EQ(actions::count_pending_queue(*state_), 9u);
}

}  // namespace
}  // namespace drovara::deck
