#pragma once
// The error of the configuration files' save operations.

#include <string>

namespace drovara::config {

struct ConfigError {
  enum class Kind { io, json, message };
  Kind kind = Kind::message;
  // The system's error text (io), the JSON writer's text (json) or the message itself.
  std::string detail;

  static ConfigError io(std::string text) { return {Kind::io, std::move(text)}; }
  static ConfigError json(std::string text) { return {Kind::json, std::move(text)}; }
  static ConfigError message(std::string text) { return {Kind::message, std::move(text)}; }

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// "I/O error: <system text>", "JSON error: <writer text>", or the message.
std::string config_error_text(const ConfigError& error);

}  // namespace drovara::config
