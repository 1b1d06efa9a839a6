#pragma once
// The GPS drive step's outer layers: the cheap guards and the game process (run_step), then the
// build check, one retry of a step that saw the game change its lane data, and the translation
// of errors into status words (run_verified_step). The main step is GpsDrive::step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gps/gps_drive_memory.hpp"
#include "native/game_build.hpp"
#include "native/itinerary_cache.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps {

// What the control step supplies beside the telemetry.
struct GpsStepInputs {
  bool lane_changes_allowed = false;
  std::string vehicle_kind = "truck";  // "truck" or "car"
  std::optional<double> yaw_rate;      // rad/s, positive left
};

// The main step over an open, verified game process: lane tracking, the lane path, lane changes
// and steering. `memory` may be null (the step then uses the default tuning).
class GpsDrive {
 public:
  virtual ~GpsDrive() = default;
  virtual native::NativeResult<GpsStepOutput> step(const native::NativeRead& reader, const native::VerifiedBuild& build,
                                                   const shm::TelemetrySnapshot& telemetry, const GpsStepInputs& inputs,
                                                   GpsDriveMemory* memory, native::ItineraryCache& cache,
                                                   double now) = 0;
};

// Opens the game process read-only by id; the reader closes it when destroyed.
using ProcessOpener = std::function<native::MemoryResult<std::unique_ptr<native::NativeRead>>(std::uint32_t pid)>;

// The game process through the platform's read-only opener.
native::MemoryResult<std::unique_ptr<native::NativeRead>> open_game_for_reading(std::uint32_t pid);

// What a step reaches beyond its inputs.
struct GpsStepServices {
  GpsDrive* drive = nullptr;                   // required
  ProcessOpener open_process;                  // empty: open_game_for_reading
  const native::GameBuilds* builds = nullptr;  // null: the installed builds
};

namespace gps_drive {

inline constexpr std::string_view kLogTarget = "drovara_drive::gps_drive";

// Never fails: every failure is a status word with steer and lanes absent. The process is opened
// at the start and closed before returning, on every path.
GpsStepOutput run_step(const shm::TelemetrySnapshot& telemetry, const GpsStepInputs& inputs, GpsDriveMemory* memory,
                       native::ItineraryCache& cache, double now, const GpsStepServices& services);

// The step over an open process.
GpsStepOutput run_verified_step(const native::NativeRead& process, const shm::TelemetrySnapshot& telemetry,
                                const GpsStepInputs& inputs, GpsDriveMemory* memory, native::ItineraryCache& cache,
                                double now, const GpsStepServices& services);

}  // namespace gps_drive
}  // namespace drovara::gps
