#pragma once
// The telemetry facts a guard scan and a static-shape preparation are made for.

#include <cstdint>
#include <optional>
#include <string>

#include "shm/snapshot.hpp"

namespace drovara::collision {

// The guard's view of one frame.
struct RigTelemetryScope {
  std::string game_id;
  std::string truck_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t capabilities = 0;
  std::optional<std::uint32_t> rig_metadata_seq;  // always present when built from a frame
  std::optional<double> pos_x, pos_y, pos_z;
  std::optional<double> heading;
  double speed_ms = 0;
  double nav_distance_m = 0;
  std::uint32_t frame = 0;
  bool trailer_connected = false;
};

// The 40 m grid cell of a standing truck for which static shapes were last prepared.
struct PrewarmKey {
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::int64_t cell_x = 0;
  std::int64_t cell_z = 0;
  friend bool operator==(const PrewarmKey&, const PrewarmKey&) = default;
};

namespace guard {
RigTelemetryScope telemetry_scope(const shm::TelemetrySnapshot& frame);
}  // namespace guard

}  // namespace drovara::collision
