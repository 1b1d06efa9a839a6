#include <limits>

#include "native/game_build.hpp"
#include "native/game_process.hpp"
#include "platform/process_image.hpp"
#include "world/road_lanes.hpp"
#include "world/speed_sign_cache.hpp"
#include "world/speed_sign_cap.hpp"
#include "world/speed_sign_requester.hpp"

namespace drovara::world::speed_signs {

SpeedSignJobFunction game_speed_sign_job() {
  return [](const SpeedSignJob& job) -> double {
    constexpr double kNoCap = std::numeric_limits<double>::infinity();
    const shm::TelemetrySnapshot& s = job.snapshot;
    if (!sign_cap_preconditions(s)) return kNoCap;
    auto process = native::open_game_process(s.game_process_id);
    if (!process) return kNoCap;
    const auto image = platform::process_image_path(s.game_process_id);
    const auto root = image ? game_root_of_image(*image) : std::nullopt;
    const auto cache = SpeedSignCache::load_or_build(speed_sign_cache_folder(), s.game_id, root);
    if (cache->empty()) return kNoCap;
    // The road-lane readers plug in here; until then only the truck's own lane counts.
    static const NoRoadLanes road_lanes;
    return speed_sign_cap(**process, s, job.vehicle_kind, job.offset_ms, *cache, native::installed_game_builds(),
                          road_lanes);
  };
}

}  // namespace drovara::world::speed_signs
