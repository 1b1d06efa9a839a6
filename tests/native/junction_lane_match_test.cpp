// Matching the truck to the lanes into a service stop over fake game memory: the turn into S5's
// side road, the entry distance, heading and margin, the margin between paths, the final limit,
// a lane cycle, and the route variant's target limits and closed roads.

#include "native/junction_lane_match.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "native/road_items.hpp"
#include "support/service_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::ImageBuilder;
using testing::NavCurveRecord;

constexpr shm::Vec2 kSouth{0, -1};

// A junction at the origin (identity placement) with these lanes.
struct MatchWorld {
  MatchWorld() { b.pe_header(compiled_eut2_build()); }
  std::uint64_t junction(const std::vector<NavCurveRecord>& curves) {
    testing::PrefabRecord model;
    model.curves = curves;
    const auto objects = testing::prefab(b, model);
    item = testing::prefab_item(b, {4, {}, objects.link, {}});
    memory = b.memory();
    return item;
  }
  std::optional<JunctionLaneMatch> match(double tx, double tz, shm::Vec2 forward = kSouth, double truck_x = 0,
                                         double truck_z = 0) {
    return match_junction_lanes(*memory, item, truck_x, truck_z, forward, tx, tz, &cache);
  }
  ImageBuilder b;
  std::uint64_t item = 0;
  std::unique_ptr<testing::FakeGameMemory> memory;
  JunctionLaneCache cache;
};

// A straight lane south at x from z 10 to z -40 (50 m).
NavCurveRecord south_lane(float x, std::vector<std::int32_t> next = {}) {
  NavCurveRecord c = testing::straight_nav_curve({x, 0, 10}, {x, 0, -40});
  c.next = std::move(next);
  return c;
}

TEST(JunctionLaneMatchS5, TheTurnLeadsIntoTheSideRoad) {
  ImageBuilder b;
  b.pe_header(compiled_eut2_build());
  const testing::ScenarioS5 s = testing::scenario_s5(b);
  const auto memory = b.memory();
  JunctionLaneCache cache;
  const auto match = match_junction_lanes(*memory, s.j, 1.75, -197, kSouth, 25, -215, &cache);
  ASSERT_TRUE(match);
  const auto lanes = read_junction_lanes(*memory, s.j, nullptr);
  ASSERT_TRUE(lanes);
  ASSERT_EQ(match->lanes.size(), 1u);
  EXPECT_TRUE(lane_curve_equals(match->lanes[0], lanes->lanes[1]));
  EXPECT_NEAR(match->along_to_target, 26, 0.05);
  EXPECT_EQ(cache.size(), 1u);
  // The stop far beyond the junction's lanes: no match.
  EXPECT_FALSE(match_junction_lanes(*memory, s.j, 1.75, -197, kSouth, 215, -215, &cache));
  // Not a junction: no match.
  EXPECT_FALSE(match_junction_lanes(*memory, s.r1, 1.75, -197, kSouth, 25, -215, &cache));
}

TEST(JunctionLaneMatchEntry, OnlyNearLanesPointingTheTrucksWayAreEntered) {
  struct Row {
    const char* name;
    NavCurveRecord lane;
    bool matched;
  };
  const auto turned = [](double degrees) {
    const double a = degrees * std::acos(-1.0) / 180;
    const float dx = static_cast<float>(50 * std::sin(a)), dz = static_cast<float>(-50 * std::cos(a));
    return testing::straight_nav_curve({1, 0, 0}, {1 + dx, 0, dz});
  };
  const Row rows[] = {{"6.4 m away", south_lane(6.4f), true},
                      {"6.6 m away", south_lane(6.6f), false},
                      {"45 degrees off", turned(45), true},
                      {"50 degrees off", turned(50), false},
                      {"facing the other way", testing::straight_nav_curve({1, 0, -40}, {1, 0, 10}), false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MatchWorld w;
    w.junction({r.lane});
    const shm::Vec2 end{r.lane.end[0], r.lane.end[2]};
    EXPECT_EQ(w.match(end.x, end.z).has_value(), r.matched);
  }
}

TEST(JunctionLaneMatchEntry, KeepsEntryLanesWithinFourMetresOfTheNearest) {
  MatchWorld w;
  w.junction({south_lane(1.0f), south_lane(4.5f), south_lane(5.5f)});
  // The target at the end of the 5.5 m lane: that lane is no entry, so the 4.5 m lane ends nearest.
  const auto match = w.match(5.5, -40);
  ASSERT_TRUE(match);
  ASSERT_EQ(match->lanes.size(), 1u);
  EXPECT_EQ(match->lanes[0].geometry.start.x, 4.5);
  EXPECT_NEAR(match->along_to_target, 50, 0.05);  // the nearest-point search ends within 0.05 m
}

TEST(JunctionLaneMatchPaths, AFirstFoundPathStaysUnlessTheNextIsNearerByMoreThanAQuarterMetre) {
  struct Row {
    float second;  // x of the lane found first (the farther entry)
    float expected;
  };
  // The target lies 9 m left of the nearer lane at x 1.
  for (const Row r : {Row{1.2f, 1.2f}, Row{1.3f, 1.0f}}) {
    SCOPED_TRACE(r.second);
    MatchWorld w;
    w.junction({south_lane(1.0f), south_lane(r.second)});
    const auto match = w.match(-8, -40);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->lanes[0].geometry.start.x, r.expected);
  }
}

TEST(JunctionLaneMatchPaths, ABestFartherThanFortyMetresIsNoMatch) {
  MatchWorld w;
  w.junction({south_lane(1.0f)});
  EXPECT_TRUE(w.match(40, -40));
  EXPECT_FALSE(w.match(42, -40));
}

TEST(JunctionLaneMatchPaths, FollowsSuccessorsWithoutRevisitingALane) {
  MatchWorld w;
  // Lane 0 runs into lane 1 and lane 1 back into lane 0.
  NavCurveRecord on = testing::straight_nav_curve({1, 0, -40}, {1, 0, -90});
  on.next = {0};
  w.junction({south_lane(1.0f, {1}), on});
  const auto match = w.match(1, -95);
  ASSERT_TRUE(match);
  ASSERT_EQ(match->lanes.size(), 2u);
  EXPECT_EQ(match->lanes[1].geometry.end.z, -90);
  EXPECT_NEAR(match->along_to_target, 100, 0.05);
}

struct RouteMatchWorld {
  explicit RouteMatchWorld(const testing::ScenarioS5Options& options = {}) {
    b.pe_header(compiled_eut2_build());
    s = testing::scenario_s5(b, options);
    memory = b.memory();
  }
  std::optional<JunctionLaneMatch> match(double truck_z, double tx, double tz) {
    return match_route_junction_lanes(*memory, kBase, compiled_eut2_build(), 600 + truck_z, 1.75, truck_z, kSouth, tx,
                                      tz, &route_cache, &junction_cache);
  }
  ImageBuilder b;
  testing::ScenarioS5 s;
  std::unique_ptr<testing::FakeGameMemory> memory;
  RouteCache route_cache;
  JunctionLaneCache junction_cache;
};

TEST(JunctionRouteLaneMatch, FindsTheTurnAmongTheRoutesJunctions) {
  RouteMatchWorld w;
  const auto match = w.match(-196, 25, -215);
  ASSERT_TRUE(match);
  ASSERT_EQ(match->lanes.size(), 1u);
  EXPECT_EQ(match->lanes[0].geometry.end.x, 20);
  EXPECT_TRUE(w.route_cache.valid);
  EXPECT_EQ(w.junction_cache.size(), 1u);
  // A target 21.75 m to the truck's side: both lanes pass 22 m from it, not 12 m nearer, so neither
  // is accepted, though the one-junction search would take them.
  EXPECT_FALSE(w.match(-196, -20, -196));
  EXPECT_TRUE(match_junction_lanes(*w.memory, w.s.j, 1.75, -196, kSouth, -20, -196, &w.junction_cache));
}

TEST(JunctionRouteLaneMatch, ATurnOntoAClosedRoadIsDropped) {
  RouteMatchWorld w({0, kRoadFlagBit25});
  EXPECT_FALSE(w.match(-196, 25, -215));
}

TEST(JunctionRouteLaneMatch, ATargetNearerThan12OrFartherThan180MetresReadsNothing) {
  RouteMatchWorld w;
  EXPECT_FALSE(w.match(-196, 1.75 + 11, -196));
  EXPECT_FALSE(w.match(-196, 1.75 + 181, -196));
  EXPECT_EQ(w.memory->read_count(), 0u);
}

}  // namespace
}  // namespace drovara::native::itinerary
