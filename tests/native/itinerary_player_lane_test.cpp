// The player's lane: the proxy nearest the truck within 3 m and the lane it stands on.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "native/itinerary_player_lane.hpp"
#include "support/route_image.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using drovara::test::kUnmapped;
using testing::ImageBuilder;
using testing::VehicleRecord;

// Checks how read_player_lane picks the player's vehicle out of the traffic registry and which
// lane, curve and error it reports. LaneWorld gathers slot addresses while a test adds vehicles,
// and its read writes the registry into the fake image and runs the lookup with the truck at the
// origin. Distances in the tests are therefore simply the coordinates given to player_proxy_at.
// The tests cover the choice among candidates, the error that wins when none will do, and the
// limits on slot addresses and list length. The last two build their image without LaneWorld.
const GameBuild& lane_build() { return compiled_eut2_build(); }

// A proxy at (x, y, z) standing on a new 100 m road lane heading -z from its position.
VehicleRecord player_proxy_at(ImageBuilder& b, double x, double y, double z) {
  VehicleRecord r;
  r.x = x;
  r.y = y;
  r.z = z;
  r.lane = testing::game_lane(b, lane_build(), 100);
  // The lane starts 50 m behind the vehicle, so with travelled at 50 the record's lane position
  // and its world position agree: z + 50 - 50 = z.
  testing::set_straight_lane(r, x, y, z + 50, 0, -100);
  r.travelled = 50;
  return r;
}

// An object of another class with a proxy's record.
std::uint64_t foreign_class_object(ImageBuilder& b, VehicleRecord r) {
  const std::uint64_t at = b.alloc(264);
  // Only the class word sets this object apart from a proxy, so a lookup that passes it over must
  // have checked the class. The record came by value, so the caller's copy keeps its own class.
  r.class_word = kBase + lane_build().relative_addresses[build_index::kTrafficVehicleClass];
  b.bytes(at, testing::vehicle_record_bytes(r));
  return at;
}

// Slots are what the registry will list, including empty, unmapped or foreign entries pushed
// directly. Proxies holds just the real ones, so an index into it need not be a slot number.
struct LaneWorld {
  ImageBuilder b;
  std::vector<std::uint64_t> slots;
  std::vector<std::uint64_t> proxies;  // in slot order, the ones added with add
  LaneWorld() { b.pe_header(lane_build()); }
  std::uint64_t add(const VehicleRecord& r) {
    proxies.push_back(testing::vehicle_proxy(b, lane_build(), r));
    slots.push_back(proxies.back());
    return proxies.back();
  }
  // The registry is laid out here, so slots have to be complete before the call. Passing keep
  // hands the memory to the caller, which can then look at the reads made; otherwise it is gone
  // when this returns.
  NativeResult<PlayerLane> read(std::unique_ptr<testing::FakeGameMemory>* keep = nullptr) {
    testing::traffic_registry(b, slots);
    auto m = b.memory();
    auto result = read_player_lane(*m, kBase, lane_build(), 0, 0, 0);
    if (keep) *keep = std::move(m);
    return result;
  }
};

TEST(ReadPlayerLane, TheNearestProxyWithinThreeMetresAndItsLane) {
  LaneWorld w;
  VehicleRecord far = player_proxy_at(w.b, 2.5, 0, 0);
  w.add(far);
  // Second in the registry but 1.5 m away against 2.5 m for the first, so picking the first proxy
  // in range would fail.
  VehicleRecord near = player_proxy_at(w.b, 0, 0, -1.5);
  near.lane_offset = 1.75f;
  near.travelled = 12.5f;
  const std::uint64_t proxy = w.add(near);
  const auto lane = w.read();
  ASSERT_TRUE(lane) << lane.error().message();
  EXPECT_EQ(lane->vehicle_address, proxy);
  EXPECT_EQ(lane->lane_address, near.lane);
  EXPECT_EQ(lane->lane_class, kBase + lane_build().relative_addresses[build_index::kRoadLaneClass]);
  // The position alone would give 50 m along the lane; 12.5 shows that the distance comes from the
  // record's own field.
  EXPECT_EQ(lane->distance_along_lane, 12.5f);
  EXPECT_EQ(lane->record.size(), 240u);
  // The raw record is returned along with the curve, and decoding it again has to give that same
  // curve.
  const auto decoded = awareness::decode_lane_curve(lane->record);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(lane_curve_equals(lane->lane, *decoded));
  EXPECT_EQ(lane->lane.geometry.lateral_offset, 1.75);
  // The proxy's z of -1.5 plus the 50 m the lane starts behind it.
  EXPECT_EQ(lane->lane.geometry.start.z, 48.5);
}

TEST(ReadPlayerLane, EdgeCases) {
  // Exactly one of the two is set: a proxy index means success, otherwise kind names the expected
  // error.
  struct Outcome {
    std::optional<std::size_t> proxy;  // the index of the proxy returned
    std::optional<NativeErrorKind> kind;
  };
  struct Case {
    const char* name;
    std::function<void(LaneWorld&)> lay_out;
    Outcome outcome;
  };
  const auto add = [](double x, double y, double z, std::function<void(VehicleRecord&)> change = nullptr) {
    // Captures by copy, because the returned function runs after add's parameters are gone.
    return [=](LaneWorld& w) {
      VehicleRecord r = player_proxy_at(w.b, x, y, z);
      // With no change given the function is empty, and calling an empty std::function throws.
      if (change) change(r);
      w.add(r);
    };
  };
  // Runs a before c, which fixes the slot order the indexes and the equal-distance case depend on.
  const auto both = [](std::function<void(LaneWorld&)> a, std::function<void(LaneWorld&)> c) {
    return [=](LaneWorld& w) {
      a(w);
      c(w);
    };
  };
  const auto no_lane = [](VehicleRecord& r) { r.lane = 0; };
  const auto bad_curve = [](VehicleRecord& r) { r.offset_change = 50; };
  // Distance is measured in three dimensions: 2 m beside and 2.5 m above is about 3.2 m, out of
  // range although 2 m alone would be in. Candidates are tried from the nearest outwards, so one
  // without a lane at 1 m gives way to a good one at 2 m. If all fail, the nearest one's error is
  // returned, whatever the slot order.
  const Case cases[] = {
      {"empty registry", [](LaneWorld&) {}, {std::nullopt, NativeErrorKind::NoPlayer}},
      {"only other classes, however close",
       [](LaneWorld& w) { w.slots.push_back(foreign_class_object(w.b, player_proxy_at(w.b, 0, 0, 0))); },
       {std::nullopt, NativeErrorKind::NoPlayer}},
      {"exactly 3 m is a candidate", add(3, 0, 0), {0, std::nullopt}},
      {"3.2 m away", add(3.2, 0, 0), {std::nullopt, NativeErrorKind::RecheckPlayer}},
      {"2 m beside and 2.5 m above", add(2, 2.5, 0), {std::nullopt, NativeErrorKind::RecheckPlayer}},
      {"the nearer of two", both(add(0, 0, 2), add(0, 0, 1)), {1, std::nullopt}},
      {"the nearer has no lane", both(add(0, 0, 2), add(0, 0, 1, no_lane)), {0, std::nullopt}},
      {"both fail: the nearer's error", both(add(0, 0, 2, no_lane), add(0, 0, 1, bad_curve)),
       {std::nullopt, NativeErrorKind::NoCurve}},
      {"both fail the other way round", both(add(0, 0, 1, no_lane), add(0, 0, 2, bad_curve)),
       {std::nullopt, NativeErrorKind::NoLane}},
      {"equal distances keep registry order", both(add(1, 0, 0), add(-1, 0, 0)), {0, std::nullopt}},
      {"a proxy beyond 3 m does not hide a near one", both(add(0, 0, 40), add(0, 0, 0.5)), {1, std::nullopt}},
  };
  for (const Case& c : cases) {
    LaneWorld w;
    c.lay_out(w);
    const auto lane = w.read();
    if (c.outcome.proxy) {
      ASSERT_TRUE(lane) << c.name << ": " << lane.error().message();
      EXPECT_EQ(lane->vehicle_address, w.proxies[*c.outcome.proxy]) << c.name;
    } else {
      ASSERT_FALSE(lane) << c.name;
      EXPECT_EQ(lane.error().kind(), *c.outcome.kind) << c.name << ": " << lane.error().message();
    }
  }
}

TEST(ReadPlayerLane, RecheckPlayerCarriesTheNearestDistance) {
  LaneWorld w;
  w.add(player_proxy_at(w.b, 0, 0, 40));
  // The nearest sits between two farther ones, so neither the first nor the last distance seen
  // would pass.
  w.add(player_proxy_at(w.b, 3.25, 0, 0));
  w.add(player_proxy_at(w.b, 0, 0, -7));
  const auto lane = w.read();
  ASSERT_FALSE(lane);
  EXPECT_EQ(lane.error().kind(), NativeErrorKind::RecheckPlayer);
  EXPECT_EQ(lane.error().tag(), 11);
  EXPECT_EQ(lane.error().distance_m(), 3.25);
  EXPECT_EQ(lane.error().distance_text(), "3.250");

  LaneWorld single;
  single.add(player_proxy_at(single.b, 3.2, 0, 0));
  const auto one = single.read();
  ASSERT_FALSE(one);
  // 3.25 is exact in binary and can be compared for equality; 3.2 is not, so it gets a tolerance,
  // while the text is rounded to three decimals.
  EXPECT_NEAR(one.error().distance_m(), 3.2, 1e-6);
  EXPECT_EQ(one.error().distance_text(), "3.200");
}

TEST(ReadPlayerLane, ALaneObjectOfAnotherClassIsNoLane) {
  LaneWorld w;
  VehicleRecord r = player_proxy_at(w.b, 0, 0, 0);
  // The lane address can be read here, but the object there has a vehicle's class, so the outcome
  // is NoLane and not a memory error.
  r.lane = foreign_class_object(w.b, r);
  w.add(r);
  const auto lane = w.read();
  ASSERT_FALSE(lane);
  EXPECT_EQ(lane.error().kind(), NativeErrorKind::NoLane);
  // A junction lane is a lane.
  LaneWorld j;
  VehicleRecord jr = player_proxy_at(j.b, 0, 0, 0);
  jr.lane = testing::game_lane(j.b, lane_build(), 30, true);
  j.add(jr);
  const auto junction = j.read();
  ASSERT_TRUE(junction) << junction.error().message();
  EXPECT_EQ(junction->lane_class, kBase + lane_build().relative_addresses[build_index::kJunctionLaneClass]);
}

TEST(ReadPlayerLane, AnUnreadableLaneObjectIsThatCandidatesError) {
  LaneWorld w;
  VehicleRecord r = player_proxy_at(w.b, 0, 0, 0);
  r.lane = kUnmapped;
  w.add(r);
  const auto lane = w.read();
  ASSERT_FALSE(lane);
  ASSERT_TRUE(lane.error().memory());
  // The failed read is the 8 bytes at the start of the lane object; the vehicle record itself was
  // read without trouble.
  EXPECT_EQ(*lane.error().memory(), MemoryError(ReadFailed{kUnmapped, 8, 299}));
}

TEST(ReadPlayerLane, ReadFailuresCountOnlyWithoutAnyVehicle) {
  LaneWorld w;
  // Two different bad addresses, so the expected error shows which of the failures is kept.
  w.slots = {kUnmapped, kUnmapped + 0x1000};
  const auto failed = w.read();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().memory());
  EXPECT_EQ(*failed.error().memory(), MemoryError(ReadFailed{kUnmapped + 0x1000, 240, 299}));  // the last

  LaneWorld v;
  v.slots.push_back(kUnmapped);
  // One readable proxy is enough to set the read failure aside, even at 10 m: the answer becomes
  // the distance error.
  v.add(player_proxy_at(v.b, 10, 0, 0));
  const auto far = v.read();
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind(), NativeErrorKind::RecheckPlayer);
}

TEST(ReadPlayerLane, ASlotOf65536OrBelowIsEmptyAndNeverRead) {
  LaneWorld w;
  w.slots = {0, 1, 0x10000};
  w.add(player_proxy_at(w.b, 0, 0, 0));
  std::unique_ptr<testing::FakeGameMemory> m;
  // Keeps the memory so that its log of reads can be checked after the lookup.
  const auto lane = w.read(&m);
  ASSERT_TRUE(lane) << lane.error().message();
  for (const auto& read : m->reads()) EXPECT_GT(read.address, 0x10000u) << read.address;
  // 65537 is an address: its failed read is the answer when nothing else is there.
  LaneWorld above;
  above.slots = {0x10001};
  const auto failed = above.read();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().memory());
  EXPECT_EQ(*failed.error().memory(), MemoryError(ReadFailed{0x10001, 240, 299}));
}

TEST(ReadPlayerLane, TheProxyListIsReadAsABoundedArray) {
  LaneWorld w;
  // All 513 slots are empty, so it is the length alone that is refused. The world below fills 511
  // and adds a proxy as number 512, which shows that 512 is still allowed and that the last slot
  // is looked at.
  w.slots.assign(513, 0);
  const auto lane = w.read();
  ASSERT_FALSE(lane);
  ASSERT_TRUE(lane.error().memory());
  EXPECT_TRUE(std::holds_alternative<InvalidArray>(*lane.error().memory()));
  LaneWorld full;
  full.slots.assign(511, 0);
  full.add(player_proxy_at(full.b, 0, 0, 0));
  EXPECT_TRUE(full.read());
}

TEST(ReadPlayerLane, ARegistryAtTheTopOfTheAddressSpaceIsAnOverflow) {
  ImageBuilder b;
  b.pe_header(lane_build());
  // The registry pointer lies 100 bytes below the highest address, so adding a larger field offset
  // would wrap around to a low one. The expected result is an overflow error, not a read at the
  // wrapped address.
  b.global(build_index::kTrafficRegistry, std::numeric_limits<std::uint64_t>::max() - 100);
  const auto m = b.memory();
  const auto lane = read_player_lane(*m, kBase, lane_build(), 0, 0, 0);
  ASSERT_FALSE(lane);
  ASSERT_TRUE(lane.error().memory());
  EXPECT_EQ(*lane.error().memory(), MemoryError(ArithmeticOverflow{}));
}

TEST(ReadPlayerLane, ScenarioS1) {
  ImageBuilder b;
  b.pe_header(lane_build());
  const testing::ScenarioS1 s = testing::scenario_s1(b, lane_build());
  const auto m = b.memory();
  // The truck's position comes from the scenario here, not from the origin as in LaneWorld.
  const auto lane = read_player_lane(*m, kBase, lane_build(), s.truck_x, s.truck_y, s.truck_z);
  ASSERT_TRUE(lane) << lane.error().message();
  EXPECT_EQ(lane->vehicle_address, s.proxy);
  EXPECT_EQ(lane->lane_address, s.lane);
  EXPECT_EQ(lane->distance_along_lane, 50.0f);
  EXPECT_EQ(lane->lane.geometry.lateral_offset, 1.75);
  EXPECT_EQ(lane->lane.geometry.start.z, 0.0);
  EXPECT_EQ(lane->lane.geometry.end.z, -100.0);
  EXPECT_TRUE(lane->lane.vehicle_lane);
}

}  // namespace
}  // namespace drovara::native::itinerary
