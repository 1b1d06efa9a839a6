// Pieces of the lane-change phase: its cap reason texts, the traffic copy, the offset of the lane
// beside the truck (over lane records in a fake image), the room of a pass and the next native
// lane branch.

#include "gps/lane_change_helpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crossing_fixture.hpp"
#include "lane_record_fixture.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::gps::gps_drive {
namespace {

using lane_record_fixture::LaneRecords;

TEST(LaneChangeTexts, CapReasonsAreExact) {
  EXPECT_EQ(cap_reasons::kLaneTopology, "lane topology");
  EXPECT_EQ(cap_reasons::kTrafficGap, "traffic gap");
  EXPECT_EQ(cap_reasons::kSignalling, "signalling");
  EXPECT_EQ(cap_reasons::kSpeedOrDistance, "speed or distance");
  EXPECT_EQ(cap_reasons::kRouteMergeStarted, "route merge started");
  EXPECT_EQ(cap_reasons::kTrafficGapDuringMerge, "traffic gap during merge");
  EXPECT_EQ(cap_reasons::kTrafficGapAtNativeBranch, "traffic gap at native lane branch");
  EXPECT_EQ(maneuver_started_reason("keep_right"), "keep_right merge started");
  EXPECT_EQ(maneuver_started_reason("pass"), "pass merge started");
}

TEST(LaneChangeTraffic, TheCopySharesNothing) {
  native::TrafficSnapshot original =
      crossing_fixture::traffic_with(std::vector{crossing_fixture::moving_car(10, 0, 1, 0, 5)});
  original.message = "player lane unavailable";
  original.partial = true;
  native::TrafficSnapshot copy = clone_traffic_snapshot(original);
  EXPECT_EQ(copy.status, "available");
  EXPECT_EQ(copy.message, original.message);
  EXPECT_TRUE(copy.partial);
  ASSERT_TRUE(copy.vehicles);
  ASSERT_EQ(copy.vehicles->size(), 1u);
  copy.vehicles->front().id = "changed";
  copy.lane_view->half_width = 2;
  EXPECT_EQ(original.vehicles->front().id, "car");
  EXPECT_EQ(original.lane_view->half_width, 1.4);
}

TEST(NativeBranch, TheNextBranchOfTheGamesLaneNetwork) {
  struct Case {
    const char* name;
    bool branch, exempt, ends;
    const char* tag;
    bool is_branch;
  };
  const Case cases[] = {
      {"plain lane", false, false, false, "", false},
      {"branch", true, false, false, "", true},
      {"curve-exempt branch", true, true, false, "", false},
      {"branch end", true, false, true, "", false},
      {"branch end on a left lane", true, false, true, "l", true},
      {"branch end on a right lane", true, false, true, "r", true},
      {"branch end off the road", true, false, true, "off", false},
  };
  for (const Case& c : cases) {
    std::vector<native::LaneCurve> lanes(3, crossing_fixture::straight_lane(0, 0, 10, 0));
    lanes[1].junction_run = c.branch;
    lanes[1].curve_cap_exempt = c.exempt;
    lanes[1].run_stop = c.ends;
    lanes[1].tag = c.tag;
    const auto found = next_native_branch(lanes);
    EXPECT_EQ(found.has_value(), c.is_branch) << c.name;
    if (found) {
      EXPECT_EQ(*found, 1u) << c.name;
    }
  }
  EXPECT_FALSE(next_native_branch({}));
}

// Three lane records of a road heading north, the truck's lane (index 1) 1.75 m right of its
// centre line, and a registry whose records stand on the neighbouring lanes.
struct SideWorld {
  SideWorld() : lanes(records.road()) {
    lane = testing::straight_lane_curve(0, 0, 0, -100);
    lane.geometry.lateral_offset = 1.75;
    registry = testing::traffic_registry(records.b, {});
  }
  void vehicle_on(std::size_t index, float offset) {
    testing::VehicleRecord r;
    r.lane = lanes[index];
    testing::set_straight_lane(r, 0, 0, 0, 0, -100);
    r.lane_offset = offset;
    testing::registry_lane_records(records.b, registry,
                                   {testing::ai_vehicle(records.b, native::compiled_eut2_build(), r)});
  }
  std::optional<double> resolve(double e, const GpsDriveMemory& memory, std::uint64_t from = 0) const {
    const auto image = records.b.memory();
    const GameLaneAccess game{*image, test::kBase, native::compiled_eut2_build()};
    return resolve_side_offset(e, from ? from : lanes[1], lane, memory, game, registry);
  }
  LaneRecords records;
  std::array<std::uint64_t, 3> lanes;
  native::LaneCurve lane;
  std::uint64_t registry = 0;
};

TEST(SideOffset, TheLaneBesideTheTruck) {
  struct Case {
    const char* name;
    double e;
    std::optional<float> vehicle_right;  // a record on the right lane at this offset
    std::optional<double> width;
    std::optional<double> offset;
  };
  const Case cases[] = {
      {"a lane at e itself", 3.3, std::nullopt, std::nullopt, 3.3},
      {"far: measured", 8, 4.95f, std::nullopt, 3.2},
      {"far: remembered width", 8, std::nullopt, 3.4, 3.4},
      {"far: standard width", 8, std::nullopt, std::nullopt, 3.75},
      {"far left: standard width", -8, std::nullopt, std::nullopt, -3.75},
  };
  for (const Case& c : cases) {
    SideWorld w;
    if (c.vehicle_right) w.vehicle_on(2, *c.vehicle_right);
    GpsDriveMemory memory;
    memory.lane_width_m = c.width;
    const auto got = w.resolve(c.e, memory);
    ASSERT_EQ(got.has_value(), c.offset.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.offset, 1e-5) << c.name;
    }
  }
}

TEST(SideOffset, NoLaneOnThatSide) {
  SideWorld w;
  GpsDriveMemory memory;
  // From the rightmost lane the lane on the right exists only by reverse numbering, which
  // counts: it is the truck's own lane's index.
  EXPECT_TRUE(w.resolve(3.5, memory, w.lanes[2]));
  EXPECT_FALSE(w.resolve(3.5, memory, test::kUnmapped));
  // While a manoeuvre runs the lane looked from is the manoeuvre's.
  memory.maneuver_active = true;
  memory.maneuver_lane = test::kUnmapped;
  EXPECT_FALSE(w.resolve(3.5, memory));
  memory.maneuver_lane = w.lanes[0];
  EXPECT_TRUE(w.resolve(3.5, memory, test::kUnmapped));
}

TEST(PassRoom, WithoutAJunctionOrOnALongStretch) {
  testing::ImageBuilder b;
  const auto memory = b.memory();
  const std::vector<native::LaneCurve> stretch{crossing_fixture::straight_lane(0, 0, 300, 0)};
  // One route item of the truck and one beyond that cannot be read.
  std::vector<native::itinerary::RouteItem> route(2);
  route[0].start = {0, 0};
  route[0].end = {300, 0};
  route[0].item = test::kUnmapped;
  route[1].start = {300, 0};
  route[1].end = {400, 0};
  route[1].item = test::kUnmapped + 0x1000;
  struct Case {
    const char* name;
    bool junction_ahead;
    double stretch_m;
    bool ok;
  };
  const Case cases[] = {
      {"no junction ahead", false, 300, true},
      {"junction beyond a 450 m stretch", true, 450, true},
      {"junction, the route cannot be followed", true, 449, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pass_room_ok(*memory, c.junction_ahead, true, 0, route, stretch, c.stretch_m, 64, -4.5), c.ok)
        << c.name;
}

}  // namespace
}  // namespace drovara::gps::gps_drive
