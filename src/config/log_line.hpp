#pragma once
// The building blocks of the log format: level names, the log-level variable, the GUI-stack target filter
// and the text of one line.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/logging.hpp"

namespace drovara::config {

// The variable whose presence makes the log verbose and whose word sets the level.
inline constexpr std::string_view kLogLevelEnv = "DROVARA_LOG_LEVEL";
inline constexpr std::string_view kLogDirEnv = "DROVARA_LOG_DIR";

inline constexpr std::uint64_t kMaxLogBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kKeptLogFiles = 3;

// Targets under which the GUI layer forwards the messages of its libraries: the OpenGL renderer,
// GLFW, the ImGui platform/renderer back end (the native window shell), the ImGui core, the GLSL
// shader compiler and the Wayland client. Their info and more verbose records are noise unless
// the user asked for a verbose log.
inline constexpr std::array<std::string_view, 6> kGuiTargetPrefixes = {
    "opengl", "glfw", "imgui_backend", "imgui", "glsl", "wayland"};

struct LogLevelSetting {
  LogLevel level = LogLevel::info;
  bool verbose = false;
  friend bool operator==(const LogLevelSetting&, const LogLevelSetting&) = default;
};

// The setting for the log-level variable's value (nothing when it is absent or not Unicode):
// present makes the log verbose; the word is trimmed and compared without regard to ASCII case;
// an unknown or empty word means info.
LogLevelSetting read_log_level(const std::optional<std::string>& value);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "" for off, which is never printed.
std::string_view level_name(LogLevel level);

// True when the target is one of the GUI-stack prefixes or lies below one ("prefix::...").
bool is_gui_target(std::string_view target);

// The filter of one logger with this setting.
bool level_and_target_enabled(const LogLevelSetting& setting, LogLevel level, std::string_view target);

// One log line, line feed included:
// "2026-01-01 12:00:00.123Z [INFO ] target: message\n". Times before 1970 print as the epoch.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message);

}  // namespace drovara::config
