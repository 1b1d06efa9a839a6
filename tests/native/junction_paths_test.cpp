// The lane graph through junctions: the mode tolerances at their bounds, the exit search's order
// and aligned alternatives, the entry-lane choice, the continuation test, and the searches through
// the junctions of scenarios S1 and S3 in fake game memory.

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "native/junction_paths.hpp"
#include "native/junction_reader.hpp"
#include "support/route_image.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kNaN;
using testing::straight_lane_curve;

const JunctionExitTest kEveryExitLeadsOn = [](std::size_t, const LaneCurve&) -> NativeResult<bool> { return true; };

// A straight lane from (x, z) running `length` m along the unit (dx, dz).
LaneCurve path_lane(double x, double z, double dx, double dz, double length = 10) {
  return straight_lane_curve(x, z, x + dx * length, z + dz * length);
}

// The incoming lane ends at the origin heading -z (north); travel goes on north.
const LaneCurve kPathIncoming = straight_lane_curve(0, 50, 0, 0);
constexpr shm::Vec2 kPathNorth{0, -1};

bool path_error_is(const NativeError& e, NativeErrorKind kind) { return e.kind() == kind; }

TEST(JunctionModes, TableOfTolerances) {
  const JunctionTolerances& t0 = junction_tolerances(JunctionMode::Tight);
  const JunctionTolerances& t1 = junction_tolerances(JunctionMode::Loose);
  const JunctionTolerances& t2 = junction_tolerances(JunctionMode::Loosest);
  EXPECT_EQ((std::vector<double>{t0.entry_along, t0.entry_lateral, t0.entry_heading, t0.exit_distance,
                                 t0.exit_heading, t0.continue_distance, t0.continue_heading}),
            (std::vector<double>{3.0, 6.0, 0.85, 22, 0.65, 0.65, 0.97}));
  EXPECT_EQ((std::vector<double>{t1.entry_along, t1.entry_lateral, t1.entry_heading, t1.exit_distance,
                                 t1.exit_heading, t1.continue_distance, t1.continue_heading}),
            (std::vector<double>{5.5, 11.0, 0.75, 36, 0.45, 1.35, 0.92}));
  EXPECT_EQ((std::vector<double>{t2.entry_along, t2.entry_lateral, t2.entry_heading, t2.exit_distance,
                                 t2.exit_heading, t2.continue_distance, t2.continue_heading}),
            (std::vector<double>{8.5, 16.5, 0.6, 55, 0.25, 2.5, 0.84}));
}

// One entry lane that is itself the exit: the entry and exit limits at their bounds.
TEST(JunctionPaths, EntryAndExitBoundsOfEachMode) {
  struct Case {
    const char* name;
    JunctionMode mode;
    double x, z;      // the entry lane's start
    double dx, dz;    // its direction (unit)
    shm::Vec2 target;
    bool found;
  };
  const double c85 = 0.851, s85 = std::sqrt(1 - c85 * c85);
  const double c65 = 0.651, s65 = std::sqrt(1 - c65 * c65);
  const double c64 = 0.649, s64 = std::sqrt(1 - c64 * c64);
  const Case cases[] = {
      {"3.0 m along qualifies", JunctionMode::Tight, 0, -3.0, 0, -1, {0, -13}, true},
      {"3.01 m along does not", JunctionMode::Tight, 0, -3.01, 0, -1, {0, -13}, false},
      {"5.5 m along in mode 1", JunctionMode::Loose, 0, -5.5, 0, -1, {0, -15}, true},
      {"6.0 m lateral qualifies", JunctionMode::Tight, 6.0, 0, 0, -1, {6, -10}, true},
      {"6.01 m lateral does not", JunctionMode::Tight, 6.01, 0, 0, -1, {6, -10}, false},
      {"16.5 m lateral in mode 2", JunctionMode::Loosest, -16.5, 0, 0, -1, {-16.5, -10}, true},
      {"start heading 0.851 qualifies", JunctionMode::Tight, 0, 0, s85, -c85, {0, 0}, true},
      {"start heading 0.84 does not", JunctionMode::Tight, 0, 0, std::sqrt(1 - 0.84 * 0.84), -0.84, {0, 0}, false},
      {"exit 22 m from the target qualifies", JunctionMode::Tight, 0, 0, 0, -1, {0, -32}, true},
      {"exit 22.01 m from the target does not", JunctionMode::Tight, 0, 0, 0, -1, {0, -32.01}, false},
      {"exit heading above 0.65 qualifies", JunctionMode::Loose, 0, 0, 0, -1, {0, -10}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JunctionLanes j{{path_lane(c.x, c.z, c.dx, c.dz)}, {{}}};
    const auto path = find_junction_path(j, kPathIncoming, c.target, kPathNorth, 0x40, c.mode, kEveryExitLeadsOn);
    if (c.found) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(path->path, std::vector<std::size_t>{0});
    } else {
      ASSERT_FALSE(path);
      EXPECT_TRUE(path_error_is(path.error(), NativeErrorKind::TakeWheel));
    }
  }
  // The exit heading against the travel direction: above 0.65 accepted, 0.649 not (mode 0).
  for (const auto& [dot_x, dot_z, found] : {std::tuple{s65, -c65, true}, std::tuple{s64, -c64, false}}) {
    JunctionLanes j{{kPathIncoming, path_lane(0, 0, 0, -1)}, {{1}, {}}};
    const auto path = find_exit_path_from_lane(j, 1, {0, -10}, {dot_x, dot_z}, 0x40, JunctionMode::Tight,
                                               kEveryExitLeadsOn);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->empty(), !found);
  }
}

TEST(JunctionPaths, NoEntryLaneTakesTheWheel) {
  // Each lane follows the other: nothing enters the junction from outside.
  JunctionLanes j{{path_lane(0, 0, 0, -1), path_lane(0, -10, 0, -1)}, {{1}, {0}}};
  const auto path = find_junction_path(j, kPathIncoming, {0, -20}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path_error_is(path.error(), NativeErrorKind::TakeWheel));
}

TEST(JunctionPaths, CyclesExpandEachLaneOnceAndTheSearchStopsAt512) {
  // 0 -> 1 -> 2 -> 1 (a loop) and 2 -> 3 (the exit).
  JunctionLanes loop{{path_lane(0, 0, 0, -1), path_lane(0, -10, 0, -1), path_lane(0, -20, 0, -1),
                      path_lane(0, -30, 0, -1)},
                     {{1}, {2}, {1, 3}, {}}};
  std::size_t tests = 0;
  const JunctionExitTest counting = [&](std::size_t, const LaneCurve&) -> NativeResult<bool> {
    ++tests;
    return true;
  };
  const auto path = find_exit_path_from_lane(loop, 0, {0, -40}, kPathNorth, 0x40, JunctionMode::Tight, counting);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(tests, 1u);

  // A chain of 600 lanes: the exit at its end lies beyond the 512 lanes one search expands.
  JunctionLanes chain;
  for (std::size_t i = 0; i < 600; ++i) {
    chain.lanes.push_back(path_lane(0, -0.01 * static_cast<double>(i), 0, -1, 0.01));
    chain.successors.push_back(i + 1 < 600 ? std::vector<std::size_t>{i + 1} : std::vector<std::size_t>{});
  }
  const auto far = find_exit_path_from_lane(chain, 0, {0, -6}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->empty());
  const auto near = find_exit_path_from_lane(chain, 100, {0, -6}, kPathNorth, 0x40, JunctionMode::Tight,
                                             kEveryExitLeadsOn);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->size(), 500u);
}

TEST(JunctionPaths, EqualDistancesGoToTheSmallerPathAPrefixFirst) {
  // Two exits end at the same point: via 0 -> 2 -> 3 and 0 -> 1 (shorter, smaller first index).
  JunctionLanes j{{path_lane(0, 0, 0, -1), path_lane(0, -10, 0, -1, 20), path_lane(0, -10, 0, -1),
                   path_lane(0, -20, 0, -1)},
                  {{2, 1}, {}, {3}, {}}};
  const auto path = find_exit_path_from_lane(j, 0, {5, -30}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (std::vector<std::size_t>{0, 1}));
}

TEST(JunctionPaths, AlignedExitBeatsAFewMillimetresNearerOneBeside) {
  // The entry lane forks into two parallel exits 3.5 m apart; the one to the left is 8 mm nearer
  // to the target, the straight one lies on the entry lane's line and wins.
  JunctionLanes j{{path_lane(0, 0, 0, -1), path_lane(0, -10, 0, -1, 30), path_lane(-3.5, -10, 0, -1, 30)},
                  {{1, 2}, {}, {}}};
  const auto path =
      find_exit_path_from_lane(j, 0, {-1.754, -40}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (std::vector<std::size_t>{0, 1}));
  // 3 cm nearer is beyond the slack: the nearer exit wins.
  const auto nearer =
      find_exit_path_from_lane(j, 0, {-1.78, -40}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(nearer);
  EXPECT_EQ(*nearer, (std::vector<std::size_t>{0, 2}));
}

TEST(JunctionPaths, EntryOffsetTiesAndSigns) {
  // Lanes 0 and 1 lie 2 m either side of the incoming lane's end, lane 2 1 m to its left with a
  // longer path (2 -> 3).
  JunctionLanes j{{path_lane(2, 0, 0, -1), path_lane(-2, 0, 0, -1), path_lane(-1, 0, 0, -1), path_lane(-1, -10, 0, -1)},
                  {{}, {}, {3}, {}}};
  const auto best = find_junction_path(j, kPathIncoming, {0, -20}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->path, (std::vector<std::size_t>{2, 3}));
  EXPECT_DOUBLE_EQ(best->entry_offset, -1.0);  // to the left of travel north

  j.successors[2].clear();
  j.lanes.resize(2);
  j.successors.resize(2);
  const auto tie = find_junction_path(j, kPathIncoming, {0, -20}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->path, std::vector<std::size_t>{0});
  EXPECT_DOUBLE_EQ(tie->entry_offset, 2.0);  // east: right of travel north
}

TEST(JunctionPaths, ExitTestErrorAfterAcceptedExitsStopsTheCall) {
  JunctionLanes j{{path_lane(0, 0, 0, -1), path_lane(0, -10, 0, -1), path_lane(1, -10, 0, -1), path_lane(2, -10, 0, -1)},
                  {{1, 2, 3}, {}, {}, {}}};
  std::size_t calls = 0;
  const JunctionExitTest third_fails = [&](std::size_t, const LaneCurve&) -> NativeResult<bool> {
    if (++calls == 3) return native_failure(NativeErrorKind::NoJunction);
    return true;
  };
  const auto path = find_junction_path(j, kPathIncoming, {0, -20}, kPathNorth, 0x40, JunctionMode::Tight, third_fails);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path_error_is(path.error(), NativeErrorKind::NoJunction));
  EXPECT_EQ(calls, 3u);
}

TEST(JunctionPaths, AnUnevaluableLaneIsNoCurveOnlyWhenReached) {
  LaneCurve broken = path_lane(0, -10, 0, -1);
  broken.geometry.end = broken.geometry.start;
  broken.geometry.start_handle = {0, 0};
  broken.geometry.end_handle = {0, 0};
  // Lane 2 is never expanded from entry 0, and not an entry lane tried (it follows lane 3).
  JunctionLanes j{{path_lane(0, 0, 0, -1), path_lane(0, -10, 0, -1), broken, path_lane(30, 0, 0, -1)},
                  {{1}, {}, {}, {2}}};
  const auto fine = find_junction_path(j, kPathIncoming, {0, -20}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(fine);
  j.successors[0] = {1, 2};
  const auto reached = find_junction_path(j, kPathIncoming, {0, -20}, kPathNorth, 0x40, JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_FALSE(reached);
  EXPECT_TRUE(path_error_is(reached.error(), NativeErrorKind::NoCurve));
}

TEST(JunctionPaths, OrderByMagnitude) {
  std::vector<double> v{-2.0, 1.0, kNaN, 2.0, -0.5, -1.0};
  order_by_magnitude(v);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], -0.5);
  EXPECT_EQ(v[1], 1.0);
  EXPECT_EQ(v[2], -1.0);  // equal magnitudes keep their order
  EXPECT_EQ(v[3], -2.0);
  EXPECT_EQ(v[4], 2.0);
  EXPECT_TRUE(std::isnan(v[5]));
}

// Scenarios in fake game memory.
const GameBuild& path_build() { return compiled_eut2_build(); }

struct PathWorld {
  PathWorld() { b.pe_header(path_build()); }
  testing::ImageBuilder b;
};

TEST(JunctionPathsS1, FromR1ThroughJ1TowardR2) {
  PathWorld w;
  const testing::ScenarioS1 s = testing::scenario_s1(w.b, path_build());
  const LaneCurve r1_lane = straight_lane_curve(1.75, 0, 1.75, -100);
  const RouteItem r2{{0, -130}, {0, -230}, s.r2, 0, 0};
  {
    const auto m = w.b.memory();
    const auto route = route_through_junction(*m, s.j1, r1_lane, {0, -130}, r2, 0x40, JunctionMode::Tight);
    ASSERT_TRUE(route) << route.error().message();
    EXPECT_DOUBLE_EQ(route->entry_offset, 0.0);
    ASSERT_EQ(route->lanes.size(), 1u);
    EXPECT_DOUBLE_EQ(route->lanes[0].geometry.start.x, 1.75);
    // A lane ending 1.75 m right of the incoming one is entered with offset -1.75 (to its left).
    const LaneCurve right_lane = straight_lane_curve(3.5, 0, 3.5, -100);
    const auto lanes = read_junction_lanes(*m, s.j1, nullptr);
    ASSERT_TRUE(lanes);
    const JunctionExitTest onto_r2 = [&](std::size_t, const LaneCurve& lane) {
      return lane_continues_onto_item(*m, r2, lane, 0x40, JunctionMode::Tight);
    };
    const auto from_right = find_junction_path(*lanes, right_lane, {0, -130}, kPathNorth, 0x40, JunctionMode::Tight, onto_r2);
    ASSERT_TRUE(from_right);
    EXPECT_DOUBLE_EQ(from_right->entry_offset, -1.75);
    EXPECT_EQ(from_right->path, std::vector<std::size_t>{0});
  }
  // R2 three times as long as its chord: the road-lane builder cannot follow it.
  w.b.f32(s.r2 + kRoadLengthOffset, 300);
  const auto m = w.b.memory();
  const auto route = route_through_junction(*m, s.j1, r1_lane, {0, -130}, r2, 0x40, JunctionMode::Tight);
  ASSERT_FALSE(route);
  EXPECT_TRUE(path_error_is(route.error(), NativeErrorKind::TakeWheel));
}

TEST(JunctionPathsS3, ExitSearchThroughTheFork) {
  PathWorld w;
  const testing::ScenarioS3 s = testing::scenario_s3(w.b);
  const auto m = w.b.memory();
  const auto lanes = read_junction_lanes(*m, s.j3, nullptr);
  ASSERT_TRUE(lanes) << lanes.error().message();
  const LaneCurve r1_lane = straight_lane_curve(1.75, 0, 1.75, -100);
  const RouteItem r2{{-3.5, -140}, {-3.5, -240}, s.r2, 0, 0};
  using S3 = testing::ScenarioS3;

  // The route's exit: the "l" branch is nearer to C and is taken.
  const auto route = route_through_junction(*m, s.j3, r1_lane, {-3.5, -140}, r2, 0x40, JunctionMode::Tight);
  ASSERT_TRUE(route) << route.error().message();
  ASSERT_EQ(route->lanes.size(), 2u);
  EXPECT_EQ(route->lanes[1].tag, "l");

  // Equal distances: the smaller index path wins, and it is also the aligned one.
  const auto equal = find_exit_path_from_lane(*lanes, S3::kEntryLane, {0, -140}, kPathNorth, 0x40, JunctionMode::Tight,
                                              kEveryExitLeadsOn);
  ASSERT_TRUE(equal);
  EXPECT_EQ(*equal, (std::vector<std::size_t>{S3::kEntryLane, S3::kStraightLane}));
  // The left branch 8 mm nearer: the straight one, in line with the entry lane, still wins.
  const auto aligned = find_exit_path_from_lane(*lanes, S3::kEntryLane, {-0.004, -140}, kPathNorth, 0x40,
                                                JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(aligned);
  EXPECT_EQ(*aligned, (std::vector<std::size_t>{S3::kEntryLane, S3::kStraightLane}));

  // The access mask: a truck-only lane is skipped for a car, inside the search and as entry lane.
  JunctionLanes truck_left = *lanes;
  truck_left.lanes[S3::kLeftLane].access_mask = 0x40;
  const auto car = find_exit_path_from_lane(truck_left, S3::kEntryLane, {-3.5, -140}, kPathNorth, 0x20,
                                            JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(car);
  EXPECT_EQ(*car, (std::vector<std::size_t>{S3::kEntryLane, S3::kStraightLane}));
  const auto truck = find_exit_path_from_lane(truck_left, S3::kEntryLane, {-3.5, -140}, kPathNorth, 0x40,
                                              JunctionMode::Tight, kEveryExitLeadsOn);
  ASSERT_TRUE(truck);
  EXPECT_EQ(*truck, (std::vector<std::size_t>{S3::kEntryLane, S3::kLeftLane}));
  JunctionLanes truck_entry = *lanes;
  truck_entry.lanes[S3::kEntryLane].access_mask = 0x40;
  const auto no_entry = find_junction_path(truck_entry, r1_lane, {-3.5, -140}, kPathNorth, 0x20, JunctionMode::Tight,
                                           kEveryExitLeadsOn);
  ASSERT_FALSE(no_entry);
  EXPECT_TRUE(path_error_is(no_entry.error(), NativeErrorKind::TakeWheel));
}

TEST(JunctionPathsContinuation, IntoTheNextJunctionAtTheModeBounds) {
  // The next junction's entry lane starts at (0.5, 0) turned so that the tangents' dot is `dot`;
  // the lane ends `gap` m west of it heading north.
  struct Case {
    const char* name;
    double gap, dot;
    JunctionMode mode;
    bool yes;
  };
  const Case cases[] = {
      {"0.65 m does not count in mode 0", 0.65, 1.0, JunctionMode::Tight, false},
      {"0.64 m with dot 0.975 counts", 0.64, 0.975, JunctionMode::Tight, true},
      {"0.64 m with dot 0.965 does not", 0.64, 0.965, JunctionMode::Tight, false},
      {"1.3 m counts in mode 1", 1.3, 0.93, JunctionMode::Loose, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathWorld w;
    testing::PrefabRecord model;
    const float side = static_cast<float>(std::sqrt(1 - c.dot * c.dot));
    testing::NavCurveRecord entry;
    entry.start = {0.5f, 0, 0};
    entry.end = {0.5f + 10 * side, 0, -10 * static_cast<float>(c.dot)};
    entry.start_rotation = testing::heading_rotation(side, -c.dot);
    entry.end_rotation = entry.start_rotation;
    entry.length = 10;
    model.curves = {entry};
    const auto objects = testing::prefab(w.b, model);
    const std::uint64_t next = testing::prefab_item(w.b, {4, {}, objects.link, {}});
    const auto m = w.b.memory();
    const LaneCurve lane = straight_lane_curve(0.5 - c.gap, 50, 0.5 - c.gap, 0);
    const auto yes = lane_continues_onto_item(*m, RouteItem{{0, 0}, {0, -10}, next, 0, 0}, lane, 0x40, c.mode);
    ASSERT_TRUE(yes) << yes.error().message();
    EXPECT_EQ(*yes, c.yes);
  }
}

}  // namespace
}  // namespace drovara::native::itinerary
