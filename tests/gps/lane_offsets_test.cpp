// The neighbour lane offset probes over a fake image: three lane records of one road heading
// north (-z), the truck on the middle one 1.75 m right of the centre line, the traffic
// registry's live lane-position records of other vehicles on the neighbouring lanes, and a
// junction whose entry lanes start where the truck's lane ends.

#include "gps/lane_offsets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "lane_record_fixture.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::gps::gps_drive {
namespace {

using lane_record_fixture::LaneRecords;
using testing::VehicleRecord;

// Checks how far to the side the neighbouring lane is taken to be: measured from another vehicle's
// lane record, chosen for a manoeuvre, and chosen for a route change at a junction. SpacingWorld
// writes the road's lanes and a reference curve for the middle one. A test then adds vehicle
// records, lists their addresses with registry(), and only then asks, since each query reads the
// image through the registry address stored there. RouteChangeWorld adds a junction to the same
// road. Offsets are positive to the right and negative to the left throughout.
const native::GameBuild& spacing_build() { return native::compiled_eut2_build(); }

struct SpacingWorld {
  SpacingWorld() : lanes(records.road()) {
    // The curve itself runs along the centre line at x 0, and the truck's lane is expressed only
    // by the lateral offset. Spacing is therefore a difference of offsets: a record at 5.25 gives
    // 5.25 - 1.75 = 3.5 m.
    reference = testing::straight_lane_curve(0, 0, 0, -100);
    reference.geometry.lateral_offset = 1.75;
  }
  // Another vehicle's record on game lane `on`, its lane `offset` m right of the centre line.
  std::uint64_t vehicle_on(std::uint64_t on, float offset, float length = 100) {
    VehicleRecord r;
    r.lane = on;
    // The record's curve starts where the reference starts and by default ends where it ends, at z
    // -100. Another length shifts only the far end.
    testing::set_straight_lane(r, 0, 0, 0, 0, -length);
    r.lane_offset = offset;
    // The road runs along x 0 with +x to the right, so x equals the lane offset, and z -30 puts
    // the vehicle within the lane's length.
    r.x = offset;
    r.z = -30;
    return testing::ai_vehicle(records.b, spacing_build(), r);
  }
  void registry(const std::vector<std::uint64_t>& entries) {
    registry_address = testing::traffic_registry(records.b, {});
    testing::registry_lane_records(records.b, registry_address, entries);
  }
  std::optional<double> measure(std::uint64_t neighbour, double side) {
    // Kept in a local so that the reader lives until the measurement is done.
    const auto memory = records.b.memory();
    return measure_lane_spacing(*memory, registry_address, test::kBase,
                                spacing_build().relative_addresses[native::build_index::kTrafficVehicleClass],
                                neighbour, reference, side);
  }
  // `from` changes only the lane record looked from; the curve passed on is the middle lane's in
  // each case. `memory` goes in and out: it may supply a remembered lane width and may come back
  // with a new one.
  LaneOffsetAnswer target_offset(GpsDriveMemory& memory, std::uint64_t from, double x, std::string_view kind,
                                 ManeuverPlace place) {
    const auto memory_image = records.b.memory();
    const GameLaneAccess game{*memory_image, test::kBase, spacing_build()};
    return maneuver_target_offset(game, registry_address, from, reference, {}, {}, 0, place, 64, memory, x, kind);
  }
  // Must stay declared before `lanes`, because members are initialised in this order and the
  // constructor fills `lanes` from records.road().
  LaneRecords records;
  std::array<std::uint64_t, 3> lanes;
  // Stays 0 until registry() runs; the spacing test relies on that for its unreadable list.
  std::uint64_t registry_address = 0;
  native::LaneCurve reference;
};

TEST(LaneSpacing, MeasuredFromARecordOnTheNeighbouringLane) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint64_t>(SpacingWorld&)> entries;
    double side;
    std::optional<double> spacing;
  };
  // Makes a single record on the right-hand lane unless told otherwise. With the truck's 1.75
  // taken off, 4.25 is 2.5 m apart and 7.25 is 5.5 m apart; both are refused, while 3.5 m is
  // accepted.
  const auto one = [](float offset, std::size_t lane = 2) {
    return [offset, lane](SpacingWorld& w) { return std::vector{w.vehicle_on(w.lanes[lane], offset)}; };
  };
  const Case cases[] = {
      {"3.5 m to the right", one(5.25f), 1, 3.5},
      {"on the other side than asked", one(5.25f), -1, std::nullopt},
      {"3.5 m to the left", one(-1.75f, 0), -1, -3.5},
      {"2.5 m apart", one(4.25f), 1, std::nullopt},
      {"5.5 m apart", one(7.25f), 1, std::nullopt},
      {"on another lane", one(5.25f, 1), 1, std::nullopt},
      {"ends 0.7 m away", [](SpacingWorld& w) { return std::vector{w.vehicle_on(w.lanes[2], 5.25f, 100.7f)}; }, 1,
       std::nullopt},
      {"a proxy's record is not a traffic vehicle's",
       [](SpacingWorld& w) {
         // Same lane, curve and offset as the accepted 3.5 m case, so only the kind of record can
         // make the difference.
         VehicleRecord r;
         r.lane = w.lanes[2];
         testing::set_straight_lane(r, 0, 0, 0, 0, -100);
         r.lane_offset = 5.25f;
         return std::vector{testing::vehicle_proxy(w.records.b, spacing_build(), r)};
       },
       1, std::nullopt},
      // The game's record may end where its memory does: its curve is in the first 224 bytes.
      {"a record mapped only to 230 bytes",
       [](SpacingWorld& w) {
         VehicleRecord r;
         // The raw bytes are written without ai_vehicle(), so the class word that marks a traffic
         // vehicle has to be set by hand.
         r.class_word = w.records.b.address_of(native::build_index::kTrafficVehicleClass);
         r.lane = w.lanes[2];
         testing::set_straight_lane(r, 0, 0, 0, 0, -100);
         r.lane_offset = 5.25f;
         constexpr std::uint64_t kAlone = 0x20'0000'0000;  // nothing else is mapped after it
         w.records.b.bytes(kAlone, testing::vehicle_record_bytes(r, 230));
         return std::vector<std::uint64_t>{kAlone};
       },
       1, 3.5},
      {"a record mapped only to 140 bytes",
       [](SpacingWorld& w) {
         VehicleRecord r;
         r.class_word = w.records.b.address_of(native::build_index::kTrafficVehicleClass);
         r.lane = w.lanes[2];
         constexpr std::uint64_t kAlone = 0x20'0000'0000;
         // 140 bytes end before the 224 that hold the curve, so this record gives no spacing,
         // unlike the 230-byte one.
         w.records.b.bytes(kAlone, testing::vehicle_record_bytes(r, 140));
         return std::vector<std::uint64_t>{kAlone};
       },
       1, std::nullopt},
      {"after empty slots and an unreadable record",
       [](SpacingWorld& w) {
         // The usable record comes last: the search has to step over the entries before it instead
         // of giving up at the first bad one.
         return std::vector<std::uint64_t>{0, 0x10000, test::kUnmapped, w.vehicle_on(w.lanes[2], 5.25f)};
       },
       1, 3.5},
  };
  for (const Case& c : cases) {
    SpacingWorld w;
    w.registry(c.entries(w));
    // The side picks the lane asked about: index 2 on the right, index 0 on the left. When the
    // other side is asked, the record on lane 2 is thus also on the wrong lane.
    const auto spacing = w.measure(w.lanes[c.side > 0 ? 2 : 0], c.side);
    ASSERT_EQ(spacing.has_value(), c.spacing.has_value()) << c.name;
    if (spacing) {
      EXPECT_NEAR(*spacing, *c.spacing, 1e-5) << c.name;
    }
  }
  SpacingWorld no_registry;
  EXPECT_FALSE(no_registry.measure(no_registry.lanes[2], 1)) << "an unreadable list";
}

TEST(ManeuverTargetOffset, OnTheRoad) {
  const ManeuverPlace road{false, false, true};
  struct Case {
    const char* name;
    bool vehicle_left;    // a record on the lane left of the truck's, 3.5 m away
    std::optional<double> remembered;
    std::size_t from;
    double x;
    const char* kind;
    // A refused manoeuvre hands back the offset asked for, as 6 does in "beyond a lane width".
    LaneOffsetAnswer answer;
    // The width is kept without a sign. A pass to the left measures -1.75 - 1.75 = -3.5 and stores
    // 3.5; a remembered 3.3 comes back as -3.3, its sign taken from x. A pass with neither uses
    // the -4.5 asked for and stores nothing.
    std::optional<double> width_after;
  };
  const Case cases[] = {
      {"pass measured", true, std::nullopt, 1, -4.5, "pass", {true, -3.5}, 3.5},
      {"pass, nothing to measure, width remembered", false, 3.3, 1, -4.5, "pass", {true, -3.3}, 3.3},
      {"pass, nothing to measure", false, std::nullopt, 1, -4.5, "pass", {true, -4.5}, std::nullopt},
      {"return taken as asked", true, std::nullopt, 1, 3.2, "return", {true, 3.2}, std::nullopt},
      {"beyond a lane width", true, std::nullopt, 1, 6, "pass", {false, 6}, std::nullopt},
      // From the leftmost lane the lane 4.5 m left is found only by reverse numbering.
      {"pass on a reverse match", true, std::nullopt, 0, -4.5, "pass", {false, -4.5}, std::nullopt},
      {"keep right on a reverse match", true, std::nullopt, 2, 4.5, "keep_right", {false, 4.5}, std::nullopt},
      {"route on a reverse match measures", false, std::nullopt, 2, 4.5, "route", {true, 4.5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SpacingWorld w;
    // The record is on the leftmost lane whichever lane the case looks from.
    w.registry(c.vehicle_left ? std::vector{w.vehicle_on(w.lanes[0], -1.75f)} : std::vector<std::uint64_t>{});
    GpsDriveMemory memory;
    memory.lane_width_m = c.remembered;
    const LaneOffsetAnswer got = w.target_offset(memory, w.lanes[c.from], c.x, c.kind, road);
    EXPECT_EQ(got.ok, c.answer.ok) << c.name;
    EXPECT_NEAR(got.offset_m, c.answer.offset_m, 1e-5) << c.name;
    EXPECT_EQ(memory.lane_width_m.has_value(), c.width_after.has_value()) << c.name;
    if (c.width_after && memory.lane_width_m) {
      EXPECT_NEAR(*memory.lane_width_m, *c.width_after, 1e-5) << c.name;
    }
  }
}

TEST(ManeuverTargetOffset, NeitherJunctionNorRoad) {
  SpacingWorld w;
  w.registry({});
  GpsDriveMemory memory;
  const LaneOffsetAnswer nowhere = w.target_offset(memory, w.lanes[1], 3.5, "route", ManeuverPlace{});
  EXPECT_FALSE(nowhere.ok);
  EXPECT_EQ(nowhere.offset_m, 3.5);
  // At a junction without the route going on: not found, and the road probe is not asked.
  const LaneOffsetAnswer junction = w.target_offset(memory, w.lanes[1], 3.5, "route", ManeuverPlace{true, false, true});
  EXPECT_FALSE(junction.ok);
  EXPECT_EQ(junction.offset_m, 3.5);
}

// The truck's lane runs north (-z) at x = 1.75 to z = -100, where junction entry lanes start at
// the given offsets (to the right is +x).
struct RouteChangeWorld : SpacingWorld {
  // The registry is left empty, so no vehicle can supply a spacing and the answer has to come from
  // an entry lane, the remembered width or the standard width.
  explicit RouteChangeWorld(const std::vector<double>& entries) {
    junction = records.entry_junction(entries);
    registry({});
  }
  // The outer result carries a failed search, the inner optional an offset that was not found.
  // `at` replaces the junction's address, with 0 meaning the world's own.
  native::NativeResult<std::optional<double>> offset(double side, std::optional<double> width,
                                                     std::uint64_t at = 0) {
    const auto memory = records.b.memory();
    const GameLaneAccess game{*memory, test::kBase, spacing_build()};
    JunctionSearchInputs search;
    // The target is straight ahead on the truck's own line, at the same point where the next item
    // ends.
    search.target_x = 1.75;
    search.target_z = -400;
    // The route goes on north through a junction-kind item (the junction itself serves).
    search.next.item = junction;
    search.next.start = {1.75, -130};
    search.next.end = {1.75, -400};
    return route_change_offset(game, registry_address, lanes[1], reference, reference, at ? at : junction, search,
                               side, 64, width);
  }
  std::uint64_t junction = 0;
};

TEST(RouteChangeOffset, ParallelEntryLaneThenTheLaneRecords) {
  struct Case {
    const char* name;
    std::vector<double> entries;
    double side;
    std::optional<double> width;
    std::optional<double> offset;
  };
  // The 7 gives the direction, not the distance: the answer is the entry lane's 3.4, the standard
  // 3.75, or the remembered 3.2 with the sign of -7.
  const Case cases[] = {
      {"parallel entry lane", {0, 3.4}, 7, std::nullopt, 3.4},
      {"no entry lane: the standard width", {0}, 7, std::nullopt, 3.75},
      {"no entry lane: the remembered width", {0}, -7, 3.2, -3.2},
  };
  for (const Case& c : cases) {
    RouteChangeWorld w(c.entries);
    const auto got = w.offset(c.side, c.width);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), c.offset.has_value()) << c.name;
    if (*got) {
      EXPECT_NEAR(**got, *c.offset, 1e-4) << c.name;
    }
  }
}

TEST(RouteChangeOffset, JunctionSearchErrorsReachTheCaller) {
  RouteChangeWorld w({0});
  // With the same entries a readable junction would give 3.75. The unmapped address must surface
  // as a memory error and not be covered by that fallback.
  const auto got = w.offset(7, std::nullopt, test::kUnmapped);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().memory(), nullptr);
}

}  // namespace
}  // namespace drovara::gps::gps_drive
