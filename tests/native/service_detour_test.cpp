// The detour to a service place over fake game memory: scenario S5's anchor and candidates, the
// search along its side road through the junction, the access of the junction's lanes, a closed
// road, and the candidate limits.

#include "native/service_detour.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

#include "native/road_items.hpp"
#include "support/service_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::ImageBuilder;

// Plans detours with plan_service_detour over one fixed map, scenario S5, and checks the place
// chosen, its distances and the lanes that lead to it. DetourWorld writes the build header and the
// scenario into the image, takes the memory and builds the stop index from it; plan() then
// searches with a route cache and a junction cache that last as long as the world. The tests vary
// the lane access, the closed road, the heading, the radius and the list of stops. The last test
// needs no memory: it steps next_detour_candidate through a handwritten list to show which stops
// qualify.
constexpr std::uint32_t kTruckAccess = 0x40;
constexpr std::uint32_t kCarAccess = 0x20;
constexpr double kDetourRadius = 8000;  // m, as the service-stop flows ask

struct DetourWorld {
  explicit DetourWorld(const testing::ScenarioS5Options& options = {}) {
    b.pe_header(compiled_eut2_build());
    s = testing::scenario_s5(b, options);
    memory = b.memory();
    // The index is built once from the first memory. A test that changes the image later must take
    // the memory again, while this index stays as it was.
    index = *build_service_stop_index(*memory, kBase, compiled_eut2_build());
  }
  std::optional<ServiceDetour> plan(std::span<const ServiceStop> stops, bool want_rest,
                                    const std::unordered_set<std::uint64_t>* left_out = nullptr,
                                    std::uint32_t access = kTruckAccess, shm::Vec2 truck = {0, -50},
                                    shm::Vec2 heading = {0, -1}, double radius = kDetourRadius) {
    // The route runs towards negative z, so the distance left falls as the truck advances: z -50
    // gives 550 m and z -150 gives 450 m. Truck position and navigation distance must agree for
    // the route to fit.
    const double navigation = 600 + truck.z;
    return plan_service_detour(*memory, kBase, compiled_eut2_build(), navigation, truck, heading, stops, want_rest,
                               radius, left_out, &route_cache, &junction_cache, access);
  }
  // Relies on the index keeping item order with the side stop last, which the first test checks
  // against the scenario.
  const ServiceStop& side_stop() const { return index.entries.back(); }
  ImageBuilder b;
  testing::ScenarioS5 s;
  std::unique_ptr<testing::FakeGameMemory> memory;
  ServiceStopIndex index;
  RouteCache route_cache;
  JunctionLaneCache junction_cache;
};

RouteItem step(double x0, double z0, double x1, double z1, std::uint64_t item) {
  return RouteItem{{x0, z0}, {x1, z1}, item, 0, 0};
}

TEST(ServiceDetourS5, TheNearestRestPlaceIsTheJunctionsHotelOneRoadAway) {
  DetourWorld w;
  ASSERT_EQ(w.side_stop().item, w.s.side_stop);
  const auto detour = w.plan(w.index.entries, true);
  ASSERT_TRUE(detour);
  const ServiceStopCandidate& c = detour->candidate;
  EXPECT_EQ(c.kind, "hotel");
  EXPECT_EQ(c.item, w.s.j);
  EXPECT_NEAR(c.world_x, -20, 1e-9);
  EXPECT_NEAR(c.world_z, -210, 1e-9);
  EXPECT_TRUE(c.is_detour);
  EXPECT_FALSE(c.is_trigger);
  // The whole anchor step counts though the truck is halfway along it.
  EXPECT_DOUBLE_EQ(c.route_dist_m, 200);
  EXPECT_DOUBLE_EQ(detour->detour_length, 200);
  // The lane runs along x = 0 and the hotel stands at x -20, so the offset is signed and negative
  // on this side.
  EXPECT_NEAR(c.lateral_m, -20, 1e-9);
  EXPECT_EQ(detour->lanes, (std::vector<RouteItem>{step(0, 0, 0, -100, w.s.r0), step(0, -100, 0, -200, w.s.r1)}));
}

TEST(ServiceDetourS5, LeavingTheHotelOutTheSideRoadLeadsToTheTruckStop) {
  DetourWorld w;
  // Leaving out an item removes each place it offers. The junction holds both a hotel and a gas
  // station, so neither can be chosen here.
  const std::unordered_set<std::uint64_t> left_out{w.s.j};
  const auto detour = w.plan(w.index.entries, true, &left_out);
  ASSERT_TRUE(detour);
  EXPECT_EQ(detour->candidate.kind, "truck_stop");
  EXPECT_EQ(detour->candidate.item, w.s.side_stop);
  // Two route steps of 100 m, the junction lane from (0, -200) to (20, -215), which is the root of
  // 400 + 225 = 25 m, and the 200 m side road make 425 m.
  EXPECT_DOUBLE_EQ(detour->candidate.route_dist_m, 100 + 100 + 25 + 200);
  EXPECT_NEAR(detour->candidate.lateral_m, 0, 1e-9);
  EXPECT_EQ(detour->lanes,
            (std::vector<RouteItem>{step(0, 0, 0, -100, w.s.r0), step(0, -100, 0, -200, w.s.r1),
                                    step(0, -200, 20, -215, w.s.j), step(20, -215, 220, -215, w.s.side_road)}));
  // The junction's lanes came through the controller's cache.
  EXPECT_EQ(w.junction_cache.size(), 1u);
  // For fuel the junction's own gas station is nearest.
  const auto fuel = w.plan(w.index.entries, false);
  ASSERT_TRUE(fuel);
  EXPECT_EQ(fuel->candidate.kind, "gas_station");
  EXPECT_EQ(fuel->candidate.item, w.s.j);
}

TEST(ServiceDetourS5, JunctionLanesAreTakenOnlyWhenOpenToTheCallersAccess) {
  struct Row {
    std::uint32_t turn_flags;
    std::uint32_t access;
    bool reached;
  };
  // A lane without flags is open to both kinds of access. Once flags are set, the caller's bit
  // must be among them: 0x20 against 0x40 shares no bit and closes the lane.
  const Row rows[] = {{0, kTruckAccess, true},
                      {0, kCarAccess, true},
                      {kCarAccess, kTruckAccess, false},
                      {kCarAccess, kCarAccess, true},
                      {kTruckAccess, kTruckAccess, true},
                      {kTruckAccess, kCarAccess, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "turn " << r.turn_flags << " access " << r.access);
    DetourWorld w({r.turn_flags, 0});
    // With the side stop as the sole candidate, a result means that the junction lane was taken;
    // the junction's own hotel would be found without it.
    const std::vector<ServiceStop> only{w.side_stop()};
    const auto detour = w.plan(only, true, nullptr, r.access);
    ASSERT_EQ(detour.has_value(), r.reached);
    if (detour) {
      EXPECT_EQ(detour->lanes.back().item, w.s.side_road);
    }
  }
}

TEST(ServiceDetourS5, AClosedSideRoadIsNeverUsed) {
  // The turn lane is left open, so the flag on the side road alone must stop the search.
  DetourWorld w({0, kRoadFlagBit25});
  const std::vector<ServiceStop> only{w.side_stop()};
  EXPECT_FALSE(w.plan(only, true));
}

TEST(ServiceDetourS5, TheAnchorIsTheNearestStepAlongTheHeadingElseTheFirst) {
  DetourWorld w;
  const std::vector<ServiceStop> only{w.side_stop()};
  const auto along = w.plan(only, true, nullptr, kTruckAccess, {0, -150}, {0, -1});
  ASSERT_TRUE(along);
  // At z -150 the truck is on the second step, which runs from -100 to -200 along its heading. The
  // distance is then 100 + 25 + 200 = 325 m.
  EXPECT_EQ(along->lanes.front(), step(0, -100, 0, -200, w.s.r1));
  EXPECT_DOUBLE_EQ(along->candidate.route_dist_m, 100 + 25 + 200);
  // Facing back up the route no step qualifies: the route's first step anchors, and the search
  // still starts along it.
  const auto back = w.plan(only, true, nullptr, kTruckAccess, {0, -150}, {0, 1});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lanes.front(), step(0, 0, 0, -100, w.s.r0));
  EXPECT_EQ(back->lanes.back().item, w.s.side_road);
}

TEST(ServiceDetourS5, AnAnchorNodeFartherThanFiveMetresPlansNothing) {
  DetourWorld w;
  // R0's end node moved 5.1 m off the route's N1.
  const std::uint64_t moved = testing::map_node(w.b, {5.1, 0, -100, {1, 0, 0, 0}, w.s.r0, w.s.r1});
  // The route still expects this node at (0, -100). The image changed after the world took its
  // memory, so the memory is taken again below.
  w.b.u64(w.s.r0 + 104, moved);
  w.memory = w.b.memory();
  EXPECT_FALSE(w.plan(w.index.entries, true));
}

TEST(ServiceDetourS5, OnlyTheFiveNearestCandidatesAreSearched) {
  DetourWorld w;
  std::vector<ServiceStop> stops;
  // Five places no node comes within 65 m of, all nearer than the side stop (271 m).
  for (int k = 0; k < 5; ++k)
    stops.push_back(ServiceStop{"parking", 0x7000'0000u + 0x100u * static_cast<unsigned>(k), -100.0 - 10 * k, -50, true,
                                false, true});
  stops.push_back(w.side_stop());
  stops.push_back(ServiceStop{"parking", 0x7100'0000, -300, -50, true, false, true});
  EXPECT_FALSE(w.plan(stops, true));
  // With four parking places left, the side stop at 271 m becomes the fifth nearest. The one at
  // 300 m stays outside the limit.
  stops.erase(stops.begin());
  const auto detour = w.plan(stops, true);
  ASSERT_TRUE(detour);
  EXPECT_EQ(detour->candidate.item, w.s.side_stop);
}

TEST(ServiceDetourS5, NothingIsReadForASmallRadiusOrNoStops) {
  DetourWorld w;
  // Building the world has already read the scenario, so the log is cleared to count the planning
  // calls alone.
  w.memory->clear_reads();
  EXPECT_FALSE(w.plan(w.index.entries, true, nullptr, kTruckAccess, {0, -50}, {0, -1}, 49.9));
  EXPECT_FALSE(w.plan({}, true));
  EXPECT_EQ(w.memory->read_count(), 0u);
  // The junction's hotel is about 161 m from the truck in a straight line, so a 200 m radius takes
  // it in.
  EXPECT_TRUE(w.plan(w.index.entries, true, nullptr, kTruckAccess, {0, -50}, {0, -1}, 200));
}

TEST(NextDetourCandidate, QualifiesByFlagLeftOutSetAndDistance) {
  // The distance limits include their ends: 25 and 100 m qualify, 24.9 and 100.1 m do not.
  const std::vector<ServiceStop> stops{
      {"hotel", 1, 24.9, 0, true, false, false},     {"hotel", 2, 25, 0, true, false, false},
      {"gas_station", 3, 30, 0, false, true, false}, {"truck_stop", 4, 0, 40, true, true, false},
      {"hotel", 5, 0, 100, true, false, false},      {"hotel", 6, 0, 100.1, true, false, false},
      {"parking", 7, 50, 0, true, false, true}};
  const auto collect = [&](bool want_rest, const std::unordered_set<std::uint64_t>* left_out) {
    std::vector<std::uint64_t> items;
    DetourCandidateCursor cursor;
    while (auto c = next_detour_candidate(stops, cursor, want_rest, left_out, {0, 0}, 100)) {
      items.push_back(stops[c->index].item);
      EXPECT_DOUBLE_EQ(c->distance, std::hypot(stops[c->index].x, stops[c->index].z));
    }
    return items;
  };
  // Candidates come in list order, not by distance: item 5 at 100 m precedes item 7 at 50 m. A
  // caller that wants the nearest must sort them itself.
  EXPECT_EQ(collect(true, nullptr), (std::vector<std::uint64_t>{2, 4, 5, 7}));
  EXPECT_EQ(collect(false, nullptr), (std::vector<std::uint64_t>{3, 4}));
  const std::unordered_set<std::uint64_t> left_out{4, 7};
  EXPECT_EQ(collect(true, &left_out), (std::vector<std::uint64_t>{2, 5}));
  const std::unordered_set<std::uint64_t> empty;
  EXPECT_EQ(collect(true, &empty), (std::vector<std::uint64_t>{2, 4, 5, 7}));
}

}  // namespace
}  // namespace drovara::native::itinerary
