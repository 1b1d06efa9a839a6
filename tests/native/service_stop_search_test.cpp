// The rest and fuel places along the route over fake game memory: scenario S5 with and without
// the world index, the choice of an item's point, the order of the lists, the index's 120 m band,
// and a cached route that the game rewrites in place.

#include "native/service_stop_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/service_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::ImageBuilder;

constexpr double kWholeRoute = 500000;  // m, as the service-stop flows search
constexpr double kFromTruck = 50;       // m from the truck to its place entry N1

struct SearchWorld {
  SearchWorld() {
    b.pe_header(compiled_eut2_build());
    s = testing::scenario_s5(b);
    memory = b.memory();
    const auto built = build_service_stop_index(*memory, kBase, compiled_eut2_build());
    if (built) index = *built;
  }
  NativeResult<ServiceStopCandidates> find(const ServiceStopIndex* with, RouteCache* cache = nullptr,
                                           double navigation = -1) {
    return find_service_stops(*memory, kBase, compiled_eut2_build(),
                              navigation < 0 ? s.navigation_distance : navigation, kWholeRoute,
                              shm::Vec2{s.truck_x, s.truck_z}, cache, with);
  }
  ImageBuilder b;
  testing::ScenarioS5 s;
  std::unique_ptr<testing::FakeGameMemory> memory;
  ServiceStopIndex index;
};

class ServiceStopSearch : public ::testing::Test, public SearchWorld {};

struct Expected {
  std::string kind;
  std::uint64_t item;
  double route_dist, lateral;
  bool trigger = false;
};

void expect_list(const std::vector<ServiceStopCandidate>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].item, want[i].item);
    EXPECT_NEAR(got[i].route_dist_m, want[i].route_dist, 1e-3);
    EXPECT_NEAR(got[i].lateral_m, want[i].lateral, 1e-3);
    EXPECT_EQ(got[i].is_trigger, want[i].trigger);
    EXPECT_FALSE(got[i].is_detour);
  }
}

TEST_F(ServiceStopSearch, WithoutAnIndexTheJunctionsOwnPlacesEndTheWalk) {
  const auto found = find(nullptr);
  ASSERT_TRUE(found) << found.error().message();
  // The hotel 20 m left, the gas station 30 m right (its other gas station, 15 m left, scores 50);
  // measured from the truck, 50 m before N1.
  expect_list(found->rest, {{"hotel", s.j, kFromTruck + 100 + std::hypot(20, 10), -20}});
  expect_list(found->fuel, {{"gas_station", s.j, kFromTruck + 100 + std::hypot(30, 15), 30}});
  const auto& first = found->fuel.front();
  EXPECT_NEAR(first.world_x, 30, 1e-9);
  EXPECT_NEAR(first.world_z, -215, 1e-9);
  // Both lists held a candidate at N2, so N4 and N5 were never read.
  for (const auto& r : memory->reads()) {
    EXPECT_NE(r.address, s.nodes[4]);
    EXPECT_NE(r.address, s.nodes[5]);
  }
}

TEST_F(ServiceStopSearch, WithTheIndexThePlacesBesideTheRouteJoinOncePerItemAndList) {
  ASSERT_EQ(index.entries.size(), 7u);
  const auto found = find(&index);
  ASSERT_TRUE(found) << found.error().message();
  // Keys: J's hotel 182.4 (20 m left), H 310 (60 m left), T 350, the parking 460 (30 m left).
  expect_list(found->rest, {{"hotel", s.j, kFromTruck + 100 + std::hypot(20, 10), -20},
                            {"hotel", s.hotel, kFromTruck + 250, -60},
                            {"truck_stop", s.truck_stop, kFromTruck + 350, 25},
                            {"parking", s.parking, kFromTruck + 400, -30, true}});
  expect_list(found->fuel, {{"gas_station", s.j, kFromTruck + 100 + std::hypot(30, 15), 30},
                            {"gas_station", s.gas, kFromTruck + 200, 40},
                            {"truck_stop", s.truck_stop, kFromTruck + 350, 25}});
  // The side stop 215 m off the route is no candidate.
  for (const auto* list : {&found->rest, &found->fuel})
    for (const auto& c : *list) EXPECT_NE(c.item, s.side_stop);
}

TEST_F(ServiceStopSearch, AnUnreadableNodeEndsTheWalkAndKeepsWhatWasFound) {
  // Route entry 3 (two past the place) names a node nothing is mapped at.
  b.u64(s.chain.entries + 3 * 32, drovara::test::kUnmapped);
  memory = b.memory();
  const auto found = find(&index);
  ASSERT_TRUE(found) << found.error().message();
  expect_list(found->rest, {{"hotel", s.j, kFromTruck + 100 + std::hypot(20, 10), -20}});
  // G is within 120 m of the one walked segment, N1 to N2, and sorts first.
  expect_list(found->fuel, {{"gas_station", s.gas, kFromTruck + 100, 40},
                            {"gas_station", s.j, kFromTruck + 100 + std::hypot(30, 15), 30}});
}

TEST_F(ServiceStopSearch, NoRouteGivesEmptyLists) {
  for (const double navigation : {0.0, 100000000.0}) {
    SCOPED_TRACE(navigation);
    const auto found = find(&index, nullptr, navigation);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->rest.empty() && found->fuel.empty());
  }
  testing::route_header(b, s.chain, s.chain.entries, 1, 6);
  memory = b.memory();
  const auto one = find(&index);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->rest.empty() && one->fuel.empty());
}

TEST_F(ServiceStopSearch, TheIndexPassKeepsPlacesWithin120MetresAndUpTo25MetresBehindTheTruck) {
  ServiceStopIndex near;
  near.module_base = kBase;
  const auto place = [&](std::uint64_t item, double x, double z) {
    near.entries.push_back(ServiceStop{"parking", item, x, z, true, false, false});
  };
  place(0x7000'0000, 120, -300);
  place(0x7000'0100, 120.5, -300);
  place(0x7000'0200, 0, -24);   // 26 m behind the truck: passed
  place(0x7000'0300, -1, -26);  // 24 m behind: it may be the stop the truck stands at
  place(0x7000'0500, 2, -90);   // on the truck's own step, before its place entry
  place(0x7000'0400, -120, -650);  // beyond the last node, 130 m from N5
  const auto found = find(&near);
  ASSERT_TRUE(found);
  expect_list(found->rest, {{"parking", 0x7000'0300, 0, -1},
                            {"parking", 0x7000'0500, 40, 2},
                            {"hotel", s.j, kFromTruck + 100 + std::hypot(20, 10), -20},
                            {"parking", 0x7000'0000, kFromTruck + 200, 120}});
  const auto cut = find_service_stops(*memory, kBase, compiled_eut2_build(), s.navigation_distance, 150,
                                      shm::Vec2{s.truck_x, s.truck_z}, nullptr, &near);
  ASSERT_TRUE(cut);
  // With 150 m to search from N1, the walk ends at N3 (130 m) and nothing past 150 m is listed.
  expect_list(cut->rest, {{"parking", 0x7000'0300, 0, -1},
                          {"parking", 0x7000'0500, 40, 2},
                          {"hotel", s.j, kFromTruck + 100 + std::hypot(20, 10), -20}});
}

TEST_F(ServiceStopSearch, TheStationOnTheRouteStaysTheCandidateUpToThePump) {
  // The truck drives down the route past G (40, -300), which lies on R3 between N3 (-230) and
  // N4 (-400). Once within 250 m of N4 its place entry is N4, the node ahead: G, behind that node,
  // still counts from the truck, up to the pump and a stop radius past it.
  struct Case {
    double truck_z;
    std::optional<double> to_pump;  // m along the route; none: passed
  };
  const std::vector<Case> cases = {{-50, 250}, {-150, 150}, {-225, 75}, {-260, 40}, {-290, 10},
                                   {-300, 0},  {-320, 0},   {-335, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.truck_z);
    for (const bool cached : {false, true}) {
      RouteCache cache;
      const auto found = find_service_stops(*memory, kBase, compiled_eut2_build(), 600 + c.truck_z, kWholeRoute,
                                            shm::Vec2{0, c.truck_z}, cached ? &cache : nullptr, &index);
      ASSERT_TRUE(found) << found.error().message();
      const auto g = std::find_if(found->fuel.begin(), found->fuel.end(), [&](const auto& f) { return f.item == s.gas; });
      ASSERT_EQ(g != found->fuel.end(), c.to_pump.has_value());
      if (!c.to_pump) continue;
      EXPECT_NEAR(g->route_dist_m, *c.to_pump, 1e-3);
      EXPECT_NEAR(g->lateral_m, 40, 1e-3);
    }
  }
}

TEST_F(ServiceStopSearch, ARouteRewrittenInPlaceIsReroutingNotTheOldStops) {
  RouteCache cache;
  const auto first = find(&index, &cache);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(cache.valid);
  EXPECT_EQ(cache.place_hint, 1u);
  const auto again = find(&index, &cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // The game writes a new route into the same array: same address, same count. The route now
  // leaves N3 for the side node S0.
  std::vector<std::uint8_t> node(8);
  std::memcpy(node.data(), &s.s0, 8);
  memory->write(s.chain.entries + 4 * 32, node);
  const auto stale = find(&index, &cache);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), NativeErrorKind::Rerouting);
  EXPECT_FALSE(cache.valid);
  // The next search copies the new route.
  const auto fresh = find(&index, &cache);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(cache.valid);
  EXPECT_NE(*fresh, *first);
}

TEST(PickItemServicePoint, ChoosesThePointNearestTheRouteLine) {
  const shm::Vec2 node{0, -100};
  const shm::Vec2 south{0, -1};
  struct Row {
    const char* name;
    std::vector<ServicePoint> points;
    std::optional<shm::Vec2> direction;
    double travelled;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Row> rows{
      {"-20 m scores 55, +30 m scores 30", {{8, -20, -100}, {8, 30, -100}}, south, 50, 1},
      {"-10 m scores 10", {{8, -10, -100}, {8, 30, -100}}, south, 50, 0},
      {"130 m to the side", {{8, 130, -100}}, south, 50, std::nullopt},
      {"120 m to the side", {{8, 120, -100}}, south, 50, 0},
      {"an unnamed kind", {{3, 1, -100}}, south, 50, std::nullopt},
      {"equal scores keep the first", {{8, 5, -90}, {8, 5, -110}}, south, 50, 0},
      {"without a direction every point scores 0", {{8, 100, -100}, {8, 1, -100}}, std::nullopt, 50, 0},
      {"under 5 m along", {{8, 2, -100}}, south, 0, std::nullopt},
      {"behind the start", {{8, 10, -100}}, south, -20, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto c = pick_item_service_point(r.points, rest_kind_name, 0x9000, node, r.direction, r.travelled);
    ASSERT_EQ(c.has_value(), r.chosen.has_value());
    if (!c) continue;
    const ServicePoint& p = r.points[*r.chosen];
    EXPECT_EQ(c->kind, "hotel");
    EXPECT_EQ(c->item, 0x9000u);
    EXPECT_EQ(c->world_x, p.x);
    EXPECT_EQ(c->world_z, p.z);
    EXPECT_DOUBLE_EQ(c->route_dist_m, std::min(std::hypot(p.x - node.x, p.z - node.z), 180.0) + r.travelled);
    EXPECT_DOUBLE_EQ(c->lateral_m, r.direction ? p.x : 0.0);
  }
  // A point 300 m from its node counts 180 m.
  const auto far = pick_item_service_point({{8, 0, -400}}, rest_kind_name, 1, node, std::nullopt, 10);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->route_dist_m, 190);
}

TEST(SortServiceCandidates, APlaceFarLeftCountsSixtyMetresMore) {
  std::vector<ServiceStopCandidate> list{{"hotel", 1, 0, 0, 100, -15, false, false},
                                         {"hotel", 2, 0, 0, 140, 0, false, false},
                                         {"hotel", 3, 0, 0, 140, -12, false, false},
                                         {"hotel", 4, 0, 0, 80, -12.5, false, false}};
  sort_service_candidates(list);
  std::vector<std::uint64_t> order;
  for (const auto& c : list) order.push_back(c.item);
  // Keys 160, 140, 140 (exactly 12 m left is not far left), 140: equal keys keep their order.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 4, 1}));
}

}  // namespace
}  // namespace drovara::native::itinerary
