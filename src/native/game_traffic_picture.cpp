/*
 * Answers traffic questions about the running game by passing the frame and one shared cache to
 * the awareness functions. Snapshots, and the lead-vehicle brake derived from them, go through the
 * cache; a light looked up by id uses only the cache's opener and builds. Each path holds the
 * mutex while it uses the cache.
 */
#include "native/game_traffic_picture.hpp"

#include "native/follow_lead.hpp"
#include "native/junction_reader.hpp"
#include "native/player_lane.hpp"

namespace drovara::native {

GameTrafficPicture::GameTrafficPicture(const platform::Clock& clock, awareness::ProcessOpener opener,
                                       const GameBuilds* builds)
    // Predictions and junction flags read the junctions from game memory, each anew.
    : cache_(clock, std::move(opener), builds, &itinerary::game_junction_lanes()) {}

TrafficSnapshot GameTrafficPicture::traffic_snapshot(const shm::TelemetrySnapshot& frame,
                                                     const TrafficRequest& request) {
  std::lock_guard lock(mu_);
  return awareness::get_traffic_snapshot(cache_, frame, request);
}

double GameTrafficPicture::lead_vehicle_brake(const shm::TelemetrySnapshot& frame, const LeadFollowRequest& request) {
  TrafficRequest red;
  red.red_light = true;
  // The mutex must not be held here: traffic_snapshot locks it itself, and std::mutex cannot be
  // locked twice by one thread.
  const TrafficSnapshot snapshot = traffic_snapshot(frame, red);
  const awareness::FollowGaps gaps{request.queue_gap_m, request.time_gap_s, request.min_gap_m, request.distance_m};
  return awareness::follow_lead_vehicle(snapshot, gaps, request.speed_ms).brake;
}

std::optional<std::string> GameTrafficPicture::light_state_by_id(const shm::TelemetrySnapshot& frame,
                                                                 std::string_view id) {
  // A frame without a process id or a malformed light id is answered before locking or opening the
  // game.
  if (frame.game_process_id == 0 || !awareness::parse_light_id(id)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto reader = cache_.opener(frame.game_process_id);
  if (!reader) return std::nullopt;
  return awareness::traffic_light_state_by_id(**reader, frame, id, *cache_.builds);
}

}  // namespace drovara::native
