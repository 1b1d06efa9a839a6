#pragma once
// The process-wide log. Every module logs through these calls with a target naming where the
// record comes from (a module path such as "drovara_config::store"):
//
//   config::log_warn("drovara_config::store", "Ignoring configuration section that is not an object");
//   config::log_info("drovara_app::main", "logging initialized at {}", path.string());
//
// The formatting variants format only when the record can be written. Until init_logging has
// installed the file logger, records reach only the observers (used by tests).

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace drovara::config {

// Ordered from least to most verbose; a record passes a level filter when its level is less than
// or equal to the filter. Records carry error to trace; off exists only as a filter.
enum class LogLevel : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The folder of the log files: DROVARA_LOG_DIR when set and not empty, else
// <app data>/tarvossa/logs with the app-data fallbacks of the log folder.
std::filesystem::path log_dir();

// Installs the process's file logger (standard error plus <log dir>/<log name>.log, rotated at
// 5 MiB keeping 3 old files) and the fatal-error hook, and returns the log file's path. Never
// fails; a second call changes nothing and only returns the path it computed.
std::filesystem::path init_logging(std::string_view log_name);

// Whether the installed logger writes a record of this level and target (false without one).
bool record_enabled(LogLevel level, std::string_view target);
// Hands one record to the observers and to the installed logger, which filters it.
void write_record(LogLevel level, std::string_view target, std::string_view message);
// Flushes standard error; the log file has no buffer of its own.
void flush_logs();

// The global maximum level: off until init_logging, then the level from the environment.
LogLevel max_log_level();
// Cheap test before building a message: can a record of this level reach anyone?
bool log_enabled(LogLevel level);

inline void log_error(std::string_view target, std::string_view message) { write_record(LogLevel::error, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { write_record(LogLevel::warn, target, message); }
inline void log_info(std::string_view target, std::string_view message) { write_record(LogLevel::info, target, message); }
inline void log_debug(std::string_view target, std::string_view message) { write_record(LogLevel::debug, target, message); }
inline void log_trace(std::string_view target, std::string_view message) { write_record(LogLevel::trace, target, message); }

template <class A, class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<A, Args...> format, A&& a, Args&&... args) {
  if (!log_enabled(level)) return;
  write_record(level, target, fmt::format(format, std::forward<A>(a), std::forward<Args>(args)...));
}
template <class A, class... Args>
void log_error(std::string_view target, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  log_at(LogLevel::error, target, f, std::forward<A>(a), std::forward<Args>(args)...);
}
template <class A, class... Args>
void log_warn(std::string_view target, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  log_at(LogLevel::warn, target, f, std::forward<A>(a), std::forward<Args>(args)...);
}
template <class A, class... Args>
void log_info(std::string_view target, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  log_at(LogLevel::info, target, f, std::forward<A>(a), std::forward<Args>(args)...);
}
template <class A, class... Args>
void log_debug(std::string_view target, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  log_at(LogLevel::debug, target, f, std::forward<A>(a), std::forward<Args>(args)...);
}
template <class A, class... Args>
void log_trace(std::string_view target, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  log_at(LogLevel::trace, target, f, std::forward<A>(a), std::forward<Args>(args)...);
}

// Observers see every record handed to write_record, before any filter and whether or not the
// logger is installed. They run on the logging thread and must not log themselves.
using LogObserver = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
std::uint64_t add_log_observer(LogObserver observer);
void remove_log_observer(std::uint64_t id);

// The fatal-error hook: logs "PANIC at {location}: {message}" as an error record of
// "drovara_config::logging" (unless the maximum level is off), then runs the hook that was
// installed before init_logging. Installed as the std::terminate handler, it takes the message
// from the exception in flight ("unknown panic payload" when it is not text).
[[noreturn]] void panic_hook(std::string_view message, std::string_view location);

// The caller's place in the source. std::source_location would do, but clang 14's library (used
// for the fuzz build) lacks it; both compilers have the builtins.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line, 0};
  }
#endif
};

// Ends the process through the fatal-error hook with this message and the caller's location.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

}  // namespace drovara::config
