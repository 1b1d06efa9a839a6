// The lane-change questions asked of the live traffic: whether the target lane beside the truck
// is there, and whether it is free, over a traffic registry in fake game memory.

#include "native/item_lane_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using testing::VehicleRecord;

// Builds a short straight road in fake game memory, puts the truck and chosen traffic records on
// it, and asks find_lane_in_item and check_item_traffic_on_lane the same question about one
// sideways offset. ItemWorld holds the image, the truck's lane curve and the telemetry frame,
// which have to agree on where the truck is. Cars are built first, then a registry listing them,
// then the memory both checks read. One test compares the two answers case by case; the other
// expects memory errors for unmapped addresses.
const GameBuild& item_build() { return compiled_eut2_build(); }
VerifiedBuild verified() { return {testing::ImageBuilder::kModuleBase, &item_build()}; }

constexpr double kRight = 3.5;  // the truck's lane at +1.75, the lane on its right at +5.25

// The truck 20 m up its 100 m lane, 1.75 m right of the road's centre line.
struct ItemWorld {
  ItemWorld() {
    b.pe_header(item_build());
    road_lane = testing::game_lane(b, item_build(), 100);
    lane = testing::straight_lane_curve(0, 0, 0, -100);
    lane.geometry.lateral_offset = 1.75;
    frame.pos_x = 1.75;
    frame.pos_z = -20;
  }
  // A car of the game's traffic on the same road at this offset, `along` m up it.
  std::uint64_t car(float offset, float along) {
    VehicleRecord r;
    r.lane = road_lane;
    testing::set_straight_lane(r, 0, 0, 0, 0, -100);
    // The lane runs straight along -z from the origin, so one pair of numbers serves both the lane
    // fields and the world position: car(5.25, 50) stands at x 5.25, z -50, which is 30 m ahead of
    // the truck at z -20.
    r.lane_offset = offset;
    r.travelled = along;
    r.x = offset;
    r.z = -along;
    return testing::ai_vehicle(b, item_build(), r);
  }
  // Has to repeat the position in frame, since the record and the telemetry describe the same
  // truck.
  std::uint64_t own_truck() {
    VehicleRecord r;
    r.x = 1.75;
    r.z = -20;
    return testing::vehicle_proxy(b, item_build(), r);
  }
  // The truck goes into the registry's own list and the traffic into the lane records. Addresses
  // are passed on as given, so a case can plant empty or unmapped ones.
  void registry_with(const std::vector<std::uint64_t>& records) {
    registry = testing::traffic_registry(b, {own_truck()});
    testing::registry_lane_records(b, registry, records);
  }
  testing::ImageBuilder b;
  std::uint64_t road_lane = 0, registry = 0;
  LaneCurve lane;
  shm::TelemetrySnapshot frame;
};

TEST(ItemLaneChecks, TheTargetLaneIsShownByTrafficOnItAndFreeWithoutTrafficNearby) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint64_t>(ItemWorld&)> records;
    // Signed and relative to the truck's lane: 1.75 + 3.5 aims at 5.25, 1.75 - 3.5 at -1.75.
    double offset;
    bool lane_found;
    bool free;
  };
  const Case cases[] = {
      {"no traffic: no lane shown, nothing in the way", [](ItemWorld&) { return std::vector<std::uint64_t>{}; },
       kRight, false, true},
      {"a car in the lane on the right, 30 m ahead",
       [](ItemWorld& w) { return std::vector<std::uint64_t>{w.car(5.25f, 50)}; }, kRight, true, false},
      {"the same car seen from a move to the left",
       [](ItemWorld& w) { return std::vector<std::uint64_t>{w.car(5.25f, 50)}; }, -kRight, false, false},
      {"a car two lanes over on the left, away from the move",
       [](ItemWorld& w) { return std::vector<std::uint64_t>{w.car(-3.25f, 50)}; }, kRight, false, true},
      {"a car 90 m ahead in the lane on the right: the lane is shown, the gap is free",
       [](ItemWorld& w) { return std::vector<std::uint64_t>{w.car(5.25f, 110)}; }, kRight, true, true},
      {"empty slots around the car are skipped",
       [](ItemWorld& w) { return std::vector<std::uint64_t>{0, 0x10000, w.car(5.25f, 50)}; }, kRight, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemWorld w;
    w.registry_with(c.records(w));
    const auto m = w.b.memory();
    const auto found = find_lane_in_item(*m, w.registry, verified(), w.lane, c.offset);
    // Tests that the call succeeded, not its answer: "no lane" is a valid false, separate from an
    // error.
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.lane_found);
    const auto free = check_item_traffic_on_lane(*m, w.registry, verified(), w.frame, w.lane, c.offset);
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_EQ(*free, c.free);
  }
}

TEST(ItemLaneChecks, UnreadableRegistriesAndRecordsAreErrors) {
  for (const bool bad_registry : {true, false}) {
    SCOPED_TRACE(bad_registry ? "registry unmapped" : "record unmapped");
    ItemWorld w;
    w.registry_with({drovara::test::kUnmapped});
    // The first pass hands over an unmapped registry address; the second uses the real registry,
    // whose single record is unmapped.
    const std::uint64_t registry = bad_registry ? drovara::test::kUnmapped : w.registry;
    const auto m = w.b.memory();
    const auto found = find_lane_in_item(*m, registry, verified(), w.lane, kRight);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().memory());
    const auto free = check_item_traffic_on_lane(*m, registry, verified(), w.frame, w.lane, kRight);
    ASSERT_FALSE(free);
    EXPECT_TRUE(free.error().memory());
  }
}

}  // namespace
}  // namespace drovara::native::itinerary
