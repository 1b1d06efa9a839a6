/*
 * Reads the map's service stops on a worker thread and hands them over through a mutex-guarded
 * slot. Each refresh compares the identity of the game's current map items with what the slot has
 * published or is building, and starts a build when neither matches or when a partial index is due
 * again. The slot's building mark is set before the worker starts and cleared when the build ends;
 * while it names the current map, a refresh starts nothing. Readers copy a shared pointer under
 * the lock and then read the immutable index without it.
 */
#include "world/service_stop_index.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "config/logging.hpp"
#include "platform/thread_name.hpp"

namespace drovara::world {

// The returned pointer keeps the index alive for its holder even when a refresh drops it from the
// slot.
std::shared_ptr<const ServiceStopIndex> ServiceStopIndexSlot::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::optional<MapItemIdentity> ServiceStopIndexSlot::building() const {
  std::lock_guard lock(mu_);
  return building_;
}

void load_service_stop_index(const ServiceStopMap& map, std::string game_id, std::uint32_t pid,
                             MapItemIdentity identity, ServiceStopIndexSlot& slot) {
  std::optional<ServiceStopIndex> built;
  // An exception becomes "no index" here so that the code below still clears the building mark;
  // left set, it would stop further refreshes for this identity.
  try {
    built = map.build_index(game_id, pid);
  } catch (const std::exception& e) {
    config::log_warn("drovara_drive::autopilot", "World service-stop index build failed: {}", e.what());
  } catch (...) {
    config::log_warn("drovara_drive::autopilot", "World service-stop index build failed");
  }
  // An index without stops counts as a failed build and is not published.
  if (built && !built->stops.empty()) {
    const auto triggers = std::count_if(built->stops.begin(), built->stops.end(),
                                        [](const ServiceStop& s) { return s.hud_parking_trigger; });
    const auto fuel = std::count_if(built->stops.begin(), built->stops.end(),
                                    [](const ServiceStop& s) { return s.fuel_prefab; });
    config::log_info("drovara_drive::autopilot",
                     "World service-stop index ready: {} entries ({} hud_parking triggers, {} fuel prefabs)",
                     built->stops.size(), triggers, fuel);
    auto index = std::make_shared<const ServiceStopIndex>(std::move(*built));
    std::lock_guard lock(slot.mu_);
    // A build for an identity that has meanwhile changed still publishes; the next refresh
    // builds for the new one.
    slot.ready_ = std::move(index);
    // A mark for another identity belongs to a newer build and must stay: if the map changes from
    // A to B while A builds, A's end leaves B's mark alone.
    if (slot.building_ == identity) slot.building_.reset();
    return;
  }
  // No index: the next refresh builds again. A partial index of this identity stays published.
  std::lock_guard lock(slot.mu_);
  if (slot.building_ == identity) slot.building_.reset();
}

ServiceStopIndexer::ServiceStopIndexer(std::shared_ptr<const ServiceStopMap> map, platform::Clock& clock)
    : map_(std::move(map)), clock_(&clock), slot_(std::make_shared<ServiceStopIndexSlot>()) {}

ServiceStopIndexer::~ServiceStopIndexer() = default;

void ServiceStopIndexer::refresh_service_stop_index(const shm::TelemetrySnapshot& telemetry) {
  if (telemetry.game_process_id == 0 || telemetry.game_id != "eut2") return;
  const auto identity = map_->locate_map_items(telemetry.game_id, telemetry.game_process_id);
  if (!identity) return;
  const auto now = clock_->steady_now();
  // Measured from the start of the last build, whatever its result: one started at 100 s is not
  // repeated at 105 s but may be at 110 s.
  const bool rebuild_too_soon =
      last_build_identity_ == *identity && now - last_build_at_ < kServiceStopRebuildSpacing;
  {
    std::lock_guard lock(slot_->mu_);
    if (slot_->building_ == *identity) return;
    if (slot_->ready_ && slot_->ready_->identity == *identity) {
      if (rebuild_too_soon || !map_->index_needs_rebuild(*slot_->ready_)) return;
      // The partial index stays published while it is rebuilt.
    } else {
      if (rebuild_too_soon) return;  // this map's last build left no index
      slot_->ready_.reset();  // another map: its index means nothing here
    }
    // Set under the same lock as the checks and before the worker runs, so that even a very quick
    // build finds its mark to clear.
    slot_->building_ = *identity;
  }
  last_build_identity_ = *identity;
  last_build_at_ = now;
  try {
    // Everything is captured by value, so the build depends on neither the telemetry snapshot nor
    // the indexer's own members.
    builders_.run([map = map_, slot = slot_, game = telemetry.game_id, pid = telemetry.game_process_id,
                   id = *identity]() mutable {
      platform::set_current_thread_name("service-stop-index");
      load_service_stop_index(*map, std::move(game), pid, id, *slot);
    });
  } catch (const std::system_error&) {
    // No thread: the next refresh tries again.
    last_build_identity_.reset();
    std::lock_guard lock(slot_->mu_);
    if (slot_->building_ == *identity) slot_->building_.reset();
  }
}

}  // namespace drovara::world
