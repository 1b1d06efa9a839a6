// The lateral decisions of the GPS drive step through run_step on a two-lane road of the fake
// game image: a route merge before a junction that signals, starts and completes, merges held by
// traffic in the gap, the pass of a stopped car and the return after it, keeping right, and the
// wait at a native lane branch. Each tick the truck's blinker shows the side the previous tick
// asked for, as the control step's indicator request does.

#include "gps/lane_changes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gps/curve_caps.hpp"
#include "gps/lane_change_helpers.hpp"
#include "gps/lane_path_drive.hpp"
#include "native/game_build.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"
#include "support/two_lane_road.hpp"

namespace drovara::gps {
namespace lane_changes_test {

using testing::TwoLaneRoad;

const native::GameBuild& map_build() { return native::compiled_eut2_build(); }

// A car's box, 2 m wide and 5 m long, centred at (x, z), moving at (vx, vz).
native::TrafficVehicle car(const std::string& id, double x, double z, double vx = 0, double vz = 0) {
  native::TrafficVehicle v;
  v.id = id;
  v.x = x;
  v.z = z;
  v.vx = vx;
  v.vz = vz;
  v.speed = std::hypot(vx, vz);
  v.speed_known = true;
  v.chain_complete = true;
  native::UnitFootprint f;
  f.corners = {shm::Vec2{x - 1, z - 2.5}, shm::Vec2{x - 1, z + 2.5}, shm::Vec2{x + 1, z + 2.5},
               shm::Vec2{x + 1, z - 2.5}};
  f.forward_x = 0;
  f.forward_z = -1;
  v.footprints = {f};
  return v;
}

// A stopped car in the truck's lane, `ahead` metres along its path.
native::TrafficVehicle stopped_car_ahead(const std::string& id, double x, double z, double ahead) {
  native::TrafficVehicle v = car(id, x, z);
  v.in_path = true;
  v.same_lane = true;
  v.parked = true;
  v.path_distance = ahead;
  return v;
}

// The two-lane road with the truck, its memory and the tick's traffic.
struct TwoLaneWorld {
  void lay_out(const testing::TwoLaneRoadShape& shape) {
    b.pe_header(map_build());
    road = testing::two_lane_road(b, map_build(), shape);
    image = b.memory();
    inputs.lane_changes_allowed = true;
    memory.signals_enabled = true;
  }
  // R1's lane group holding only the left lane: no neighbour lane is found beside the truck.
  // Before put_truck, as the image is laid out again.
  void leave_right_lane_out_of_group() {
    const std::array<std::uint64_t, 1> lanes{road.left_lane};
    b.game_array(road.group + 640, to_bytes(lanes), 1);
    image = b.memory();
  }
  // A car of the game's traffic on R1's right lane at z, in the registry's lane records (not in the
  // tick's traffic picture). Before put_truck, as the image is laid out again.
  void car_on_right_lane_in_registry(double z) {
    testing::VehicleRecord r;
    r.lane = road.right_lane;
    testing::set_straight_lane(r, 0, 0, 0, 0, static_cast<float>(-road.first_road_m()));
    r.lane_offset = static_cast<float>(TwoLaneRoad::kRightOffset);
    r.travelled = static_cast<float>(-z);
    r.x = TwoLaneRoad::kRightOffset;
    r.z = z;
    testing::registry_lane_records(b, road.registry, {testing::ai_vehicle(b, map_build(), r)});
    image = b.memory();
  }
  static std::vector<std::uint8_t> to_bytes(std::span<const std::uint64_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 8);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
  }
  // The truck on R1's right or left lane at (x, z), heading north at `v` m/s.
  void put_truck(bool right_lane, double x, double z, float v) {
    const testing::VehicleRecord record = testing::two_lane_truck_record(road, map_build(), right_lane, x, z);
    image->write(road.proxy, testing::vehicle_record_bytes(record));
    frame.game_id = "eut2";
    frame.game_process_id = testing::FakeGameMemory::kPid;
    frame.session_id = 7;
    frame.pos_x = x;
    frame.pos_z = z;
    frame.heading = 0;
    frame.speed_ms = v;
    frame.gear_displayed = 1;
    frame.nav_distance_m = static_cast<float>(road.route_m() + z);
  }
  // One step at `now`: the control step's copies go in first, and the blinker the step asks for
  // shows from the next tick on.
  GpsStepOutput step(double now) {
    native::TrafficSnapshot snapshot;
    snapshot.status = "available";
    snapshot.lane_view = native::PlayerLaneView{};
    snapshot.vehicles = vehicles;
    memory.traffic = gps_drive::clone_traffic_snapshot(snapshot);
    memory.reference_speed_ms = reference_speed;
    memory.signals_enabled = true;
    GpsStepServices services;
    services.drive = &drive;
    services.builds = &builds;
    services.open_process = testing::opener_over(image.get());
    GpsStepOutput out = gps_drive::run_step(frame, inputs, &memory, cache, now, services);
    frame.truck_flags = 0;
    if (memory.signal_side == "l") frame.truck_flags |= 1u << *shm::truck_flag_bit("lblinker");
    if (memory.signal_side == "r") frame.truck_flags |= 1u << *shm::truck_flag_bit("rblinker");
    return out;
  }
  // Steps every 0.1 s from `from` while the step holds its lane for the blinker, at most `limit`
  // seconds; the time of the first step that does not (infinity when none came).
  double step_while_signalling(double from, double limit, GpsStepOutput& out) {
    for (int k = 0; k <= static_cast<int>(std::lround(limit * 10)); ++k) {
      const double now = from + 0.1 * k;
      out = step(now);
      if (out.state != "CHECK LANE" || memory.cap_reason != "signalling") return now;
    }
    return std::numeric_limits<double>::infinity();
  }

  testing::ImageBuilder b;
  TwoLaneRoad road;
  std::unique_ptr<testing::FakeGameMemory> image;
  LanePathDrive drive;
  GpsStepInputs inputs;
  GpsDriveMemory memory;
  shm::TelemetrySnapshot frame;
  native::ItineraryCache cache;
  native::GameBuilds builds = native::compiled_game_builds();
  std::vector<native::TrafficVehicle> vehicles;
  double reference_speed = 0;
};

class TwoLaneDrive : public ::testing::Test, public TwoLaneWorld {};

// ---- route merges before a junction ----

TEST_F(TwoLaneDrive, ARouteMergeSignalsStartsAndCompletesInTheRoutesLane) {
  lay_out({200, true});
  put_truck(false, TwoLaneRoad::kLeftOffset, -100, 10);  // 100 m before J1: the urgent hold
  GpsStepOutput out = step(10.0);
  EXPECT_EQ(out.state, "CHECK LANE");
  EXPECT_EQ(memory.cap_reason, "signalling");
  EXPECT_EQ(memory.signal_side, "r");
  ASSERT_TRUE(memory.merge_need_key);
  EXPECT_EQ(memory.merge_need_key->route_item, road.j1);
  EXPECT_EQ(memory.merge_need_key->offset_dm, 35);
  EXPECT_FALSE(memory.maneuver_active);

  // The blinker shows from the next tick on; held 0.2 s, the merge starts.
  const double started = step_while_signalling(10.1, 2.0, out);
  EXPECT_NEAR(started, 10.3, 0.1 + 1e-6);
  EXPECT_EQ(out.state, "LANE CHANGE");
  EXPECT_EQ(memory.cap_reason, "route merge started");
  EXPECT_TRUE(memory.maneuver_active);
  EXPECT_EQ(memory.maneuver_kind, "route");
  EXPECT_DOUBLE_EQ(memory.maneuver_offset_m, 3.5);
  EXPECT_EQ(memory.maneuver_lane, road.left_lane);
  EXPECT_TRUE(std::isinf(out.speed_cap_ms));
  ASSERT_TRUE(out.steer);
  EXPECT_LT(*out.steer, 0) << "steering right, towards the route's lane";
  ASSERT_TRUE(out.lanes);
  ASSERT_EQ(out.lanes->size(), 2u) << "the truck's lane and J1's lane the route continues on";
  EXPECT_DOUBLE_EQ((*out.lanes)[1].geometry.start.x, TwoLaneRoad::kRightOffset);

  // Halfway across, still on the left lane's record: the step follows the target lane, neither
  // taking the wheel away nor recentring onto the lane left behind.
  put_truck(false, 3.5, -105, 10);
  out = step(started + 0.5);
  ASSERT_TRUE(out.steer) << out.state;
  EXPECT_EQ(out.state, "LANE CHANGE");
  EXPECT_LT(*out.steer, 0);
  EXPECT_TRUE(memory.maneuver_active);
  ASSERT_TRUE(out.lanes);
  EXPECT_NEAR((*out.lanes)[0].geometry.lateral_offset, TwoLaneRoad::kRightOffset, 1e-6);

  // On the right lane's record at its line: the merge is complete and the path goes through J1.
  put_truck(true, TwoLaneRoad::kRightOffset, -110, 10);
  out = step(started + 1.0);
  EXPECT_EQ(out.state, "GPS STEER");
  EXPECT_FALSE(memory.maneuver_active);
  EXPECT_DOUBLE_EQ(memory.maneuver_ended_at, started + 1.0);
  ASSERT_TRUE(out.lanes);
  EXPECT_GE(out.lanes->size(), 2u);
  EXPECT_FALSE(memory.merge_need_key) << "no wait this step: the need is forgotten";
}

TEST(TwoLaneMerge, TheBlinkerIsHeldLongerWithMoreRoomBeforeTheJunction) {
  struct Row {
    const char* name;
    double z;      // the truck's place: room = 200 + z
    double hold;   // tuning default
  };
  const Row rows[] = {
      // The normal hold gives way to the medium one once the need is 0.6 s old.
      {"190 m of room: the normal hold, then the medium one", -10, 0.7},
      {"150 m of room: the medium hold", -50, 0.7},
      {"100 m of room: the urgent hold", -100, 0.2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TwoLaneWorld w;
    w.lay_out({200, true});
    w.put_truck(false, TwoLaneRoad::kLeftOffset, r.z, 10);
    GpsStepOutput out = w.step(10.0);
    ASSERT_EQ(w.memory.cap_reason, "signalling");
    // The blinker shows from 10.1 on.
    const double started = w.step_while_signalling(10.1, 4.0, out);
    EXPECT_NEAR(started - 10.1, r.hold, 0.1 + 1e-6);
    EXPECT_EQ(w.memory.cap_reason, "route merge started");
  }
}

TEST(TwoLaneMerge, ARouteMergeWaitsForTheGapAndTheLanes) {
  struct Row {
    const char* name;
    std::vector<native::TrafficVehicle> traffic;
    bool lane_changes = true;
    std::string reason;
  };
  const double z = -60;  // the truck's place, 140 m before J1, at 10 m/s
  const Row rows[] = {
      {"a car beside the truck in the route's lane", {car("beside", 5.25, z - 2, 0, -10)}, true, "traffic gap"},
      {"a car 20 m back closing at 10 m/s", {car("closing", 5.25, z + 20 + 2.5, 0, -20)}, true, "traffic gap"},
      {"the same car at the truck's speed", {car("along", 5.25, z + 20 + 2.5, 0, -10)}, true, "signalling"},
      {"the same car slower than the truck", {car("slower", 5.25, z + 20 + 2.5, 0, -6)}, true, "signalling"},
      {"a car in the truck's own lane just ahead", {car("ahead", 1.75, z - 9, 0, -10)}, true, "traffic gap"},
      {"lane changes switched off", {}, false, "lane topology"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TwoLaneWorld w;
    w.lay_out({200, true});
    w.inputs.lane_changes_allowed = r.lane_changes;
    w.put_truck(false, TwoLaneRoad::kLeftOffset, z, 10);
    w.vehicles = r.traffic;
    const GpsStepOutput out = w.step(10.0);
    EXPECT_EQ(out.state, "CHECK LANE");
    EXPECT_EQ(w.memory.cap_reason, r.reason);
    EXPECT_FALSE(w.memory.maneuver_active);
    ASSERT_TRUE(out.steer);
    if (r.reason != "signalling") {
      EXPECT_LT(out.speed_cap_ms, std::numeric_limits<double>::infinity()) << "slowing for the lane's end";
    }
  }
}

TEST_F(TwoLaneDrive, ACarClosingFromBehindDelaysTheMergeUntilItHasPassed) {
  lay_out({200, true});
  const double z = -60;
  put_truck(false, TwoLaneRoad::kLeftOffset, z, 10);
  // 20 m back at 20 m/s: it passes the standing picture of the truck at 10 m/s relative. The
  // blinker goes on meanwhile (the lanes are there), so the merge starts as soon as the gap opens.
  double started = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 100 && std::isinf(started); ++k) {
    const double now = 10 + 0.1 * k;
    const double car_z = z + 22.5 - 1.0 * k;
    vehicles = {car("closing", 5.25, car_z, 0, -20)};
    const GpsStepOutput out = step(now);
    if (memory.maneuver_active) {
      started = now;
      EXPECT_EQ(out.state, "LANE CHANGE");
      EXPECT_LT(car_z + 2.5, z - 4.0) << "the car is ahead of the truck's front, out of the merge's way";
    } else {
      EXPECT_EQ(out.state, "CHECK LANE") << now;
      EXPECT_EQ(memory.cap_reason, "traffic gap") << now;
      EXPECT_EQ(memory.signal_side, "r") << now;
    }
  }
  EXPECT_GT(started, 11.0) << "held while the car closed in";
  EXPECT_TRUE(std::isfinite(started));
}

TEST_F(TwoLaneDrive, AMergeTooCloseToTheJunctionWaitsWithSpeedOrDistance) {
  // 20 m of room at 20 m/s: a started merge would need max(1.15 × 20, 15) = 23 m.
  lay_out({200, true});
  put_truck(false, TwoLaneRoad::kLeftOffset, -180, 20);
  frame.nav_distance_m = 200;
  GpsStepOutput out = step(10.0);
  ASSERT_EQ(memory.cap_reason, "signalling");
  for (double now = 10.1; now < 10.6; now += 0.1) out = step(now);
  EXPECT_EQ(out.state, "CHECK LANE");
  EXPECT_EQ(memory.cap_reason, "speed or distance");
  EXPECT_FALSE(memory.maneuver_active);
}

// Without a memory no lane change is possible on a path of two road lanes, and the merge need
// comes to nothing this step: the truck still slows for the end of its lanes before the junction
// rather than running on to it uncapped.
TEST(TwoLaneMerge, WithoutMemoryTheTruckSlowsForTheEndOfItsLanes) {
  TwoLaneWorld w;
  testing::TwoLaneRoadShape shape;
  shape.right_lane_only = true;
  shape.split_road = true;
  w.lay_out(shape);
  w.put_truck(false, TwoLaneRoad::kLeftOffset, -90, 10);
  GpsStepServices services;
  services.drive = &w.drive;
  services.builds = &w.builds;
  services.open_process = testing::opener_over(w.image.get());
  const GpsStepOutput out = gps_drive::run_step(w.frame, w.inputs, nullptr, w.cache, 10.0, services);
  ASSERT_TRUE(out.lanes);
  ASSERT_EQ(out.lanes->size(), 2u) << "R1's two road items, up to the junction";
  EXPECT_EQ(out.state, "WAIT ROUTE");
  // 110 m of lanes left at 10 m/s: the stop speed sqrt(4 (110 - 6 - 9)).
  EXPECT_NEAR(out.speed_cap_ms, std::sqrt(4.0 * 95), 1e-6);
  ASSERT_TRUE(out.steer);
}

// Where no neighbour lane is found beside the truck and the junction does not confirm the route's
// lane, a car of the game's traffic driving in it does; else the merge waits for the lane.
TEST(TwoLaneMerge, TheLiveTrafficConfirmsALaneTheLaneGroupDoesNotShow) {
  struct Row {
    const char* name;
    std::optional<double> car_z;  // a car in the route's lane, in the registry's lane records
    std::string reason;
  };
  const Row rows[] = {
      {"no car in the route's lane: the lane is unconfirmed", std::nullopt, "lane topology"},
      {"a car far ahead in the route's lane confirms it", -180.0, "signalling"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TwoLaneWorld w;
    w.lay_out({200, true});
    w.leave_right_lane_out_of_group();
    if (r.car_z) w.car_on_right_lane_in_registry(*r.car_z);
    w.put_truck(false, TwoLaneRoad::kLeftOffset, -60, 10);  // 140 m before J1: beyond the unconfirmed room
    const GpsStepOutput out = w.step(10.0);
    EXPECT_EQ(out.state, "CHECK LANE");
    EXPECT_EQ(w.memory.cap_reason, r.reason);
    EXPECT_FALSE(w.memory.maneuver_active);
  }
}

// J1's lane the route continues on begins 7 m right of the truck's lane, beyond one lane change:
// the lane beside the truck is looked for again, and the merge aims at it, at the spacing the
// game's traffic shows or else at a standard lane width.
TEST(TwoLaneMerge, ARouteLaneFarAsideIsFoundAgainBesideTheTruck) {
  struct Row {
    const char* name;
    bool car_in_right_lane;
    double offset;
  };
  const Row rows[] = {
      {"nothing measures the spacing: a standard lane", false, 3.75},
      {"a car in the right lane shows the spacing", true, 3.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TwoLaneWorld w;
    testing::TwoLaneRoadShape shape;
    shape.right_lane_only = true;
    shape.junction_lane_x = TwoLaneRoad::kLeftOffset + 7.0;
    w.lay_out(shape);
    if (r.car_in_right_lane) w.car_on_right_lane_in_registry(-180);
    w.put_truck(false, TwoLaneRoad::kLeftOffset, -60, 10);
    GpsStepOutput out = w.step(10.0);
    ASSERT_EQ(w.memory.cap_reason, "signalling") << out.state;
    ASSERT_TRUE(w.memory.merge_need_key);
    EXPECT_EQ(w.memory.merge_need_key->offset_dm, std::llround(10 * r.offset));
    EXPECT_EQ(w.memory.signal_side, "r");
    const double started = w.step_while_signalling(10.1, 2.0, out);
    EXPECT_NEAR(started - 10.1, 0.2, 0.1 + 1e-6) << "found again through the junction's paths: the urgent hold";
    EXPECT_EQ(out.state, "LANE CHANGE");
    EXPECT_TRUE(w.memory.maneuver_active);
    EXPECT_NEAR(w.memory.maneuver_offset_m, r.offset, 1e-6);
  }
}

// Without a memory the game's traffic both shows the route's lane and clears the gap: the truck
// changes lanes where the lane is shown and nothing of the game's traffic is near.
TEST(TwoLaneMerge, WithoutMemoryTheLiveTrafficDecidesTheMerge) {
  struct Row {
    const char* name;
    std::optional<double> car_z;
    bool changes;
  };
  const Row rows[] = {
      {"no car shows the lane", std::nullopt, false},
      {"a car 10 m ahead in the lane: no gap", -70.0, false},
      {"a car 120 m ahead in the lane: lane shown and gap free", -180.0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TwoLaneWorld w;
    w.lay_out({200, true});
    if (r.car_z) w.car_on_right_lane_in_registry(*r.car_z);
    w.put_truck(false, TwoLaneRoad::kLeftOffset, -60, 10);
    GpsStepServices services;
    services.drive = &w.drive;
    services.builds = &w.builds;
    services.open_process = testing::opener_over(w.image.get());
    const GpsStepOutput out = gps_drive::run_step(w.frame, w.inputs, nullptr, w.cache, 10.0, services);
    ASSERT_TRUE(out.steer) << out.state;
    if (r.changes) {
      EXPECT_EQ(out.state, "LANE CHANGE");
      EXPECT_LT(*out.steer, 0) << "steering right, towards the route's lane";
      EXPECT_TRUE(std::isinf(out.speed_cap_ms));
    } else {
      EXPECT_EQ(out.state, "CHECK LANE");
      EXPECT_LT(out.speed_cap_ms, std::numeric_limits<double>::infinity());
    }
  }
}

// The merge seam itself on the two-lane road: the step's path and the route merge need given by
// hand, the truck on R1's left lane.
struct MergeSeam : TwoLaneWorld {
  explicit MergeSeam(const testing::TwoLaneRoadShape& shape, double truck_z, float v) {
    lay_out(shape);
    put_truck(false, TwoLaneRoad::kLeftOffset, truck_z, v);
    memory.chain_complete = true;
    memory.chain_length_m = 20;
    memory.traffic.status = "available";
    memory.traffic.lane_view = native::PlayerLaneView{};
    memory.traffic.vehicles = std::vector<native::TrafficVehicle>{};
    player.lane_address = road.left_lane;
    player.vehicle_address = road.proxy;
    s.reader = image.get();
    s.build = {testing::ImageBuilder::kModuleBase, &map_build()};
    s.telemetry = &frame;
    s.inputs = &inputs;
    s.memory = &memory;
    s.player = &player;
    s.route = &route;
    s.registry = road.registry;
    s.now = 10.0;
    s.lane_horizon_m = 250;
    s.cap = std::numeric_limits<double>::infinity();
  }
  // A lane of R1 `offset` m right of the centre line from z0 to z1 (north is -z).
  static native::LaneCurve r1_lane(double z0, double z1, double offset = TwoLaneRoad::kLeftOffset) {
    native::LaneCurve l = testing::straight_lane_curve(0, static_cast<float>(z0), 0, static_cast<float>(z1));
    l.geometry.lateral_offset = offset;
    return l;
  }
  void need_merge(double e) {
    RouteMergeNeed need;
    need.junction_item = road.j1;
    need.offset_m = e;
    need.junction_lanes = {r1_lane(-200, -230, TwoLaneRoad::kRightOffset)};
    s.route_merge = need;
  }
  std::optional<native::NativeError> decide() {
    own = s.path.front();
    s.truck_lane = &own;
    return gps_drive::decide_lane_changes(s);
  }
  native::itinerary::PlayerLane player;
  native::itinerary::GpsRoute route;
  native::LaneCurve own;
  LaneChangeStep s;
};

// The truck's own lanes shift sideways before the junction: the move into the lane beside it is
// made over the lanes that keep their offset, and the path is cut after them.
TEST(TwoLaneMergeSeam, ALaneShiftCutsThePathAfterItsContinuousLanes) {
  struct Row {
    const char* name;
    double t;                  // the truck's place on its 100 m lane
    bool shift_after_second;   // a lane of R1 continuing the first one before the shift
    bool shifted;              // the last lane's offset starts 1 m further left
    bool lane_changes;
    std::size_t path_after;    // 0: no merge this step
  };
  const Row rows[] = {
      {"the shift after 100 m of continuous lanes: cut there", 0.4, true, true, true, 2},
      {"no shift: the merge goes on over the whole path", 0.4, true, false, true, 3},
      {"only 10 m before the shift: no merge", 0.9, false, true, true, 0},
      {"lane changes off: no merge", 0.4, true, true, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MergeSeam w({200, false}, -40, 10);
    w.inputs.lane_changes_allowed = r.lane_changes;
    w.s.t = r.t;
    w.s.path = {MergeSeam::r1_lane(0, -100)};
    if (r.shift_after_second) w.s.path.push_back(MergeSeam::r1_lane(-100, -140));
    w.s.path.push_back(MergeSeam::r1_lane(w.s.path.back().geometry.end.z, -200, r.shifted ? 0.75 : 1.75));
    const std::size_t before = w.s.path.size();
    w.need_merge(TwoLaneRoad::kRightOffset - TwoLaneRoad::kLeftOffset);
    ASSERT_FALSE(w.decide());
    if (r.path_after == 0) {
      EXPECT_FALSE(w.s.check_lane);
      EXPECT_FALSE(w.s.route_change_pending);
      EXPECT_EQ(w.s.path.size(), before);
      EXPECT_EQ(w.s.lateral_target, std::optional<double>(0.0));
      EXPECT_TRUE(std::isinf(w.s.cap));
      EXPECT_FALSE(w.memory.merge_need_key);
      continue;
    }
    EXPECT_EQ(w.s.path.size(), r.path_after);
    EXPECT_TRUE(w.s.check_lane);
    EXPECT_EQ(w.memory.cap_reason, "signalling");
    ASSERT_TRUE(w.memory.merge_need_key);
    EXPECT_EQ(w.memory.merge_need_key->offset_dm, 35);
  }
}

// A right merge that cannot be made this close to the junction while the gap is not free gives
// the junction up when the path goes on through it from the truck's own lane.
TEST(TwoLaneMergeSeam, ALateRightMergeEscapesAlongTheTrucksLane) {
  struct Row {
    const char* name;
    double truck_z;  // R1's lanes end at -200
    bool escapes;
  };
  const Row rows[] = {
      {"10 m before the junction: escapes", -190, true},
      {"30 m before the junction: waits for the gap", -170, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MergeSeam w({200, false}, r.truck_z, 10);
    w.memory.chain_complete = false;  // no gap is ever judged free
    w.s.t = -r.truck_z / 200;
    w.s.path = {MergeSeam::r1_lane(0, -200)};
    w.need_merge(3.5);
    ASSERT_FALSE(w.decide());
    if (r.escapes) {
      EXPECT_FALSE(w.s.check_lane);
      EXPECT_TRUE(w.s.route_change_pending);
      EXPECT_EQ(w.s.lateral_target, std::optional<double>(0.0));
      EXPECT_TRUE(std::isinf(w.s.cap));
      EXPECT_GT(w.s.path.size(), 1u) << "the path goes on through J1 from the left lane";
      EXPECT_FALSE(w.memory.merge_need_key);
      EXPECT_FALSE(w.memory.merge_need_since);
      EXPECT_FALSE(w.memory.signal_side);
    } else {
      EXPECT_TRUE(w.s.check_lane);
      EXPECT_EQ(w.memory.cap_reason, "traffic gap");
      EXPECT_LT(w.s.cap, std::numeric_limits<double>::infinity());
      EXPECT_EQ(w.s.path.size(), 1u);
    }
  }
}

// ---- passes, returns and keeping right on a long road ----

// The road runs 1500 m to J1, so the path at the pass's speeds does not reach the junction.
TEST_F(TwoLaneDrive, PassesASlowCarAndReturnsAfterIt) {
  lay_out({1500, false});
  reference_speed = 22;  // the pass of a moving car needs 22 m/s where no limit is known
  put_truck(true, TwoLaneRoad::kRightOffset, -50, 15);
  native::TrafficVehicle slow = car("slow", TwoLaneRoad::kRightOffset, -110, 0, -10);
  slow.in_path = true;
  slow.same_lane = true;
  slow.along_speed = 10;
  slow.path_distance = 60;
  vehicles = {slow};
  GpsStepOutput out = step(10.0);
  EXPECT_EQ(out.state, "CHECK LANE");
  EXPECT_EQ(memory.cap_reason, "signalling");
  EXPECT_EQ(memory.signal_side, "l");
  EXPECT_EQ(memory.obstacle_note, "slow");

  double started = step_while_signalling(10.1, 4.0, out);
  EXPECT_NEAR(started - 10.1, 2.2, 0.1 + 1e-6);
  EXPECT_EQ(out.state, "LANE CHANGE");
  EXPECT_EQ(memory.cap_reason, "pass merge started");
  EXPECT_EQ(memory.maneuver_kind, "pass");
  EXPECT_NEAR(memory.maneuver_offset_m, -3.5, 1e-6) << "J1's entry lane beside the truck's measures the lane";
  ASSERT_TRUE(memory.pass_origin);
  EXPECT_DOUBLE_EQ(memory.pass_origin->origin_offset_m, TwoLaneRoad::kRightOffset);
  EXPECT_EQ(memory.pass_origin->passed_note, "slow");
  ASSERT_TRUE(out.steer);
  EXPECT_GT(*out.steer, 0) << "pulling out to the left";

  // Still on the right lane's record a tick later: inside the pass's window, towards the target.
  out = step(started + 0.1);
  ASSERT_TRUE(out.steer) << out.state;
  EXPECT_EQ(out.state, "LANE CHANGE");
  EXPECT_GT(*out.steer, 0);
  EXPECT_TRUE(memory.maneuver_active);
  ASSERT_TRUE(out.lanes);
  EXPECT_NEAR((*out.lanes)[0].geometry.lateral_offset, TwoLaneRoad::kLeftOffset, 1e-6);

  // Drifting 0.2 m outward as the pass begins keeps the wheel: the move's window is measured
  // from the lane it left, though the step now tracks the target lane 3.7 m away.
  put_truck(true, TwoLaneRoad::kRightOffset + 0.2, -52, 15);
  out = step(started + 0.2);
  EXPECT_EQ(out.state, "LANE CHANGE");
  ASSERT_TRUE(out.steer);
  EXPECT_GT(*out.steer, 0);

  // In the left lane: the pass is complete, the passed car is remembered.
  put_truck(false, TwoLaneRoad::kLeftOffset, -80, 15);
  out = step(started + 3);
  EXPECT_FALSE(memory.maneuver_active);
  ASSERT_TRUE(memory.pass_origin);
  // Beside the car: no return yet.
  put_truck(false, TwoLaneRoad::kLeftOffset, -112, 15);
  out = step(started + 5);
  EXPECT_EQ(out.state, "GPS STEER");
  EXPECT_FALSE(memory.maneuver_active);

  // Well past it: the return signals right, then starts.
  put_truck(false, TwoLaneRoad::kLeftOffset, -200, 15);
  out = step(started + 10);
  EXPECT_EQ(out.state, "CHECK LANE");
  EXPECT_EQ(memory.cap_reason, "signalling");
  EXPECT_EQ(memory.signal_side, "r");
  started = step_while_signalling(started + 10.1, 4.0, out);
  EXPECT_EQ(memory.cap_reason, "return merge started");
  EXPECT_EQ(memory.maneuver_kind, "return");
  EXPECT_NEAR(memory.maneuver_offset_m, 3.5, 1e-6);
  EXPECT_EQ(out.state, "LANE CHANGE");

  // Back in the right lane: the return completes and the pass is forgotten.
  put_truck(true, TwoLaneRoad::kRightOffset, -250, 15);
  out = step(started + 3);
  EXPECT_FALSE(memory.maneuver_active);
  EXPECT_FALSE(memory.pass_origin);
  EXPECT_EQ(out.state, "GPS STEER");
}

// A stopped car is passed only with the lanes of the path checked: with J1's lanes in the path
// (the road is too short for the path to stop before the junction) the pass is dropped.
TEST_F(TwoLaneDrive, NoPassIntoAJunctionAhead) {
  lay_out({450, false});
  reference_speed = 20;
  put_truck(true, TwoLaneRoad::kRightOffset, -50, 15);
  vehicles = {stopped_car_ahead("parked:1", TwoLaneRoad::kRightOffset, -110, 60)};
  const GpsStepOutput out = step(10.0);
  EXPECT_EQ(out.state, "GPS STEER");
  EXPECT_FALSE(memory.maneuver_active);
  EXPECT_FALSE(memory.obstacle_note) << "the dropped pass forgets its obstacle";
  EXPECT_FALSE(memory.signal_side);
}

// A blocked static obstacle is passed without those lane checks, and returned from once it is
// no longer reported blocked and the rig has cleared it.
TEST_F(TwoLaneDrive, PassesABlockedStaticObstacleAndReturnsOnceItIsCleared) {
  lay_out({450, false});
  reference_speed = 20;
  put_truck(true, TwoLaneRoad::kRightOffset, -50, 15);
  memory.static_obstacle = StaticObstacleNote{"blocked", "cones", 60};
  GpsStepOutput out = step(10.0);
  EXPECT_EQ(memory.cap_reason, "signalling");
  EXPECT_EQ(memory.obstacle_note, "static:cones");
  double started = step_while_signalling(10.1, 4.0, out);
  EXPECT_EQ(memory.cap_reason, "pass merge started");
  ASSERT_TRUE(memory.pass_origin);
  ASSERT_TRUE(memory.pass_origin->start_position);
  EXPECT_DOUBLE_EQ(memory.pass_origin->start_position->second, -50);

  put_truck(false, TwoLaneRoad::kLeftOffset, -80, 15);
  out = step(started + 3);
  ASSERT_FALSE(memory.maneuver_active);
  struct Row {
    const char* name;
    double z;
    bool blocked;
    bool returns;
  };
  // The rig, 60 m to the obstacle and 18 m more from the pass's start at -50.
  const double clear_z = -50 - memory.chain_length_m - 60 - 18;
  const Row rows[] = {
      {"still reported blocked", clear_z - 5, true, false},
      {"not yet past it with the whole rig", clear_z + 5, false, false},
      {"past it and no longer blocked", clear_z - 5, false, true},
  };
  double now = started + 5;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    memory.static_obstacle = r.blocked ? std::optional(StaticObstacleNote{"blocked", "cones", 5}) : std::nullopt;
    put_truck(false, TwoLaneRoad::kLeftOffset, r.z, 15);
    step(now);
    now += 1;
    EXPECT_EQ(memory.signal_side == "r", r.returns);
  }
}
TEST_F(TwoLaneDrive, ACarInThePassingLaneHoldsThePass) {
  lay_out({1500, false});
  reference_speed = 20;
  put_truck(true, TwoLaneRoad::kRightOffset, -50, 15);
  vehicles = {stopped_car_ahead("parked:1", TwoLaneRoad::kRightOffset, -110, 60),
              car("overtaking", TwoLaneRoad::kLeftOffset, -45, 0, -15)};
  const GpsStepOutput out = step(10.0);
  EXPECT_FALSE(memory.maneuver_active);
  EXPECT_NE(memory.cap_reason, "signalling");
  EXPECT_FALSE(memory.signal_side);
  EXPECT_EQ(out.state, "GPS STEER");
}

TEST_F(TwoLaneDrive, KeepsRightOnceTheRightLaneHasStayedFree) {
  lay_out({1500, false});
  reference_speed = 15;
  put_truck(false, TwoLaneRoad::kLeftOffset, -50, 15);
  GpsStepOutput out = step(10.0);
  EXPECT_EQ(out.state, "GPS STEER");
  ASSERT_TRUE(memory.keep_right_clear_since);
  // Free for 3 s, then the blinker for 2.2 s.
  double signalled_from = std::numeric_limits<double>::infinity();
  double started = std::numeric_limits<double>::infinity();
  for (double now = 10.1; now < 20 && std::isinf(started); now += 0.1) {
    out = step(now);
    if (memory.cap_reason == "signalling" && std::isinf(signalled_from)) signalled_from = now;
    if (memory.maneuver_active) started = now;
  }
  EXPECT_NEAR(signalled_from, 13.0, 0.1 + 1e-6);
  EXPECT_NEAR(started - signalled_from, 2.3, 0.1 + 1e-6);
  EXPECT_EQ(memory.cap_reason, "keep_right merge started");
  EXPECT_EQ(memory.maneuver_kind, "keep_right");
  EXPECT_NEAR(memory.maneuver_offset_m, 3.5, 1e-6);
  EXPECT_EQ(out.state, "LANE CHANGE");
}

TEST_F(TwoLaneDrive, ASlowCarInTheRightLaneKeepsTheTruckLeft) {
  lay_out({1500, false});
  reference_speed = 15;
  put_truck(false, TwoLaneRoad::kLeftOffset, -50, 15);
  vehicles = {car("slow", TwoLaneRoad::kRightOffset, -120, 0, -5)};
  for (double now = 10; now < 16; now += 0.1) {
    step(now);
    ASSERT_FALSE(memory.maneuver_active) << now;
    ASSERT_NE(memory.cap_reason, "signalling") << now;
  }
  EXPECT_FALSE(memory.keep_right_clear_since);
}

// ---- native lane branches ----

// The junction-turn map (scenario_s3): R1 into J3, whose entry lane forks; the route leaves by
// the "l" branch, a branch of the game's own lane network. The truck 60 m before J3 at 10 m/s.
TEST(NativeLaneBranchOnMap, TheForkAheadWaitsUnlessItsWayIsClear) {
  struct Row {
    const char* name;
    bool picture;  // an available traffic picture
    std::vector<native::TrafficVehicle> traffic;
    bool capped;
  };
  const Row rows[] = {
      {"no traffic picture", false, {}, true},
      {"nothing around the truck", true, {}, false},
      {"a car standing in the fork", true, {car("fork", -0.5, -130)}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::ImageBuilder b;
    b.pe_header(map_build());
    testing::scenario_s3(b);
    testing::truck_on_road(b, map_build(), testing::game_lane(b, map_build(), 100), 1.75, -60);
    const auto image = b.memory();
    shm::TelemetrySnapshot f;
    f.game_id = "eut2";
    f.game_process_id = testing::FakeGameMemory::kPid;
    f.pos_x = 1.75;
    f.pos_z = -60;
    f.speed_ms = 10;
    f.nav_distance_m = 180 + 40;
    GpsDriveMemory memory;
    if (r.picture) {
      memory.traffic.status = "available";
      memory.traffic.lane_view = native::PlayerLaneView{};
      memory.traffic.vehicles = r.traffic;
    }
    LanePathDrive drive;
    const native::GameBuilds builds = native::compiled_game_builds();
    GpsStepServices services;
    services.drive = &drive;
    services.builds = &builds;
    services.open_process = testing::opener_over(image.get());
    native::ItineraryCache cache;
    const GpsStepOutput out = gps_drive::run_step(f, GpsStepInputs{}, &memory, cache, 10.0, services);
    ASSERT_TRUE(out.steer) << out.state;
    if (r.capped) {
      EXPECT_EQ(out.state, "CHECK LANE");
      EXPECT_EQ(memory.cap_reason, "traffic gap at native lane branch");
      EXPECT_LT(out.speed_cap_ms, 10.0);
    } else {
      EXPECT_EQ(out.state, "GPS STEER");
      EXPECT_TRUE(std::isinf(out.speed_cap_ms));
    }
  }
}

// The phase seam itself.

TEST(NativeLaneBranch, CappedUnlessTheBranchIsClear) {
  testing::ImageBuilder b;
  b.pe_header(map_build());
  const auto image = b.memory();
  native::LaneCurve own = testing::straight_lane_curve(0, 0, 0, -100);
  own.geometry.lateral_offset = 1.75;
  native::LaneCurve branch = testing::straight_lane_curve(0, -100, 0, -130);
  branch.geometry.lateral_offset = 1.75;
  branch.tag = "r";
  branch.junction_run = true;
  branch.run_stop = true;
  struct Row {
    const char* name;
    bool chain_complete;
    bool branch_ahead;
    std::string traffic_status;
    bool capped;
  };
  const Row rows[] = {
      {"30 m ahead without a complete trailer chain", false, true, "available", true},
      {"30 m ahead, complete chain, no traffic", true, true, "available", false},
      {"30 m ahead without a traffic picture", true, true, "unavailable", true},
      {"no branch on the path", false, false, "available", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    shm::TelemetrySnapshot f;
    f.game_id = "eut2";
    f.pos_x = 1.75;
    f.pos_z = -70;
    f.speed_ms = 10;
    f.nav_distance_m = 500;
    GpsStepInputs inputs;
    inputs.lane_changes_allowed = true;
    GpsDriveMemory memory;
    memory.chain_complete = r.chain_complete;
    memory.chain_length_m = 20;
    memory.traffic.status = r.traffic_status;
    memory.traffic.lane_view = native::PlayerLaneView{};
    memory.traffic.vehicles = std::vector<native::TrafficVehicle>{};
    native::itinerary::PlayerLane player;
    native::itinerary::GpsRoute route;
    const native::GameBuilds builds = native::compiled_game_builds();
    LaneChangeStep s;
    s.reader = image.get();
    s.build = {testing::ImageBuilder::kModuleBase, &map_build()};
    s.telemetry = &f;
    s.inputs = &inputs;
    s.memory = &memory;
    s.player = &player;
    s.truck_lane = &own;
    s.route = &route;
    s.t = 0.7;
    s.path = {own};
    if (r.branch_ahead) s.path.push_back(branch);
    s.route_lanes = {own};
    s.cap = std::numeric_limits<double>::infinity();
    ASSERT_FALSE(gps_drive::decide_lane_changes(s));
    if (r.capped) {
      EXPECT_TRUE(s.check_lane);
      EXPECT_EQ(memory.cap_reason, "traffic gap at native lane branch");
      EXPECT_NEAR(s.cap, gps_drive::branch_gap_cap(30, 10, 0, false), 1e-9);
    } else {
      EXPECT_FALSE(s.check_lane);
      EXPECT_TRUE(std::isinf(s.cap));
    }
  }
}

}  // namespace lane_changes_test
}  // namespace drovara::gps
