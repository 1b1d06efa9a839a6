/*
 * Checks logging for a whole process: the choice of folder, what initialization installs, and how
 * a dying process logs its reason before the earlier terminate handler runs. The parent prepares
 * the environment and a temporary folder, a child started by EXPECT_EXIT inherits them and does
 * the logging, and the parent then judges its exit code, its standard error and in several tests
 * the file it left. Code 7 means that the earlier handler was reached.
 */
#include "config/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "config/log_line.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// The logger is installed once per process and never removed, so every test that installs it
// does so in a child process (death tests fork; the parent never installs one).

[[noreturn]] void previous_hook() {
  // A terminate handler must not return. _Exit ends the process without running exit handlers or
  // static destructors, and its code 7 tells the parent that this handler ran.
  std::fputs("previous hook ran\n", stderr);
  std::_Exit(7);
}

// The stamp with its trailing space is 25 characters. A shorter line is returned whole, so it
// shows up in a failed comparison instead of breaking substr.
std::string line_body(const std::string& line) {
  // Drops the time stamp ("YYYY-MM-DD hh:mm:ss.mmmZ ") that starts every line.
  return line.size() > 25 ? line.substr(25) : line;
}

std::vector<std::string> bodies(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(line_body(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

TEST(LogDir, OverrideThenAppDataThenProfileThenDot) {
  ScopedEnv env;
  env.set("DROVARA_LOG_DIR", "/tmp/drovara-logs-here");
  EXPECT_EQ(log_dir(), fs::path("/tmp/drovara-logs-here"));
  // An empty override counts as absent. The override is used as it stands, while the other sources
  // get "tarvossa/logs" appended.
  env.set("DROVARA_LOG_DIR", "");
  env.set("APPDATA", "/tmp/roaming");
  EXPECT_EQ(log_dir(), fs::path("/tmp/roaming/tarvossa/logs"));
  // Unlike the override, an empty APPDATA still counts as set and leaves a relative path.
  env.set("APPDATA", "");
  EXPECT_EQ(log_dir(), fs::path("tarvossa/logs"));
  env.unset("DROVARA_LOG_DIR");
  env.unset("APPDATA");
  // The other variables that could name a home or configuration folder are cleared too, so that
  // only the profile can answer.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  env.set("USERPROFILE", "/tmp/profile");
  // Windows names the roaming folder itself; the profile and "." serve when the system names none.
  const auto roaming = testing::roaming_folder_without_appdata();
  EXPECT_EQ(log_dir(), roaming.value_or("/tmp/profile") / "tarvossa" / "logs");
  env.unset("USERPROFILE");
  EXPECT_EQ(log_dir(), roaming.value_or(".") / "tarvossa" / "logs");
}

TEST(Logging, WithoutLoggerRecordsReachOnlyObservers) {
  LogCapture capture;
  // An observer does not open the gate: without a logger the level stays off and no record is
  // enabled, yet the two calls below still reach the capture.
  EXPECT_EQ(max_log_level(), LogLevel::off);
  EXPECT_FALSE(record_enabled(LogLevel::error, "x"));
  log_warn("drovara_config::store", "value {} ignored", 3);
  // Without arguments the text is not treated as a format string, so its braces survive.
  log_info("drovara_config::store", "plain {} braces");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::warn);
  EXPECT_EQ(records[0].target, "drovara_config::store");
  EXPECT_EQ(records[0].message, "value 3 ignored");
  EXPECT_EQ(records[1].message, "plain {} braces");
}

TEST(Logging, InitWritesFilteredLinesToTheFile) {
  TempDir dir;
  ScopedEnv env;
  // Neither "logs" nor "deeper" exists yet; initialization has to create both.
  env.set("DROVARA_LOG_DIR", (dir / "logs" / "deeper").string());
  env.unset("DROVARA_LOG_LEVEL");
  const fs::path expected = dir / "logs" / "deeper" / "drovara-app.log";
  // Exit codes 2 and 3 tell which returned path was wrong. The second initialization answers with
  // the path for its own name but leaves the first logger in place, so the error after it still
  // goes to the first file.
  EXPECT_EXIT(
      {
        const fs::path path = init_logging("drovara-app");
        if (path != expected) std::_Exit(2);
        log_info("drovara_app::main", "logging initialized at {}", path.string());
        log_info("glfw", "dropped");
        log_warn("glfw::window", "kept");
        log_debug("drovara_app::main", "too verbose");
        if (init_logging("other") != dir / "logs" / "deeper" / "other.log") std::_Exit(3);
        log_error("drovara_app::main", "still the first file");
        flush_logs();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[WARN \\] glfw::window: kept");
  const auto lines = bodies(expected);
  const std::vector<std::string> want = {
      "[INFO ] drovara_app::main: logging initialized at " + expected.string(),
      "[WARN ] glfw::window: kept",
      "[ERROR] drovara_app::main: still the first file",
  };
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(fs::exists(dir / "logs" / "deeper" / "other.log"));
}

TEST(Logging, LevelVariablePresentMakesTheLogVerbose) {
  TempDir dir;
  ScopedEnv env;
  env.set("DROVARA_LOG_DIR", dir.path().string());
  // The word is trimmed and read without regard to case. Its mere presence also lets info from GUI
  // targets through, while trace stays below the chosen level.
  env.set("DROVARA_LOG_LEVEL", " Debug ");
  EXPECT_EXIT(
      {
        init_logging("drovara-backend");
        log_info("imgui", "kept when verbose");
        log_debug("drovara_deck::session", "debug kept");
        log_trace("drovara_deck::session", "trace dropped");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> want = {"[INFO ] imgui: kept when verbose", "[DEBUG] drovara_deck::session: debug kept"};
  EXPECT_EQ(bodies(dir / "drovara-backend.log"), want);
}

TEST(Logging, UncreatableFolderStillLogsToStandardError) {
  TempDir dir;
  // A regular file in the place of the parent folder makes the creation fail whatever rights the
  // user has, which a permission setting would not ensure.
  testing::write_file(dir / "file", "not a folder");
  ScopedEnv env;
  env.set("DROVARA_LOG_DIR", (dir / "file" / "logs").string());
  env.unset("DROVARA_LOG_LEVEL");
  // The path is returned even though no file can be opened there, and records keep going to
  // standard error.
  EXPECT_EXIT(
      {
        if (init_logging("drovara-app") != dir / "file" / "logs" / "drovara-app.log") std::_Exit(2);
        log_warn("drovara_app::main", "only on stderr");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Z \\[WARN \\] drovara_app::main: only on stderr");
}

// Installs a previous hook and the logger, then fails the way `fail` does.
[[noreturn]] void fail_after_init(const char* log_name, void (*fail)()) {
  // This must come before initialization, which remembers the handler it finds and calls it later.
  // Set afterwards, it would replace the logging handler instead.
  std::set_terminate(&previous_hook);
  init_logging(log_name);
  fail();
  // Reached only if the failure returns; code 1 then fails the expected 7.
  std::_Exit(1);
}

// Sets the environment in the parent, where the child inherits it. The level is unset so that a
// value on the developer's machine cannot change which lines appear.
class PanicHook : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("DROVARA_LOG_DIR", dir_.path().string());
    env_.unset("DROVARA_LOG_LEVEL");
  }
  TempDir dir_;
  ScopedEnv env_;
};

// Windows has GoogleTest's own regular expressions, which know no brackets.
#if GTEST_USES_SIMPLE_RE
constexpr const char* kPanicLine =
    "\\[ERROR\\] drovara_config::logging: PANIC at \\S*logging_test.cpp:\\d+:\\d+: wheel fell off\n";
#else
// The path part excludes colons, so the line and column have to match as two separate numbers.
constexpr const char* kPanicLine =
    "\\[ERROR\\] drovara_config::logging: PANIC at [^:]*logging_test.cpp:[0-9]+:[0-9]+: wheel fell off\n";
#endif

TEST_F(PanicHook, LogsThePanicThenRunsThePreviousHook) {
  EXPECT_EXIT(fail_after_init("drovara-app", [] { panic("wheel fell off"); }), ::testing::ExitedWithCode(7),
              std::string(kPanicLine) + "previous hook ran");
  const auto lines = bodies(dir_ / "drovara-app.log");
  ASSERT_EQ(lines.size(), 1u);
  // The middle of the line holds a source path and position that vary with the build, so only its
  // two ends are compared.
  EXPECT_TRUE(lines[0].starts_with("[ERROR] drovara_config::logging: PANIC at ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": wheel fell off")) << lines[0];
}

TEST_F(PanicHook, UncaughtExceptionsGiveTheirTextOrUnknownPayload) {
  struct Case {
    void (*fail)();
    const char* stderr_regex;
  };
  // The exceptions are thrown in a thread because one leaving a thread function goes straight to
  // std::terminate, while GoogleTest would catch it in the child's main thread. They carry no
  // source position, hence "<unknown>". An int has no text, and a bare terminate has no exception
  // at all, so both get the same fallback.
  const Case cases[] = {
      {[] { std::thread([] { throw std::runtime_error("thread gave up"); }).join(); },
       "PANIC at <unknown>: thread gave up\nprevious hook ran"},
      {[] { std::thread([] { throw std::string("text payload"); }).join(); },
       "PANIC at <unknown>: text payload\nprevious hook ran"},
      {[] { std::thread([] { throw 42; }).join(); }, "PANIC at <unknown>: unknown panic payload\nprevious hook ran"},
      {[] { std::terminate(); }, "PANIC at <unknown>: unknown panic payload\nprevious hook ran"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(fail_after_init("drovara-app", c.fail), ::testing::ExitedWithCode(7), c.stderr_regex);
  }
}

TEST_F(PanicHook, LevelOffWritesNothingButStillChains) {
  env_.set("DROVARA_LOG_LEVEL", "off");
  // The anchored pattern requires the earlier handler's text to be the whole of standard error, so
  // neither the error record nor the panic line may appear.
  EXPECT_EXIT(fail_after_init("drovara-app",
                              [] {
                                log_error("drovara_app::main", "not written");
                                panic("quiet");
                              }),
              ::testing::ExitedWithCode(7), "^previous hook ran\n$");
  EXPECT_EQ(read_file(dir_ / "drovara-app.log"), "");
}

}  // namespace
}  // namespace drovara::config
