// The route and the truck's lane read from a second process: the stand-in game lays out
// scenario S1 with its truck at the player's proxy, and the real reader opens it by its id.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "game_host_image.hpp"
#include "native/game_process.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "shm/shm_link.hpp"
#include "support/route_image.hpp"

namespace drovara::native {
namespace {

class RouteEndToEnd : public testing::GameHostImage {};

TEST_F(RouteEndToEnd, TheRouteThePlaceAndTheLaneComeFromTheGameProcess) {
  const GameBuild& build = compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::ScenarioS1 s = testing::scenario_s1(b, build);
  start(b, {"--start=1.75,0,-50,0"});

  auto link = shm::ShmLink::create(std::string("eut2"));
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->connect(true, std::chrono::seconds(30))) << output();
  std::optional<shm::TelemetrySnapshot> frame;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto read = link->read_telemetry();
        if (read) frame = std::move(*read);
        return frame && frame->pos_z < -10;
      },
      std::chrono::seconds(30)))
      << output();
  ASSERT_EQ(frame->game_process_id, info.pid);

  auto game = open_game_process(frame->game_process_id);
  ASSERT_TRUE(game) << describe_memory_error(game.error());
  const GameBuilds builds = compiled_game_builds();
  const auto verified = verify_game_build(**game, "eut2", builds);
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const std::uint64_t base = verified->module_base;
  const auto fake = b.memory();
  const std::optional<shm::Vec2> probe = shm::Vec2{frame->pos_x, frame->pos_z};

  itinerary::RouteCache cache;
  const auto route = itinerary::read_gps_route(**game, base, build, s.navigation_distance, 500, probe, &cache);
  ASSERT_TRUE(route) << route.error().message();
  const auto expected = itinerary::read_gps_route(*fake, base, build, s.navigation_distance, 500, probe, nullptr);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*route, *expected);
  ASSERT_EQ(route->items.size(), 3u);
  EXPECT_EQ(route->place, 0u);
  EXPECT_EQ(cache.place_hint, 1u);
  // The cached read of the same route.
  const auto again = itinerary::read_gps_route(**game, base, build, s.navigation_distance, 500, probe, &cache);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *expected);

  const auto lane = itinerary::read_player_lane(**game, base, build, frame->pos_x, frame->pos_y, frame->pos_z);
  ASSERT_TRUE(lane) << lane.error().message();
  const auto expected_lane = itinerary::read_player_lane(*fake, base, build, frame->pos_x, frame->pos_y, frame->pos_z);
  ASSERT_TRUE(expected_lane);
  EXPECT_TRUE(itinerary::lane_curve_equals(lane->lane, expected_lane->lane));
  EXPECT_EQ(lane->record, expected_lane->record);
  EXPECT_EQ(lane->vehicle_address, s.proxy);
  EXPECT_EQ(lane->lane_address, s.lane);
  EXPECT_EQ(lane->distance_along_lane, 50.0f);
  stop();

  // The game again with one route entry rewritten in place: the same array at the same address,
  // so only the window check can tell. Rerouting once, then a fresh copy.
  b.u32(s.chain.entries + 32 + 8, 0xBEEF);
  std::filesystem::remove(dir / "game-image.json");
  start(b, {"--start=1.75,0,-50,0"});
  auto rerouted_game = open_game_process(info.pid);
  ASSERT_TRUE(rerouted_game) << describe_memory_error(rerouted_game.error());
  ASSERT_TRUE(cache.valid);
  const auto rerouted = itinerary::read_gps_route(**rerouted_game, base, build, s.navigation_distance, 500, probe, &cache);
  ASSERT_FALSE(rerouted);
  EXPECT_EQ(rerouted.error().kind(), NativeErrorKind::Rerouting);
  EXPECT_FALSE(cache.valid);
  const auto fresh = itinerary::read_gps_route(**rerouted_game, base, build, s.navigation_distance, 500, probe, &cache);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, *expected);
  EXPECT_TRUE(cache.valid);
  stop();
}

}  // namespace
}  // namespace drovara::native
