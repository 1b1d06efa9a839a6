/*
 * Prefixes the detail by kind; a message leaves the switch for the bare return, which also serves
 * values outside the enum.
 */
#include "config/config_error.hpp"

namespace drovara::config {

std::string config_error_text(const ConfigError& error) {
  switch (error.kind) {
    case ConfigError::Kind::io: return "I/O error: " + error.detail;
    case ConfigError::Kind::json: return "JSON error: " + error.detail;
    case ConfigError::Kind::message: break;
  }
  return error.detail;
}

}  // namespace drovara::config
