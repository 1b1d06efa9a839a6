/*
 * Builds the function that the sign worker runs for each job. Missing parts are filled in once,
 * when the function is made; a run then checks the snapshot, opens the process, loads the sign
 * cache and computes the cap. It answers +infinity if the preconditions fail, the process does not
 * open or the cache is empty.
 */
#include <limits>
#include <utility>

#include "native/game_process.hpp"
#include "platform/process_image.hpp"
#include "world/speed_sign_cache.hpp"
#include "world/speed_sign_cap.hpp"
#include "world/speed_sign_requester.hpp"

namespace drovara::world::speed_signs {

SpeedSignJobFunction speed_sign_job(SpeedSignJobParts parts) {
  if (!parts.open_process) {
    parts.open_process = [](std::uint32_t pid) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
      auto process = native::open_game_process(pid);
      if (!process) return native::memory_failure(std::move(process).error());
      return std::unique_ptr<native::NativeRead>(std::move(*process));
    };
  }
  if (!parts.image_path) parts.image_path = platform::process_image_path;
  if (!parts.cache_folder) parts.cache_folder = speed_sign_cache_folder;
  if (!parts.builds) parts.builds = std::make_shared<const native::GameBuilds>(native::installed_game_builds());
  if (!parts.road_lanes) parts.road_lanes = std::make_shared<const GameRoadLanes>();

  // The lambda owns the parts, so the builds and road lanes are shared by all its runs, while the
  // process is opened anew for each job.
  return [parts = std::move(parts)](const SpeedSignJob& job) -> double {
    constexpr double kNoCap = std::numeric_limits<double>::infinity();
    const shm::TelemetrySnapshot& s = job.snapshot;
    if (!sign_cap_preconditions(s)) return kNoCap;
    const auto process = parts.open_process(s.game_process_id);
    if (!process) return kNoCap;
    const auto image = parts.image_path(s.game_process_id);
    // Without an image path the root is empty, and the cache is still asked for.
    const auto root = image ? game_root_of_image(*image) : std::nullopt;
    const auto cache = SpeedSignCache::load_or_build(parts.cache_folder(), s.game_id, root);
    if (cache->empty()) return kNoCap;
    return speed_sign_cap(**process, s, job.vehicle_kind, job.offset_ms, *cache, *parts.builds, *parts.road_lanes);
  };
}

SpeedSignJobFunction game_speed_sign_job() { return speed_sign_job({}); }

}  // namespace drovara::world::speed_signs
