// The service-stop step's game readers and the world index's map over the fake memory of
// scenario S5: the index with its identity, the route stops with and without the index, the
// detour with the vehicle's access, the failures that leave nothing, and one whole step.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "native/service_stop_search.hpp"
#include "support/eventually.hpp"
#include "support/fake_game_link.hpp"
#include "support/service_image.hpp"
#include "support/shared_game_memory.hpp"
#include "support/test_numbers.hpp"
#include "world/service_stop_game.hpp"

namespace drovara::world {
namespace {

using test::kBase;

struct S5Game {
  S5Game() {
    b.pe_header(native::compiled_eut2_build());
    s = testing::scenario_s5(b, {kCarAccessMask, 0});
    memory = b.memory();
  }
  GameProcessOpener opener() const {
    return [m = memory](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
      return std::unique_ptr<native::NativeRead>(std::make_unique<testing::SharedGameMemory>(m));
    };
  }
  shm::TelemetrySnapshot frame() const {
    shm::TelemetrySnapshot t = testing::live_frame();
    t.pos_x = static_cast<float>(s.truck_x);
    t.pos_z = static_cast<float>(s.truck_z);
    t.nav_distance_m = static_cast<float>(s.navigation_distance);
    t.heading = 0;  // facing -z, south along the route
    return t;
  }
  testing::ImageBuilder b;
  testing::ScenarioS5 s;
  std::shared_ptr<const native::NativeRead> memory;
};

std::shared_ptr<const native::GameBuilds> s5_builds() {
  return std::make_shared<const native::GameBuilds>(native::compiled_game_builds());
}

class ServiceStopGameTest : public ::testing::Test {
 protected:
  S5Game game;
};

TEST_F(ServiceStopGameTest, MapLocatesAndBuildsTheIndex) {
  GameServiceStopMap map(game.opener(), s5_builds());
  const auto identity = map.locate_map_items("eut2", 4242);
  ASSERT_TRUE(identity);
  const auto index = map.build_index("eut2", 4242);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->identity, *identity);
  EXPECT_FALSE(index->partial);
  EXPECT_FALSE(map.index_needs_rebuild(*index));

  const auto native_index =
      native::itinerary::build_service_stop_index(*game.memory, kBase, native::compiled_eut2_build());
  ASSERT_TRUE(native_index);
  // Back in the readers' form the index is the one the native walk gives.
  EXPECT_EQ(native_stop_index(*index).entries, native_index->entries);
  EXPECT_EQ(index->stops.size(), 7u);

  EXPECT_FALSE(map.locate_map_items("ats", 4242)) << "the build of another game does not verify";
}

TEST_F(ServiceStopGameTest, ReadersFindTheRouteStopsWithAndWithoutTheIndex) {
  GameServiceStopMap map(game.opener(), s5_builds());
  const auto index = std::make_shared<const ServiceStopIndex>(*map.build_index("eut2", 4242));
  const auto native_index = native_stop_index(*index);
  GameServiceStopReaders readers(game.opener(), s5_builds());
  const auto t = game.frame();

  for (const bool with_index : {false, true}) {
    SCOPED_TRACE(with_index);
    const auto found = readers.find_stops(t, with_index ? index : nullptr);
    const auto expected = native::itinerary::find_service_stops(
        *game.memory, kBase, native::compiled_eut2_build(), t.nav_distance_m, kStopSearchDistanceM,
        shm::Vec2{t.pos_x, t.pos_z}, nullptr, with_index ? &native_index : nullptr);
    ASSERT_TRUE(expected);
    EXPECT_EQ(found, *expected);
    EXPECT_FALSE(found.rest.empty());
    EXPECT_FALSE(found.fuel.empty());
  }
}

TEST_F(ServiceStopGameTest, FailuresLeaveNoStopsAndNoDetour) {
  GameServiceStopMap map(game.opener(), s5_builds());
  const auto index = std::make_shared<const ServiceStopIndex>(*map.build_index("eut2", 4242));
  GameProcessOpener refused = [](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    return native::memory_failure(native::OpenProcess{4242, 5});
  };
  GameServiceStopReaders closed(refused, s5_builds());
  const auto t = game.frame();
  EXPECT_EQ(closed.find_stops(t, index), native::itinerary::ServiceStopCandidates{});
  EXPECT_FALSE(closed.plan_detour(t, {0, -1}, index, true, nullptr, kTruckAccessMask));

  GameServiceStopReaders readers(game.opener(), s5_builds());
  auto other_game = t;
  other_game.game_id = "ats";
  EXPECT_EQ(readers.find_stops(other_game, index), native::itinerary::ServiceStopCandidates{});
  EXPECT_FALSE(readers.plan_detour(other_game, {0, -1}, index, true, nullptr, kTruckAccessMask));
  EXPECT_FALSE(readers.plan_detour(t, {0, -1}, nullptr, true, nullptr, kTruckAccessMask));
}

TEST_F(ServiceStopGameTest, DetourFollowsTheVehiclesAccess) {
  // The junction's turn onto the side road is open to cars only; with the junction's hotel left
  // out, the side road's truck stop is the rest detour of a car and not of a truck.
  GameServiceStopMap map(game.opener(), s5_builds());
  const auto index = std::make_shared<const ServiceStopIndex>(*map.build_index("eut2", 4242));
  GameServiceStopReaders readers(game.opener(), s5_builds());
  const std::unordered_set<std::uint64_t> left_out{game.s.j};
  const auto t = game.frame();
  const auto car = readers.plan_detour(t, {0, -1}, index, true, &left_out, kCarAccessMask);
  ASSERT_TRUE(car);
  EXPECT_EQ(car->candidate.item, game.s.side_stop);
  const auto truck = readers.plan_detour(t, {0, -1}, index, true, &left_out, kTruckAccessMask);
  EXPECT_TRUE(!truck || truck->candidate.item != game.s.side_stop);
}

TEST_F(ServiceStopGameTest, OneStepOverTheGameFindsTheNearestRestStop) {
  ServiceStopIndexer indexer(std::make_shared<GameServiceStopMap>(game.opener(), s5_builds()));
  GameServiceStopReaders readers(game.opener(), s5_builds());
  RestStopPlanner rest;
  rest.manual_armed = true;
  FuelStopPlanner fuel;
  ServiceStopScan scan;
  std::vector<std::string> lines;
  ServiceStopContext context{rest, fuel, scan, indexer, readers, false,
                             [&](std::string_view line) { lines.emplace_back(line); }};
  auto t = game.frame();
  t.fuel_l = 500;
  t.fuel_capacity_l = 1000;
  t.fuel_range_km = 2000;
  t.rest_stop_min = 600;
  indexer.refresh_service_stop_index(t);
  ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != nullptr; }));

  const auto d = update_service_stops(context, t, test::kT0);
  // The route's nearest rest stop is the junction's hotel 20 m to the left, too far aside to pull
  // into from the road: the step plans the detour to it instead.
  const auto on_route = readers.find_stops(t, indexer.slot()->ready());
  ASSERT_FALSE(on_route.rest.empty());
  EXPECT_EQ(on_route.rest.front().item, game.s.j);
  EXPECT_LT(on_route.rest.front().lateral_m, -14);
  ASSERT_TRUE(scan.detour);
  EXPECT_TRUE(scan.detour->for_rest);
  EXPECT_EQ(scan.detour->target.item, game.s.j);
  ASSERT_TRUE(rest.nearest);
  EXPECT_TRUE(rest.nearest->is_detour);
  EXPECT_TRUE(d.rest.active);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DETOUR: Kører af ruten mod hotel i nærliggende by (0.2 km) for pause"),
            lines.end());
}

}  // namespace
}  // namespace drovara::world
