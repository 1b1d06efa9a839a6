/*
 * Builds small fake game-memory images and checks what the lane, light, rig and sorting readers
 * make of them. The lane tests share one image: a truck on a 100 m lane with a red light, then a
 * second lane with a green one. Each test edits that image, reads it again and compares the lane,
 * the chosen light, the map of lane offsets and the path pieces. The read log shows which record
 * size or list was fetched, and a read hook changes fields in the middle of a walk. The later
 * tests need no lane: they cover light ids and codes, the choice of light, rig measuring through
 * trailer links, and the sort order of doubles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "native/player_lane.hpp"
#include "native/unit_chain.hpp"
#include "support/traffic_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::awareness {
namespace {

using testing::ImageBuilder;
using testing::LaneFixture;
using testing::VehicleRecord;

using drovara::test::kBase;

class PlayerLane : public ::testing::Test {
 protected:
  PlayerLane() {
    b.pe_header(build);
    f = testing::lane_fixture(b, build);
  }

  // Empties the three outputs first, because several tests read more than once and check exact
  // sizes afterwards. The lane map is passed on both routes; with_paths false turns only the two
  // path lists into null pointers.
  MemoryResult<PlayerLaneRead> read(const NativeRead& memory, bool with_paths = true) {
    map.clear();
    path_30m.clear();
    path_120m.clear();
    return read_player_lane_view(memory, kBase, f.registry, f.frame, build, &map, with_paths ? &path_30m : nullptr,
                                 with_paths ? &path_120m : nullptr);
  }
  // Asks the builder for memory at each call, so values changed in b or f between two calls show
  // up in the second.
  MemoryResult<PlayerLaneRead> read() { return read(*b.memory()); }

  // Writes the id the way the reader reports it: lane, holder and light addresses in lowercase
  // hex, with slashes between them and no 0x prefix.
  std::string light_id(std::uint64_t lane, std::uint64_t holder, std::uint64_t light) const {
    return fmt::format("{:x}/{:x}/{:x}", lane, holder, light);
  }

  // Lanes of `length` m after the truck's lane, each with a green light 1 m in, as the proxy's route.
  std::vector<std::uint64_t> route_of(std::size_t count, float length, std::optional<std::uint64_t> listed = {}) {
    // Index 0 is the truck's own lane, so lanes[i] is the i-th lane after it and the limits below
    // can be checked by index.
    std::vector<std::uint64_t> lanes{f.lane};
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t lane = testing::game_lane(b, build, length);
      // Code 8 makes these lights green, so the fixture's red light still wins the choice whatever
      // the route adds.
      const std::uint64_t light = testing::traffic_light(b, build, build_index::kTrafficLightSixCodeB, 8);
      testing::lane_holders(b, lane, {testing::light_holder(b, build, lane, 1.0f, light)});
      lanes.push_back(lane);
    }
    // The value in listed goes to route_nodes unchanged, which lets a test announce a node count
    // that differs from the lanes given here.
    testing::route_nodes(b, f.proxy, lanes, listed);
    return lanes;
  }

  const GameBuild& build = compiled_eut2_build();
  ImageBuilder b;
  LaneFixture f;
  LanePositionMap map;
  std::vector<PathSample> path_30m, path_120m;
};

// Fixture (a): the proxy beside the truck on a 100 m lane that lists it, a red light 30 m ahead.
TEST_F(PlayerLane, FindsTheTrucksLaneItsLightAndItsPath) {
  const auto r = read();
  ASSERT_TRUE(r) << describe_memory_error(r.error());
  EXPECT_EQ(r->lane, f.lane);
  // Positions count metres from the start of the lane. The truck is at 20 and the red light at 50,
  // which gives the 30 m distance expected below.
  EXPECT_EQ(r->lane_position, 20.0);
  ASSERT_TRUE(r->view);
  const PlayerLaneView& v = *r->view;
  EXPECT_EQ(v.lane_kind, "Road lane");
  EXPECT_EQ(v.lane_id, fmt::format("{:x}", f.lane));
  EXPECT_EQ(v.lane_position, 20.0);
  EXPECT_EQ(v.lane_length, 100.0);
  EXPECT_DOUBLE_EQ(v.half_width, 1.2000000476837158);  // the f32 box side
  EXPECT_EQ(v.front_extent, 3.0);
  EXPECT_TRUE(v.head_length_known);
  EXPECT_EQ(v.head_length, 6.0);
  // No trailer is attached, so the rig reaches back only as far as the rear of the 6 m head, 3 m
  // from its origin.
  EXPECT_EQ(v.rig_reach, 3.0);
  EXPECT_FALSE(v.trailers_reach_known);
  ASSERT_TRUE(v.light_ahead);
  EXPECT_EQ(v.light_ahead->id, light_id(f.lane, f.red_holder, f.red_light));
  EXPECT_EQ(v.light_ahead->state, "red");
  EXPECT_EQ(v.light_ahead->distance_m, 30.0);

  // An offset is the distance from the truck to the start of a lane. The truck's lane began 20 m
  // back, hence -20; it is 100 m long, so the next one starts at -20 + 100 = 80. A point s metres
  // into a lane is then offset + s ahead.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(f.lane).offset, -20.0);
  EXPECT_EQ(map.at(f.lane).length, 100.0);
  EXPECT_EQ(map.at(f.next_lane).offset, 80.0);
  EXPECT_EQ(map.at(f.next_lane).length, 80.0);

  // The piece at the truck, then 2 m pieces along the lane at the truck's 0.3 m offset.
  const auto check_path = [&](const std::vector<PathSample>& path, std::size_t pieces, double last_distance) {
    // One entry more than the number of pieces, because entry 0 is the piece at the truck itself.
    ASSERT_EQ(path.size(), pieces + 1);
    EXPECT_EQ(path[0].x, 0.3);
    EXPECT_EQ(path[0].z, -20.0);
    EXPECT_EQ(path[0].length, 5.0);  // front extent + 2
    EXPECT_EQ(path[0].distance, 0.0);
    for (std::size_t i = 1; i < path.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(path[i].x, 0.3, 1e-4);
      // Entry 1 starts at the truck too, at z -20, and each later one 2 m further along negative
      // z: entry 3 is at -24. The loop starts at 1, so the unsigned i - 1 cannot wrap.
      EXPECT_NEAR(path[i].z, -20.0 - 2.0 * (i - 1), 1e-3);
      EXPECT_NEAR(path[i].dir_z, -1.0, 1e-9);
      EXPECT_NEAR(path[i].length, 2.0, 1e-3);
      EXPECT_FALSE(path[i].has_height);
    }
    // A distance is measured to the start of a piece, so the last one is 2 m less than the length
    // covered.
    EXPECT_NEAR(path.back().distance, last_distance, 1e-3);
  };
  // Fifteen pieces of 2 m cover 30 m, and the last one starts at 28.
  check_path(path_30m, 15, 28.0);
  check_path(path_120m, 40, 78.0);  // the lane ends 80 m ahead
}

// With both path lists null the proxy is fetched with a 152-byte read, and the view must still be
// filled in from it.
TEST_F(PlayerLane, WithoutPathListsReadsTheShortRecord) {
  auto memory = b.memory();
  const auto r = read(*memory, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->view);
  const auto reads = memory->reads();
  // Entries in the log match on address and length together, so a longer read of the same proxy
  // would not satisfy this.
  EXPECT_NE(std::find(reads.begin(), reads.end(), testing::FakeGameMemory::Read{f.proxy, 152}), reads.end());
}

// Distance decides only the order of the attempts. A candidate that is missing from its lane's
// vehicle list is passed over, and the next nearest is tried.
TEST_F(PlayerLane, TheNearerProxyIsTriedFirstThenTheOther) {
  VehicleRecord near;
  near.x = 0.2;
  near.z = -20;
  near.lane = f.lane;
  // Differs from the 20 of the truck's own proxy, so the position in the result tells which of the
  // two was accepted.
  near.lane_position = 25;
  const std::uint64_t nearer = testing::vehicle_proxy(b, build, near);
  // The registry lists the nearer one after the truck's; its lane does not list it.
  f.registry = testing::traffic_registry(b, {f.proxy, nearer});
  auto memory = b.memory();
  const auto r = read(*memory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lane, f.lane);
  EXPECT_EQ(r->lane_position, 20.0);
  const auto reads = memory->reads();
  const auto lane_list = std::find(reads.begin(), reads.end(), testing::FakeGameMemory::Read{f.lane + 32, 24});
  // Has to stop the test here, since the search below starts one past this iterator.
  ASSERT_NE(lane_list, reads.end());
  // Its lane's vehicle list was read twice: for the nearer proxy, then for the truck's.
  EXPECT_NE(std::find(lane_list + 1, reads.end(), testing::FakeGameMemory::Read{f.lane + 32, 24}), reads.end());
}

TEST_F(PlayerLane, LaneLengthLimitAndProxyDistance) {
  // The length is the float at +112 of the lane. Exactly 20000 is still accepted, while 20000.5
  // leaves the read successful but without a view.
  b.f32(f.lane + 112, 20000.0f);
  EXPECT_TRUE(read()->view);
  b.f32(f.lane + 112, 20000.5f);
  EXPECT_FALSE(read()->view);
  // Puts the valid length back, so that the missing view below can only come from the distance.
  b.f32(f.lane + 112, 100.0f);
  f.frame.pos_x = 3.0;  // 3 m from the proxy: not the truck
  const auto r = read();
  ASSERT_TRUE(r);
  // Finding no lane is a normal result and not an error: the lane is 0 and the view is empty.
  EXPECT_EQ(r->lane, 0u);
  EXPECT_FALSE(r->view);
}

TEST_F(PlayerLane, LightsJustBehindTheTruck) {
  // The float at +32 of the holder is the light's position on the lane. At 19.5 it is half a metre
  // behind the truck at 20, so it is kept and its distance is raised from -0.5 to 0.
  b.f32(f.red_holder + 32, 19.5f);
  auto v = read()->view;
  ASSERT_TRUE(v && v->light_ahead);
  EXPECT_EQ(v->light_ahead->distance_m, 0.0);
  // Now 1.5 m behind the truck, which is too far back to be kept.
  b.f32(f.red_holder + 32, 18.5f);
  v = read()->view;
  ASSERT_TRUE(v && v->light_ahead);
  EXPECT_EQ(v->light_ahead->state, "green");  // only the next lane's light is left
  // The next lane starts 80 m ahead and its light stands 10 m into it.
  EXPECT_EQ(v->light_ahead->distance_m, 90.0);
}

TEST_F(PlayerLane, RouteWalkLimits) {
  {
    SCOPED_TRACE("stops before a lane that starts more than 220 m ahead");
    // The lane starting at 180 is within the 220 m and is kept; the walk ends before the one at
    // 280.
    const auto lanes = route_of(4, 100.0f);  // starts at 80, 180, 280, 380
    ASSERT_TRUE(read());
    EXPECT_TRUE(map.contains(lanes[1]) && map.contains(lanes[2]));
    EXPECT_FALSE(map.contains(lanes[3]));
  }
  {
    SCOPED_TRACE("64 nodes at most");
    // Lanes of 1 m keep the distance limit out of the way: the 64th node starts at 80 + 62 = 142
    // m, well under 220, so only the node count can end the walk.
    const auto lanes = route_of(70, 1.0f);
    ASSERT_TRUE(read());
    EXPECT_EQ(map.size(), 64u);  // the truck's lane and 63 after it
    EXPECT_TRUE(map.contains(lanes[63]));
    EXPECT_FALSE(map.contains(lanes[64]));
  }
  // Both counts lie just outside what is accepted. The route is then dropped as a whole instead of
  // being cut short.
  for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{129}}) {
    SCOPED_TRACE(count);
    route_of(2, 10.0f, count);
    const auto r = read();
    ASSERT_TRUE(r);
    // This is the check that proves the route was ignored. The red light below would be chosen
    // even if the green ones of the route had been read.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(r->view->light_ahead->id, light_id(f.lane, f.red_holder, f.red_light));
  }
}

// A route that meets its starting lane again is discarded completely. The green light of the lane
// in between goes too, and the caller's map stays empty, so no lane gets two offsets.
TEST_F(PlayerLane, ARouteBackToTheTrucksLaneKeepsOnlyItsLights) {
  testing::route_nodes(b, f.proxy, {f.lane, f.next_lane, f.lane});
  std::vector<LightAhead> lights;
  LanePositionMap walk;
  const auto r = read_lights_along_route(*b.memory(), kBase, f.proxy, f.lane, 20, 100, build, &walk);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].state, "red");
  EXPECT_TRUE(walk.empty());
}

// The game moves the vehicle on while its route list is walked.
TEST_F(PlayerLane, ALaneOrRouteHeadChangedDuringTheWalkKeepsOnlyTheOwnLights) {
  // Offsets of the proxy's lane and route head. Changing either one during the walk means the
  // lanes already collected may belong to another route.
  for (const std::uint64_t field : {std::uint64_t{136}, std::uint64_t{256}}) {
    SCOPED_TRACE(field);
    auto memory = b.memory();
    std::vector<std::uint8_t> other(8);
    const std::uint64_t moved = f.next_lane;
    std::memcpy(other.data(), &moved, 8);
    // Puts the next lane's address into the field while the read is running, so its value no
    // longer agrees with the one the walk began with.
    memory->on_read(f.proxy + field, 1, other);
    const auto r = read(*memory);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->view && r->view->light_ahead);
    EXPECT_EQ(r->view->light_ahead->id, light_id(f.lane, f.red_holder, f.red_light));
    EXPECT_EQ(map.size(), 1u);  // the walk's lanes are not kept
  }
  // Unraced, both lights are found.
  LanePositionMap walk;
  // The same walk without the hook finds the green light as well, which shows that the loss above
  // comes from the changed field.
  const auto all = read_lights_along_route(*b.memory(), kBase, f.proxy, f.lane, 20, 100, build, &walk);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// A vehicle address near the top of the address space: its route fields are an overflow, not a
// read at a wrapped address.
TEST_F(PlayerLane, AnOverflowingVehicleAddressIsAnError) {
  // The address is 128 bytes below the top, so adding 136 would wrap round to 8. The sum has to be
  // checked before anything is read.
  const auto r =
      read_lights_along_route(*b.memory(), kBase, 0xFFFF'FFFF'FFFF'FF80ull, f.lane, 20, 100, build, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MemoryError(ArithmeticOverflow{}));
}

// A lane whose lights cannot be read gives an error, and must not look like a lane without lights.
TEST_F(PlayerLane, ReadErrorsOfTheLaneEndTheRead) {
  b.raw_header(f.lane + 80, 0x30'0000'0000, 1, 1);  // the holder list points at nothing
  const auto r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MemoryError(ReadFailed{0x30'0000'0000, 8, testing::FakeGameMemory::kFaultCode}));
}

// All three parts of an id have to belong together. A holder looked up under another lane, or a
// light the holder does not have, gives no state even though each address exists in the image.
TEST_F(PlayerLane, LightLookupById) {
  auto memory = b.memory();
  EXPECT_EQ(traffic_light_state_by_id(*memory, f.frame, light_id(f.lane, f.red_holder, f.red_light),
                                      compiled_game_builds()),
            "red");
  EXPECT_EQ(traffic_light_state_by_id(*memory, f.frame, light_id(f.next_lane, f.red_holder, f.red_light),
                                      compiled_game_builds()),
            std::nullopt);
  EXPECT_EQ(traffic_light_state_by_id(*memory, f.frame, light_id(f.lane, f.red_holder, f.green_light),
                                      compiled_game_builds()),
            std::nullopt);
  shm::TelemetrySnapshot ats = f.frame;
  // Only the game id differs from the first lookup, and the same light id then gives nothing.
  ats.game_id = "ats";
  EXPECT_EQ(traffic_light_state_by_id(*memory, ats, light_id(f.lane, f.red_holder, f.red_light),
                                      compiled_game_builds()),
            std::nullopt);
}

// An id is exactly three hex numbers of at most 64 bits. Either letter case, leading zeros and one
// plus sign are accepted, so +1A reads as 0x1a; a minus sign, a 0x prefix, a space or an empty
// part rejects the whole id.
TEST(LightId, Parsing) {
  struct Case {
    const char* id;
    std::optional<std::array<std::uint64_t, 3>> numbers;
  };
  const std::vector<Case> cases = {
      {"1a/2b/3c", std::array<std::uint64_t, 3>{0x1a, 0x2b, 0x3c}},
      {"+1A/00ff/FFFFFFFFFFFFFFFF", std::array<std::uint64_t, 3>{0x1a, 0xff, ~0ull}},
      {"1/2/3/4", std::nullopt},
      {"1//3", std::nullopt},
      {"1/2", std::nullopt},
      {"1/2/", std::nullopt},
      {"1/2/10000000000000000", std::nullopt},  // 17 digits above 64 bits
      {"-1/2/3", std::nullopt},
      {"+/2/3", std::nullopt},
      {"++1/2/3", std::nullopt},
      {"0x1/2/3", std::nullopt},
      {"1 /2/3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_light_id(c.id), c.numbers);
  }
}

// The class of a light decides how its code is read. Codes are compared as whole values and not as
// bit flags: 8 is green, yet 24, which contains that bit, is unknown. A known class with an
// unlisted code gives "unknown", whereas a class that is no traffic light gives no state.
TEST(TrafficLightState, ByClassAndCode) {
  const GameBuild& eut2 = compiled_eut2_build();
  const GameBuild& ats = compiled_ats_build();
  struct Case {
    const GameBuild* build;
    std::uint64_t class_offset;
    std::uint32_t code;
    std::optional<std::string_view> state;
  };
  // Class addresses are kept relative to the module, and the loop below adds the base to form the
  // class word.
  const auto rva = [](const GameBuild& g, std::size_t i) { return g.relative_addresses[i]; };
  using namespace build_index;
  const std::vector<Case> cases = {
      {&eut2, rva(eut2, kTrafficLightRedGreen), 1, "red"},
      {&eut2, rva(eut2, kTrafficLightRedGreen), 12, "red"},
      {&eut2, rva(eut2, kTrafficLightRedGreen), 8, "green"},
      {&eut2, rva(eut2, kTrafficLightRedGreen), 0, "unknown"},
      {&eut2, rva(eut2, kTrafficLightRedGreen), 24, "unknown"},
      {&eut2, rva(eut2, kTrafficLightSixCodeA), 0, "off"},
      {&eut2, rva(eut2, kTrafficLightSixCodeA), 1, "amber"},
      {&eut2, rva(eut2, kTrafficLightSixCodeB), 2, "red"},
      {&eut2, rva(eut2, kTrafficLightSixCodeA), 3, "unknown"},
      {&eut2, rva(eut2, kTrafficLightSixCodeC), 4, "red-amber"},
      {&eut2, rva(eut2, kTrafficLightSixCodeD), 8, "green"},
      {&eut2, rva(eut2, kTrafficLightSixCodeA), 32, "flashing amber"},
      {&eut2, rva(eut2, kTrafficLightHolderClass), 2, std::nullopt},
      // ats has no classes 15 and 16: a class word equal to the base is no light.
      {&ats, 0, 2, std::nullopt},
      {&ats, rva(ats, kTrafficLightSixCodeA), 2, "red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.build->game << " class +" << c.class_offset << " code " << c.code);
    // The shortest record that works: the code is the four bytes at 112, so it ends at 116.
    std::vector<std::uint8_t> light(116);
    const std::uint64_t word = kBase + c.class_offset;
    std::memcpy(light.data(), &word, 8);
    std::memcpy(light.data() + 112, &c.code, 4);
    const auto state = traffic_light_state(light, kBase, *c.build);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.state);
  }
  EXPECT_EQ(traffic_light_state(std::vector<std::uint8_t>(7), kBase, eut2).error(),
            MemoryError(SliceOutOfBounds{0, 8, 7}));
  // One byte short of the code. The class word here is zero and matches no light, but the result
  // is still an error, so the code is fetched before the class is judged.
  EXPECT_EQ(traffic_light_state(std::vector<std::uint8_t>(115), kBase, eut2).error(),
            MemoryError(SliceOutOfBounds{112, 4, 115}));
}

// Red and red-amber rank together ahead of green, and the nearest of them wins: red at 50 m beats
// green at 10 m, while red-amber at 30 m beats red at 50 m. At equal distance the earlier entry is
// kept.
TEST(PickLightAhead, RedFirstThenNearest) {
  const LightAhead green10{"g", "green", 10}, red50{"r", "red", 50}, red20{"r2", "red", 20},
      amber_red30{"ra", "red-amber", 30}, red20_again{"r3", "red", 20};
  EXPECT_EQ(pick_light_ahead({green10, red50})->id, "r");
  EXPECT_EQ(pick_light_ahead({red50, amber_red30, green10})->id, "ra");
  EXPECT_EQ(pick_light_ahead({red20, red20_again})->id, "r2");
  EXPECT_EQ(pick_light_ahead({green10})->id, "g");
  EXPECT_FALSE(pick_light_ahead({}));
}

class OwnRig : public ::testing::Test {
 protected:
  OwnRig() { b.pe_header(compiled_eut2_build()); }
  VehicleRecord head() const {
    VehicleRecord r;
    r.z = -20;
    return r;
  }
  // A 10 m trailer 10 m behind the head, linked both ways.
  std::uint64_t trailer(std::uint64_t head_address, VehicleRecord& h, float half_length = 5.0f) {
    VehicleRecord t;
    t.z = -10;
    t.min_z = -half_length;
    t.max_z = half_length;
    t.back_link = head_address;
    const std::uint64_t at = testing::unit_record(b, t);
    h.next_trailer = at;
    return at;
  }
  // The head is handed over as bytes and is not written to the image. Its address matters because
  // a trailer's back link must equal it.
  OwnRigMeasure measure(const VehicleRecord& h, std::uint64_t address) {
    return measure_own_rig(*b.memory(), address, testing::vehicle_record_bytes(h, 152));
  }
  ImageBuilder b;
};

TEST_F(OwnRig, Measures) {
  const std::uint64_t address = 0x10'0000'8000;
  VehicleRecord h = head();
  OwnRigMeasure m = measure(h, address);
  EXPECT_TRUE(m.head_length_known);
  EXPECT_EQ(m.head_length, 6.0);
  EXPECT_EQ(m.rig_reach, 3.0);
  EXPECT_FALSE(m.trailers_reach_known);

  trailer(address, h);
  m = measure(h, address);
  // The trailer's centre is 10 m behind the head and its rear 5 m further, which makes 15.
  EXPECT_EQ(m.rig_reach, 15.0);
  EXPECT_TRUE(m.trailers_reach_known);
  // Counted from the rear of the head instead of its origin: 15 - 3 = 12.
  EXPECT_EQ(m.trailers_reach, 12.0);

  // Each change makes the measure fall back to the cautious 65 m. A bad trailer link also discards
  // the head's length, although the head's own box is still good.
  struct Case {
    const char* name;
    void (*change)(VehicleRecord&);
  };
  const Case defaults[] = {
      {"box 10 m wide", [](VehicleRecord& r) { r.min_x = -5, r.max_x = 5; }},
      {"box 60 m long", [](VehicleRecord& r) { r.min_z = -30, r.max_z = 30; }},
      {"box side 40 m", [](VehicleRecord& r) { r.max_z = 40; }},
      {"box NaN", [](VehicleRecord& r) { r.min_x = std::numeric_limits<float>::quiet_NaN(); }},
      {"trailer link not back to it", [](VehicleRecord& r) { r.next_trailer = 0x10'0000'9000; }},
  };
  for (const Case& c : defaults) {
    SCOPED_TRACE(c.name);
    // A fresh head for each case, so that one change cannot carry over into the next.
    VehicleRecord bad = head();
    c.change(bad);
    const OwnRigMeasure d = measure(bad, address);
    EXPECT_FALSE(d.head_length_known);
    EXPECT_EQ(d.rig_reach, 65.0);
    EXPECT_FALSE(d.trailers_reach_known);
  }
}

TEST(UnitChain, LimitsAndChecks) {
  ImageBuilder b;
  b.pe_header(compiled_eut2_build());
  VehicleRecord lead;
  const std::uint64_t lead_at = 0x10'0000'0000;
  // Ten trailers in a row, 5 m apart.
  std::vector<std::uint64_t> units;
  // All addresses are reserved before any record is written, because each trailer stores the
  // address of the one after it.
  for (int i = 0; i < 10; ++i) units.push_back(b.alloc(112));
  for (int i = 0; i < 10; ++i) {
    VehicleRecord t;
    t.z = 5.0 * (i + 1);
    t.back_link = i == 0 ? lead_at : units[i - 1];
    t.next_trailer = i + 1 < 10 ? units[i + 1] : 0;
    b.bytes(units[i], testing::vehicle_record_bytes(t, 112));
  }
  lead.next_trailer = units[0];
  auto chain = read_trailer_chain(*b.memory(), lead_at, testing::vehicle_record_bytes(lead, 112), false, 0);
  ASSERT_TRUE(chain);
  // The lead counts as a unit, so the chain holds it and nine trailers. The tenth trailer is left
  // out, which is why the chain is not complete.
  EXPECT_EQ(chain->units.size(), 10u);
  EXPECT_FALSE(chain->complete);  // the tenth unit still links on
  // An incomplete chain gives the default of 65 whatever the units passed in would measure.
  const auto incomplete = measure_trailer_chain(std::span<const Bytes>(chain->units.data(), 2), false);
  EXPECT_EQ(*incomplete, 65.0);

  VehicleRecord far;
  // The back link is correct, so it is the distance that rules this unit out. The chain keeps the
  // lead alone and is marked incomplete, but the call succeeds.
  far.z = 120.5;
  far.back_link = lead_at;
  lead.next_trailer = testing::unit_record(b, far);
  chain = read_trailer_chain(*b.memory(), lead_at, testing::vehicle_record_bytes(lead, 112), false, 0);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->units.size(), 1u);
  EXPECT_FALSE(chain->complete);

  VehicleRecord single;
  single.min_z = -2.3f;
  single.max_z = 1.0f;
  const Bytes one = testing::vehicle_record_bytes(single, 112);
  // The farther side of the box counts, whichever end it is: 2.3 against 1.0.
  EXPECT_NEAR(*measure_trailer_chain(std::span<const Bytes>(&one, 1), true), 2.3, 1e-6);
  single.max_z = 45.0f;
  const Bytes long_one = testing::vehicle_record_bytes(single, 112);
  // A side of 45 m is cut to 40, and that is a value, not an error.
  EXPECT_EQ(*measure_trailer_chain(std::span<const Bytes>(&long_one, 1), true), 40.0);
  // The link to the next trailer is the eight bytes at 104, so a record needs at least 112.
  EXPECT_EQ(read_trailer_chain(*b.memory(), lead_at, Bytes(100), false, 0).error(),
            MemoryError(SliceOutOfBounds{104, 8, 100}));
}

TEST(SortByLeadingF64, StableUnderTheTotalOrder) {
  // Six records hold each key once. With thirty each key occurs five times, which is what makes
  // the order of equal keys visible.
  for (const std::size_t n : {std::size_t{6}, std::size_t{30}}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<double, std::size_t>> records;
    const double keys[] = {3.0, -0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 1.0, -1.0};
    // The second value is the original index, used below to see whether equal keys kept their
    // order.
    for (std::size_t i = 0; i < n; ++i) records.push_back({keys[i % 6], i});
    sort_by_leading_f64(records, [](const auto& r) { return r.first; });
    for (std::size_t i = 1; i < n; ++i) {
      const auto& a = records[i - 1];
      const auto& c = records[i];
      // The total order places -0.0 before 0.0 and this NaN after all numbers. A plain less-than
      // could not order a NaN at all.
      EXPECT_TRUE(std::strong_order(a.first, c.first) <= 0);
      if (std::strong_order(a.first, c.first) == 0) {
        EXPECT_LT(a.second, c.second);
      }
    }
    // With six records index 1 is the -0.0 key; with thirty it is the second of the five -1.0
    // keys, whose sign bit is set as well.
    EXPECT_TRUE(std::signbit(records[1].first));  // -0 before 0
    EXPECT_TRUE(std::isnan(records.back().first));
  }
}

}  // namespace
}  // namespace drovara::native::awareness
