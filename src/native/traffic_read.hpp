#pragma once
// The traffic snapshot read from game memory and its 150 ms cache. A snapshot never fails as a
// call: what went wrong is in its status word, its message and the parts left absent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/game_build.hpp"
#include "native/junction_lanes.hpp"
#include "native/native_read.hpp"
#include "native/player_lane.hpp"
#include "native/traffic_snapshot.hpp"
#include "platform/clock.hpp"
#include "shm/snapshot.hpp"

namespace drovara::native::awareness {

// Opens the game process by id for reading; the reader closes it when destroyed.
using ProcessOpener = std::function<MemoryResult<std::unique_ptr<NativeRead>>(std::uint32_t pid)>;
// open_game_process behind the opener's shape.
MemoryResult<std::unique_ptr<NativeRead>> open_game_reader(std::uint32_t pid);

// The builds the traffic readers accept: the compiled ones (they need no physics data).
const GameBuilds& traffic_builds();

struct SnapshotKey {
  std::string game;
  std::uint64_t session_id = 0;
  std::uint32_t game_process_id = 0;
  std::uint32_t mask = 0;  // the request's mask, or 0 in motion keys
  std::string vehicle;     // motion keys only
  friend bool operator==(const SnapshotKey&, const SnapshotKey&) = default;
};
struct SnapshotKeyHash {
  std::size_t operator()(const SnapshotKey& k) const;
};

struct MotionSample {
  platform::Clock::SteadyTime at;
  double x = 0, z = 0;
  bool height_valid = false;
  double height = 0;
};

// One per controller, in the controller state. Not locked: its owner's lock covers it.
struct AwarenessCache {
  static constexpr std::size_t kMaxSnapshots = 16;
  static constexpr std::size_t kMaxMotion = 512;
  static constexpr std::chrono::milliseconds kLifetime{150};

  struct Entry {
    platform::Clock::SteadyTime expiry;
    TrafficSnapshot snapshot;
  };

  explicit AwarenessCache(const platform::Clock& clock, ProcessOpener opener = open_game_reader,
                          const GameBuilds* builds = nullptr, const JunctionLaneSource* junctions = nullptr)
      : clock(&clock), opener(std::move(opener)), builds(builds ? builds : &traffic_builds()), junctions(junctions) {}

  const platform::Clock* clock;
  ProcessOpener opener;
  const GameBuilds* builds;
  // The junction lanes for predictions and junction flags; none reads no junction (it outlives
  // the cache).
  const JunctionLaneSource* junctions;
  std::unordered_map<SnapshotKey, Entry, SnapshotKeyHash> snapshots;
  std::unordered_map<SnapshotKey, MotionSample, SnapshotKeyHash> motion;
};

// The snapshot for this frame and request, from the cache while it is younger than 150 ms.
TrafficSnapshot get_traffic_snapshot(AwarenessCache& cache, const shm::TelemetrySnapshot& frame,
                                     const TrafficRequest& request);

// The uncached read.
TrafficSnapshot read_traffic(const NativeRead& reader, const shm::TelemetrySnapshot& frame,
                             const TrafficRequest& request, const GameBuilds& builds = traffic_builds(),
                             const JunctionLaneSource* junctions = nullptr);

// Speeds of the vehicles the game gives none for, from their positions in earlier snapshots.
void update_motion_history(AwarenessCache& cache, const shm::TelemetrySnapshot& frame,
                           platform::Clock::SteadyTime now, TrafficSnapshot& snapshot);

// The end of the navigation route, without the two truck-relative distances; none when the game
// has no usable route or the route changed during the read.
MemoryResult<std::optional<RouteDestination>> read_route_destination(const NativeRead& reader,
                                                                     std::uint64_t module_base,
                                                                     const GameBuild& build);

GMeterReading read_g_meter(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build);

struct NpcVehicles {
  std::vector<TrafficVehicle> vehicles;
  std::vector<TrafficVehicle> parked;
  std::optional<std::string> message;
  bool partial = false;
};

// The vehicles around the truck from the registry's AI, proxy and parked lists, placed against
// the truck's lane and path; `vehicles` sorted by distance_m (stable, IEEE total order), `parked`
// in registry order. A vehicle that cannot be read is skipped with a message; an AI or parked
// list that cannot be read fails the whole read. `own_proxy`: the player's proxy as the lane read
// found it (0: not found), never a vehicle of the list whatever its distance from `frame`.
MemoryResult<NpcVehicles> read_npc_vehicles(const NativeRead& reader, std::uint64_t module_base,
                                            std::uint64_t registry, const shm::TelemetrySnapshot& frame,
                                            std::uint64_t truck_lane, double truck_lane_position,
                                            const GameBuild& build, const LanePositionMap& map, double half_width,
                                            const std::vector<PathSample>& path_30m,
                                            const std::vector<PathSample>* path_120m,
                                            const JunctionLaneSource* junctions = nullptr,
                                            std::uint64_t own_proxy = 0);

TrafficVehicle clone_traffic_vehicle(const TrafficVehicle& vehicle);

}  // namespace drovara::native::awareness
