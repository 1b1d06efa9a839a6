/*
 * Checks how programs are started, what they receive and how their end is reported. Most tests
 * write a small shell script into a temporary folder, run it to its end with its output sent to
 * files, and compare those files with what the script should have seen. To test quoting on Windows
 * as well, the test program starts itself with a filter that picks one child-only test, and an
 * environment variable tells that test where to write. The rest covers the text for an exit status
 * and the search for a program along PATH.
 */
#include "platform/process_spawn.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/utf8_path.hpp"
#include "support/temp_env.hpp"

namespace drovara::platform {
namespace {

namespace fs = std::filesystem;

void write_executable(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  testing::write_file(file, text);
  // Added to the mode the file was created with; without the execute bit the system refuses to
  // start the script.
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
}

TEST(ExitStatusText, CodesAndSignals) {
  EXPECT_EQ(exit_status_text({false, 0}), "exit code: 0");
  EXPECT_EQ(exit_status_text({false, 3}), "exit code: 3");
  // The largest value a signed 32-bit code can hold is still written in decimal; the Windows
  // exception code below, with its top bit set, comes out in hexadecimal.
  EXPECT_EQ(exit_status_text({false, 0x7fffffffu}), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text({false, 0xc0000005u}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({true, 9}), "signal: 9");
}

TEST(RunProcess, PassesArgumentsVerbatimAndReportsTheExitCode) {
#ifdef _WIN32
  GTEST_SKIP() << "the child is a POSIX shell script";
#endif
  testing::TempDir tmp;
  const fs::path script = tmp / "child";
  // The shell's printf repeats its format for each argument, so every one gets its own brackets
  // and an empty one shows as []. Had a shell parsed the arguments on the way, $HOME would be
  // expanded and * turned into file names.
  write_executable(script, "#!/bin/sh\nprintf '[%s]' \"$@\"\nprintf 'err' >&2\nexit 7\n");
  SpawnOptions options;
  options.stdout_file = tmp / "out";
  options.stderr_file = tmp / "err";
  OsError error;
  const auto exit = run_process(script, {"a b", "", "$HOME;x", "*"}, error, options);
  ASSERT_TRUE(exit) << error.message;
  EXPECT_FALSE(exit->signalled);
  EXPECT_EQ(exit->code, 7u);
  EXPECT_FALSE(exit->success());
  EXPECT_EQ(testing::read_file(tmp / "out"), "[a b][][$HOME;x][*]");
  EXPECT_EQ(testing::read_file(tmp / "err"), "err");
}

TEST(RunProcess, ReadsStandardInputFromTheGivenFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the child is a POSIX shell script";
#endif
  testing::TempDir tmp;
  const fs::path script = tmp / "child";
  // The loop ends only at the end of its input, so the run finishes because the file does. Its
  // status is that of the last printf, 0.
  write_executable(script, "#!/bin/sh\nwhile read -r line; do printf '<%s>' \"$line\"; done\n");
  testing::write_file(tmp / "in", "one\ntwo words\n");
  SpawnOptions options;
  options.stdin_file = tmp / "in";
  options.stdout_file = tmp / "out";
  OsError error;
  const auto exit = run_process(script, {}, error, options);
  ASSERT_TRUE(exit) << error.message;
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(testing::read_file(tmp / "out"), "<one><two words>");
}

TEST(RunProcess, ReportsASignal) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows processes are not ended by signals";
#endif
  testing::TempDir tmp;
  const fs::path script = tmp / "child";
  write_executable(script, "#!/bin/sh\nkill -KILL $$\n");
  OsError error;
  const auto exit = run_process(script, {}, error);
  ASSERT_TRUE(exit) << error.message;
  EXPECT_TRUE(exit->signalled);
  // Here the code is the bare signal number with the flag beside it, not 128 + 9 = 137 as
  // ChildProcess::wait would give.
  EXPECT_EQ(exit->code, 9u);
}

// Runs only as the child of the test below: writes the arguments it got after its own filter, one
// per line in brackets, to the file DROVARA_ECHO_CHILD names, and exits with 7.
TEST(EchoChild, WritesItsArguments) {
  const auto out = env_var("DROVARA_ECHO_CHILD");
  if (!out) GTEST_SKIP() << "runs only as the child of RunProcess.ArgumentsSurviveQuoting";
  // Binary, so that Windows does not turn each "\n" into two characters and break the exact
  // comparison in the parent.
  std::ofstream file(utf8_path(*out), std::ios::binary);
  // GoogleTest keeps the argv main() was given; the program's entry points read the arguments
  // the same way (on Windows from the wide command line, not from that argv).
  std::vector<std::string> given = ::testing::internal::GetArgvs();
  // These pointers lead into the strings of `given`, which must stay unchanged while they are in
  // use.
  std::vector<char*> argv;
  for (auto& a : given) argv.push_back(a.data());
  const auto args = program_arguments(static_cast<int>(argv.size()), argv.data());
  // Starts at 1 to leave out the program's name; the filter is dropped by its prefix, which leaves
  // just the arguments under test.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].rfind("--gtest", 0) != 0) file << '[' << args[i] << "]\n";
  // std::exit does not destroy local objects, so text still in the stream's buffer would be lost
  // without this close. The 7 proves that this body ran, since GoogleTest itself ends with 0 or 1.
  file.close();
  std::exit(7);
}

TEST(RunProcess, ArgumentsSurviveQuoting) {
  // Blanks, quotes and backslashes in every position (Windows builds one command line of them).
  std::vector<std::string> args = {"a b", "", "tab\there", "q\"uote", "back\\", "back\\\"q",
                                   "\\\\server\\share\\", "$HOME;*", "gr\xC3\xB8n \xE2\x82\xAC", "\xF0\x9F\x9A\x9A"};
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("DROVARA_ECHO_CHILD", (tmp / "args.txt").string());
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  // The filter comes first and is not part of `args`, so the expected text is built from `args`
  // alone.
  std::vector<std::string> all = {"--gtest_filter=EchoChild.WritesItsArguments"};
  all.insert(all.end(), args.begin(), args.end());
  OsError error;
  const auto exit = run_process(*self, all, error);
  ASSERT_TRUE(exit) << error.message;
  EXPECT_EQ(exit->code, 7u);
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(testing::read_file(tmp / "args.txt"), want);
}

TEST(RunProcess, MissingProgramGivesTheSystemError) {
  testing::TempDir tmp;
  OsError error;
  // A program that cannot be started yields no exit status at all, so a caller can tell it from
  // one that ran and failed.
  EXPECT_FALSE(run_process(tmp / "nothing-here", {}, error));
  EXPECT_NE(error.code, 0);
  EXPECT_FALSE(error.message.empty());
}

// The process group id from a /proc/<pid>/stat line: the fifth field, counted after the command
// name in parentheses (which may itself hold spaces).
std::string process_group_in_stat(const std::string& stat) {
  // Searched from the end because the name may hold a closing bracket too: in "12 (a) b) S 1 12"
  // the last one is after b, and S, 1 and 12 follow as state, parent and group.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string state, parent, group;
  fields >> state >> parent >> group;
  return group;
}

TEST(SpawnOptions, OwnProcessGroupKeepsTheTerminalsInterruptFromTheChild) {
#ifdef _WIN32
  GTEST_SKIP() << "process groups are read from /proc and the child is a POSIX shell script";
#endif
  if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc";
  testing::TempDir tmp;
  const fs::path script = tmp / "child";
  // The child reports its own pid and its process group.
  write_executable(script, "#!/bin/sh\nread -r stat < /proc/$$/stat\necho \"$$ $stat\"\n");
  // A child that is given no group of its own must report this one.
  const std::string own_group = process_group_in_stat(testing::read_file("/proc/self/stat"));
  ASSERT_FALSE(own_group.empty());

  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own group" : "inherited group");
    SpawnOptions options;
    options.stdout_file = tmp / "out";
    options.own_process_group = own;
    OsError error;
    const auto exit = run_process(script, {}, error, options);
    ASSERT_TRUE(exit && exit->success()) << error.message;
    const std::string out = testing::read_file(tmp / "out");
    const std::string pid = out.substr(0, out.find(' '));
    // The pid echoed in front of the line does no harm, since the fields are counted from the last
    // bracket.
    const std::string group = process_group_in_stat(out);
    // The leader of a new group gives it its own pid as id, so the two must be equal.
    EXPECT_EQ(group, own ? pid : own_group) << out;
  }

  // A started child as well.
  SpawnOptions options;
  options.stdout_file = tmp / "started";
  options.own_process_group = true;
  OsError error;
  auto child = ChildProcess::spawn(script, {}, options, error);
  ASSERT_TRUE(child) << error.message;
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(process_group_in_stat(testing::read_file(tmp / "started")), std::to_string(child->pid()));
}

TEST(FindProgramOnPath, SearchesOnlyAbsoluteFoldersInOrder) {
#ifdef _WIN32
  GTEST_SKIP() << "the child is a POSIX shell script";
#endif
  testing::TempDir tmp;
  testing::ScopedEnv env;
  write_executable(tmp / "first" / "tool", "#!/bin/sh\n");
  write_executable(tmp / "second" / "tool", "#!/bin/sh\n");
  // Comes first on the PATH below, so the search has to pass over a file of the right name that
  // cannot be run.
  testing::write_file(tmp / "plain" / "tool", "not executable");  // also creates the folder

  env.set("PATH", (tmp / "plain").string() + ":" + (tmp / "first").string() + ":" + (tmp / "second").string());
  EXPECT_EQ(find_program_on_path("tool"), tmp / "first" / "tool");

  // Empty and relative entries would make the working folder decide.
  const fs::path before = fs::current_path();
  // The working folder now holds a runnable "tool", so following an empty or "." entry would find
  // it and fail the test.
  fs::current_path(tmp / "first");
  env.set("PATH", ":.:first::" + (tmp / "none").string());
  EXPECT_EQ(find_program_on_path("tool"), std::nullopt);
  // The working folder belongs to the whole process, so later tests would otherwise start in a
  // folder that is about to go.
  fs::current_path(before);

  env.set("PATH", (tmp / "first").string());
  EXPECT_EQ(find_program_on_path("other"), std::nullopt);
  // Joined to a folder, an empty name would give the folder itself; it has to give nothing.
  EXPECT_EQ(find_program_on_path(""), std::nullopt);
  EXPECT_EQ(find_program_on_path("first/tool"), std::nullopt);
  env.unset("PATH");
  EXPECT_EQ(find_program_on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace drovara::platform
