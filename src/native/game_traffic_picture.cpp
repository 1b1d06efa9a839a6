#include "native/game_traffic_picture.hpp"

#include "native/player_lane.hpp"

namespace drovara::native {

GameTrafficPicture::GameTrafficPicture(const platform::Clock& clock, awareness::ProcessOpener opener,
                                       const GameBuilds* builds)
    : cache_(clock, std::move(opener), builds) {}

TrafficSnapshot GameTrafficPicture::traffic_snapshot(const shm::TelemetrySnapshot& frame,
                                                     const TrafficRequest& request) {
  std::lock_guard lock(mu_);
  return awareness::get_traffic_snapshot(cache_, frame, request);
}

std::optional<std::string> GameTrafficPicture::light_state_by_id(const shm::TelemetrySnapshot& frame,
                                                                 std::string_view id) {
  if (frame.game_process_id == 0 || !awareness::parse_light_id(id)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto reader = cache_.opener(frame.game_process_id);
  if (!reader) return std::nullopt;
  return awareness::traffic_light_state_by_id(**reader, frame, id, *cache_.builds);
}

}  // namespace drovara::native
