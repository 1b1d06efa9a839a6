// Unit footprints, the chain's footprints against the truck's corridor and the vehicle's place on
// the truck's path.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "native/unit_chain.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::awareness {
namespace {

using drovara::test::kNaN;
using testing::VehicleRecord;

Bytes unit_bytes(const VehicleRecord& r, std::size_t size = 112) { return testing::vehicle_record_bytes(r, size); }

// The box is uneven on purpose, 3 m to the front and 2 m to the rear, so that a swapped end or a
// wrong sign shows. Corner 0 is (min_x, min_z), here (10 - 1, -30 - 3), and corner 2 is (max_x,
// max_z), here (10 + 1, -30 + 2).
TEST(UnitFootprint, TheBoxPlacedByPositionAndRotation) {
  VehicleRecord r;
  r.x = 10;
  r.y = 2;
  r.z = -30;
  r.min_x = -1;
  r.max_x = 1;
  r.min_z = -3;
  r.max_z = 2;
  const auto straight = unit_footprint(unit_bytes(r));
  ASSERT_TRUE(straight);
  // Unrotated: local -z is forward, the world -z.
  EXPECT_NEAR(straight->corners[0].x, 9, 1e-6);
  EXPECT_NEAR(straight->corners[0].z, -33, 1e-6);
  EXPECT_NEAR(straight->corners[2].x, 11, 1e-6);
  EXPECT_NEAR(straight->corners[2].z, -28, 1e-6);
  EXPECT_NEAR(straight->forward_z, -1, 1e-9);
  EXPECT_NEAR(straight->height, 2, 1e-6);
  // A quarter turn about y (w = cos 45, y = sin 45): forward (-1, 0).
  r.rotation = {std::sqrt(0.5f), 0, std::sqrt(0.5f), 0};
  const auto turned = unit_footprint(unit_bytes(r));
  ASSERT_TRUE(turned);
  EXPECT_NEAR(turned->forward_x, -1, 1e-6);
  EXPECT_NEAR(turned->forward_z, 0, 1e-6);
  // P + R min_x + L min_z with R = (0, -1) and L = (1, 0).
  EXPECT_NEAR(turned->corners[0].x, 7, 1e-5);
  // Here z is -30 + (-1)(-1) = -29, while x above is 10 + 1 * (-3) = 7: the front of the box now
  // points to -x.
  EXPECT_NEAR(turned->corners[0].z, -29, 1e-5);
}

TEST(UnitFootprint, UnitsWithoutAFootprint) {
  struct Case {
    const char* name;
    void (*change)(VehicleRecord&);
    bool zero_length;
  };
  // The norm is the sum of the squares, so w = sqrt(0.95) gives 0.95, which is already too far
  // from 1. A width of exactly 10 m and a length of exactly 60 m are refused as well.
  const std::vector<Case> cases = {
      {"rotation norm 0.95", [](VehicleRecord& r) { r.rotation = {std::sqrt(0.95f), 0, 0, 0}; }, false},
      {"rotation norm 1.06", [](VehicleRecord& r) { r.rotation = {std::sqrt(1.06f), 0, 0, 0}; }, false},
      {"no width", [](VehicleRecord& r) { r.max_x = r.min_x; }, false},
      {"10 m wide", [](VehicleRecord& r) { r.max_x = r.min_x + 10; }, false},
      {"60 m long", [](VehicleRecord& r) { r.min_z = -30; r.max_z = 30; }, false},
      {"zero length", [](VehicleRecord& r) { r.max_z = r.min_z; }, true},
      {"zero length at a NaN position", [](VehicleRecord& r) { r.max_z = r.min_z; r.y = kNaN; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VehicleRecord r;
    c.change(r);
    const auto f = unit_footprint(unit_bytes(r));
    ASSERT_FALSE(f);
    // The record could be read in full and only its values were refused, so no memory error is
    // attached.
    EXPECT_FALSE(f.error().memory);
    // Zero length is told apart from the other refusals because a chain may contain such a trailer
    // and still count as valid. It needs a finite position too, as the NaN case shows.
    EXPECT_EQ(is_zero_length_unit(unit_bytes(r)), c.zero_length);
  }
  const auto short_record = unit_footprint(Bytes(90));
  ASSERT_FALSE(short_record);
  // The error names offset, length and size: the four bytes at 92 would end at 96, past the 90
  // that are there. A record this short is not taken for a zero-length unit either.
  EXPECT_EQ(short_record.error().memory, MemoryError(SliceOutOfBounds{92, 4, 90}));
  EXPECT_FALSE(is_zero_length_unit(Bytes(90)));
}

// The truck's corridor: one 40 m piece from the origin along -z.
std::vector<PathSample> corridor() {
  PathSample s;
  s.dir_z = -1;
  s.length = 40;
  return {s};
}

TEST(ChainFootprints, ValidityAndTheHeightWindow) {
  VehicleRecord lead;
  lead.z = -20;  // box z -23 .. -17: in the corridor from 17 m
  VehicleRecord zero = lead;
  zero.max_z = zero.min_z;
  struct Case {
    const char* name;
    std::vector<Bytes> units;
    std::size_t footprints;
    std::size_t hits;
    bool all_valid;
  };
  // The height window is not symmetric: a unit 4.5 m above the truck is not tested against the
  // corridor, while one 4 m below still is.
  VehicleRecord high = lead;
  high.y = 4.5;
  VehicleRecord low = lead;
  low.y = -4.0;
  // A zero-length unit adds no footprint, so two units give one. Behind the lead it does no harm,
  // but as the lead it makes the chain invalid, even though the unit after it is still measured
  // and hit.
  const std::vector<Case> cases = {
      {"one unit in the corridor", {unit_bytes(lead)}, 1, 1, true},
      {"a zero-length trailer keeps the chain valid", {unit_bytes(lead), unit_bytes(zero)}, 1, 1, true},
      {"a zero-length lead does not", {unit_bytes(zero), unit_bytes(lead)}, 1, 1, false},
      {"4.5 m above: kept, not tested", {unit_bytes(high)}, 1, 0, true},
      {"4 m below: tested", {unit_bytes(low)}, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainFootprints fp = chain_footprints(c.units, 0.0, 1.5, corridor());
    EXPECT_EQ(fp.footprints.size(), c.footprints);
    ASSERT_EQ(fp.hits.size(), c.hits);
    if (!fp.hits.empty()) {
      // The near edge of the box lies at z = -17, which is 17 m along a corridor that starts at
      // the origin.
      EXPECT_NEAR(fp.hits.front(), 17, 1e-5);
    }
    EXPECT_EQ(fp.all_valid, c.all_valid);
  }
}

TEST(NearestHit, TotalOrder) {
  EXPECT_EQ(nearest_hit({}), std::nullopt);
  EXPECT_EQ(nearest_hit(std::vector{3.0, 1.0, 2.0}), 1.0);
  EXPECT_EQ(nearest_hit(std::vector{kNaN, 5.0}), 5.0);  // a positive NaN sorts last
  // The two zeros compare equal, so only the sign bit shows that -0.0 was sorted first.
  EXPECT_EQ(std::signbit(*nearest_hit(std::vector{0.0, -0.0})), true);
}

TEST(LocateOnPath, LaneOrFootprint) {
  constexpr std::uint64_t kMapped = 0x1000, kUnmappedLane = 0x2000;
  // The mapped lane begins 10 m behind the truck on its path and is 100 m long. A lane position of
  // 40 is therefore at -10 + 40 = 30 m, and one of 5 at -5 m, behind the truck.
  LanePositionMap map{{kMapped, LanePlace{-10, 100}}};
  VehicleRecord single;
  // The box reaches 5 m ahead of its reference point, which becomes the chain extent in the cases
  // below.
  single.min_z = -5;
  single.max_z = 5;
  const std::vector<Bytes> units{unit_bytes(single)};
  struct Case {
    const char* name;
    std::uint64_t lane;
    double lane_position;
    std::vector<double> hits;
    std::optional<double> path_distance, chain_extent;
    bool crossing;
  };
  // The lane place and the nearest hit compete. The lane puts the vehicle's near end at 30 - 5 =
  // 25 m, and a hit replaces it only when strictly nearer: 24 does, 25 does not. A distance taken
  // from a hit is already the near end, so its extent is 0. Crossing is set only where a hit meets
  // a lane that is not in the map; beyond the end of a mapped lane the hit counts without it.
  const std::vector<Case> cases = {
      {"on a mapped lane 30 m ahead", kMapped, 40, {}, 30, 5, false},
      {"a hit at 24 m is nearer than 30 - 5", kMapped, 40, {24}, 24, 0, false},
      {"a hit at 26 m is not", kMapped, 40, {26}, 30, 5, false},
      {"a hit at 25 m keeps the lane place", kMapped, 40, {25}, 30, 5, false},
      {"behind the truck: only hits count", kMapped, 5, {}, std::nullopt, std::nullopt, false},
      {"beyond the lane's length", kMapped, 101, {12}, 12, 0, false},
      {"an unmapped lane touching the corridor", kUnmappedLane, 40, {12, 8}, 8, 0, true},
      {"no lane, no hit", 0, 0, {}, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto place = locate_on_path(map, c.lane, c.lane_position, units, true, c.hits);
    // Finding no place is still a successful result with empty distances, so this holds for the
    // case without lane or hit too.
    ASSERT_TRUE(place);
    EXPECT_EQ(place->path_distance, c.path_distance);
    EXPECT_EQ(place->chain_extent, c.chain_extent);
    EXPECT_EQ(place->crossing, c.crossing);
  }
  // An unsure chain reaches at least 65 m.
  EXPECT_EQ(locate_on_path(map, kMapped, 40, units, false, {})->chain_extent, 65.0);
  // A unit too short to measure fails the placing.
  const std::vector<Bytes> short_units{Bytes(60)};
  EXPECT_FALSE(locate_on_path(map, kMapped, 40, short_units, true, {}));
}

}  // namespace
}  // namespace drovara::native::awareness
