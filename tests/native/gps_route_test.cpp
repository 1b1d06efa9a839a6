// The GPS route reader over fake game memory: the refusals, the truck's place, the route steps,
// the walk's bounds, the cache and the game changing its route while it is read.

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cstring>
#include <functional>
#include <limits>

#include "native/gps_route.hpp"
#include "support/route_image.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using drovara::test::kNaN;
using drovara::test::kUnmapped;
using testing::ImageBuilder;

const GameBuild& route_build() { return compiled_eut2_build(); }

// An image with nothing but a valid PE header. A test adds its own route, so whatever it leaves
// out is unmapped or empty for the reader.
ImageBuilder route_builder() {
  ImageBuilder b;
  b.pe_header(route_build());
  return b;
}

// Passes kBase and the record straight to the reader, so no build check runs first. Without a
// cache the entries are read from the game as they are needed; with one, the entry array is copied
// first.
NativeResult<GpsRoute> read_test_route(const NativeRead& m, double distance, double horizon,
                                  std::optional<shm::Vec2> probe = std::nullopt, RouteCache* cache = nullptr) {
  return read_gps_route(m, kBase, route_build(), distance, horizon, probe, cache);
}

// Route nodes at these planar places, each pair joined by its own item, with remaining distances.
struct PlacedRoute {
  testing::NavigationChain chain;
  std::vector<std::uint64_t> nodes;
};
// Node i carries the items 0x60'0000'0000 + i and one more, so neighbours share exactly one: nodes
// 0 and 1 have 0x60'0000'0001 in common, nodes 1 and 2 have 0x60'0000'0002. Give at least as many
// remaining distances as places, since they are read with the same index.
PlacedRoute placed_route(ImageBuilder& b, const std::vector<shm::Vec2>& at, const std::vector<float>& remaining) {
  PlacedRoute r;
  std::vector<testing::RouteEntryRecord> entries;
  for (std::size_t i = 0; i < at.size(); ++i) {
    r.nodes.push_back(testing::map_node(b, {at[i].x, 0, at[i].z, {1, 0, 0, 0}, 0x60'0000'0000 + i, 0x60'0000'0001 + i}));
    entries.push_back({r.nodes.back(), remaining[i]});
  }
  r.chain = testing::navigation_chain(b, entries);
  return r;
}

TEST(ReadGpsRoute, ScenarioS1GivesRoadJunctionRoad) {
  ImageBuilder b = route_builder();
  const testing::ScenarioS1 s = testing::scenario_s1(b, route_build());
  const auto m = b.memory();
  // The route must come out the same whether the entries are read from the game one by one or
  // taken from a copy.
  for (bool cached : {false, true}) {
    RouteCache cache;
    const auto route = read_test_route(*m, s.navigation_distance, 500, shm::Vec2{s.truck_x, s.truck_z},
                                  cached ? &cache : nullptr);
    ASSERT_TRUE(route) << route.error().message();
    ASSERT_EQ(route->items.size(), 3u);
    EXPECT_EQ(route->items[0], (RouteItem{{0, 0}, {0, -100}, s.r1, 0, 0}));
    EXPECT_EQ(route->items[1], (RouteItem{{0, -100}, {0, -130}, s.j1, 0, 0}));
    EXPECT_EQ(route->items[2], (RouteItem{{0, -130}, {0, -230}, s.r2, 0, 0}));
    // The place counts steps, not entries: it is the step that ends at the truck's place entry.
    // Here that entry is 1, which the cache keeps as its hint, and the step ending there is item
    // 0.
    EXPECT_EQ(route->place, 0u);
    EXPECT_TRUE(route->continuation_switch);
    if (cached) {
      EXPECT_TRUE(cache.valid);
      EXPECT_EQ(cache.place_hint, 1u);
      // Three steps need four nodes, hence four entries of 32 bytes and a copy of 128 bytes.
      EXPECT_EQ(cache.entry_count, 4u);
      EXPECT_EQ(cache.entries.size(), 128u);
    }
  }
}

TEST(ReadGpsRoute, NoRoute) {
  struct Case {
    const char* name;
    double distance;
    std::function<void(ImageBuilder&)> lay_out;
  };
  // Lays out a good route of two nodes and then rewrites its header with another count and
  // capacity. The returned function keeps both numbers by value, because it runs after this call
  // is over.
  const auto route_of = [](std::uint64_t count, std::uint64_t capacity) {
    return [count, capacity](ImageBuilder& b) {
      const auto r = testing::straight_route(b, 2, 50);
      testing::route_header(b, r.chain, r.chain.entries, count, capacity);
    };
  };
  // The first four cases have a good route and a bad distance, the others a good distance and a
  // bad route, so each case has one reason to fail. The count of 100001 comes with an equal
  // capacity, so the capacity check cannot be what refuses it.
  const Case cases[] = {
      {"navigation distance 0", 0, route_of(2, 2)},
      {"navigation distance negative", -1, route_of(2, 2)},
      {"navigation distance 1e8", 1e8, route_of(2, 2)},
      {"navigation distance NaN", kNaN, route_of(2, 2)},
      {"no navigation object", 50, [](ImageBuilder& b) { testing::navigation_object(b); }},
      {"one entry", 50, route_of(1, 1)},
      {"more entries than capacity", 50, route_of(3, 2)},
      {"more than 100000 entries", 50, route_of(100001, 100001)},
  };
  for (const Case& c : cases) {
    ImageBuilder b = route_builder();
    c.lay_out(b);
    const auto m = b.memory();
    RouteCache cache;
    const auto route = read_test_route(*m, c.distance, 100, std::nullopt, &cache);
    ASSERT_FALSE(route) << c.name;
    EXPECT_EQ(route.error().kind(), NativeErrorKind::NoRoute) << c.name;
    // A refusal must leave no cache that a later read would take for good.
    EXPECT_FALSE(cache.valid) << c.name;
  }
  // Exactly two entries is a route.
  ImageBuilder b = route_builder();
  const auto r = testing::straight_route(b, 2, 50);
  const auto m = b.memory();
  // Entry 0 has 50 m to go and entry 1 has 0. The first one with no more than 25 m is entry 1, and
  // the one step of the route ends there, so the place is step 0.
  const auto route = read_test_route(*m, 25, 100);  // the place is the second entry
  ASSERT_TRUE(route) << route.error().message();
  ASSERT_EQ(route->items.size(), 1u);
  EXPECT_EQ(route->items[0].item, r.items[0]);
  EXPECT_EQ(route->place, 0u);
}

TEST(ReadGpsRoute, ReadErrorsOfTheChainComeBackUnchanged) {
  ImageBuilder b = route_builder();
  // The global is readable but leads nowhere, so the failure comes one step later, at the first
  // read through the pointer. The error keeps the address and length of that read, which tells a
  // maintainer where the chain broke.
  b.global(build_index::kMapNavigation, kUnmapped);
  const auto m = b.memory();
  const auto route = read_test_route(*m, 50, 100);
  ASSERT_FALSE(route);
  ASSERT_TRUE(route.error().memory());
  EXPECT_EQ(*route.error().memory(), MemoryError(ReadFailed{kUnmapped + kNavigationObjectField, 8, 299}));
}

TEST(ReadGpsRoute, AddressArithmeticFromGameValuesNeverWraps) {
  // Only 40 bytes remain above this address, enough for one entry of 32 bytes but not for two.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max() - 40;
  // A navigation object at the top of the address space: its header would wrap to address 47.
  {
    ImageBuilder b = route_builder();
    const auto global = testing::navigation_object(b);
    b.u64(global + kNavigationObjectField, kTop);
    const auto m = b.memory();
    const auto route = read_test_route(*m, 50, 100);
    ASSERT_FALSE(route);
    ASSERT_TRUE(route.error().memory());
    EXPECT_EQ(*route.error().memory(), MemoryError(ArithmeticOverflow{}));
  }
  // An entry array there: entry 5's remaining distance, or the copy, would wrap.
  for (bool cached : {false, true}) {
    ImageBuilder b = route_builder();
    const auto r = testing::straight_route(b, 10, 50);
    // Ten entries need 320 bytes. With a cache the length of the copy goes past the top; without
    // one, the address of the searched entry does. Both must end in an error and not in a read at
    // a low address.
    testing::route_header(b, r.chain, kTop, 10, 10);
    const auto m = b.memory();
    RouteCache cache;
    const auto route = read_test_route(*m, 50, 100, std::nullopt, cached ? &cache : nullptr);
    ASSERT_FALSE(route);
    ASSERT_TRUE(route.error().memory());
    EXPECT_EQ(*route.error().memory(), MemoryError(ArithmeticOverflow{})) << route.error().message();
  }
}

TEST(FindPlaceOnRoute, BinarySearchWithoutAProbe) {
  ImageBuilder b = route_builder();
  const auto r = testing::straight_route(b, 60, 50);  // 2950 m down to 0
  const auto m = b.memory();
  // No probe, so the remaining distance alone decides: the result is the first entry with no more
  // than that distance to go.
  const auto place = [&](double distance) {
    return find_place_on_route(*m, r.chain.entries, 60, nullptr, distance, std::nullopt, std::nullopt);
  };
  // Entry i has 50 * (59 - i) metres to go. Entry 39 has exactly 1000, so it serves 1000 and 1001;
  // for 999 the first that fits is entry 40 with 950.
  EXPECT_EQ(*place(1000), 39u);
  EXPECT_EQ(*place(1001), 39u);
  EXPECT_EQ(*place(999), 40u);
  EXPECT_EQ(*place(5000), 0u);
  // No entry has less than 0 m to go, so the answer is the number of entries, 60. That is one past
  // the last entry and must not be used as an index.
  EXPECT_EQ(*place(-1), 60u);
  // The same from a copy, and a copy too short for the entries searched.
  const auto copy = m->read_bytes(r.chain.entries, 60 * 32);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*find_place_on_route(*m, r.chain.entries, 60, &*copy, 1000, std::nullopt, std::nullopt), 39u);
  // Holds entries 0 to 29, that is 960 bytes. The search over 60 entries looks at the middle one
  // first, entry 30, whose remaining distance would be 4 bytes at 30 * 32 + 20 = 980. The short
  // copy gives an error and the search does not turn to the game for the missing part.
  const Bytes short_copy(copy->begin(), copy->begin() + 32 * 30);
  const auto out = find_place_on_route(*m, r.chain.entries, 60, &short_copy, 1000, std::nullopt, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(*out.error().memory(), MemoryError(SliceOutOfBounds{30 * 32 + 20, 4, 30 * 32}));
}

TEST(FindPlaceOnRoute, EachBranchOfThePositionSearch) {
  ImageBuilder b = route_builder();
  const auto r = testing::straight_route(b, 60, 50);  // node i at z = -50 i
  const auto m = b.memory();
  struct Case {
    const char* name;
    shm::Vec2 probe;
    std::optional<std::size_t> hint;
    std::size_t place;
  };
  // The candidate of 1000 m to go is entry 39 at z = -1950.
  const Case cases[] = {
      {"candidate within 250 m", {250, -1950}, std::nullopt, 39},
      {"candidate 251 m away, the scan finds it again", {251, -1950}, 30, 39},
      {"hint window", {3, -500}, 12, 10},
      {"hint window nearest 180 m away", {180, -2350}, 0, 47},
      {"hint window misses, the scan's first within 12 m", {3, -2750}, 0, 55},
      {"no hint, nearest within 400 m", {399, -600}, std::nullopt, 12},
      {"nothing within 400 m: the candidate", {401, -600}, std::nullopt, 39},
      {"a hint past the route's end", {3, -2750}, 500, 55},
  };
  for (const Case& c : cases) {
    // The distance is 1000 m in all cases; what changes is where the truck is and what the last
    // read remembered.
    const auto place = find_place_on_route(*m, r.chain.entries, 60, nullptr, 1000, c.probe, c.hint);
    ASSERT_TRUE(place) << c.name;
    EXPECT_EQ(*place, c.place) << c.name;
  }
}

TEST(FindPlaceOnRoute, TheScanStopsAtTheFirstEntryWithin12Metres) {
  ImageBuilder b = route_builder();
  // Entries 1 and 3 both near the probe at (0, -1000); entry 1 is 10 m away, entry 3 1 m.
  const auto near = placed_route(b, {{0, 0}, {10, -1000}, {0, -500}, {1, -1000}, {0, -2000}}, {40, 30, 20, 10, 0});
  const auto m = b.memory();
  // With 5 m to go the distance picks entry 4, but that node is 1000 m from the probe, so the scan
  // decides. It takes entry 1 at 10 m and never gets to entry 3, although that one is nearer.
  EXPECT_EQ(*find_place_on_route(*m, near.chain.entries, 5, nullptr, 5, shm::Vec2{0, -1000}, std::nullopt), 1u);
  ImageBuilder b2 = route_builder();
  // Entry 1 is now 13 m away, just outside the 12 m, so the scan goes on and stops at entry 3.
  const auto far = placed_route(b2, {{0, 0}, {13, -1000}, {0, -500}, {1, -1000}, {0, -2000}}, {40, 30, 20, 10, 0});
  const auto m2 = b2.memory();
  EXPECT_EQ(*find_place_on_route(*m2, far.chain.entries, 5, nullptr, 5, shm::Vec2{0, -1000}, std::nullopt), 3u);
}

TEST(RouteEntryPoint, NoneWhenAnythingOnTheWayIsMissing) {
  ImageBuilder b = route_builder();
  const auto r = testing::straight_route(b, 3, 50);
  // An entry begins with the address of its node, so this breaks entry 1 alone. Entry 2 is still
  // found at z = -100.
  b.u64(r.chain.entries + 32, kUnmapped);
  const auto m = b.memory();
  const auto point = route_entry_point(*m, r.chain.entries, nullptr, 2);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->z, -100.0);
  EXPECT_FALSE(route_entry_point(*m, r.chain.entries, nullptr, 1));
  EXPECT_FALSE(route_entry_point(*m, kUnmapped, nullptr, 0));
  // Entry 1 starts at byte 32, and its node address needs 8 bytes where the copy has 4 left. A
  // missing point is an empty answer here and not an error, because the caller can go on without
  // it.
  const Bytes copy(36, 0);
  EXPECT_FALSE(route_entry_point(*m, r.chain.entries, &copy, 1));  // 4 bytes of entry 1
}

// Route nodes at 10 m steps with these item links and the truck's place at entry `place`.
NativeResult<GpsRoute> linked_route(const std::vector<std::array<std::uint64_t, 2>>& links, std::size_t place) {
  ImageBuilder b = route_builder();
  std::vector<testing::RouteEntryRecord> entries;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const double z = -10.0 * static_cast<double>(i);
    entries.push_back({testing::map_node(b, {0, 0, z, {1, 0, 0, 0}, links[i][0], links[i][1]}),
                       static_cast<float>(10 * (links.size() - 1 - i))});
  }
  testing::navigation_chain(b, entries);
  const auto m = b.memory();
  return read_test_route(*m, 10.0 * static_cast<double>(links.size() - 1 - place) + 5, 100);
}

TEST(ReadGpsRoute, StepsComeFromSharedLinks) {
  constexpr std::uint64_t X = 0x70'0000'0000, Y = 0x70'0000'1000, Z = 0x70'0000'2000;
  struct Case {
    const char* name;
    std::array<std::uint64_t, 2> a, b;
    std::optional<std::uint64_t> item;
  };
  // A step is the one item that both nodes link to. Two different shared items leave it open which
  // one the route takes, so there is no step; the same item in both links of a node still counts
  // as one. A zero link means no item, and two zeros must not be taken for a match.
  const Case cases[] = {
      {"first link", {X, 0}, {0, X}, X},
      {"second link", {Z, X}, {X, Y}, X},
      {"both links the same item", {X, X}, {X, 0}, X},
      {"two different shared links", {X, Y}, {Y, X}, std::nullopt},
      {"no shared link", {X, 0}, {Y, Z}, std::nullopt},
      {"zero links are not shared", {0, X}, {0, Y}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto route = linked_route({c.a, c.b}, 1);
    ASSERT_TRUE(route) << c.name;
    if (c.item) {
      ASSERT_EQ(route->items.size(), 1u) << c.name;
      EXPECT_EQ(route->items[0], (RouteItem{{0, 0}, {0, -10}, *c.item, 0, 0})) << c.name;
      EXPECT_EQ(route->place, 0u) << c.name;
    } else {
      EXPECT_TRUE(route->items.empty()) << c.name;
      EXPECT_FALSE(route->place) << c.name;
    }
  }
  // A pair without a step drops out and the list goes on; the place fell on it, so there is none.
  const auto gap = linked_route({{X, Y}, {Y, X}, {Y, 0}, {0, Z}, {Z, 0}}, 1);
  ASSERT_TRUE(gap);
  // Of the four pairs, the first shares both X and Y and the third shares only zeros, so both drop
  // out. What is left is Y from node 1 to node 2 and Z from node 3 to node 4. Steps in the list
  // therefore need not touch each other, and a caller must use their start and end points.
  ASSERT_EQ(gap->items.size(), 2u);
  EXPECT_EQ(gap->items[0].item, Y);
  EXPECT_EQ(gap->items[0].start.z, -10.0);
  EXPECT_EQ(gap->items[1].item, Z);
  EXPECT_FALSE(gap->place);
  const auto on_gap = linked_route({{X, 0}, {X, Y}, {Z, Y}}, 2);  // the place on a second-link step
  ASSERT_TRUE(on_gap);
  ASSERT_EQ(on_gap->items.size(), 2u);
  // The place is entry 2, and the step ending there joins nodes 1 and 2 through Y. It is the
  // second item in the list, hence 1.
  EXPECT_EQ(on_gap->place, 1u);
  EXPECT_EQ(on_gap->items[1].item, Y);
}

TEST(ReadGpsRoute, PlaceNearTheStartAndAtEntryZero) {
  ImageBuilder b = route_builder();
  const auto r = testing::straight_route(b, 10, 50);  // 450 m down to 0
  const auto m = b.memory();
  // 350 m to go: the place is entry 2, the walk starts at entry 0.
  const auto near_start = read_test_route(*m, 350, 100);
  ASSERT_TRUE(near_start);
  EXPECT_EQ(near_start->items.front().item, r.items[0]);
  // Entry 2 is reached by the step from entry 1, which is item 1. Five entries behind entry 2
  // would lie before the route, so the walk starts at 0.
  EXPECT_EQ(near_start->place, 1u);
  // Before the first node: no step ends at the place entry.
  const auto before = read_test_route(*m, 1000, 100);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->place);
  // Ten nodes make nine steps. The route is still given in full when the truck has not reached it;
  // only the place is missing.
  EXPECT_EQ(before->items.size(), 9u);
}

TEST(ReadGpsRoute, TheWalkStartsFiveBehindAndStopsPastTheHorizon) {
  ImageBuilder b = route_builder();
  const auto r = testing::straight_route(b, 80, 50);  // 3950 m down to 0
  const auto m = b.memory();
  // 2450 m, exactly what entry 30 has to go. The walk starts five entries behind it, at entry 25
  // and z = -1250.
  const double at_30 = 50.0 * (79 - 30);  // the place is entry 30
  struct Case {
    const char* name;
    double horizon;
    bool cached;
    std::size_t last_node;
  };
  // The last node for 1000 m is 50, which lies 20 steps of 50 m past entry 30. A horizon of 0
  // still gives the route up to node 45, so there is road ahead of the truck however short the
  // horizon is. A horizon past the end stops at the last entry, 79.
  const Case cases[] = {
      {"horizon 0", 0, false, 45},
      {"horizon 0, cached: two more", 0, true, 47},
      {"horizon 1000 m", 1000, false, 50},
      {"horizon 1000 m, cached", 1000, true, 52},
      {"horizon past the end", 1e9, false, 79},
  };
  for (const Case& c : cases) {
    RouteCache cache;
    const auto route = read_test_route(*m, at_30, c.horizon, std::nullopt, c.cached ? &cache : nullptr);
    ASSERT_TRUE(route) << c.name;
    EXPECT_EQ(route->items.front().start.z, -50.0 * 25) << c.name;
    EXPECT_EQ(route->items.back().end.z, -50.0 * static_cast<double>(c.last_node)) << c.name;
    // Nodes 25 to last_node joined in pairs: up to node 45 that makes 20 steps.
    EXPECT_EQ(route->items.size(), c.last_node - 25) << c.name;
    // Items are counted from where the walk starts: item 0 runs from entry 25 to 26, so item 4
    // ends at the place entry 30.
    EXPECT_EQ(route->place, 4u) << c.name;
  }
  // Without a place behind it: the walk starts at entry 0 and reads nothing before it.
  const auto first = read_test_route(*m, 3950, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items.front().start.z, 0.0);
  EXPECT_FALSE(first->place);
}

TEST(ReadGpsRoute, ANodeUnreadAtTheNextEntryFailsOneLaterShortens) {
  // Offset 0 spoils the place entry itself, 1 the entry after it, and 2 the one after that. The
  // truck's own step and the one ahead of it are essential; anything further may be missing.
  for (std::uint64_t offset : {0, 1, 2}) {
    ImageBuilder b = route_builder();
    const auto r = testing::straight_route(b, 40, 50);
    b.u64(r.chain.entries + 32 * (20 + offset), kUnmapped);  // the place is entry 20
    const auto m = b.memory();
    // Entry 20 of 40 has 50 * 19 = 950 m to go, so it is the place.
    const auto route = read_test_route(*m, 50.0 * 19, 0);
    if (offset <= 1) {
      ASSERT_FALSE(route) << offset;
      ASSERT_TRUE(route.error().memory());
      EXPECT_EQ(*route.error().memory(), MemoryError(ReadFailed{kUnmapped, 56, 299})) << offset;
    } else {
      ASSERT_TRUE(route) << route.error().message();
      // The walk ends with the last node that could be read, node 21, and gives what it has up to
      // there.
      EXPECT_EQ(route->items.back().end.z, -50.0 * 21);
      EXPECT_EQ(route->place, 4u);
    }
  }
}

// The cache across reads, and the game changing its route array.
class RouteCacheTest : public ::testing::Test {
 protected:
  // A route of 200 entries, 50 m apart. The builder is kept beside the memory made from it: a test
  // either writes into m, as a running game would, or changes b and makes a new m.
  void SetUp() override {
    b.pe_header(route_build());
    r = testing::straight_route(b, 200, 50);
    m = b.memory();
  }
  // The probe sits exactly on node 100 and the distance fits entry 100, so both ways of finding
  // the place agree and the walk starts at entry 95. All calls share one cache.
  NativeResult<GpsRoute> read() { return read_test_route(*m, distance, 300, shm::Vec2{0, -50.0 * 100}, &cache); }
  // True when a single read fetched exactly count entries from this address. With the array's
  // start and full count it shows a fresh copy; with a part of the array it shows a comparison
  // with the live entries.
  bool copied(std::uint64_t entries, std::uint64_t count) {
    for (const auto& read : m->reads()) {
      if (read.address == entries && read.len == count * 32) return true;
    }
    return false;
  }
  // Changes 4 bytes at offset 8 of an entry, which is neither the node address at its start nor
  // the remaining distance at offset 20. The route would still read the same, so only comparing
  // the raw bytes with the copy can find the change.
  void rewrite_entry(std::uint64_t index) {
    const std::uint32_t other = 0xBEEF;
    m->write(r.chain.entries + 32 * index + 8, std::span(reinterpret_cast<const std::uint8_t*>(&other), 4));
  }

  ImageBuilder b;
  testing::StraightRoute r;
  std::unique_ptr<testing::FakeGameMemory> m;
  RouteCache cache;
  // Entry i has 50 * (199 - i) metres to go, which gives 4950 for entry 100.
  double distance = 50.0 * 99;  // entry 100
};

TEST_F(RouteCacheTest, TheCopyAndThePlaceHintServeTheNextRead) {
  const auto first = read();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(copied(r.chain.entries, 200));
  EXPECT_EQ(cache.place_hint, 100u);
  // From here on the log holds the second read alone, so a fresh copy of the array could not be
  // mistaken for the first one.
  m->clear_reads();
  const auto second = read();
  ASSERT_TRUE(second);
  // An answer from the copy must be equal in all parts to the one that filled it.
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(copied(r.chain.entries, 200));
  // Only the windows walked are compared: entries 95 to 127.
  EXPECT_TRUE(copied(r.chain.entries + 95 * 32, 32));
}

// A stretch of the walk is read in one copy, in the order the checks need: the window of live
// entries, then the nodes they name, then the navigation word, which is the walk's last read.
TEST_F(RouteCacheTest, EachStretchReadsItsWindowThenItsNodesThenTheNavigationWord) {
  // The first read fills the cache and would add the full copy to the log, so the order is checked
  // on the second.
  ASSERT_TRUE(read());
  m->clear_reads();
  ASSERT_TRUE(read());
  const auto reads = m->reads();
  // 32 entries of 32 bytes, starting five behind the place: 1024 bytes in one read.
  const testing::FakeGameMemory::Read window{r.chain.entries + 95 * 32, 32 * 32};
  const testing::FakeGameMemory::Read navigation_word{r.chain.global + kNavigationObjectField, 8};
  const auto at = std::find(reads.begin(), reads.end(), window);
  ASSERT_NE(at, reads.end());
  // One window, 32 nodes and one navigation word make 34 reads. The test must stop here if there
  // are fewer, since it goes on to index up to at[33].
  ASSERT_GE(reads.end() - at, 34);
  for (auto node = at + 1; node != at + 33; ++node) EXPECT_EQ(node->len, kRouteNodeReadSize);
  EXPECT_EQ(at[33], navigation_word);
  // Because this word is read after everything else, a route object replaced at any time during
  // the walk shows up before the result is given out.
  EXPECT_EQ(reads.back(), navigation_word);
}

TEST_F(RouteCacheTest, AChangedCountOrAddressRefillsSilently) {
  ASSERT_TRUE(read());
  // One entry fewer in the same array. The cache still holds 200, so the header no longer matches
  // it and the copy is made again. This is no rerouting error, as nothing from the old copy has
  // been used yet.
  testing::route_header(b, r.chain, r.chain.entries, 199, 200);
  m = b.memory();
  const auto shorter = read();
  ASSERT_TRUE(shorter) << shorter.error().message();
  EXPECT_TRUE(copied(r.chain.entries, 199));
  EXPECT_EQ(cache.entry_count, 199u);

  // The same entries moved to a new array.
  const auto moved = b.alloc(200 * 32);
  // Taken from the old memory before m is replaced. The entries and the nodes they name are
  // unchanged; only the array's address is new.
  const auto bytes = m->read_bytes(r.chain.entries, 200 * 32);
  b.bytes(moved, *bytes);
  // The cache now describes 199 entries at the old address, so the count and the address both
  // differ from what it holds.
  testing::route_header(b, r.chain, moved, 200, 200);
  m = b.memory();
  const auto refilled = read();
  ASSERT_TRUE(refilled) << refilled.error().message();
  EXPECT_TRUE(copied(moved, 200));
  EXPECT_EQ(cache.entries_address, moved);
  EXPECT_TRUE(cache.valid);
}

TEST_F(RouteCacheTest, AnEntryRewrittenInsideACheckedWindowIsReroutingOnce) {
  ASSERT_TRUE(read());
  // The walk covers entry 110, so its live bytes are compared with the copy.
  rewrite_entry(110);
  const auto changed = read();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), NativeErrorKind::Rerouting);
  EXPECT_EQ(changed.error().word(), "REROUTING");
  // The copy has to be dropped along with the error. If it stayed, the next read would compare
  // against the same old bytes and fail again, without end.
  EXPECT_FALSE(cache.valid);
  m->clear_reads();
  // The new copy is made from the changed array, so copy and game agree again and one change costs
  // one refused read.
  const auto fresh = read();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(copied(r.chain.entries, 200));
  EXPECT_TRUE(cache.valid);
}

TEST_F(RouteCacheTest, AnEntryOutsideTheWindowsWalkedIsNotCompared) {
  ASSERT_TRUE(read());
  // Entry 190 lies far beyond the 300 m horizon around entry 100. The copy now differs from the
  // game there, and this is found only when a later walk comes that far.
  rewrite_entry(190);
  const auto again = read();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(cache.valid);
}

TEST_F(RouteCacheTest, AnEntryRewrittenRightAfterTheCopyIsSeenInTheSameRead) {
  // Reads 1 to 4: the global, the navigation object, the header, the copy.
  const std::uint32_t other = 0xBEEF;
  // The change comes right after the copy was taken, at entry 96, inside the first window. The
  // live window read later in the same call differs from the copy, so even the read that fills the
  // cache is checked against the game.
  m->after_read(4, r.chain.entries + 32 * 96 + 8, std::vector<std::uint8_t>(
                                                       reinterpret_cast<const std::uint8_t*>(&other),
                                                       reinterpret_cast<const std::uint8_t*>(&other) + 4));
  const auto route = read();
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().kind(), NativeErrorKind::Rerouting);
  EXPECT_FALSE(cache.valid);
}

TEST_F(RouteCacheTest, TheNavigationObjectChangingBetweenItsReadsIsRerouting) {
  const std::uint64_t at = r.chain.global + kNavigationObjectField;
  const std::uint64_t other = r.chain.navigation + 0x1000;
  std::vector<std::uint8_t> bytes(8);
  std::memcpy(bytes.data(), &other, 8);
  // The word is first read to find the navigation object and read again at the end of the walk.
  // Here the second read gives another address, which means that the steps came from an object no
  // longer in use.
  m->on_read(at, 2, bytes);
  // Called without a cache, so this check does not depend on having a copy to compare with.
  const auto route = read_test_route(*m, distance, 0);
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().kind(), NativeErrorKind::Rerouting);
  // Nothing is remembered from the refusal: the word is back to its old value and the same call
  // succeeds.
  EXPECT_TRUE(read_test_route(*m, distance, 0));
}

}  // namespace
}  // namespace drovara::native::itinerary
