/*
 * Answers questions about service stops by reading the memory of the running game. Each query
 * opens the process by its id, verifies its build, runs a native search with the module base and
 * build found, and lets go of the process on return. GameServiceStopReaders keeps caches and a
 * converted index between calls, while GameServiceStopMap locates the map items and builds the
 * index that the readers take. Failures come back as empty results, without their cause.
 */
#include "world/service_stop_game.hpp"

#include <utility>

#include "native/game_process.hpp"

namespace drovara::world {
namespace {

// Keeps the process together with the build verified on it, so that the module base is used only
// with the process it was found in. Destroying it ends the access.
struct OpenedGame {
  std::unique_ptr<native::NativeRead> process;
  native::VerifiedBuild build;
};

std::optional<OpenedGame> open_verified_game(const GameProcessOpener& open, const native::GameBuilds& builds,
                                             std::string_view game_id, std::uint32_t pid) {
  auto process = open(pid);
  // Two cases end here: the opener reported an error, or it succeeded with a null pointer.
  if (!process || !*process) return std::nullopt;
  auto build = native::verify_game_build(**process, game_id, builds);
  if (!build) return std::nullopt;
  return OpenedGame{std::move(*process), *build};
}

std::shared_ptr<const native::GameBuilds> installed_builds_or(std::shared_ptr<const native::GameBuilds> builds) {
  if (builds) return builds;
  // The installed builds are a shared object that this pointer doesn't own, hence the deleter that
  // does nothing.
  return std::shared_ptr<const native::GameBuilds>(&native::installed_game_builds(), [](const native::GameBuilds*) {});
}

}  // namespace

GameProcessOpener game_process_opener() {
  return [](std::uint32_t pid) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    auto process = native::open_game_process(pid);
    // The error is passed on as it is; on success the pointer is only converted to the NativeRead
    // interface.
    if (!process) return native::memory_failure(std::move(process).error());
    return std::unique_ptr<native::NativeRead>(std::move(*process));
  };
}

native::itinerary::ServiceStopIndex native_stop_index(const ServiceStopIndex& index) {
  native::itinerary::ServiceStopIndex out;
  out.items = index.identity.array_address;
  out.item_count = index.identity.item_count;
  out.partial = index.partial;
  out.entries.reserve(index.stops.size());
  for (const ServiceStop& s : index.stops) {
    // Filled by position, so the order here must follow the fields of the native ServiceStop; two
    // swapped fields of the same type, such as x and z, would still compile.
    out.entries.push_back(native::itinerary::ServiceStop{s.kind, s.map_item, s.x, s.z, s.rest, s.fuel_prefab,
                                                         s.hud_parking_trigger});
  }
  return out;
}

GameServiceStopReaders::GameServiceStopReaders(GameProcessOpener open, std::shared_ptr<const native::GameBuilds> builds)
    : open_(open ? std::move(open) : game_process_opener()), builds_(installed_builds_or(std::move(builds))) {}

const native::itinerary::ServiceStopIndex* GameServiceStopReaders::native_index(
    const std::shared_ptr<const ServiceStopIndex>& index) {
  if (!index) return nullptr;
  // Compared by pointer, so the stops are converted once per index and not on every query. Holding
  // converted_from_ keeps the old index alive, so a new one can't turn up at the same address and
  // be mistaken for it.
  if (index != converted_from_) {
    converted_ = native_stop_index(*index);
    converted_from_ = index;
  }
  // Points into this object and is overwritten when a different index comes in, so callers use it
  // only within their own call.
  return &converted_;
}

native::itinerary::ServiceStopCandidates GameServiceStopReaders::find_stops(
    const shm::TelemetrySnapshot& t, const std::shared_ptr<const ServiceStopIndex>& index) {
  const auto game = open_verified_game(open_, *builds_, t.game_id, t.game_process_id);
  if (!game) return {};
  // A null index is passed on as null here, whereas plan_detour gives up without one. The scan
  // cache is the one plan_detour uses too.
  auto found = native::itinerary::find_service_stops(*game->process, game->build.module_base, *game->build.build,
                                                     t.nav_distance_m, kStopSearchDistanceM, shm::Vec2{t.pos_x, t.pos_z},
                                                     &stop_scan_cache_, native_index(index));
  if (!found) return {};
  return std::move(*found);
}

std::optional<native::itinerary::ServiceDetour> GameServiceStopReaders::plan_detour(
    const shm::TelemetrySnapshot& t, shm::Vec2 forward, const std::shared_ptr<const ServiceStopIndex>& index,
    bool for_rest, const std::unordered_set<std::uint64_t>* excluded, std::uint32_t access_mask) {
  // Checked before the game is opened, since a detour is chosen from the index entries and opening
  // the process would be wasted without them.
  const auto* stops = native_index(index);
  if (!stops) return std::nullopt;
  const auto game = open_verified_game(open_, *builds_, t.game_id, t.game_process_id);
  if (!game) return std::nullopt;
  return native::itinerary::plan_service_detour(*game->process, game->build.module_base, *game->build.build,
                                                t.nav_distance_m, shm::Vec2{t.pos_x, t.pos_z}, forward, stops->entries,
                                                for_rest, kDetourSearchRadiusM, excluded, &stop_scan_cache_, &detour_cache_,
                                                access_mask);
}

GameServiceStopMap::GameServiceStopMap(GameProcessOpener open, std::shared_ptr<const native::GameBuilds> builds)
    : open_(open ? std::move(open) : game_process_opener()), builds_(installed_builds_or(std::move(builds))) {}

std::optional<MapItemIdentity> GameServiceStopMap::locate_map_items(std::string_view game_id, std::uint32_t pid) const {
  const auto game = open_verified_game(open_, *builds_, game_id, pid);
  if (!game) return std::nullopt;
  const auto located = native::itinerary::locate_map_items(*game->process, game->build.module_base, *game->build.build);
  // The first test covers a failed read, the second a read that worked but found no map items.
  if (!located || !*located) return std::nullopt;
  return MapItemIdentity{(*located)->items, (*located)->item_count};
}

std::optional<ServiceStopIndex> GameServiceStopMap::build_index(std::string_view game_id, std::uint32_t pid) const {
  const auto game = open_verified_game(open_, *builds_, game_id, pid);
  if (!game) return std::nullopt;
  const auto built =
      native::itinerary::build_service_stop_index(*game->process, game->build.module_base, *game->build.build);
  if (!built) return std::nullopt;
  ServiceStopIndex index;
  // Made from the same address and count that locate_map_items returns, so a caller can compare
  // the two to see whether the index still belongs to the current map items.
  index.identity = MapItemIdentity{built->items, built->item_count};
  index.partial = built->partial;
  index.stops.reserve(built->entries.size());
  for (const auto& e : built->entries) {
    // The kind is copied into a string of its own because the index outlives the native result.
    index.stops.push_back(ServiceStop{std::string(e.kind), e.item, e.x, e.z, e.rest, e.fuel, e.trigger});
  }
  return index;
}

}  // namespace drovara::world
