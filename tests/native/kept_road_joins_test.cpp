// Road joins kept between cycles: used while the words of the game's memory they rest on read
// the same, dropped and joined anew when the game changes them (an item replaced, a node moved),
// when the route has moved on, or in another game process; and, through the stand-in game, when
// the game has restarted.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "game_host_image.hpp"
#include "native/game_process.hpp"
#include "native/kept_road_joins.hpp"
#include "native/road_items.hpp"
#include "native/route_connect.hpp"
#include "support/road_join_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::FakeGameMemory;
using testing::RoadJoinWorld;

constexpr std::uint32_t kGame = 4242;

std::vector<std::uint8_t> bytes_of(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// The two same-look roads joined as the GPS drive joins the steps beyond its own lane.
std::optional<LaneCurve> join(const RoadJoinWorld& w, const NativeRead& m, std::uint64_t base) {
  auto lane = connect_route_items(m, RoadJoinWorld::build(), base, true, w.proxy, false, 0, w.current, w.from(),
                                  w.to(), false, nullptr);
  EXPECT_TRUE(lane) << lane.error().message();
  return lane ? *lane : std::nullopt;
}

// The join made and kept as the GPS drive makes it: its words read first.
std::optional<LaneCurve> join_and_keep(const RoadJoinWorld& w, const NativeRead& m, std::uint64_t base,
                                       KeptRoadJoins& kept) {
  auto words = read_road_join_words(m, w.from(), w.to());
  EXPECT_TRUE(words);
  const auto lane = join(w, m, base);
  if (!words || !lane) return std::nullopt;
  kept.keep(w.from(), w.to(), w.current, *lane, std::move(*words));
  return lane;
}

TEST(KeptRoadJoins, AJoinIsKeptWhileItsWordsReadTheSame) {
  struct Case {
    const char* name;
    std::function<void(const RoadJoinWorld&, FakeGameMemory&)> change;
    std::uint32_t game = kGame;
    bool route_moved_on = false;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const RoadJoinWorld&, FakeGameMemory&) {}, kGame, false, true},
      {"the next road replaced by one of another look",
       [](const RoadJoinWorld& w, FakeGameMemory& m) { m.write(w.r2 + kRoadLookOffset, bytes_of(w.look + 64)); },
       kGame, false, false},
      {"a prefab in the next road's place",
       [](const RoadJoinWorld& w, FakeGameMemory& m) { m.write(w.r2 + kItemKindOffset, std::vector<std::uint8_t>{4}); },
       kGame, false, false},
      {"the shared node moved",
       [](const RoadJoinWorld& w, FakeGameMemory& m) { m.write(w.node_b, std::vector<std::uint8_t>{0x80, 0, 0, 0}); },
       kGame, false, false},
      {"the far node links another item",
       [](const RoadJoinWorld& w, FakeGameMemory& m) { m.write(w.c + kNodeLinksOffset + 8, bytes_of(w.r1)); }, kGame,
       false, false},
      {"the road's length changed",
       [](const RoadJoinWorld& w, FakeGameMemory& m) {
         m.write(w.r1 + kRoadLengthOffset, std::vector<std::uint8_t>{0, 0, 0xCA, 0x42});
       },
       kGame, false, false},
      {"another game process", [](const RoadJoinWorld&, FakeGameMemory&) {}, kGame + 1, false, false},
      {"the route has moved on", [](const RoadJoinWorld&, FakeGameMemory&) {}, kGame, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({.same_look = true});
    const auto m = w.b.memory();
    KeptRoadJoins kept;
    kept.confirm(*m, kGame, {});
    const auto lane = join_and_keep(w, *m, kBase, kept);
    ASSERT_TRUE(lane);
    ASSERT_TRUE(kept.find(w.from(), w.to(), w.current));

    c.change(w, *m);
    const std::vector<RouteItem> ahead = c.route_moved_on ? std::vector<RouteItem>{w.to()}
                                                          : std::vector<RouteItem>{w.from(), w.to()};
    kept.confirm(*m, c.game, ahead);
    const LaneCurve* found = kept.find(w.from(), w.to(), w.current);
    EXPECT_EQ(found != nullptr, c.kept);
    if (found) {
      EXPECT_TRUE(lane_curve_equals(*found, *lane));
    }
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u);  // what no longer holds is dropped
  }
}

TEST(KeptRoadJoins, OnlyTheSameLaneBeforeItFindsAKeptJoin) {
  RoadJoinWorld w({.same_look = true});
  const auto m = w.b.memory();
  KeptRoadJoins kept;
  ASSERT_TRUE(join_and_keep(w, *m, kBase, kept));
  LaneCurve aside = w.current;
  aside.geometry.lateral_offset += 3.5;
  EXPECT_FALSE(kept.find(w.from(), w.to(), aside));
  RouteItem later = w.to();
  later.end.z -= 1;
  EXPECT_FALSE(kept.find(w.from(), later, w.current));
  EXPECT_TRUE(kept.find(w.from(), w.to(), w.current));
}

TEST(KeptRoadJoins, WordsAreNotReadForAnItemWithoutItsNodes) {
  RoadJoinWorld w({.same_look = true});
  const auto m = w.b.memory();
  m->write(w.r2 + kItemNodesOffset, bytes_of(0));
  EXPECT_FALSE(read_road_join_words(*m, w.from(), w.to()));
}

// The stand-in game lays the two roads out in its memory; a join kept in one game process is
// not used in the next, though the new one lays out the same roads at the same addresses.
class KeptRoadJoinsEndToEnd : public testing::GameHostImage {};

TEST_F(KeptRoadJoinsEndToEnd, AJoinKeptInAGameThatRestartedIsJoinedAnew) {
  RoadJoinWorld w({.same_look = true});
  KeptRoadJoins kept;
  const std::vector<RouteItem> ahead{w.from(), w.to()};
  std::optional<LaneCurve> first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    start(w.b);
    auto game = open_game_process(info.pid);
    ASSERT_TRUE(game) << describe_memory_error(game.error()) << output();
    const auto verified = verify_game_build(**game, "eut2", compiled_game_builds());
    ASSERT_TRUE(verified) << describe_memory_error(verified.error());
    const std::uint64_t base = verified->module_base;

    kept.confirm(**game, info.pid, ahead);
    // What the first game kept is not used in the second.
    EXPECT_EQ(kept.find(w.from(), w.to(), w.current) != nullptr, false);
    const auto lane = join_and_keep(w, **game, base, kept);
    ASSERT_TRUE(lane);
    // The next cycle's look in the same game reads the same words: the join is used.
    kept.confirm(**game, info.pid, ahead);
    const LaneCurve* again = kept.find(w.from(), w.to(), w.current);
    ASSERT_TRUE(again);
    EXPECT_TRUE(lane_curve_equals(*again, *lane));
    if (first) {
      EXPECT_TRUE(lane_curve_equals(*lane, *first));
    }
    first = *lane;
    stop();
    std::filesystem::remove(dir / "game-image.json");  // the next host says where it is anew
  }
}

}  // namespace
}  // namespace drovara::native::itinerary
