/*
 * Checks the decoders that turn a vehicle record's raw bytes into a lane curve or a world
 * position, the reader of size triplets, and the tags and words of the errors they share. The
 * decoder tests fill a VehicleRecord, pack it into a buffer of a chosen size and pass on only
 * those bytes, so no fake game memory is needed. Cutting the buffer short pins the order of the
 * reads, because the error names the first field that does not fit. Changes are made to the record
 * before packing, as the decoders never see the struct itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "native/lane_record.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native {
namespace {

using testing::VehicleRecord;

// The lane starts at (10, 2, 20) and runs 30 m in x and 40 m in z, so it ends at (40, 60) and is
// 50 m long by the 3-4-5 triangle. Tests change single fields of it, which leaves the rest valid.
VehicleRecord straight_record() {
  VehicleRecord r;
  testing::set_straight_lane(r, 10, 2, 20, 30.0f, 40.0f);
  return r;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN compares false with every number, so a limit written as "reject if too small or too large"
// would let it through. The NaN cases below keep the limits strict about it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The four height inputs get different values, so that swapping start with end, or a height with a
// handle, shows up. The end height is a sum: lane_dy is relative to the start, so 2 + 1.5 = 3.5.
TEST(DecodeLaneCurve, BuildsTheVehiclesLane) {
  VehicleRecord r = straight_record();
  r.lane_dy = 1.5f;
  r.start_handle[1] = 0.25f;
  r.end_handle[1] = -0.5f;
  r.lane_offset = -1.75f;
  const auto lane = awareness::decode_lane_curve(testing::vehicle_record_bytes(r, 240));
  ASSERT_TRUE(lane) << lane.error().message();
  const shm::LaneCurve& g = lane->geometry;
  EXPECT_DOUBLE_EQ(g.start.x, 10);
  EXPECT_DOUBLE_EQ(g.start.z, 20);
  EXPECT_DOUBLE_EQ(g.end.x, 40);
  EXPECT_DOUBLE_EQ(g.end.z, 60);
  EXPECT_DOUBLE_EQ(g.start_handle.x, 10);
  // The handle is a third of the 40 m run, divided in float before widening. Dividing in double
  // gives a value too far away for EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(g.end_handle.z, static_cast<double>(40.0f / 3.0f));
  ASSERT_TRUE(g.height);
  EXPECT_DOUBLE_EQ(g.height->start_y, 2);
  EXPECT_DOUBLE_EQ(g.height->end_y, 3.5);
  EXPECT_DOUBLE_EQ(g.height->start_handle_y, 0.25);
  EXPECT_DOUBLE_EQ(g.height->end_handle_y, -0.5);
  EXPECT_DOUBLE_EQ(g.lateral_offset, -1.75);
  EXPECT_DOUBLE_EQ(lane->length, 50);
  EXPECT_EQ(lane->tag, "");
  EXPECT_FALSE(lane->nav_id || lane->nav_class);
  EXPECT_EQ(lane->access_mask, 0u);
  // The decoder sets only the vehicle-lane flag.
  EXPECT_TRUE(lane->vehicle_lane);
  EXPECT_FALSE(lane->curve_cap_exempt || lane->company_lane || lane->company_entry || lane->cross_check ||
               lane->nav_bit15 || lane->junction_run || lane->run_stop || lane->junction || lane->prefab_lane);
}

// A coordinate is sector * 512 + local, here -1 * 512 + 10 = -502. The local part stays positive
// left of the origin, so a sector read as unsigned would put the lane far off to the east.
TEST(DecodeLaneCurve, SignedSectors) {
  VehicleRecord r = straight_record();
  r.lane_x = -502;  // sector -1, local 10
  const auto bytes = testing::vehicle_record_bytes(r, 240);
  // Looking at the packed bytes first shows that the negative sector really is in the record;
  // otherwise packing -502 as a plain local value would pass as well.
  float local = 0;
  std::memcpy(&local, bytes.data() + 152, 4);
  EXPECT_EQ(local, 10.0f);
  const auto lane = awareness::decode_lane_curve(bytes);
  ASSERT_TRUE(lane);
  EXPECT_DOUBLE_EQ(lane->geometry.start.x, -502);
}

TEST(DecodeLaneCurve, EdgeCases) {
  struct Case {
    const char* name;
    void (*change)(VehicleRecord&);
    std::size_t size;
    std::optional<NativeError> error;
  };
  // The size cases name the first read past the end: at 223 bytes the 4-byte field at 220 needs
  // 224. A length or lateral offset out of limits means NoLane, while a bad offset change means
  // NoCurve: 39.9 + 0.2 = 40.1 passes 40, 39.9 + 0.05 = 39.95 does not. A finite A matters only
  // together with a change, but an infinite B fails. The float nearest 0.15 lies slightly above
  // 0.15 and is accepted.
  const std::vector<Case> cases = {
      {"223 bytes", [](VehicleRecord&) {}, 223, NativeError(MemoryError(SliceOutOfBounds{220, 4, 223}))},
      {"165 bytes", [](VehicleRecord&) {}, 165, NativeError(MemoryError(SliceOutOfBounds{164, 2, 165}))},
      {"210 bytes", [](VehicleRecord&) {}, 210, NativeError(MemoryError(SliceOutOfBounds{208, 4, 210}))},
      // The length limits come before the bounds of the fields after 211.
      {"bad length, 215 bytes", [](VehicleRecord& r) { r.lane_length = 0.1f; }, 215, NativeError(NativeErrorKind::NoLane)},
      {"good length, 215 bytes", [](VehicleRecord&) {}, 215, NativeError(MemoryError(SliceOutOfBounds{212, 4, 215}))},
      {"length 0.1", [](VehicleRecord& r) { r.lane_length = 0.1f; }, 240, NativeError(NativeErrorKind::NoLane)},
      {"length 15000", [](VehicleRecord& r) { r.lane_length = 15000.0f; }, 240, NativeError(NativeErrorKind::NoLane)},
      {"length NaN", [](VehicleRecord& r) { r.lane_length = kNaN; }, 240, NativeError(NativeErrorKind::NoLane)},
      {"length 0.2", [](VehicleRecord& r) { r.lane_length = 0.2f; }, 240, std::nullopt},
      {"length 14999", [](VehicleRecord& r) { r.lane_length = 14999.0f; }, 240, std::nullopt},
      {"length nearest 0.15", [](VehicleRecord& r) { r.lane_length = 0.15f; }, 240, std::nullopt},
      {"offset 40", [](VehicleRecord& r) { r.lane_offset = 40.0f; }, 240, NativeError(NativeErrorKind::NoLane)},
      {"offset NaN", [](VehicleRecord& r) { r.lane_offset = kNaN; }, 240, NativeError(NativeErrorKind::NoLane)},
      {"offset 39.9 + 0.2",
       [](VehicleRecord& r) {
         r.lane_offset = 39.9f;
         r.offset_change = 0.2f;
       },
       240, NativeError(NativeErrorKind::NoCurve)},
      {"offset 39.9 + 0.05",
       [](VehicleRecord& r) {
         r.lane_offset = 39.9f;
         r.offset_change = 0.05f;
       },
       240, std::nullopt},
      {"change with A = B = 0", [](VehicleRecord& r) { r.offset_change = 3.0f; }, 240, std::nullopt},
      {"change with A = 0.5",
       [](VehicleRecord& r) {
         r.offset_change = 3.0f;
         r.change_a = 0.5f;
       },
       240, NativeError(NativeErrorKind::NoCurve)},
      {"A = 0.5 without change", [](VehicleRecord& r) { r.change_a = 0.5f; }, 240, std::nullopt},
      {"B infinite", [](VehicleRecord& r) { r.change_b = kInf; }, 240, NativeError(NativeErrorKind::NoCurve)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VehicleRecord r = straight_record();
    c.change(r);
    const auto lane = awareness::decode_lane_curve(testing::vehicle_record_bytes(r, c.size));
    if (c.error) {
      ASSERT_FALSE(lane);
      EXPECT_EQ(lane.error(), *c.error) << lane.error().message();
    } else {
      // The message is streamed only when the check fails, so error() is not called on a lane that
      // holds a value.
      EXPECT_TRUE(lane) << lane.error().message();
    }
  }
}

TEST(DecodeWorldPosition, AddsSectorsAndNamesTheMissingField) {
  VehicleRecord r;
  r.x = -502;
  r.y = 7.5;
  r.z = 1030;
  const auto p = awareness::decode_world_position(testing::vehicle_record_bytes(r, 56));
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->x, -502);
  EXPECT_DOUBLE_EQ(p->y, 7.5);
  EXPECT_DOUBLE_EQ(p->z, 1030);
  // Each row is buffer size, offset of the failing field and the bytes it needs. The fields are
  // read in ascending order, three of 4 bytes from 40 and two of 2 bytes from 52, so 56 bytes are
  // just enough and 55 fails at 54.
  for (const auto& [size, offset, need] : std::vector<std::array<std::uint64_t, 3>>{
           {40, 40, 4}, {47, 44, 4}, {51, 48, 4}, {53, 52, 2}, {55, 54, 2}}) {
    const auto short_one = awareness::decode_world_position(testing::vehicle_record_bytes(r, size));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error(), MemoryError(SliceOutOfBounds{offset, need, size}));
  }
}

// A value that is out of range, not finite or outside the buffer is replaced by the fallback
// alone; its neighbours are kept. The range includes both ends: 1.0 and 50.0 stay, 0.5 and 50.5 do
// not.
TEST(ReadSizeTriplet, EachValueOnItsOwn) {
  std::vector<std::uint8_t> bytes(12);
  const float values[] = {0.5f, 20.0f, kInf};
  std::memcpy(bytes.data(), values, 12);
  const auto t = awareness::read_size_triplet({0, 4, 8}, bytes, 6.0);
  EXPECT_EQ(t, (std::array<double, 3>{6.0, 20.0, 6.0}));
  // Offset 10 would need 14 of the 12 bytes. The last offset plus 4 wraps round to 2, which looks
  // in bounds, so the bounds check must not rely on that sum.
  const auto beyond = awareness::read_size_triplet({4, 10, std::numeric_limits<std::uint64_t>::max() - 1}, bytes, 3.0);
  EXPECT_EQ(beyond, (std::array<double, 3>{20.0, 3.0, 3.0}));
  const float edges[] = {1.0f, 50.0f, 50.5f};
  std::memcpy(bytes.data(), edges, 12);
  EXPECT_EQ(awareness::read_size_triplet({0, 4, 8}, bytes, 6.0), (std::array<double, 3>{1.0, 50.0, 6.0}));
}

TEST(NativeError, TagsAndWords) {
  struct Case {
    NativeError error;
    std::uint8_t tag;
    const char* word;
  };
  // Tags tell errors apart where words do not: LaneCursorChanged and Recheck both show RECHECK,
  // and both memory errors show NO DATA.
  const std::vector<Case> cases = {
      {MemoryError(ReadFailed{0x10, 8, 299}), 2, "NO DATA"},
      {MemoryError(ArithmeticOverflow{}), 9, "NO DATA"},
      {NativeErrorKind::LaneCursorChanged, 10, "RECHECK"},
      {NativeError::recheck_player(2.5), 11, "RECHECK PLAYER"},
      {NativeErrorKind::NoCurve, 12, "NO CURVE"},
      {NativeErrorKind::NoLane, 13, "NO LANE"},
      {NativeErrorKind::NoRoute, 14, "NO ROUTE"},
      {NativeErrorKind::NoPlayer, 15, "NO PLAYER"},
      {NativeErrorKind::NoJunction, 16, "NO JUNCTION"},
      {NativeErrorKind::NoMatch, 17, "NO MATCH"},
      {NativeErrorKind::Recheck, 18, "RECHECK"},
      {NativeErrorKind::Rerouting, 19, "REROUTING"},
      {NativeErrorKind::OffRoute, 20, "OFF ROUTE"},
      {NativeErrorKind::TakeWheel, 21, "TAKE WHEEL"},
      {NativeErrorKind::CompanyEntry, 22, "COMPANY ENTRY"},
      {NativeErrorKind::ChangeLane, 23, "CHANGE LANE"},
      {NativeErrorKind::CheckLane, 24, "CHECK LANE"},
      {NativeErrorKind::LaneDeparture, 25, "LANE DEPARTURE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.word(), c.word);
  }
  EXPECT_EQ(NativeError(MemoryError(ArithmeticOverflow{})).message(), "address or size arithmetic overflow");
  EXPECT_EQ(NativeError(NativeErrorKind::LaneCursorChanged).message(), "lane cursor changed");
  // The distance is kept in full and rounded to three decimals only in its text.
  const NativeError player = NativeError::recheck_player(1.23456);
  EXPECT_DOUBLE_EQ(player.distance_m(), 1.23456);
  EXPECT_EQ(player.distance_text(), "1.235");
}

}  // namespace
}  // namespace drovara::native
