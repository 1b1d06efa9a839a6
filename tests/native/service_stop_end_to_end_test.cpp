// The service-stop index and the stops along the route read from a second process: the stand-in
// game lays out scenario S5, the index is built on a worker thread with a reader of its own (as
// the service-stop flows run it), and both equal what the fake memory of the same image gives.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "game_host_image.hpp"
#include "native/game_process.hpp"
#include "native/service_stop_search.hpp"
#include "support/service_image.hpp"

namespace drovara::native {
namespace {

class ServiceStopEndToEnd : public testing::GameHostImage {};

TEST_F(ServiceStopEndToEnd, TheIndexAndTheRouteStopsComeFromTheGameProcess) {
  const GameBuild& build = compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::ScenarioS5 s = testing::scenario_s5(b);
  start(b);
  const auto fake = b.memory();
  const auto expected = itinerary::build_service_stop_index(*fake, testing::ImageBuilder::kModuleBase, build);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->entries.size(), 7u);

  // The worker opens the game itself and verifies the build before the walk.
  std::optional<itinerary::ServiceStopIndex> built;
  std::string failure;
  const std::uint32_t pid = info.pid;
  std::thread worker([&] {
    const auto game = open_game_process(pid);
    if (!game) {
      failure = describe_memory_error(game.error());
      return;
    }
    const GameBuilds builds = compiled_game_builds();  // the verified build points into it
    const auto verified = verify_game_build(**game, "eut2", builds);
    if (!verified) {
      failure = describe_memory_error(verified.error());
      return;
    }
    auto index = itinerary::build_service_stop_index(**game, verified->module_base, *verified->build);
    if (!index) {
      failure = describe_memory_error(index.error());
      return;
    }
    built = std::move(*index);
  });
  worker.join();
  ASSERT_TRUE(built) << failure << output();
  EXPECT_EQ(*built, *expected);
  EXPECT_FALSE(built->partial);

  // This thread locates the map with a reader of its own: the same map, nothing to rebuild.
  const auto game = open_game_process(pid);
  ASSERT_TRUE(game) << describe_memory_error(game.error());
  const auto located = itinerary::locate_map_items(**game, testing::ImageBuilder::kModuleBase, build);
  ASSERT_TRUE(located && *located);
  EXPECT_FALSE(itinerary::index_needs_rebuild(*built, **located));

  const shm::Vec2 truck{s.truck_x, s.truck_z};
  itinerary::RouteCache cache;
  const auto stops = itinerary::find_service_stops(**game, testing::ImageBuilder::kModuleBase, build,
                                                   s.navigation_distance, 500000, truck, &cache, &*built);
  ASSERT_TRUE(stops) << stops.error().message();
  const auto fake_stops = itinerary::find_service_stops(*fake, testing::ImageBuilder::kModuleBase, build,
                                                        s.navigation_distance, 500000, truck, nullptr, &*expected);
  ASSERT_TRUE(fake_stops);
  EXPECT_EQ(*stops, *fake_stops);
  EXPECT_EQ(stops->rest.size(), 4u);
  EXPECT_EQ(stops->fuel.size(), 3u);
  stop();
}

}  // namespace
}  // namespace drovara::native
