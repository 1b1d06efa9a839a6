/*
 * Decides which log messages are written and lays out their lines. A textual setting is parsed
 * into a level and a verbose flag, which level_and_target_enabled then weighs against a message's
 * level and target. Messages that pass can be laid out by format_log_line, which does no filtering
 * itself. The functions hold no state and write nothing.
 */
#include "config/log_line.hpp"

#include <fmt/format.h>

namespace drovara::config {
namespace {

// A fixed ASCII set, independent of the locale and usable for negative char values, which
// std::isspace does not allow.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed_lower(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// An absent setting gives info without verbose. Any given text turns verbose on, even an unknown
// word, which also falls back to info; " WARN " reads as warn.
LogLevelSetting read_log_level(const std::optional<std::string>& value) {
  if (!value) return {LogLevel::info, false};
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 6> kWords = {{
      {"off", LogLevel::off}, {"error", LogLevel::error}, {"warn", LogLevel::warn},
      {"info", LogLevel::info}, {"debug", LogLevel::debug}, {"trace", LogLevel::trace}}};
  const std::string word = trimmed_lower(*value);
  for (const auto& [w, level] : kWords) {
    if (word == w) return {level, true};
  }
  return {LogLevel::info, true};
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
    case LogLevel::off: break;
  }
  return "";
}

// Matches a prefix itself or a path below it. For a prefix gui, the targets gui and gui::panel
// match but guide does not, as the prefix must be followed by two colons.
bool is_gui_target(std::string_view target) {
  for (std::string_view prefix : kGuiTargetPrefixes) {
    if (target == prefix) return true;
    if (target.size() > prefix.size() + 1 && target.starts_with(prefix) &&
        target.substr(prefix.size()).starts_with("::")) {
      return true;
    }
  }
  return false;
}

bool level_and_target_enabled(const LogLevelSetting& setting, LogLevel level, std::string_view target) {
  // The comparison needs the levels ordered from off through error to trace. A message marked off
  // is never written.
  if (level == LogLevel::off || level > setting.level) return false;
  // Errors and warnings pass for every target; the target matters only from info downwards, and
  // only without verbose.
  if (level <= LogLevel::warn) return true;
  if (setting.verbose) return true;
  return !is_gui_target(target);
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message) {
  using namespace std::chrono;
  // A time before 1970 is shown as the epoch itself, which also keeps the clock fields from going
  // negative.
  const auto since_epoch = std::max(time.time_since_epoch(), system_clock::duration::zero());
  // Not negative, so flooring truncates toward zero as the milliseconds must.
  const auto ms = floor<milliseconds>(since_epoch);
  const auto day = floor<days>(ms);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss clock{ms - day};
  // UTC, with the level padded to five characters so the targets line up. 1500 ms after the epoch
  // at info starts "1970-01-01 00:00:01.500Z [INFO ]". The line ends with its own newline.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z [{:<5}] {}: {}\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count(), level_name(level),
                     target, message);
}

}  // namespace drovara::config
