// The demonstration program: the stand-in game and the headless controller started and stopped
// by drovara_demo, as scripts/run does without a game.

#include <algorithm>
#include <map>
#include <string_view>
#include <thread>
#include <sstream>

#include "platform/shared_section.hpp"
#include "program_runner.hpp"

namespace drovara::app {
namespace {

struct ProcStat {
  std::string parent;
  std::string group;
};

// Fields 4 and 5 of /proc/<pid>/stat, counted after the command name in parentheses.
std::optional<ProcStat> proc_stat(const fs::path& file) {
  const std::string line = testing::read_file(file);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  ProcStat stat;
  if (!(fields >> state >> stat.parent >> stat.group)) return std::nullopt;
  return stat;
}

// The running children of `pid` with their process groups.
std::map<std::string, std::string> children_of(std::uint32_t pid) {
  std::map<std::string, std::string> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = proc_stat(entry.path() / "stat"); stat && stat->parent == std::to_string(pid)) {
      children[name] = stat->group;
    }
  }
  return children;
}

// The running processes whose environment holds `entry`: the demo's programs carry the run's own
// folder in theirs, wherever they were moved when their parent ended.
std::map<std::uint32_t, std::string> processes_with(const std::string& entry, const std::string& wanted) {
  std::map<std::uint32_t, std::string> found;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = testing::read_file(process.path() / "environ");
    std::string value;
    bool has_entry = false;
    for (std::size_t at = 0; at < environment.size();) {
      std::size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      const std::string_view variable(environment.data() + at, end - at);
      has_entry = has_entry || variable == entry;
      if (variable.starts_with(wanted + "=")) value = std::string(variable.substr(wanted.size() + 1));
      at = end + 1;
    }
    if (has_entry) found[static_cast<std::uint32_t>(std::stoul(name))] = value;
  }
  return found;
}

class DemoTest : public ProgramTest {
 protected:
  // The system's temporary folder: TMPDIR on Linux, TMP (then TEMP) on Windows.
  DemoTest() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env_.set(name, (tmp_ / "tmp").string());
  }

  // The demo in a process group of its own, as a terminal runs a foreground job.
  std::unique_ptr<platform::ChildProcess> start_demo(const std::vector<std::string>& args) {
    fs::create_directories(tmp_ / "tmp");
    platform::SpawnOptions options;
    options.stdin_file = empty_input();
    options.stdout_file = out_file("demo");
    options.stderr_file = err_file("demo");
    options.own_process_group = true;
    platform::OsError error;
    auto demo = platform::ChildProcess::spawn(DROVARA_DEMO_PATH, args, options, error);
    EXPECT_TRUE(demo) << error.message;
    return demo;
  }

  // Engaging waits for the controller to meet the game; the bound only keeps a broken run from
  // hanging the test.
  bool wait_until_driving(platform::ChildProcess& demo) {
    for (int i = 0; i < 6; ++i) {
      if (wait_for_text(out_file("demo"), "Press Ctrl+C to stop.", &demo)) return true;
    }
    return false;
  }

  std::vector<fs::path> run_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp_ / "tmp")) found.push_back(entry.path());
    return found;
  }
};

TEST_F(DemoTest, CtrlCInTheTerminalReachesOnlyTheDemoWhichStopsEverythingAndCleansUp) {
  if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc";
  const auto kill = platform::find_program_on_path("kill");
  if (!kill) GTEST_SKIP() << "no kill program";
  auto demo = start_demo({"--speed", "30"});
  ASSERT_TRUE(demo);
  ASSERT_TRUE(wait_until_driving(*demo)) << testing::read_file(out_file("demo")) << testing::read_file(err_file("demo"));
  EXPECT_EQ(run_folders().size(), 1u);

  // The game host and the controller, each in a group of its own.
  const auto children = children_of(demo->pid());
  EXPECT_EQ(children.size(), 2u);
  for (const auto& [pid, group] : children) EXPECT_EQ(group, pid) << "child " << pid << " shares the demo's group";

  // Ctrl+C in a terminal: the interrupt goes to the whole foreground group.
  platform::OsError error;
  const auto sent = platform::run_process(*kill, {"-INT", "--", "-" + std::to_string(demo->pid())}, error);
  ASSERT_TRUE(sent && sent->success()) << error.message;
  EXPECT_EQ(wait_for_exit(*demo), 0) << testing::read_file(err_file("demo"));
  EXPECT_NE(testing::read_file(out_file("demo")).find("Stopping the controller and the stand-in game.\n"),
            std::string::npos);
  for (const auto& [pid, group] : children) EXPECT_FALSE(platform::process_alive(std::stoul(pid))) << pid;
  EXPECT_TRUE(run_folders().empty());
}

// `drovara_demo | head -3`: the reader goes after three lines, and the demo's next line fails to
// be written. That is a stop: both programs end and the run's section is removed.
TEST_F(DemoTest, AReaderThatGoesAwayStopsTheDemoAndEverythingItStarted) {
  if (!fs::exists("/proc/self/environ")) GTEST_SKIP() << "no /proc";
  const auto shell = platform::find_program_on_path("sh");
  if (!shell) GTEST_SKIP() << "no sh";
  const fs::path run = tmp_ / "run";
  platform::SpawnOptions options;
  options.stdin_file = empty_input();
  options.stdout_file = out_file("shell");
  options.stderr_file = err_file("shell");
  platform::OsError error;
  auto pipeline = platform::ChildProcess::spawn(
      *shell, {"-c", "\"$0\" --speed 30 --work-dir \"$1\" | head -3", DROVARA_DEMO_PATH, run.string()}, options, error);
  ASSERT_TRUE(pipeline) << error.message;

  // The demo's programs, seen while they run: their ids and the section they were given.
  const std::string entry = "DROVARA_LOG_DIR=" + (run / "logs").string();
  std::map<std::uint32_t, std::string> programs;
  std::optional<int> ended;
  for (int i = 0; i < 6000 && !ended; ++i) {
    if (programs.size() < 2) {
      for (const auto& [pid, section] : processes_with(entry, "TARVOSSA_SHM")) programs[pid] = section;
    }
    ended = pipeline->try_wait();
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ended) << "the pipeline did not end: " << testing::read_file(out_file("shell"));
  EXPECT_EQ(*ended, 0) << testing::read_file(err_file("shell"));
  const std::string out = testing::read_file(out_file("shell"));
  EXPECT_EQ(out.rfind("Starting the stand-in game", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;

  ASSERT_EQ(programs.size(), 2u) << "the game host and the controller";
  const std::string section = programs.begin()->second;
  EXPECT_EQ(section.rfind("Local\\Drovara.loop.", 0), 0u) << section;
  const auto left = processes_with(entry, "TARVOSSA_SHM");
  for (const auto& [pid, ignored] : left) {
    ADD_FAILURE() << "process " << pid << " still runs";
    if (const auto kill = platform::find_program_on_path("kill")) platform::run_process(*kill, {"-KILL", std::to_string(pid)}, error);
  }
  EXPECT_FALSE(fs::exists("/dev/shm" + *platform::section_object_name(section))) << section;
}

TEST_F(DemoTest, KeepLeavesTheRunsFolder) {
  auto demo = start_demo({"--keep"});
  ASSERT_TRUE(demo);
  ASSERT_TRUE(wait_until_driving(*demo)) << testing::read_file(err_file("demo"));
  ASSERT_TRUE(demo->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*demo), 0) << testing::read_file(err_file("demo"));
  const auto folders = run_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders.front() / "controller.out"));
}

}  // namespace
}  // namespace drovara::app
