#pragma once
// The world service-stop index of Euro Truck Simulator 2: every gas station, truck stop, hotel
// and parking of the map, read once from the game's map items. Building it takes long, so a
// short-lived thread ("service-stop-index") builds it and publishes it in a shared slot; the
// service detour and the route scan read it once it is ready. American Truck Simulator gets none.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "shm/snapshot.hpp"
#include "util/worker_threads.hpp"

namespace drovara::world {

// The map-item array's address and item count: another profile or a map reload shows as another
// identity.
struct MapItemIdentity {
  std::uint64_t array_address = 0;
  std::uint64_t item_count = 0;
  friend bool operator==(const MapItemIdentity&, const MapItemIdentity&) = default;
};

struct ServiceStop {
  std::string kind;
  std::uint64_t map_item = 0;
  double x = 0;  // m
  double z = 0;
  bool rest = false;
  bool fuel_prefab = false;
  bool hud_parking_trigger = false;
};

// Immutable once published; shared by reference.
struct ServiceStopIndex {
  MapItemIdentity identity;
  std::vector<ServiceStop> stops;
  bool partial = false;  // the map walk stopped early: real entries, some missing
};

// The game's map as the index needs it. The map-item readers of game memory answer it; the
// stand-in finds no map items, so no index is ever built.
class ServiceStopMap {
 public:
  virtual ~ServiceStopMap() = default;
  // Opens the game process, verifies its build and locates the map items; none on any failure.
  virtual std::optional<MapItemIdentity> locate_map_items(std::string_view game_id, std::uint32_t pid) const = 0;
  // Builds the index of the process's map; none on any failure. Runs on the builder thread.
  virtual std::optional<ServiceStopIndex> build_index(std::string_view game_id, std::uint32_t pid) const = 0;
  // Whether a published index was left partial by the map reader and wants building again.
  virtual bool index_needs_rebuild(const ServiceStopIndex& index) const = 0;
};

class NoServiceStopMap final : public ServiceStopMap {
 public:
  std::optional<MapItemIdentity> locate_map_items(std::string_view, std::uint32_t) const override {
    return std::nullopt;
  }
  std::optional<ServiceStopIndex> build_index(std::string_view, std::uint32_t) const override { return std::nullopt; }
  bool index_needs_rebuild(const ServiceStopIndex&) const override { return false; }
};

class ServiceStopIndexSlot;
void load_service_stop_index(const ServiceStopMap& map, std::string game_id, std::uint32_t pid,
                             MapItemIdentity identity, ServiceStopIndexSlot& slot);

// The slot the builder publishes into; shared by the controller and its builder threads.
class ServiceStopIndexSlot {
 public:
  // The published index, when there is one.
  std::shared_ptr<const ServiceStopIndex> ready() const;
  // The identity a builder runs for, when one runs.
  std::optional<MapItemIdentity> building() const;

 private:
  friend class ServiceStopIndexer;
  friend void load_service_stop_index(const ServiceStopMap&, std::string, std::uint32_t, MapItemIdentity,
                                      ServiceStopIndexSlot&);
  mutable std::mutex mu_;
  std::optional<MapItemIdentity> building_;
  std::shared_ptr<const ServiceStopIndex> ready_;
};

// A build of the same map that left no index or a partial one is tried again no sooner than this
// after it started. A build reads the whole map out of the game's memory; tried again on every
// tick, a map that keeps failing (or has no stop at all) would keep a core of the player's PC
// reading the game without pause.
inline constexpr std::chrono::seconds kServiceStopRebuildSpacing{10};

// Refreshes the slot every tick and owns the builder thread: builds run on a worker kept for the
// indexer's lifetime, so the loop never waits for a builder's end; a running build is joined when
// the indexer (the controller state) is dropped.
class ServiceStopIndexer {
 public:
  // `clock` spaces the rebuilds of one map; it must outlive the indexer.
  explicit ServiceStopIndexer(std::shared_ptr<const ServiceStopMap> map,
                              platform::Clock& clock = platform::system_clock());
  ServiceStopIndexer(const ServiceStopIndexer&) = delete;
  ServiceStopIndexer& operator=(const ServiceStopIndexer&) = delete;
  ~ServiceStopIndexer();

  // Starts a build when the game's map items show another identity than the one built or being
  // built, or, once the rebuild spacing has passed since its last build started, when the
  // identity's build left no index or the published index needs rebuilding. Cheap when nothing
  // changed.
  void refresh_service_stop_index(const shm::TelemetrySnapshot& telemetry);

  const std::shared_ptr<ServiceStopIndexSlot>& slot() const { return slot_; }
  // Builder threads made so far: one, or two while a build for a map let go still runs.
  std::size_t builder_threads() const { return builders_.worker_count(); }

 private:
  std::shared_ptr<const ServiceStopMap> map_;
  platform::Clock* clock_;
  std::shared_ptr<ServiceStopIndexSlot> slot_;
  // The identity of the last build started and when: a rebuild of that identity waits for the
  // spacing. Touched only by the refreshing thread.
  std::optional<MapItemIdentity> last_build_identity_;
  platform::Clock::SteadyTime last_build_at_{};
  util::WorkerThreads builders_;  // last: joined before the slot and map go
};

// The body of "service-stop-index": builds for `identity` and publishes the index, or leaves the
// slot for the next refresh to try again.
void load_service_stop_index(const ServiceStopMap& map, std::string game_id, std::uint32_t pid,
                             MapItemIdentity identity, ServiceStopIndexSlot& slot);

}  // namespace drovara::world
