// Vehicles on and beside a lane: the records on a shifted lane, and whether the traffic around
// the truck is shown to stand clear, over registries in fake game memory.

#include <gtest/gtest.h>

#include <functional>
#include <variant>
#include <vector>

#include "native/lane_vehicles.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using testing::VehicleRecord;

// The same build lays out the fake image and is passed to the checks, so that both sides use the
// same offsets.
const GameBuild& beside_build() { return compiled_eut2_build(); }

// The truck's lane: 100 m north from the origin, 1.75 m right of its road's centre line. The
// truck stands 20 m along it.
struct BesideWorld {
  // Nothing in the lane curve refers to road_lane. The checks can therefore tie a record to the
  // truck's lane only by comparing ends and offsets, which is why the records repeat the same 100
  // m line.
  BesideWorld() {
    b.pe_header(beside_build());
    road_lane = testing::game_lane(b, beside_build(), 100);
    lane = testing::straight_lane_curve(0, 0, 0, -100);
    lane.geometry.lateral_offset = 1.75;
    frame.pos_x = 1.75;
    frame.pos_z = -20;
  }
  // A record on a lane of the same road at this offset, `along` m up it, standing on that lane.
  static VehicleRecord on_road(std::uint64_t game_lane, float offset, float along) {
    // The lane heads toward -z, so right is +x and a lane offset can be used directly as x.
    // Position, offset and distance travelled agree here; a test that wants a vehicle off its lane
    // has to move it afterwards.
    VehicleRecord r;
    r.lane = game_lane;
    testing::set_straight_lane(r, 0, 0, 0, 0, -100);
    r.lane_offset = offset;
    r.travelled = along;
    r.x = offset;
    r.z = -along;
    return r;
  }
  // A record carries its lane, while a vehicle made by the next method has only a position. The
  // checks treat the two differently, so which list an object goes into matters.
  std::uint64_t record(const VehicleRecord& r) { return testing::ai_vehicle(b, beside_build(), r); }
  std::uint64_t vehicle(double x, double z) {
    VehicleRecord r;
    r.x = x;
    r.z = z;
    return testing::vehicle_proxy(b, beside_build(), r);
  }
  // The registry has to exist before its lane records can be attached. Tests call this before they
  // use the registry address, which is 0 until then.
  void registry_with(const std::vector<std::uint64_t>& records, const std::vector<std::uint64_t>& vehicles) {
    registry = testing::traffic_registry(b, vehicles);
    testing::registry_lane_records(b, registry, records);
  }
  testing::ImageBuilder b;
  std::uint64_t road_lane = 0, registry = 0;
  LaneCurve lane;
  shm::TelemetrySnapshot frame;
};

// Added to the truck lane's offset this gives 1.75 + 3.5 = 5.25, the offset of a record standing
// exactly on the shifted lane.
constexpr double kShift = 3.5;  // toward the lane on the right

TEST(VehicleOnLane, RecordsOnTheShiftedLane) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(BesideWorld&)> make;
    bool found;
  };
  // The offset is captured by value because the returned function runs later, once its case has
  // built a world.
  const auto shifted = [](float offset) {
    return [offset](BesideWorld& w) { return w.record(BesideWorld::on_road(w.road_lane, offset, 30)); };
  };
  // The cases sit just either side of each limit: an offset of 5.84 or 4.66 still matches 5.25,
  // 5.86 does not; a lane end may be off by 0.59 m but not 0.61 m; the offset may change by 0.09 m
  // but not 0.11 m along the lane.
  const Case cases[] = {
      {"offset 0.59 m off", shifted(5.25f + 0.59f), true},
      {"offset 0.61 m off", shifted(5.25f + 0.61f), false},
      {"offset 0.59 m short", shifted(5.25f - 0.59f), true},
      {"the truck's own lane", shifted(1.75f), false},
      {"an end 0.59 m away",
       [](BesideWorld& w) {
         VehicleRecord r = BesideWorld::on_road(w.road_lane, 5.25f, 30);
         // Setting the line again moves only the end, from -100 to -100.59; the start and the 5.25
         // offset stay as they were.
         testing::set_straight_lane(r, 0, 0, 0, 0, -100.59f);
         return w.record(r);
       },
       true},
      {"an end 0.61 m away",
       [](BesideWorld& w) {
         VehicleRecord r = BesideWorld::on_road(w.road_lane, 5.25f, 30);
         testing::set_straight_lane(r, 0, 0, 0, 0, -100.61f);
         return w.record(r);
       },
       false},
      {"offset change 0.09 m",
       [](BesideWorld& w) {
         VehicleRecord r = BesideWorld::on_road(w.road_lane, 5.25f, 30);
         r.offset_change = 0.09f;
         return w.record(r);
       },
       true},
      {"offset change 0.11 m",
       [](BesideWorld& w) {
         VehicleRecord r = BesideWorld::on_road(w.road_lane, 5.25f, 30);
         r.offset_change = 0.11f;
         return w.record(r);
       },
       false},
      {"on a junction lane",
       [](BesideWorld& w) {
         // Geometry and offset match the shifted lane exactly, so only the kind of the game lane
         // can rule this record out.
         return w.record(BesideWorld::on_road(testing::game_lane(w.b, beside_build(), 100, true), 5.25f, 30));
       },
       false},
      {"on no lane", [](BesideWorld& w) { return w.record(BesideWorld::on_road(0, 5.25f, 30)); }, false},
      {"a record of another class",
       [](BesideWorld& w) {
         // The same contents as a matching record, but as an object of another class. It has to be
         // passed over, not reported as an error.
         return testing::vehicle_proxy(w.b, beside_build(), BesideWorld::on_road(w.road_lane, 5.25f, 30));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BesideWorld w;
    w.registry_with({c.make(w)}, {});
    const auto m = w.b.memory();
    const auto found = find_vehicle_on_lane(*m, w.registry, testing::ImageBuilder::kModuleBase, beside_build(), w.lane,
                                            kShift);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.found);
  }
}

TEST(VehicleOnLane, EmptySlotsAreSkippedUnreadableRecordsAreErrors) {
  // The game leaves 0 and other small values in empty slots; both checks used to fail on them.
  BesideWorld w;
  const std::uint64_t on_shifted = w.record(BesideWorld::on_road(w.road_lane, 5.25f, 30));
  // The real record comes last, so finding it proves that the scan goes on past the empty slots
  // instead of stopping at the first.
  w.registry_with({0, 0x10000, on_shifted}, {});
  const auto m = w.b.memory();
  const auto found =
      find_vehicle_on_lane(*m, w.registry, testing::ImageBuilder::kModuleBase, beside_build(), w.lane, kShift);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
  const auto clear = is_traffic_clear(*m, w.registry, testing::ImageBuilder::kModuleBase, beside_build(), w.frame,
                                      w.lane, kShift);
  ASSERT_TRUE(clear) << clear.error().message();
  EXPECT_FALSE(*clear);  // the record on the shifted lane is near and on the shift's side

  BesideWorld u;
  // 0x10000 still counts as an empty slot, but 0x10001 is taken for an address and read. Skipping
  // it would hide a record that could not be checked.
  u.registry_with({0x10001, drovara::test::kUnmapped}, {});
  const auto mu = u.b.memory();
  for (const bool clear_check : {false, true}) {
    SCOPED_TRACE(clear_check);
    const auto answer = clear_check ? is_traffic_clear(*mu, u.registry, testing::ImageBuilder::kModuleBase,
                                                       beside_build(), u.frame, u.lane, kShift)
                                    : find_vehicle_on_lane(*mu, u.registry, testing::ImageBuilder::kModuleBase,
                                                           beside_build(), u.lane, kShift);
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().memory());
    EXPECT_TRUE(std::holds_alternative<ReadFailed>(*answer.error().memory()));
  }
}

TEST(TrafficClear, WhatCountsAgainstClear) {
  struct Case {
    const char* name;
    std::function<void(BesideWorld&)> build;  // fills the registry
    float speed;
    double shift;
    bool clear;
  };
  // The truck stands in the list as a vehicle too, at the position of the frame. The check has to
  // leave it out, or the road would never be clear.
  const auto vehicles_only = [](std::vector<std::pair<double, double>> at) {
    return [at](BesideWorld& w) {
      std::vector<std::uint64_t> list{w.vehicle(1.75, -20)};  // the truck's own
      for (const auto& [x, z] : at) list.push_back(w.vehicle(x, z));
      w.registry_with({}, list);
    };
  };
  // Moving x after the record is built leaves its lane offset alone, so position and lane disagree
  // by x_moved. The truck's own vehicle is listed again, so that only the record can decide the
  // answer.
  const auto one_record = [](float offset, float along, double x_moved = 0) {
    return [=](BesideWorld& w) {
      VehicleRecord r = BesideWorld::on_road(w.road_lane, offset, along);
      r.x += x_moved;
      w.registry_with({w.record(r)}, {w.vehicle(1.75, -20)});
    };
  };
  // Distances count from the truck at z = -20, so -104 is 84 m away; the reach lies between 84 and
  // 86 m at standstill and between 99 and 101 m at 20 m/s. With a shift to the right, a record at
  // -3.25 is 5 m to the left of 1.75 and is ignored, while one at -2.25 is only 4 m away and
  // counts. That exemption needs a lane and a position that fits it, so a plain vehicle at the
  // same place counts.
  const Case cases[] = {
      {"nothing but the truck", vehicles_only({}), 0, kShift, true},
      {"a vehicle 84 m away at standstill", vehicles_only({{1.75, -104}}), 0, 0, false},
      {"a vehicle 86 m away at standstill", vehicles_only({{1.75, -106}}), 0, 0, true},
      {"at 20 m/s: 99 m away counts", vehicles_only({{1.75, -119}}), 20, 0, false},
      {"at 20 m/s: 101 m away does not", vehicles_only({{1.75, -121}}), 20, 0, true},
      {"shift 0: a record two lanes over counts", one_record(-3.25f, 30), 0, 0, false},
      {"two lanes over on the side away from the shift", one_record(-3.25f, 30), 0, kShift, true},
      {"two lanes over on the shift's side", one_record(6.75f, 30), 0, kShift, false},
      {"only 4 m over", one_record(-2.25f, 30), 0, kShift, false},
      {"not where its lane puts it", one_record(-3.25f, 30, 0.6), 0, kShift, false},
      {"a vehicle beside the lane counts: it shows no lane", vehicles_only({{-3.25, -30}}), 0, kShift, false},
      {"an unreadable vehicle counts", [](BesideWorld& w) { w.registry_with({}, {drovara::test::kUnmapped}); }, 0,
       kShift, false},
      {"no vehicle within 3 m: every vehicle is tested",
       [](BesideWorld& w) { w.registry_with({}, {w.vehicle(1.75, -23.5)}); }, 0, kShift, false},
      {"the nearest within 3 m is the truck's own",
       [](BesideWorld& w) { w.registry_with({}, {w.vehicle(1.75, -22.5), w.vehicle(1.75, -21)}); }, 0, kShift,
       false},
      {"an entry in the +280 list",
       [](BesideWorld& w) {
         w.registry_with({}, {w.vehicle(1.75, -20)});
         // The list hangs off the registry, so it is added after registry_with. An entry counts
         // whatever its value: the +320 case below uses 0 and is not clear either.
         testing::registry_entry_list(w.b, w.registry, kRegistryPendingOffset, {0x1234});
       },
       0, kShift, false},
      {"an entry in the +320 list",
       [](BesideWorld& w) {
         w.registry_with({}, {w.vehicle(1.75, -20)});
         testing::registry_entry_list(w.b, w.registry, kRegistryParkingOffset, {0});
       },
       0, kShift, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BesideWorld w;
    c.build(w);
    w.frame.speed_ms = c.speed;
    const auto m = w.b.memory();
    const auto clear =
        is_traffic_clear(*m, w.registry, testing::ImageBuilder::kModuleBase, beside_build(), w.frame, w.lane, c.shift);
    // Each case must give an answer, even the one with an unreadable vehicle, which makes the
    // result "not clear" and not an error.
    ASSERT_TRUE(clear) << clear.error().message();
    EXPECT_EQ(*clear, c.clear);
  }
}

// Unlike an unreadable vehicle, an unreadable record ends the check with a memory error. The
// truck's own vehicle is readable, so the failure can come only from the record.
TEST(TrafficClear, AnUnreadableRecordIsAnError) {
  BesideWorld w;
  w.registry_with({drovara::test::kUnmapped}, {w.vehicle(1.75, -20)});
  const auto m = w.b.memory();
  const auto clear =
      is_traffic_clear(*m, w.registry, testing::ImageBuilder::kModuleBase, beside_build(), w.frame, w.lane, kShift);
  ASSERT_FALSE(clear);
  EXPECT_TRUE(clear.error().memory());
}

}  // namespace
}  // namespace drovara::native::itinerary
