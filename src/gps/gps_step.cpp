#include "gps/gps_step.hpp"

#include "config/logging.hpp"
#include "native/game_process.hpp"

namespace drovara::gps {

native::MemoryResult<std::unique_ptr<native::NativeRead>> open_game_for_reading(std::uint32_t pid) {
  auto opened = native::open_game_process(pid);
  if (!opened) return native::memory_failure(opened.error());
  return std::unique_ptr<native::NativeRead>(std::move(*opened));
}

namespace gps_drive {
namespace {

// Only "eut2" and "ats" are games here ("ets2" is not); a truck rolling backwards or in a
// reverse gear has no route to follow. The f32 speed is widened before the comparison.
bool passes_motion_guard(const shm::TelemetrySnapshot& f) {
  if (f.game_id != "eut2" && f.game_id != "ats") return false;
  return !(static_cast<double>(f.speed_ms) < -0.2) && f.gear_displayed >= 0;
}

const native::GameBuilds& builds_of(const GpsStepServices& services) {
  return services.builds ? *services.builds : native::installed_game_builds();
}

// The reason a failed attempt is worth one retry: the game moved its lane data under the read.
std::optional<std::string> retry_reason(const native::NativeError& error) {
  if (error.memory()) return std::string("MemoryError");
  if (error.kind() == native::NativeErrorKind::LaneCursorChanged) return std::string("lane cursor changed");
  return std::nullopt;
}

// Whatever the step ends with, the rest of the tick reads the lateral move under way by its kind
// ("pass", "route", "return", "keep_right"): the truck leaving its lane on purpose, so a vehicle it
// slowed behind and now leaves is no reason to brake.
struct LaneDecisionNote {
  GpsDriveMemory* memory;
  ~LaneDecisionNote() {
    if (memory) memory->lane_reason = memory->maneuver_active ? memory->maneuver_kind : std::string();
  }
};

}  // namespace

GpsStepOutput run_step(const shm::TelemetrySnapshot& telemetry, const GpsStepInputs& inputs, GpsDriveMemory* memory,
                       native::ItineraryCache& cache, double now, const GpsStepServices& services) {
  if (!passes_motion_guard(telemetry)) return GpsStepOutput::word_only(words::kNoRoute);
  if (telemetry.game_process_id == 0) return GpsStepOutput::word_only(words::kNoGame);
  auto opened = services.open_process ? services.open_process(telemetry.game_process_id)
                                      : open_game_for_reading(telemetry.game_process_id);
  if (!opened || !*opened) return GpsStepOutput::word_only(words::kNoGame);
  // The handle goes with `process` when this scope ends, whatever the step returned.
  const std::unique_ptr<native::NativeRead> process = std::move(*opened);
  return run_verified_step(*process, telemetry, inputs, memory, cache, now, services);
}

GpsStepOutput run_verified_step(const native::NativeRead& process, const shm::TelemetrySnapshot& telemetry,
                                const GpsStepInputs& inputs, GpsDriveMemory* memory, native::ItineraryCache& cache,
                                double now, const GpsStepServices& services) {
  if (!passes_motion_guard(telemetry)) return GpsStepOutput::word_only(words::kNoRoute);
  const auto build = native::verify_game_build(process, telemetry.game_id, builds_of(services));
  if (!build) return GpsStepOutput::word_only(words::kUnsupportedBuild);
  if (!services.drive) return GpsStepOutput::word_only(words::kNoRoute);
  const LaneDecisionNote note{memory};

  cache.lane_memo.clear();
  auto first = services.drive->step(process, *build, telemetry, inputs, memory, cache, now);
  if (first) return std::move(*first);
  const auto reason = retry_reason(first.error());
  if (!reason) return GpsStepOutput::word_only(word_of(first.error()));

  cache.lane_memo.clear();
  auto second = services.drive->step(process, *build, telemetry, inputs, memory, cache, now);
  if (second) {
    config::log_info(kLogTarget, "GPS snapshot recovered after {}, position {:.2f} {:.2f}, speed {:.2f} m/s", *reason,
                     telemetry.pos_x, telemetry.pos_z, static_cast<double>(telemetry.speed_ms));
    return std::move(*second);
  }
  const native::NativeError& again = second.error();
  if (again.kind() == native::NativeErrorKind::LaneCursorChanged) return GpsStepOutput::word_only(words::kRecheck);
  if (again.memory()) return GpsStepOutput::word_only(words::kNoData);
  return GpsStepOutput::word_only(word_of(again));
}

}  // namespace gps_drive
}  // namespace drovara::gps
