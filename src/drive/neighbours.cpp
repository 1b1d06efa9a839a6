#include "drive/neighbours.hpp"

#include "drive/collision_json.hpp"
#include "drive/control_step.hpp"
#include "platform/env.hpp"
#include "util/json.hpp"

namespace drovara::drive {

RigTelemetryScope telemetry_scope(const shm::TelemetrySnapshot& frame) {
  RigTelemetryScope s;
  s.game_id = frame.game_id;
  s.truck_id = frame.truck_id;
  s.game_process_id = frame.game_process_id;
  s.session_id = frame.session_id;
  s.capabilities = frame.capabilities;
  s.rig_metadata_seq = frame.rig_metadata_seq;
  if (shm::telemetry_field_available(frame, "pos_x")) s.pos_x = frame.pos_x;
  if (shm::telemetry_field_available(frame, "pos_y")) s.pos_y = frame.pos_y;
  if (shm::telemetry_field_available(frame, "pos_z")) s.pos_z = frame.pos_z;
  if (shm::telemetry_field_available(frame, "heading")) s.heading = frame.heading;
  s.speed_ms = frame.speed_ms;
  s.nav_distance_m = frame.nav_distance_m;
  s.frame = frame.frame;
  s.trailer_connected = shm::truck_flag(frame, "trailer_connected");
  return s;
}

util::Json CollisionGuard::rig_capture_json() const { return capture::unavailable_capture_json(GuardScanStats{}); }

GuardSwitches guard_switches_from_env() {
  const auto off = [](const char* name) {
    const auto value = platform::env_var(name);
    return value.has_value() && *value == "0";
  };
  GuardSwitches s;
  s.physical = !off("DROVARA_PHYSICAL_GUARD");
  s.static_mesh = s.physical && !off("DROVARA_STATIC_MESH_GUARD");
  return s;
}

DriveNeighbours DriveNeighbours::with_stand_ins() const {
  DriveNeighbours n = *this;
  if (!n.control_step) n.control_step = std::make_shared<AutopilotControlStep>();
  if (!n.traffic) n.traffic = std::make_shared<NoTrafficPicture>();
  if (!n.guard) n.guard = std::make_shared<NoCollisionGuard>();
  if (!n.speed_signs) n.speed_signs = std::make_shared<NoSpeedSigns>();
  if (!n.service_stops) n.service_stops = std::make_shared<NoServiceStops>();
  return n;
}

}  // namespace drovara::drive
