// The service-stop neighbour opens and checks the game for the map index once a tick: the tick's
// own refresh at its start stands for the step's later in the same tick.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "drive/autopilot_state.hpp"
#include "drive/service_stop_neighbour.hpp"
#include "support/fake_game_link.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive {
namespace {

// Counts the opens of the game that locate its map; there is never a map to index.
class CountingMap final : public world::ServiceStopMap {
 public:
  std::optional<world::MapItemIdentity> locate_map_items(std::string_view, std::uint32_t) const override {
    ++locates;
    return std::nullopt;
  }
  std::optional<world::ServiceStopIndex> build_index(std::string_view, std::uint32_t) const override {
    return std::nullopt;
  }
  bool index_needs_rebuild(const world::ServiceStopIndex&) const override { return false; }
  mutable std::atomic<int> locates{0};
};

class NoStops final : public world::ServiceStopReaders {
 public:
  native::itinerary::ServiceStopCandidates find_stops(const shm::TelemetrySnapshot&,
                                                      const std::shared_ptr<const world::ServiceStopIndex>&) override {
    return {};
  }
  std::optional<native::itinerary::ServiceDetour> plan_detour(const shm::TelemetrySnapshot&, shm::Vec2,
                                                              const std::shared_ptr<const world::ServiceStopIndex>&,
                                                              bool, const std::unordered_set<std::uint64_t>*,
                                                              std::uint32_t) override {
    return std::nullopt;
  }
};

TEST(ServiceStopNeighbourTest, TheIndexIsRefreshedOnceATick) {
  const auto map = std::make_shared<CountingMap>();
  ServiceStopNeighbour stops(map, std::make_unique<NoStops>());
  AutopilotState state;
  const shm::TelemetrySnapshot frame = testing::live_frame();
  // A tick that refreshes at its start and then runs the step.
  stops.refresh_index(frame);
  stops.update(state, frame, test::kT0);
  EXPECT_EQ(map->locates.load(), 1);
  // A step with no refresh of its tick before it refreshes itself.
  stops.update(state, frame, test::kT0 + 0.05);
  EXPECT_EQ(map->locates.load(), 2);
  // A tick that does not run the step, then a whole tick.
  stops.refresh_index(frame);
  stops.refresh_index(frame);
  stops.update(state, frame, test::kT0 + 0.1);
  EXPECT_EQ(map->locates.load(), 4);
}

}  // namespace
}  // namespace drovara::drive
