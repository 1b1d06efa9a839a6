#include "app/self_improve_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "drive/self_improve_files.hpp"
#include "platform/env.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

namespace fs = std::filesystem;
using drovara::testing::read_file;
using drovara::testing::ScopedEnv;
using drovara::testing::TempDir;
using drovara::testing::write_file;

// Compared as the whole message, so a change of wording in the command has to be made here too.
constexpr const char* kMissing = "Could not locate work/self-improve-loop.ps1; pass --script <path>";

// Adds the owner's bits to those the file already has, since a script without the execute bit
// cannot be started by name.
void write_executable(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  write_file(file, text);
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
}

// A folder of its own for the tuning file, the program and a stand-in "pwsh" that records its
// arguments, one a line, and exits with STUB_EXIT.
class SelfImproveTest : public ::testing::Test {
 protected:
  SelfImproveTest() {
#ifdef _WIN32
    skip_ = true;  // the stand-in "pwsh" is a shell script
#endif
    env_.set("TARVOSSA_TUNING", (tmp_ / "tuning" / "tuning.json").string());
    // A value inherited from the shell that runs the tests would be taken as the script whenever a
    // test passes none.
    env_.unset(std::string(kSelfImproveScriptEnv));
    env_.set("STUB_ARGS", args_file().string());
    env_.set("STUB_EXIT", "0");
    // printf repeats its format for each argument, so an argument with spaces stays on one line
    // and an empty one gives a blank line. The redirection truncates the file, so a later run
    // replaces the record of an earlier one.
    write_executable(tmp_ / "bin" / "pwsh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$STUB_ARGS\"\nexit \"$STUB_EXIT\"\n");
    const auto path = platform::env_var("PATH").value_or("/usr/bin:/bin");
    env_.set("PATH", (tmp_ / "bin").string() + ":" + path);
    fs::create_directories(tmp_ / "program");
  }

  fs::path args_file() const { return tmp_ / "pwsh-args.txt"; }
  bool pwsh_ran() const { return fs::exists(args_file()); }
  // The placeholder matches no expected argument list, so a comparison fails with a readable text
  // when nothing was started.
  std::string pwsh_args() const { return pwsh_ran() ? read_file(args_file()) : std::string("(not started)"); }

  // The program path names a file that is not created; its folder is what counts, as the default
  // script is looked for in "work" below it. The lambda and the output pointer refer to the
  // fixture, so the context must not outlive it.
  SelfImproveContext context() {
    SelfImproveContext c;
    c.program_path = [this] { return std::optional<fs::path>(tmp_ / "program" / "ets_ats_drovara"); };
    c.out = &out_;
    return c;
  }

  // The flags are positional: run(false, true, true, script) starts the loop with -RunOnce and
  // -DryRun, and a script of nullopt stands for a missing --script.
  util::Status run(bool status, bool once, bool dry_run, std::optional<std::string> script) {
    return run_self_improve_command(status, once, dry_run, script, context());
  }

  // Parses everything collected in out_, which is not cleared between runs, so it suits a test
  // that has printed one document. Text that does not parse fails the test and yields a null
  // value.
  util::Json printed() const {
    auto parsed = util::parse_json(out_.str());
    EXPECT_TRUE(parsed.has_value()) << out_.str();
    return parsed ? *parsed : util::Json{};
  }

  // GTEST_SKIP returns from the function it stands in, which does not compile in a constructor, so
  // the constructor only sets the flag.
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "the stand-in pwsh is a shell script, which Windows cannot start";
  }

  bool skip_ = false;
  // Declared before env_ and therefore destroyed after it, so the folder outlasts the variables
  // that point into it.
  TempDir tmp_;
  ScopedEnv env_;
  std::ostringstream out_;
};

// The order matters to pwsh: whatever follows the path after -File is handed to the script, so the
// loop's own flags must come last.
TEST_F(SelfImproveTest, StartsPwshWithTheScriptAndFlagsInOrder) {
  ASSERT_TRUE(run(false, true, true, "/some/where/loop.ps1"));
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n/some/where/loop.ps1\n-RunOnce\n-DryRun\n");
}

TEST_F(SelfImproveTest, PassesTheScriptAsOneArgumentWithoutAShell) {
  // A shell would split this at the spaces and the semicolon and run the touch, leaving a file
  // "pwned" in the working folder.
  const std::string script = "/odd path/$(touch pwned); loop.ps1";
  ASSERT_TRUE(run(false, false, false, script));
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n" + script + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(SelfImproveTest, NonZeroExitOfTheLoopIsReported) {
  env_.set("STUB_EXIT", "3");
  const auto result = run(false, true, false, "/x/loop.ps1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Outer self-improve loop exited with status exit code: 3");
}

TEST_F(SelfImproveTest, ScriptComesFromTheOptionThenTheEnvironment) {
  env_.set(std::string(kSelfImproveScriptEnv), "/from/env.ps1");
  ASSERT_TRUE(run(false, false, false, "/from/option.ps1"));
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n/from/option.ps1\n");
  ASSERT_TRUE(run(false, false, false, std::nullopt));
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n/from/env.ps1\n");
  // Set but empty still counts, as given.
  env_.set(std::string(kSelfImproveScriptEnv), "");
  ASSERT_TRUE(run(false, false, false, std::nullopt));
  // The empty script path is the blank last line; had the argument been dropped, the text would
  // end after "-File\n".
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n\n");
}

TEST_F(SelfImproveTest, DefaultScriptIsLookedUpBesideTheProgram) {
  const fs::path beside = tmp_ / "program" / "work" / "self-improve-loop.ps1";
  write_file(beside, "# loop");
  ASSERT_TRUE(run(false, false, false, std::nullopt));
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n" + beside.string() + "\n");
}

TEST_F(SelfImproveTest, FallbackScriptIsUsedWhenNothingElseIsFound) {
  const fs::path fallback = tmp_ / "shared" / "self-improve-loop.ps1";
  write_file(fallback, "# loop");
  auto c = context();
  c.fallback_script = fallback;
  ASSERT_TRUE(run_self_improve_command(false, false, false, std::nullopt, c));
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n" + fallback.string() + "\n");
}

// A script the search finds runs as this user: one that another user may change is passed over,
// beside the program and as the fallback alike; a script the user names is theirs to judge.
TEST_F(SelfImproveTest, AFoundScriptAnotherUserMayChangeIsPassedOver) {
  const fs::path beside = tmp_ / "program" / "work" / "self-improve-loop.ps1";
  const fs::path fallback = tmp_ / "shared" / "self-improve-loop.ps1";
  write_file(beside, "# loop");
  write_file(fallback, "# loop");
  auto c = context();
  c.fallback_script = fallback;
  struct Case {
    fs::perms beside, fallback;
    const char* runs;  // null: none
  };
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  // In the first case the script beside the program is writable by others, so the fallback runs.
  // In the second, group write rules out one and others write the other, which leaves none. In the
  // third, the script beside the program is acceptable and comes first, so the fallback's
  // permissions do not matter.
  const Case cases[] = {
      {own | fs::perms::others_write, own, "fallback"},
      {own | fs::perms::group_write, own | fs::perms::others_write, nullptr},
      {own, own | fs::perms::others_write, "beside"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.runs != nullptr ? cs.runs : "none");
    fs::permissions(beside, cs.beside);
    fs::permissions(fallback, cs.fallback);
    // Without this the second case would find the file written by the first and take it for a
    // start of its own.
    fs::remove(args_file());
    const auto result = run_self_improve_command(false, false, false, std::nullopt, c);
    if (cs.runs == nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, kMissing);
      EXPECT_FALSE(pwsh_ran());
    } else {
      ASSERT_TRUE(result) << result.error().message;
      const fs::path expected = std::string(cs.runs) == "beside" ? beside : fallback;
      EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n" + expected.string() + "\n");
    }
  }
  fs::permissions(beside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  ASSERT_TRUE(run(false, false, false, beside.string()));
  EXPECT_EQ(pwsh_args(), "-NoProfile\n-File\n" + beside.string() + "\n");
}

// Whoever chooses the working folder must not choose the script or the interpreter.
TEST_F(SelfImproveTest, NothingPlantedInTheWorkingFolderRuns) {
  const fs::path cwd = tmp_ / "cwd";
  write_file(cwd / "work" / "self-improve-loop.ps1", "# planted");
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  const auto result = run(false, false, false, std::nullopt);
  // Put back before the first ASSERT, which returns from the test on failure and would leave the
  // whole process in a folder that is about to be removed.
  fs::current_path(before);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kMissing);
  EXPECT_FALSE(pwsh_ran());
}

TEST_F(SelfImproveTest, MissingScriptFailsWithoutStartingAnything) {
  const auto result = run(false, true, true, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kMissing);
  EXPECT_FALSE(pwsh_ran());
}

TEST_F(SelfImproveTest, MissingPwshFailsTheLaunch) {
  env_.set("PATH", (tmp_ / "empty").string());
  const auto result = run(false, false, false, "/x/loop.ps1");
  ASSERT_FALSE(result);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's own reason open.
  EXPECT_EQ(result.error().message.rfind("Failed launching outer self-improve loop (/x/loop.ps1): ", 0), 0u)
      << result.error().message;
}

TEST_F(SelfImproveTest, PwshFromARelativeOrEmptyPathEntryIsNotUsed) {
  const fs::path cwd = tmp_ / "cwd";
  // These copies only create the arguments file, which is enough for pwsh_ran() to show that
  // either was started.
  write_executable(cwd / "pwsh", "#!/bin/sh\ntouch \"$STUB_ARGS\"\n");
  write_executable(cwd / "tools" / "pwsh", "#!/bin/sh\ntouch \"$STUB_ARGS\"\n");
  // An empty entry and "." both mean the working folder, and "tools" is relative to it, so each of
  // the three would lead to a planted pwsh. The last entry is absolute but holds none.
  env_.set("PATH", ":.:tools:" + (tmp_ / "empty").string());
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  const auto result = run(false, false, false, "/x/loop.ps1");
  fs::current_path(before);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("Failed launching outer self-improve loop (", 0), 0u);
  EXPECT_FALSE(pwsh_ran());
}

TEST_F(SelfImproveTest, LiveStatusIsPrintedWhenAServiceAnswers) {
  auto c = context();
  // The service's answer is printed as it came, without the live_service and state_path members
  // that the offline status adds.
  c.live_status = [] { return std::optional<util::Json>(util::Json{{"ok", true}, {"self_improve", {{"mode", "observing"}}}}); };
  ASSERT_TRUE(run_self_improve_command(true, false, false, std::nullopt, c));
  EXPECT_EQ(out_.str(), "{\n  \"ok\": true,\n  \"self_improve\": {\n    \"mode\": \"observing\"\n  }\n}\n");
}

TEST_F(SelfImproveTest, OfflineStatusWithoutStateFile) {
  auto c = context();
  c.live_status = [] { return std::optional<util::Json>(); };
  ASSERT_TRUE(run_self_improve_command(true, false, false, std::nullopt, c));
  const std::string state_path = (tmp_ / "tuning" / "self-improve-state.json").string();
  // The path goes through dump_compact so that its quotes and escapes match those of the printed
  // JSON.
  EXPECT_EQ(out_.str(), "{\n  \"live_service\": false,\n  \"ok\": true,\n  \"self_improve\": {\n    \"enabled\": true,\n"
                        "    \"mode\": \"offline\"\n  },\n  \"state_path\": " +
                            util::dump_compact(state_path) + "\n}\n");
}

TEST_F(SelfImproveTest, StatusOnlyPrintsEvenWithLoopFlags) {
  write_file(tmp_ / "program" / "work" / "self-improve-loop.ps1", "# loop");
  ASSERT_TRUE(run(true, true, true, "/x/loop.ps1"));
  EXPECT_FALSE(pwsh_ran());
  EXPECT_EQ(printed()["live_service"], false);
}

struct StateCase {
  const char* name;
  std::optional<std::string> file;  // absent: no state file
  std::string expected_state;       // compact JSON
};

TEST_F(SelfImproveTest, OfflineStatusShowsTheStateFileOrTheFallback) {
  const std::string fallback = R"({"enabled":true,"mode":"offline"})";
  // A file that parses is shown whole, whatever its type, so even an array replaces the fallback.
  // One stray letter after a complete object rejects the entire file, and the byte 0xFF can never
  // occur in UTF-8.
  const StateCase cases[] = {
      {"no file", std::nullopt, fallback},
      {"array", "[1, 2]", "[1,2]"},
      {"object", "{\"enabled\": false, \"generation\": 4}\n", R"({"enabled":false,"generation":4})"},
      {"stray letter", "{\"enabled\": false}x", fallback},
      {"empty", "", fallback},
      {"not UTF-8", "\"\xFF\"", fallback},
  };
  const fs::path state = tmp_ / "tuning" / "self-improve-state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's file, so that a case without one cannot read it.
    fs::remove(state, ec);
    if (c.file) write_file(state, *c.file);
    const util::Json status = offline_self_improve_status(self_improve_state_path());
    EXPECT_EQ(util::dump_compact(status), R"({"live_service":false,"ok":true,"self_improve":)" + c.expected_state +
                                              R"(,"state_path":)" + util::dump_compact(state.string()) + "}");
  }
}

// What another program may put at the state file gives the fallback at once.
TEST(SelfImproveOfflineStatus, AnOversizedDeepOrNonRegularStateFileGivesTheFallbackAtOnce) {
  TempDir tmp;
  const fs::path state = tmp / "self-improve-state.json";
  const util::Json fallback{{"enabled", true}, {"mode", "offline"}};
  for (const auto& hostile : ::drovara::testing::hostile_files(drive::kMaxStateFileBytes, drive::kMaxStateFileDepth)) {
    hostile.put(state);
    // The time is checked after the call returns, so a slow refusal fails here, while a read that
    // never returned would hang the test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(offline_self_improve_status(state)["self_improve"], fallback) << hostile.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, ::drovara::testing::kPromptRefusal) << hostile.what;
  }
}

TEST_F(SelfImproveTest, StatePathFollowsTheTuningPath) {
  const fs::path other = tmp_ / "elsewhere";
  write_file(other / "self-improve-state.json", "[1,2]");
  // Only the folder of the tuning path is used: "my-tuning.json" has no part in the state file's
  // name, which is fixed.
  env_.set("TARVOSSA_TUNING", (other / "my-tuning.json").string());
  EXPECT_EQ(self_improve_state_path(), other / "self-improve-state.json");
  ASSERT_TRUE(run(true, false, false, std::nullopt));
  const util::Json status = printed();
  EXPECT_EQ(status["self_improve"], util::Json::parse("[1,2]"));
  EXPECT_EQ(status["state_path"], (other / "self-improve-state.json").string());
  // A tuning path without a folder leaves the bare name, relative to the working folder.
  env_.set("TARVOSSA_TUNING", "tuning.json");
  EXPECT_EQ(self_improve_state_path(), fs::path("self-improve-state.json"));
}

}  // namespace
}  // namespace drovara::app
