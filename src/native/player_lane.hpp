#pragma once
// The truck's own lane as the game's traffic registry holds it: which lane the player's vehicle
// proxy stands on, the rig's size, the traffic lights along the truck's game route, where the
// route's lanes lie relative to the truck, and the sampled path along the lane.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native/game_build.hpp"
#include "native/lane_view.hpp"
#include "native/native_read.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

namespace drovara::native {

// Stable ascending sort by each record's leading f64 under the IEEE total order; fewer than 21
// records by insertion.
template <class T, class Key>
void sort_by_leading_f64(std::vector<T>& records, Key leading) {
  const auto less = [&](const T& a, const T& b) { return std::strong_order(leading(a), leading(b)) < 0; };
  if (records.size() < 21) {
    for (std::size_t i = 1; i < records.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(records[j], records[j - 1]); --j) std::swap(records[j], records[j - 1]);
    }
    return;
  }
  std::stable_sort(records.begin(), records.end(), less);
}

namespace awareness {

// Game lane address -> where it lies on the truck's route.
struct LanePlace {
  double offset = 0;  // route distance from the truck to the lane's start, m (-position on its own lane)
  double length = 0;  // m
};
using LanePositionMap = std::unordered_map<std::uint64_t, LanePlace>;

struct PlayerLaneRead {
  std::uint64_t lane = 0;      // 0: the truck's lane was not found
  double lane_position = 0;    // m along it
  std::uint64_t vehicle = 0;   // the player's vehicle proxy found on that lane; 0 with no lane
  std::optional<PlayerLaneView> view;
  // The game moved the truck on while its route list was walked, so the route's lanes were left
  // out: a read again sees them, as the truck's next lanes hold the vehicles ahead of it.
  bool moved_on = false;
};

struct OwnRigMeasure {
  bool head_length_known = false;
  double head_length = 0;
  double rig_reach = 65.0;
  bool trailers_reach_known = false;
  double trailers_reach = 0;
};

MemoryResult<PlayerLaneRead> read_player_lane_view(const NativeRead& reader, std::uint64_t module_base,
                                                   std::uint64_t registry, const shm::TelemetrySnapshot& frame,
                                                   const GameBuild& build, LanePositionMap* map,
                                                   std::vector<PathSample>* path_30m,
                                                   std::vector<PathSample>* path_120m);

// The own lane's lights, then those of the lanes along the vehicle's route list within 220 m.
// A lane or route head that changed during the walk keeps only the own lane's lights (and sets
// `moved_on` when given).
MemoryResult<std::vector<LightAhead>> read_lights_along_route(const NativeRead& reader, std::uint64_t module_base,
                                                              std::uint64_t vehicle, std::uint64_t lane,
                                                              double lane_position, double lane_length,
                                                              const GameBuild& build, LanePositionMap* map,
                                                              bool* moved_on = nullptr);

// The lights standing on `lane` between lower - 1 and upper, at their position plus `offset`.
MemoryResult<std::vector<LightAhead>> read_lane_lights(const NativeRead& reader, std::uint64_t module_base,
                                                       std::uint64_t lane, double lower, double upper, double offset,
                                                       const GameBuild& build);

// Red or red-amber first, then the nearest; the earlier on a tie.
std::optional<LightAhead> pick_light_ahead(const std::vector<LightAhead>& lights);

// The state text of a light object; none for a class that is no light.
MemoryResult<std::optional<std::string_view>> traffic_light_state(std::span<const std::uint8_t> light,
                                                                  std::uint64_t module_base, const GameBuild& build);

// The light named by "<lane>/<holder>/<light>", read anew; none on any problem.
std::optional<std::string> traffic_light_state_by_id(const NativeRead& reader, const shm::TelemetrySnapshot& frame,
                                                     std::string_view id, const GameBuilds& builds);

// The three hexadecimal numbers of a light id; none unless exactly three parse.
std::optional<std::array<std::uint64_t, 3>> parse_light_id(std::string_view id);

OwnRigMeasure measure_own_rig(const NativeRead& reader, std::uint64_t vehicle, std::span<const std::uint8_t> record);

// The truck's path ahead for `distance` metres along its lane: the piece at the truck, then 2 m
// lane steps at the truck's offset from the lane.
std::vector<PathSample> sample_truck_lane_path(std::span<const std::uint8_t> record,
                                               const shm::TelemetrySnapshot& frame, double front, double distance);

}  // namespace awareness
}  // namespace drovara::native
