/*
 * Copies a telemetry snapshot into the journal's own frame type. Session identity and frame
 * counter are taken as they stand, while each control state passes an availability test first, so
 * a missing channel stays distinct from a real zero or "off".
 */
#include "shm/journal_frame.hpp"

namespace drovara::shm {
namespace {

// Three outcomes: empty when not delivered, otherwise the flag's true or false.
std::optional<bool> flag_if_available(const TelemetrySnapshot& s, std::string_view name) {
  if (!telemetry_field_available(s, name)) return std::nullopt;
  return truck_flag(s, name);
}

}  // namespace

config::JournalFrame journal_frame(const TelemetrySnapshot& s) {
  config::JournalFrame f;
  f.game_id = s.game_id;
  f.game_process_id = s.game_process_id;
  f.session_id = s.session_id;
  f.frame = s.frame;
  if (telemetry_field_available(s, "retarder_level")) f.retarder_level = s.retarder_level;
  if (telemetry_field_available(s, "cruise_control_ms")) f.cruise_control_ms = s.cruise_control_ms;
  f.motor_brake = flag_if_available(s, "motor_brake");
  f.lblinker = flag_if_available(s, "lblinker");
  f.rblinker = flag_if_available(s, "rblinker");
  f.hazard_warning = flag_if_available(s, "hazard_warning");
  f.parking_brake = flag_if_available(s, "parking_brake");
  return f;
}

}  // namespace drovara::shm
