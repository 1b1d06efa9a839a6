// The world service-stop index over fake game memory: scenario S5, the map's item array and its
// limits, the fuel and rest choice per prefab, the descriptor and placement limits, parking
// triggers, and a walk that cannot read every chunk of item addresses.

#include "native/service_stop_index.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "support/route_image.hpp"
#include "support/service_image.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::ImageBuilder;

// Lays out maps in fake game memory, builds the service-stop index from them and checks the
// entries, their order and the partial mark. IndexWorld puts the build header and the map object
// in the image; a test then adds prefab or trigger items, lists them with items() and calls
// build(), which takes the memory anew. Other tests call single stages: locate_map_items for the
// item array, read_prefab_service_points for one prefab's places and index_needs_rebuild to
// compare a finished index with the map as it is now. Refused values mostly give an empty result
// or a skipped item, while a lost chunk of item addresses gives a partial index.
const GameBuild& index_build() { return compiled_eut2_build(); }

// The rest flag comes before the fuel flag. Both are bool, so swapping them still compiles and
// changes what is expected.
ServiceStop stop(std::string_view kind, std::uint64_t item, double x, double z, bool rest, bool fuel,
                 bool trigger = false) {
  return ServiceStop{kind, item, x, z, rest, fuel, trigger};
}

// With no positions given, IndexWorld::prefab fills them in by spawn number. A test that builds
// the prefab another way has to pass them itself.
testing::PrefabRecord spawns(std::vector<std::uint32_t> kinds, std::vector<std::array<float, 3>> positions = {}) {
  testing::PrefabRecord model;
  model.spawn_kinds = std::move(kinds);
  model.spawn_positions = std::move(positions);
  return model;
}

// A count or offset given here goes into the header without changing the spawn points themselves,
// so a header can claim 513 points while the model holds one.
testing::PrefabRecord with_header(std::uint32_t version, std::vector<std::uint32_t> kinds,
                                  std::optional<std::uint32_t> count = std::nullopt,
                                  std::optional<std::uint32_t> offset = std::nullopt) {
  testing::PrefabRecord model = spawns(std::move(kinds));
  model.version = version;
  model.spawn_count = count;
  model.spawn_offset = offset;
  return model;
}

// A map whose item array lists the given items; the map object is the map global's object.
struct IndexWorld {
  IndexWorld() {
    b.pe_header(index_build());
    map_object = testing::navigation_object(b);
  }
  // Must be called before build(), because the memory is taken there. It stores the list behind
  // the map object; a prefab or trigger that is not listed is not found by the index.
  void items(const std::vector<std::uint64_t>& list) { array = testing::map_item_array(b, map_object, list); }
  // A service prefab with these spawn kinds, spawn point i at (10 i, 0, -5 i) from the origin.
  std::uint64_t prefab(testing::PrefabRecord model, testing::PrefabPlacementRecord at = {}) {
    // Positions given by the test are kept. The default spacing gives each point its own
    // coordinates, so an entry's position shows which spawn point it came from.
    if (model.spawn_positions.empty())
      for (std::size_t i = 0; i < model.spawn_kinds.size(); ++i)
        model.spawn_positions.push_back({10.0f * static_cast<float>(i), 0, -5.0f * static_cast<float>(i)});
    const auto objects = testing::prefab(b, model);
    return testing::prefab_item(b, {4, {}, objects.link, at});
  }
  // Each call replaces the memory member with a new one, so changes to the image take effect and
  // the read log afterwards covers this build alone.
  MemoryResult<ServiceStopIndex> build(const GameBuild& build = index_build()) {
    memory = b.memory();
    return build_service_stop_index(*memory, kBase, build);
  }
  ImageBuilder b;
  std::uint64_t map_object = 0;
  std::uint64_t array = 0;
  std::unique_ptr<testing::FakeGameMemory> memory;
};

class ServiceStopIndexTest : public ::testing::Test, public IndexWorld {};

TEST(ServiceKindNames, NameTheFourKindsAndSortThemIntoFuelAndRest) {
  struct Row {
    std::uint32_t kind;
    const char* service;
    const char* fuel;
    const char* rest;
  };
  // Kind 5 is the one that serves both purposes, so it has a name in both columns. A kind without
  // a service name must have neither of the other two.
  const Row rows[] = {{3, "gas_station", "gas_station", nullptr},
                      {5, "truck_stop", "truck_stop", "truck_stop"},
                      {8, "hotel", nullptr, "hotel"},
                      {10, "parking", nullptr, "parking"},
                      {4, nullptr, nullptr, nullptr},
                      {6, nullptr, nullptr, nullptr},
                      {7, nullptr, nullptr, nullptr},
                      {9, nullptr, nullptr, nullptr},
                      {13, nullptr, nullptr, nullptr},
                      {0, nullptr, nullptr, nullptr}};
  // A missing name becomes "-", so an absent value and an expected null compare as equal text and
  // a mismatch prints readably.
  const auto text = [](std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("-"); };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(text(service_kind_name(r.kind)), r.service ? r.service : "-");
    EXPECT_EQ(text(fuel_kind_name(r.kind)), r.fuel ? r.fuel : "-");
    EXPECT_EQ(text(rest_kind_name(r.kind)), r.rest ? r.rest : "-");
  }
}

TEST(ServiceStopIndexS5, ListsThePrefabPlacesAndTheParkingTriggerInItemOrder) {
  ImageBuilder b;
  b.pe_header(index_build());
  const testing::ScenarioS5 s = testing::scenario_s5(b);
  const auto memory = b.memory();
  const auto index = build_service_stop_index(*memory, kBase, index_build());
  ASSERT_TRUE(index) << describe_memory_error(index.error());
  // One item can give two entries, one for fuel and one for rest, as the junction does. A truck
  // stop serves both with a single entry.
  const std::vector<ServiceStop> expected{
      stop("gas_station", s.j, 30, -215, false, true),        stop("hotel", s.j, -20, -210, true, false),
      stop("gas_station", s.gas, 40, -300, false, true),      stop("hotel", s.hotel, -60, -350, true, false),
      stop("truck_stop", s.truck_stop, 25, -450, true, true), stop("parking", s.parking, -30, -500, true, false, true),
      stop("truck_stop", s.side_stop, 215, -215, true, true)};
  ASSERT_EQ(index->entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const ServiceStop& e = index->entries[i];
    EXPECT_EQ(e.kind, expected[i].kind);
    EXPECT_EQ(e.item, expected[i].item);
    // Placements and spawn points are stored as floats, so positions are compared with a small
    // tolerance.
    EXPECT_NEAR(e.x, expected[i].x, 1e-4);
    EXPECT_NEAR(e.z, expected[i].z, 1e-4);
    EXPECT_EQ(e.rest, expected[i].rest);
    EXPECT_EQ(e.fuel, expected[i].fuel);
    EXPECT_EQ(e.trigger, expected[i].trigger);
  }
  EXPECT_EQ(index_identity(*index), (MapItems{kBase, s.chain.global, s.map_items, s.items.size()}));
  EXPECT_FALSE(index->partial);
  EXPECT_FALSE(index_needs_rebuild(*index, index_identity(*index)));
}

TEST_F(ServiceStopIndexTest, ExistsOnlyForEut2) {
  items({prefab(spawns({3}))});
  // The near misses, a trailing space and capital letters, show that the game name must match
  // exactly.
  for (const char* game : {"ats", "eut", "eut2 ", "EUT2", ""}) {
    SCOPED_TRACE(game);
    GameBuild other = index_build();
    other.game = game;
    memory = b.memory();
    const auto located = locate_map_items(*memory, kBase, other);
    ASSERT_TRUE(located);
    // An unsupported game is not an error: the call succeeds with an empty optional, and the index
    // below is an empty one.
    EXPECT_FALSE(*located);
    const auto index = build(other);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, ServiceStopIndex{});
    // build() has just replaced the memory, so the count covers the index build and not the locate
    // call before it.
    EXPECT_EQ(memory->read_count(), 0u);
  }
  // The same image gives an entry under the right name, so the empty results above come from the
  // name and not from the map.
  const auto index = build();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->entries.size(), 1u);
}

TEST_F(ServiceStopIndexTest, LocatesTheItemArrayWithinItsLimits) {
  struct Row {
    const char* name;
    std::uint64_t data, count, capacity;
    bool found;
  };
  // The array address must be above 0x10000, and the count must be at least 1, at most 2,000,000
  // and no larger than the capacity. The boundary rows place one value on each side.
  const Row rows[] = {{"the array", 0x20'0000'0000, 3, 8, true},
                      {"absent array address", 0x10000, 3, 8, false},
                      {"one byte higher", 0x10001, 3, 8, true},
                      {"no items", 0x20'0000'0000, 0, 8, false},
                      {"more items than capacity", 0x20'0000'0000, 9, 8, false},
                      {"the most items", 0x20'0000'0000, 2000000, 2000000, true},
                      {"one above the most", 0x20'0000'0000, 2000001, 3000000, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    b.raw_header(map_object + 24, r.data, r.count, r.capacity);
    memory = b.memory();
    const auto located = locate_map_items(*memory, kBase, index_build());
    // A refused header is still a successful read. The outer result reports read errors, the inner
    // optional whether an array was found.
    ASSERT_TRUE(located);
    ASSERT_EQ(located->has_value(), r.found);
    if (r.found) {
      EXPECT_EQ(**located, (MapItems{kBase, map_object, r.data, r.count}));
    }
  }
}

TEST_F(ServiceStopIndexTest, TheMapObjectAddressBoundary) {
  for (const std::uint64_t object : {std::uint64_t{0}, std::uint64_t{0x10000}, std::uint64_t{0x10001}}) {
    SCOPED_TRACE(object);
    b.global(build_index::kMapNavigation, object);
    // A well-formed array header is written behind each address, even zero. The two lower ones are
    // thus refused for their value and not because the header cannot be read.
    b.raw_header(object + 24, 0x20'0000'0000, 1, 1);
    memory = b.memory();
    const auto located = locate_map_items(*memory, kBase, index_build());
    ASSERT_TRUE(located);
    EXPECT_EQ(located->has_value(), object == 0x10001);
  }
  // The map global cannot be read: the read's error.
  memory = std::make_unique<testing::FakeGameMemory>();
  const auto failed = locate_map_items(*memory, kBase, index_build());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(failed.error()));
  EXPECT_FALSE(build_service_stop_index(*memory, kBase, index_build()));
}

TEST_F(ServiceStopIndexTest, TakesOneFuelAndOneRestPlacePerPrefabInSpawnOrder) {
  struct Row {
    std::vector<std::uint32_t> kinds;
    std::vector<std::tuple<std::string_view, bool, bool, std::size_t>> entries;  // kind, rest, fuel, point
  };
  // Points are taken in spawn order until the prefab has a fuel place and a rest place. In {5, 3,
  // 8} the truck stop fills both and the others are passed over. In {3, 5} the truck stop is added
  // for rest and still carries both flags, while in {8, 5} rest is already taken, so it carries
  // fuel alone.
  const std::vector<Row> rows{
      {{3, 8}, {{"gas_station", false, true, 0}, {"hotel", true, false, 1}}},
      {{5, 3, 8}, {{"truck_stop", true, true, 0}}},
      {{3, 5}, {{"gas_station", false, true, 0}, {"truck_stop", true, true, 1}}},
      {{8, 5}, {{"hotel", true, false, 0}, {"truck_stop", false, true, 1}}},
      {{3, 3}, {{"gas_station", false, true, 0}}},
      {{8, 10, 3, 3}, {{"hotel", true, false, 0}, {"gas_station", false, true, 2}}},
      {{4, 6, 7, 9, 13, 10}, {{"parking", true, false, 5}}},
      {{10, 3, 5}, {{"parking", true, false, 0}, {"gas_station", false, true, 1}}},
      {{4, 9}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.kinds));
    ImageBuilder fresh;
    // Each row starts from an empty image. The header and the map object must then be written
    // again, since the old map object's address belongs to the discarded image.
    b = std::move(fresh);
    b.pe_header(index_build());
    map_object = testing::navigation_object(b);
    const std::uint64_t item = prefab(spawns(r.kinds), {{100, 0, 200}, 0, 0, {1, 0, 0, 0}});
    items({item});
    const auto index = build();
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), r.entries.size());
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      const auto& [kind, rest, fuel, point] = r.entries[i];
      const ServiceStop& e = index->entries[i];
      EXPECT_EQ(e.kind, kind);
      EXPECT_EQ(e.rest, rest);
      EXPECT_EQ(e.fuel, fuel);
      EXPECT_EQ(e.item, item);
      EXPECT_FALSE(e.trigger);
      // The spawn number is recovered from the position: point 5 of the parking row lies at x 100
      // + 50 = 150 and z 200 - 25 = 175.
      EXPECT_DOUBLE_EQ(e.x, 100 + 10.0 * static_cast<double>(point));
      EXPECT_DOUBLE_EQ(e.z, 200 - 5.0 * static_cast<double>(point));
    }
  }
}

TEST_F(ServiceStopIndexTest, DescriptorLimitsYieldNoPoints) {
  struct Row {
    const char* name;
    testing::PrefabRecord model;
    bool points;
  };
  // Versions 22 to 25 are read, 21 and 26 are not. The count may be 1 to 512, and the offset must
  // be at least 96 and below 33554432, which is 32 times 1024 times 1024.
  const std::vector<Row> rows{
      {"version 21", with_header(21, {3}), false},
      {"version 22", with_header(22, {3, 8}), true},
      {"version 23", with_header(23, {3, 8}), true},
      {"version 25", with_header(25, {3, 8}), true},
      {"version 26", with_header(26, {3}), false},
      {"513 points", with_header(24, {3}, 513), false},
      {"512 points", with_header(24, std::vector<std::uint32_t>(512, 3)), true},
      {"offset 95", with_header(24, {3}, std::nullopt, 95), false},
      {"offset 96", with_header(24, {3}, std::nullopt, 96), true},
      {"offset 32 MiB", with_header(24, {3}, std::nullopt, 33554432), false},
      {"no points", with_header(24, {}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The item is not listed in the map, because read_prefab_service_points takes its address
    // directly.
    const std::uint64_t item = prefab(r.model);
    memory = b.memory();
    const auto points = read_prefab_service_points(*memory, item, service_kind_name);
    // A descriptor outside the limits gives an empty list and no error, so a prefab of another
    // version simply offers no places.
    ASSERT_TRUE(points) << points.error().message();
    EXPECT_EQ(!points->empty(), r.points);
    if (r.points && r.model.spawn_kinds.size() == 2) {
      // Both point sizes place the second point where it was written.
      ASSERT_EQ(points->size(), 2u);
      EXPECT_EQ((*points)[1], (ServicePoint{8, 10, -5}));
    }
  }
}

TEST_F(ServiceStopIndexTest, ThePlacementTurnsAndShiftsThePointsAndNeedsAUnitRotation) {
  // 90 degrees about the vertical: local +x goes to world -z; sector 2 moves x by 1024 m.
  const float half = static_cast<float>(std::sqrt(0.5));
  const std::uint64_t turned = prefab(spawns({8}, {{10, 3, 0}}), {{-1000, 7, 50}, 2, -1, {half, 0, half, 0}});
  // Squared norms 0.99 (kept) and 0.97 (refused).
  const float near = static_cast<float>(std::sqrt(0.99));
  const float far = static_cast<float>(std::sqrt(0.97));
  const std::uint64_t accepted = prefab(spawns({3}), {{1, 0, 2}, 0, 0, {near, 0, 0, 0}});
  const std::uint64_t refused = prefab(spawns({3}), {{1, 0, 2}, 0, 0, {far, 0, 0, 0}});
  // A prefab with no named point never reads its placement, so its bad rotation does not matter.
  const std::uint64_t unnamed = prefab(spawns({4}), {{1, 0, 2}, 0, 0, {far, 0, 0, 0}});
  items({turned, accepted, refused, unnamed});
  memory = b.memory();

  const auto points = read_prefab_service_points(*memory, turned, service_kind_name);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  // A sector is 512 m, so sector 2 adds 1024 to x: -1000 + 1024 = 24. The local 10 m no longer
  // counts towards x after the turn.
  EXPECT_NEAR((*points)[0].x, -1000 + 1024, 1e-5);
  // Sector -1 takes off 512 m and the turned local x another 10 m: 50 - 512 - 10 = -472.
  EXPECT_NEAR((*points)[0].z, 50 - 512 - 10, 1e-5);
  const auto no_curve = read_prefab_service_points(*memory, refused, service_kind_name);
  // Read on its own, a prefab with a rotation too far from unit length fails with an error. The
  // index build below skips the same item and goes on.
  ASSERT_FALSE(no_curve);
  EXPECT_EQ(no_curve.error().kind(), NativeErrorKind::NoCurve);
  const auto none = read_prefab_service_points(*memory, unnamed, service_kind_name);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Only the kinds the name function names.
  const auto rest = read_prefab_service_points(*memory, accepted, rest_kind_name);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());

  const auto index = build();
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(index->entries[0].item, turned);
  EXPECT_EQ(index->entries[1].item, accepted);
}

TEST_F(ServiceStopIndexTest, CoordinatesAtFiveHundredKilometresAreDropped) {
  // The largest float under 500,000, so the kept and the dropped point are neighbouring values.
  const float below = std::nextafter(5e5f, 0.0f);
  // The two points test the limit on positive x and on negative z, so it must hold for the
  // absolute value of either coordinate.
  const std::uint64_t at_limit = prefab(spawns({3, 8}, {{5e5f, 0, 0}, {0, 0, -5e5f}}));
  const std::uint64_t under = prefab(spawns({3, 8}, {{below, 0, 0}, {0, 0, -below}}));
  // A point passed over leaves the item open for the next point of its kind.
  const std::uint64_t next = prefab(spawns({3, 3}, {{5e5f, 0, 0}, {7, 0, 0}}));
  items({at_limit, under, next});
  const auto index = build();
  ASSERT_TRUE(index);
  // Two entries come from the item just under the limit, one from the last item and none from the
  // item at it.
  ASSERT_EQ(index->entries.size(), 3u);
  EXPECT_EQ(index->entries[0].item, under);
  // Float to double is exact, and this prefab has no shift or turn, so the coordinate can be
  // compared without a tolerance.
  EXPECT_EQ(index->entries[0].x, below);
  EXPECT_EQ(index->entries[1].z, -below);
  EXPECT_EQ(index->entries[2].item, next);
  EXPECT_EQ(index->entries[2].x, 7);
}

TEST_F(ServiceStopIndexTest, ParkingTriggersCarryTheTokenInAnySlot) {
  std::vector<std::uint64_t> list;
  for (std::size_t slot = 0; slot < 8; ++slot) {
    testing::TriggerItemRecord t{34, 10, 20, 30, 60, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The other slots hold values from 1 to 8, so the token is found by its value and not by being
    // the sole entry.
    t.tokens[slot] = testing::kHudParkingTokenValue;
    list.push_back(testing::trigger_item(b, t));
  }
  const std::uint64_t without = testing::trigger_item(b, {34, 10, 20, 30, 60, {1, 2, 3, 4, 5, 6, 7, 8}});
  // Both corners have x 500,000, so the centre is exactly on the limit and the trigger is dropped
  // although it carries the token.
  testing::TriggerItemRecord far{34, 5e5f, 0, 5e5f, 0, {}};
  far.tokens[0] = testing::kHudParkingTokenValue;
  const std::uint64_t beyond = testing::trigger_item(b, far);
  testing::TriggerItemRecord other_kind{33, 10, 20, 30, 60, {}};
  other_kind.tokens[0] = testing::kHudParkingTokenValue;
  const std::uint64_t not_trigger = testing::trigger_item(b, other_kind);
  std::vector<std::uint64_t> all = list;
  // These three must add nothing: one has no parking token, one lies at the limit and one has item
  // kind 33 instead of 34.
  all.insert(all.end(), {without, beyond, not_trigger});
  items(all);
  const auto index = build();
  ASSERT_TRUE(index);
  // Each trigger's place is the middle of its corners: x (10 + 30) / 2 = 20 and z (20 + 60) / 2 =
  // 40.
  ASSERT_EQ(index->entries.size(), 8u);
  for (std::size_t slot = 0; slot < 8; ++slot)
    EXPECT_EQ(index->entries[slot], stop("parking", list[slot], 20, 40, true, false, true));
}

TEST_F(ServiceStopIndexTest, AnUnreadableItemIsSkipped) {
  const std::uint64_t good = prefab(spawns({3}));
  // A prefab whose link object is missing, and an address nothing is mapped at.
  const std::uint64_t broken = testing::prefab_item(b, {4, {}, drovara::test::kUnmapped, {}});
  // The readable prefab comes last, so it is found only if the walk goes on past both failures.
  items({broken, drovara::test::kUnmapped, good});
  const auto index = build();
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].item, good);
  // A skipped item does not make the index partial. That mark is for item addresses that could not
  // be read, and it would ask for a rebuild.
  EXPECT_FALSE(index->partial);
}

// 20,000 item slots with a parking trigger at every 1000th; the third chunk of 4096 addresses
// can be left unmapped.
struct SparseMap {
  explicit SparseMap(bool hole) {
    b.pe_header(index_build());
    const std::uint64_t object = testing::navigation_object(b);
    // Slots left at zero stand for places without an item, so the array can be long while just 20
    // triggers are laid out.
    std::vector<std::uint64_t> slots(20000, 0);
    testing::TriggerItemRecord t{34, 0, 0, 2, 2, {}};
    t.tokens[0] = testing::kHudParkingTokenValue;
    for (std::size_t i = 0; i < slots.size(); i += 1000) slots[i] = testing::trigger_item(b, t);
    // Allocation maps memory, so the array is allocated in its two mapped parts.
    array = b.alloc(8192 * 8, 8);
    // The first part covers two chunks, slots 0 to 8191. With a hole the second part starts at
    // slot 12288, one chunk later; without one it follows directly, so the array is continuous.
    b.place_at(array + 8 * (hole ? 12288 : 8192)).alloc(8 * (slots.size() - (hole ? 12288 : 8192)));
    const auto write = [&](std::size_t from, std::size_t to) {
      std::vector<std::uint8_t> bytes((to - from) * 8);
      std::memcpy(bytes.data(), slots.data() + from, bytes.size());
      b.bytes(array + 8 * from, bytes);
    };
    // With a hole, slots 8192 to 12287 have no memory behind them, so the write is split around
    // them.
    if (hole) {
      write(0, 8192);
      write(12288, slots.size());
    } else {
      write(0, slots.size());
    }
    // The header gives the full 20,000 slots in either case, so the hole is met during the walk
    // and not foreseen from the count.
    b.raw_header(object + 24, array, slots.size(), slots.size());
    // The addresses are copied because slots ends with the constructor. The first two chunks
    // suffice, as the walk over the holed map gets no further.
    first_items = {slots.begin(), slots.begin() + 8192};
  }
  ImageBuilder b;
  std::uint64_t array = 0;
  std::vector<std::uint64_t> first_items;
};

TEST(ServiceStopIndexPartial, AnUnreadableChunkEndsTheWalkWithAPartialIndex) {
  const SparseMap holed(true);
  const auto memory = holed.b.memory();
  const auto index = build_service_stop_index(*memory, kBase, index_build());
  ASSERT_TRUE(index);
  // Slot 8000 is the last trigger before slot 8192. Triggers beyond the hole, such as slot 13000,
  // are missing too: the walk stops at the unreadable chunk and does not step over it.
  ASSERT_EQ(index->entries.size(), 9u);  // slots 0, 1000, .. 8000
  for (std::size_t k = 0; k < index->entries.size(); ++k)
    EXPECT_EQ(index->entries[k].item, holed.first_items[1000 * k]);
  EXPECT_TRUE(index->partial);
  EXPECT_EQ(index->item_count, 20000u);
  // The identity is compared with itself, so it cannot differ. The partial mark alone asks for the
  // rebuild.
  EXPECT_TRUE(index_needs_rebuild(*index, index_identity(*index)));

  const SparseMap whole(false);
  const auto whole_memory = whole.b.memory();
  const auto full = build_service_stop_index(*whole_memory, kBase, index_build());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 20u);
  EXPECT_FALSE(full->partial);
  EXPECT_FALSE(index_needs_rebuild(*full, index_identity(*full)));
  // The addresses come 4096 at a time.
  std::vector<std::uint64_t> chunk_lengths;
  // Reads outside the array, such as those of the triggers themselves, are left out, so the
  // lengths show just the address chunks.
  for (const auto& r : whole_memory->reads())
    if (r.address >= whole.array && r.address < whole.array + 20000 * 8) chunk_lengths.push_back(r.len);
  // Four chunks of 4096 addresses are 32768 bytes each. The remaining 3616 addresses make a last
  // read of 28928 bytes, so the walk does not read past the array's end.
  EXPECT_EQ(chunk_lengths, (std::vector<std::uint64_t>{32768, 32768, 32768, 32768, 20000 * 8 - 4 * 32768}));
}

TEST(ServiceStopIndexRebuild, AnyIdentityFieldAnEmptyOrAPartialIndexAsksForARebuild) {
  ServiceStopIndex built;
  // One entry keeps the index from being empty, which by itself would ask for a rebuild and hide
  // the effect of the other rows.
  built.entries.push_back(stop("hotel", 0x20000, 1, 2, true, false));
  built.module_base = 1, built.map_object = 2, built.items = 3, built.item_count = 4;
  const MapItems same{1, 2, 3, 4};
  struct Row {
    const char* name;
    MapItems now;
    bool partial;
    bool empty;
    bool rebuild;
  };
  // Each identity row differs from the index in a single field, so dropping any one comparison
  // makes its row fail. The last two keep the identity equal and change the index instead.
  const Row rows[] = {{"the same map", same, false, false, false},
                      {"another module base", {9, 2, 3, 4}, false, false, true},
                      {"another map object", {1, 9, 3, 4}, false, false, true},
                      {"another item array", {1, 2, 9, 4}, false, false, true},
                      {"another item count", {1, 2, 3, 9}, false, false, true},
                      {"a partial walk", same, true, false, true},
                      {"no entries", same, false, true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServiceStopIndex index = built;
    index.partial = r.partial;
    if (r.empty) index.entries.clear();
    EXPECT_EQ(index_needs_rebuild(index, r.now), r.rebuild);
  }
}

}  // namespace
}  // namespace drovara::native::itinerary
