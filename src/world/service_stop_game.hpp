#pragma once
// The service-stop step's readers and the world index's map over the running game's memory.
// Every read sequence opens the process the frame names and verifies its build first.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/junction_reader.hpp"
#include "native/native_read.hpp"
#include "native/service_stop_index.hpp"
#include "world/service_stop_index.hpp"
#include "world/service_stops.hpp"

namespace drovara::world {

using GameProcessOpener = std::function<native::MemoryResult<std::unique_ptr<native::NativeRead>>(std::uint32_t pid)>;

// The game's own process, read-only.
GameProcessOpener game_process_opener();

// The index entries as the native search and detour planner take them; the kinds point into
// `index`, which must outlive the result.
native::itinerary::ServiceStopIndex native_stop_index(const ServiceStopIndex& index);

class GameServiceStopReaders final : public ServiceStopReaders {
 public:
  // Empty members take the running game's process and the installed builds.
  explicit GameServiceStopReaders(GameProcessOpener open = {},
                                  std::shared_ptr<const native::GameBuilds> builds = nullptr);

  native::itinerary::ServiceStopCandidates find_stops(const shm::TelemetrySnapshot& telemetry,
                                                     const std::shared_ptr<const ServiceStopIndex>& index) override;
  std::optional<native::itinerary::ServiceDetour> plan_detour(
      const shm::TelemetrySnapshot& telemetry, shm::Vec2 forward, const std::shared_ptr<const ServiceStopIndex>& index,
      bool for_rest, const std::unordered_set<std::uint64_t>* excluded, std::uint32_t access_mask) override;

 private:
  // The native form of the published index, made again only when another index is published.
  const native::itinerary::ServiceStopIndex* native_index(const std::shared_ptr<const ServiceStopIndex>& index);

  GameProcessOpener open_;
  std::shared_ptr<const native::GameBuilds> builds_;
  native::itinerary::RouteCache stop_scan_cache_;
  native::itinerary::JunctionLaneCache detour_cache_;
  std::shared_ptr<const ServiceStopIndex> converted_from_;
  native::itinerary::ServiceStopIndex converted_;
};

// The index's map from the game's map items (Euro Truck Simulator 2 only).
class GameServiceStopMap final : public ServiceStopMap {
 public:
  explicit GameServiceStopMap(GameProcessOpener open = {}, std::shared_ptr<const native::GameBuilds> builds = nullptr);

  std::optional<MapItemIdentity> locate_map_items(std::string_view game_id, std::uint32_t pid) const override;
  std::optional<ServiceStopIndex> build_index(std::string_view game_id, std::uint32_t pid) const override;
  bool index_needs_rebuild(const ServiceStopIndex& index) const override { return index.partial; }

 private:
  GameProcessOpener open_;
  std::shared_ptr<const native::GameBuilds> builds_;
};

}  // namespace drovara::world
