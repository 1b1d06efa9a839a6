/*
 * Checks the decisions behind a log record without touching files or the environment: the text of
 * a line, the meaning of the level variable, which targets belong to the GUI, and whether a record
 * passes. Times, variable values and settings are all handed in as arguments, so tables of cases
 * can cover the edges. The last test combines the level setting with the GUI targets checked
 * before it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/log_line.hpp"

namespace drovara::config {
namespace {

using namespace std::chrono;

// sys_days counts from the 1970 epoch in UTC, so the expected stamps do not depend on the time
// zone of the machine.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, milliseconds ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + ms;
}

TEST(LogLine, ExactFormatForEveryLevel) {
  const auto t = at(2026, 3, 7, 4, 5, 6, milliseconds{78});
  struct Case {
    LogLevel level;
    const char* line;
  };
  // Level names are padded to five characters to keep the targets aligned, and 78 ms is printed
  // with three digits as "078".
  const Case cases[] = {
      {LogLevel::error, "2026-03-07 04:05:06.078Z [ERROR] drovara_config::store: boom\n"},
      {LogLevel::warn, "2026-03-07 04:05:06.078Z [WARN ] drovara_config::store: boom\n"},
      {LogLevel::info, "2026-03-07 04:05:06.078Z [INFO ] drovara_config::store: boom\n"},
      {LogLevel::debug, "2026-03-07 04:05:06.078Z [DEBUG] drovara_config::store: boom\n"},
      {LogLevel::trace, "2026-03-07 04:05:06.078Z [TRACE] drovara_config::store: boom\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(t, c.level, "drovara_config::store", "boom"), c.line);
}

TEST(LogLine, MillisecondsAreTruncated) {
  // Rounding these 999.999 ms would carry through every field and print the year 2000.
  const auto t = at(1999, 12, 31, 23, 59, 59, milliseconds{999}) + microseconds{999};
  EXPECT_EQ(format_log_line(t, LogLevel::info, "t", "m"), "1999-12-31 23:59:59.999Z [INFO ] t: m\n");
}

TEST(LogLine, TimesBefore1970PrintAsTheEpoch) {
  // One microsecond before the epoch is the closest case: plain division of a negative count would
  // give negative or borrowed fields, so earlier times are clamped as a whole.
  const system_clock::time_point cases[] = {
      system_clock::time_point{} - microseconds{1},
      system_clock::time_point{} - milliseconds{1500},
      at(1900, 1, 1, 12, 0, 0, milliseconds{5}),
      system_clock::time_point{},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(format_log_line(t, LogLevel::warn, "a::b", "x"), "1970-01-01 00:00:00.000Z [WARN ] a::b: x\n");
  }
  // The first millisecond after the epoch must survive the clamp.
  EXPECT_EQ(format_log_line(system_clock::time_point{} + milliseconds{1}, LogLevel::warn, "a", "x"),
            "1970-01-01 00:00:00.001Z [WARN ] a: x\n");
}

TEST(LogLine, MessageIsWrittenVerbatim) {
  const auto t = at(2026, 1, 1, 0, 0, 0, milliseconds{0});
  // Braces and percent signs in a finished message must not be read as format directives, and
  // bytes outside ASCII pass through unchanged.
  EXPECT_EQ(format_log_line(t, LogLevel::info, "t", "{} 100% ünïcode"), "2026-01-01 00:00:00.000Z [INFO ] t: {} 100% ünïcode\n");
}

TEST(LogLevelVariable, WordsTrimmedAndCaseInsensitive) {
  struct Case {
    std::optional<std::string> value;
    LogLevelSetting expected;
  };
  // The second member records that the variable was present, not that it was understood: an empty
  // or unknown word gives info but still turns verbose on. Only outer white space is trimmed, so
  // "tr ace" is unknown.
  const Case cases[] = {
      {std::nullopt, {LogLevel::info, false}},
      {"", {LogLevel::info, true}},
      {"verbose please", {LogLevel::info, true}},
      {"off", {LogLevel::off, true}},
      {"error", {LogLevel::error, true}},
      {"WARN", {LogLevel::warn, true}},
      {"info", {LogLevel::info, true}},
      {"  Debug\t", {LogLevel::debug, true}},
      {"trace", {LogLevel::trace, true}},
      {"tr ace", {LogLevel::info, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_log_level(c.value), c.expected) << c.value.value_or("<absent>");
  }
}

TEST(GuiTargets, PrefixOrPrefixWithPathOnly) {
  // Walking the real table means a newly added prefix is checked too. A prefix matches alone or
  // when "::" follows; "_core" or a single colon makes it a different target.
  for (std::string_view prefix : kGuiTargetPrefixes) {
    const std::string p(prefix);
    EXPECT_TRUE(is_gui_target(p)) << p;
    EXPECT_TRUE(is_gui_target(p + "::backend::gl")) << p;
    EXPECT_FALSE(is_gui_target(p + "_core")) << p;
    EXPECT_FALSE(is_gui_target(p + ":x")) << p;
    EXPECT_FALSE(is_gui_target("x" + p)) << p;
  }
  EXPECT_FALSE(is_gui_target("drovara_app::imgui"));
  EXPECT_FALSE(is_gui_target(""));
}

TEST(RecordFilter, LevelThenSeverityThenVerboseThenGuiTable) {
  const LogLevelSetting quiet{LogLevel::info, false};
  const LogLevelSetting verbose_info{LogLevel::info, true};
  const LogLevelSetting debug_quiet{LogLevel::debug, false};
  const LogLevelSetting off{LogLevel::off, true};
  struct Case {
    LogLevelSetting setting;
    LogLevel level;
    const char* target;
    bool enabled;
  };
  // The quiet rows show the GUI table at work: info from glfw is dropped, warn is kept. Verbose
  // lifts only that table, so glfw at debug still fails an info level, and off refuses even
  // errors.
  const Case cases[] = {
      {quiet, LogLevel::info, "drovara_config::store", true},
      {quiet, LogLevel::debug, "drovara_config::store", false},
      {quiet, LogLevel::info, "glfw", false},
      {quiet, LogLevel::info, "imgui::widgets", false},
      {quiet, LogLevel::info, "imgui_core", true},
      {quiet, LogLevel::warn, "glfw", true},
      {quiet, LogLevel::error, "wayland::display", true},
      {verbose_info, LogLevel::info, "glfw", true},
      {verbose_info, LogLevel::debug, "glfw", false},
      {debug_quiet, LogLevel::debug, "opengl::device", false},
      {debug_quiet, LogLevel::debug, "drovara_drive::autopilot", true},
      {off, LogLevel::error, "drovara_config::store", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(level_and_target_enabled(c.setting, c.level, c.target), c.enabled)
        << static_cast<int>(c.setting.level) << c.setting.verbose << " " << static_cast<int>(c.level) << " "
        << c.target;
  }
}

}  // namespace
}  // namespace drovara::config
