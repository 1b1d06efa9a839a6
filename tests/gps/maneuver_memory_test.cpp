// The manoeuvre operations on the GPS drive memory: completion and cancellation of a running
// move, the reference lane carried to the next lane record, the measured offset, the blinker
// hold, the pass choice and its limits, the return after vehicle and static passes, keeping
// right, and the parallel lane at a junction entry over a fake image.

#include "gps/maneuver_memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "crossing_fixture.hpp"
#include "lane_record_fixture.hpp"
#include "support/image_builder.hpp"
#include "support/test_numbers.hpp"

namespace drovara::gps::gps_drive {
namespace {

using crossing_fixture::moving_car;
using crossing_fixture::straight_lane;
using crossing_fixture::traffic_with;
using crossing_fixture::truck_at;
using lane_record_fixture::LaneRecords;
using native::TrafficVehicle;
using test::kT0;

constexpr std::uint32_t kGame = 4242;  // truck_at's process and session
constexpr std::uint64_t kSession = 7;
// Length of the truck with its trailer, in metres. It enters the room a pass needs and the
// distance to drive before a return, so the worked sums below change with it.
constexpr double kRigM = 16.5;

std::vector<TrafficVehicle> none_vehicles() { return {}; }

// The truck's lane: east along z = 0 from x = -100 to x = 200; the right lane lies at +z.
native::LaneCurve east_lane(double offset = 0) {
  // The curve stays on z = 0 whatever the offset. The offset only says where the lane lies
  // relative to the route, so a test can change the truck's lane record without moving the
  // geometry that is compared with the reference lane.
  native::LaneCurve l = straight_lane(-100, 0, 200, 0);
  l.geometry.lateral_offset = offset;
  return l;
}

// The truck at (x, z) heading `turn` radians off east, towards +z.
shm::TelemetrySnapshot truck_pose(double x, double z, double turn = 0, double speed = 20) {
  shm::TelemetrySnapshot t = truck_at(x, speed);
  t.pos_z = z;
  // Heading counts in full turns, with 0.75 as east. Turning towards +z lowers it, so a quarter
  // turn gives 0.75 - 0.25 = 0.5, which is south.
  t.heading = static_cast<float>(0.75 - turn / (2 * std::numbers::pi));
  return t;
}

// Gives a memory with one move already started along the east lane. The reference lane has offset
// 0, so `offset` is also the z of the target line. The lane width is filled in first, which lets
// later checks see whether it survives a reset.
GpsDriveMemory running(std::string_view kind, double offset, double now = kT0) {
  GpsDriveMemory m;
  m.lane_width_m = 3.4;
  start_maneuver(m, east_lane(), offset, kind, now, kGame, kSession);
  return m;
}

TEST(ManeuverStart, RecordsTheMoveAndKeepsTheLaneRecord) {
  GpsDriveMemory m;
  // The lane record is written before the start call, so starting a move must leave it as it was
  // found. It is no real address here, only a value that can be recognised afterwards.
  m.maneuver_lane = 77;
  start_maneuver(m, east_lane(), -3.5, "pass", kT0, kGame, kSession);
  EXPECT_TRUE(m.maneuver_active);
  EXPECT_EQ(m.maneuver_kind, "pass");
  EXPECT_EQ(m.maneuver_offset_m, -3.5);
  EXPECT_EQ(m.maneuver_started_at, kT0);
  ASSERT_TRUE(m.maneuver_owner);
  EXPECT_EQ(m.maneuver_owner->game_process_id, kGame);
  EXPECT_EQ(m.maneuver_owner->session_id, kSession);
  EXPECT_EQ(m.maneuver_lane, 77u);
  EXPECT_TRUE(m.has_lane_maneuver());
}

TEST(ManeuverTarget, CompletesNearTheTargetLine) {
  // Target 3.5 m right (z = 3.5); the truck stands `d` m off it, heading `angle` off the line.
  struct Case {
    const char* name;
    std::string kind;
    double d, dot;
    double current_offset;
    bool complete;
  };
  // In the last row the truck stands exactly on the target line, yet the move goes on because its
  // lane record says 3.25 where the target is 3.5. Position alone does not end a move.
  const Case cases[] = {
      {"route at 0.4 m, heading 0.99", "route", 0.4, 0.99, 3.5, true},
      {"route at 0.4 m, heading 0.983", "route", 0.4, 0.983, 3.5, false},
      {"route at 0.3 m, heading 0.982", "route", 0.3, 0.982, 3.5, true},
      {"route at 0.56 m", "route", 0.56, 1.0, 3.5, false},
      {"pass at 0.4 m", "pass", 0.4, 1.0, 3.5, false},
      {"pass at 0.3 m, heading 0.99", "pass", 0.3, 0.99, 3.5, true},
      {"pass at 0.3 m, heading 0.975", "pass", 0.3, 0.975, 3.5, false},
      {"keep right on the line", "keep_right", 0, 1.0, 3.5, true},
      {"truck's lane record 0.25 m off the target", "route", 0, 1.0, 3.25, false},
  };
  for (const Case& c : cases) {
    GpsDriveMemory m = running(c.kind, 3.5);
    // Set beforehand so that its clearing on completion can be seen. Keeping right then has to
    // wait its full time again after a move.
    m.keep_right_clear_since = kT0;
    // The dot product is turned back into an angle, so 0.99 becomes about 8 degrees off the lane.
    // The truck's z is 3.5 - d, which puts it d metres short of the line on the side it comes
    // from.
    const auto target = maneuver_target(m, east_lane(c.current_offset), truck_pose(10, 3.5 - c.d, std::acos(c.dot)),
                                        kT0 + 2, kGame, kSession);
    // No target means the move is over. The end time checked below tells completion apart from a
    // call that merely had nothing to return.
    EXPECT_EQ(!target, c.complete) << c.name;
    EXPECT_EQ(m.maneuver_active, !c.complete) << c.name;
    if (c.complete) {
      EXPECT_EQ(m.maneuver_ended_at, kT0 + 2) << c.name;
      EXPECT_FALSE(m.keep_right_clear_since) << c.name;
    } else {
      // While the move runs, the target still starts where the reference lane does and carries the
      // move in its lateral offset, so a consumer has to apply that offset itself.
      EXPECT_EQ(target->geometry.lateral_offset, 3.5) << c.name;
      EXPECT_EQ(target->geometry.start.x, -100) << c.name;
    }
  }
}

TEST(ManeuverTarget, CompletionForgetsThePassOnlyBackAtItsOrigin) {
  struct Case {
    const char* name;
    std::string kind;
    double offset;       // of the move; the truck stands on its target line
    double origin;       // of the remembered pass
    bool pass_kept;
  };
  const Case cases[] = {
      {"return", "return", 3.5, -9, false},
      {"pass ending on its origin offset", "pass", 3.5, 3.4, false},
      {"pass ending elsewhere", "pass", 3.5, 0, true},
  };
  for (const Case& c : cases) {
    GpsDriveMemory m = running(c.kind, c.offset);
    m.pass_origin = PassOrigin{c.origin, std::pair{0.0, 0.0}, "car", 40};
    // The truck is on the target line, heading straight along it, so the move completes on this
    // first call.
    EXPECT_FALSE(maneuver_target(m, east_lane(c.offset), truck_pose(10, c.offset), kT0 + 1, kGame, kSession));
    EXPECT_EQ(m.pass_origin.has_value(), c.pass_kept) << c.name;
  }
}

// A move belongs to one game process, one session and one piece of lane. The age limit is
// inclusive: 30 s still fits and 30.01 s does not. The lane's start and its handle are compared
// separately, so a lane with the same start but another bend is refused too.
TEST(ManeuverTarget, CancelsWhenTheMoveNoLongerFits) {
  struct Case {
    const char* name;
    std::uint32_t game;
    std::uint64_t session;
    double now;
    std::function<void(native::LaneCurve&)> edit_current;
    bool cancelled;
  };
  const auto same = [](native::LaneCurve&) {};
  const Case cases[] = {
      {"fits", kGame, kSession, kT0 + 30, same, false},
      {"another session", kGame, kSession + 1, kT0 + 1, same, true},
      {"another game process", kGame + 1, kSession, kT0 + 1, same, true},
      {"older than 30 s", kGame, kSession, kT0 + 30.01, same, true},
      {"lane start 0.31 m away", kGame, kSession, kT0 + 1, [](native::LaneCurve& l) { l.geometry.start.z = 0.31; },
       true},
      {"lane handle 0.11 m away", kGame, kSession, kT0 + 1,
       [](native::LaneCurve& l) { l.geometry.end_handle.z = 0.11; }, true},
  };
  for (const Case& c : cases) {
    GpsDriveMemory m = running("pass", -3.5);
    // A marker that has nothing to do with the move. Finding it empty afterwards proves that the
    // memory was reset and not just the active flag.
    m.cap_reason = "pass merge started";
    native::LaneCurve current = east_lane();
    c.edit_current(current);
    // The truck is at z = 0, 3.5 m from the target line, so a missing target can only come from
    // cancellation and not from completion.
    const auto target = maneuver_target(m, current, truck_pose(10, 0), c.now, c.game, c.session);
    EXPECT_EQ(!target, c.cancelled) << c.name;
    EXPECT_EQ(m.maneuver_active, !c.cancelled) << c.name;
    if (c.cancelled) {
      EXPECT_EQ(m.cap_reason, "") << c.name << ": the whole memory is reset";
      EXPECT_EQ(m.lane_width_m, 3.4) << c.name << ": the reset keeps the lane width";
    }
  }
}

// Here none means neither completed nor cancelled. A caller that needs to know whether the move
// ended must look at the active flag, not at the missing target.
TEST(ManeuverTarget, IdleOrWithoutReferenceLaneGivesNone) {
  GpsDriveMemory idle;
  EXPECT_FALSE(maneuver_target(idle, east_lane(), truck_pose(0, 0), kT0, kGame, kSession));
  GpsDriveMemory m = running("route", 3.5);
  m.maneuver_reference_lane.reset();
  EXPECT_FALSE(maneuver_target(m, east_lane(), truck_pose(0, 0), kT0, kGame, kSession));
  EXPECT_TRUE(m.maneuver_active) << "nothing else changes";
}

// Three lane records of one road; the reference lane runs east to x = 200, the next record on.
struct CarryWorld {
  CarryWorld() : lanes(records.road()), memory(records.b.memory()) {}
  std::optional<native::NativeError> advance(GpsDriveMemory& m, std::uint64_t address, const native::LaneCurve& next) {
    const GameLaneAccess game{*memory, test::kBase, native::compiled_eut2_build()};
    return advance_maneuver_lane(m, game, address, next);
  }
  // The order of these members matters, since they are initialised in the order of declaration:
  // the builder first, then the road written into it, then the memory taken from it.
  LaneRecords records;
  std::array<std::uint64_t, 3> lanes;
  std::unique_ptr<testing::FakeGameMemory> memory;
};

native::LaneCurve next_lane(double offset) {
  native::LaneCurve l = straight_lane(200, 0, 400, 0);
  l.geometry.lateral_offset = offset;
  return l;
}

// When the truck moves on to a new lane record, the move must keep measuring from the lane it
// started in. A new offset of 0 means the truck is still there, so its own record is taken. An
// offset of 3.5 equals the target, so the reference is one lane to the left: record 2 leads to
// record 1. At 1.7 it is neither, and the carry is refused.
TEST(ManeuverLaneCarry, FollowsTheReferenceOrTheTargetLane) {
  struct Case {
    const char* name;
    std::size_t record;  // the truck's new lane record
    double new_offset;
    std::optional<std::size_t> maneuver_lane;  // none: CheckLane
  };
  // The move goes 3.5 m right: from index 1 to index 2.
  const Case cases[] = {
      {"the reference lane goes on", 1, 0, 1},
      {"already on the target lane", 2, 3.5, 1},
      {"neither", 1, 1.7, std::nullopt},
  };
  for (const Case& c : cases) {
    CarryWorld w;
    GpsDriveMemory m = running("route", 3.5);
    // Not a record address, so the check below shows that the carry replaced it.
    m.maneuver_lane = 1;
    const auto result = w.advance(m, w.lanes[c.record], next_lane(c.new_offset));
    EXPECT_EQ(!result, c.maneuver_lane.has_value()) << c.name;
    if (result) {
      EXPECT_EQ(result->kind(), native::NativeErrorKind::CheckLane) << c.name;
      continue;
    }
    EXPECT_EQ(m.maneuver_lane, w.lanes[*c.maneuver_lane]) << c.name;
    EXPECT_EQ(m.maneuver_reference_lane->geometry.start.x, 200) << c.name;
    // Holds in both accepted cases. With the truck already at 3.5, the carried reference lies 3.5
    // m back to the left, at 0 again, so the target offset of the move keeps its meaning.
    EXPECT_EQ(m.maneuver_reference_lane->geometry.lateral_offset, 0) << c.name;
  }
}

TEST(ManeuverLaneCarry, LanesThatDoNotJoin) {
  CarryWorld w;
  GpsDriveMemory m = running("route", 3.5);
  // The reference lane ends at x = 200, so this one leaves a gap of 0.7 m, too much to count as
  // the same lane going on.
  native::LaneCurve gap = straight_lane(200.7, 0, 400, 0);
  EXPECT_EQ(w.advance(m, w.lanes[1], gap)->kind(), native::NativeErrorKind::CheckLane);
  // Start and end coincide, so the curve has no direction to compare with. That gives its own
  // error kind instead of a failed lane check.
  native::LaneCurve degenerate = straight_lane(200, 0, 200, 0);
  EXPECT_EQ(w.advance(m, w.lanes[1], degenerate)->kind(), native::NativeErrorKind::NoCurve);
  EXPECT_EQ(w.advance(m, test::kUnmapped, next_lane(0))->kind(), native::NativeErrorKind::CheckLane)
      << "no lane record to look beside";
  GpsDriveMemory idle;
  EXPECT_EQ(w.advance(idle, w.lanes[1], next_lane(0))->kind(), native::NativeErrorKind::CheckLane);
}

// A measured distance replaces the assumed offset only if it lies on the side of the move and is a
// plausible lane width. From 3.5, a measurement of 3.2 sets both offset and width to 3.2; -3.2 is
// the wrong side, 2.7 is too narrow and 5.1 too wide, while 5.0 is still accepted.
TEST(ManeuverOffset, TakesAMeasuredLaneWidthOnTheMoveSide) {
  struct Case {
    double x;
    double offset;
    std::optional<double> width;
  };
  const Case cases[] = {{3.2, 3.2, 3.2}, {-3.2, 3.5, std::nullopt}, {2.7, 3.5, std::nullopt},
                        {5.1, 3.5, std::nullopt}, {5.0, 5.0, 5.0}};
  for (const Case& c : cases) {
    GpsDriveMemory m = running("route", 3.5);
    // The helper fills in a width. It is cleared here so that a refused measurement can be seen to
    // leave it unset.
    m.lane_width_m.reset();
    refine_maneuver_offset(m, c.x);
    EXPECT_EQ(m.maneuver_offset_m, c.offset) << c.x;
    EXPECT_EQ(m.lane_width_m, c.width) << c.x;
  }
  GpsDriveMemory idle;
  refine_maneuver_offset(idle, 3.2);
  EXPECT_EQ(idle.maneuver_offset_m, 0);
}

shm::TelemetrySnapshot with_flags(std::initializer_list<const char*> flags) {
  shm::TelemetrySnapshot t = truck_at(0, 20);
  // The flag name must be one that the lookup knows, because its result is dereferenced unchecked.
  for (const char* f : flags) t.truck_flags |= 1u << *shm::truck_flag_bit(f);
  return t;
}

// The hold counts from the first check that sees the blinker and needs checks in close succession.
// Steps of 0.5 s keep it alive and reach 1.0 s at the third check. After the restart at 1.6 s, the
// checks at 2.0 and 2.5 have 0.4 and 0.9 s behind them, and the one at 2.75 has 1.15 s.
TEST(SignalHold, HoldsWhileTheSameRequestSeesItsBlinker) {
  GpsDriveMemory m;
  m.signals_enabled = true;
  m.signal_side = "l";
  const SignalRequest request = new_signal_request("pass", kGame, kSession, 0x1000'0000, -3.5);
  const auto left = with_flags({"lblinker"});
  EXPECT_FALSE(signal_held(m, request, kT0, left, 1.0));
  EXPECT_FALSE(signal_held(m, request, kT0 + 0.5, left, 1.0));
  EXPECT_TRUE(signal_held(m, request, kT0 + 1.0, left, 1.0));
  // A check 0.6 s after the previous one restarts the hold although the blinker stayed on.
  EXPECT_FALSE(signal_held(m, request, kT0 + 1.6, left, 1.0));
  EXPECT_FALSE(signal_held(m, request, kT0 + 2.0, left, 1.0));
  EXPECT_FALSE(signal_held(m, request, kT0 + 2.5, left, 1.0));
  EXPECT_TRUE(signal_held(m, request, kT0 + 2.75, left, 1.0));
  // Another request restarts it too.
  SignalRequest other = request;
  // The smallest possible change of the offset already makes another request, so offsets are
  // compared exactly. A caller must pass the same value at each check or the hold never completes.
  other.offset_m = std::nextafter(-3.5, 0.0);
  EXPECT_FALSE(signal_held(m, other, kT0 + 2.875, left, 1.0));
}

TEST(SignalHold, OnlyTheWantedBlinkerAloneCounts) {
  struct Case {
    const char* name;
    std::optional<std::string> side;
    std::vector<const char*> flags;
    bool showing;
  };
  const Case cases[] = {
      {"left", "l", {"lblinker"}, true},
      {"right", "r", {"rblinker"}, true},
      {"the other side", "r", {"lblinker"}, false},
      {"both blinkers", "l", {"lblinker", "rblinker"}, false},
      {"hazard lights", "l", {"lblinker", "hazard_warning"}, false},
      {"no side", std::nullopt, {"lblinker"}, false},
      {"two-letter side", "ll", {"lblinker"}, false},
  };
  for (const Case& c : cases) {
    GpsDriveMemory m;
    m.signals_enabled = true;
    m.signal_side = c.side;
    shm::TelemetrySnapshot t = truck_at(0, 20);
    for (const char* f : c.flags) t.truck_flags |= 1u << *shm::truck_flag_bit(f);
    const SignalRequest request = new_signal_request("route", kGame, kSession, 1, 3.5);
    // With a hold time of zero, the first check already answers whether the right blinker shows.
    // The second check, 0.4 s later with 0.3 s required, confirms that the hold builds up only for
    // the same cases.
    EXPECT_EQ(signal_held(m, request, kT0, t, 0.0), c.showing) << c.name;
    EXPECT_EQ(signal_held(m, request, kT0 + 0.4, t, 0.3), c.showing) << c.name;
  }
  GpsDriveMemory off;
  EXPECT_TRUE(signal_held(off, new_signal_request("x", 0, 0, 0, 0), kT0, truck_at(0, 0), 99)) << "signals disabled";
}

// A vehicle in the truck's lane `distance` m ahead at `speed`, or parked there.
TrafficVehicle on_path(double distance, double speed, bool parked = false) {
  // The car sits on z = 0 and heads east, in the truck's own direction. Its x serves as the path
  // distance too, which agrees with the pass choice tests because their truck is at x = 0.
  TrafficVehicle v = moving_car(distance, 0, 1, 0, speed);
  v.id = parked ? "parked" : "slow";
  v.in_path = true;
  v.same_lane = !parked;
  // A parked vehicle keeps the default along speed and is not marked as being in the same lane, so
  // the choice has to recognise it by its parked flag and its place on the path.
  if (!parked) v.along_speed = speed;
  v.parked = parked;
  v.path_distance = distance;
  return v;
}

// One change to the default scene. The setup may alter the drive memory, the vehicles, the
// telemetry and the reference speed, in that order.
struct PassCase {
  const char* name;
  std::function<void(GpsDriveMemory&, std::vector<TrafficVehicle>&, shm::TelemetrySnapshot&, double&)> setup;
  bool chosen;
  // The obstacle note expected afterwards: the id of the vehicle to pass, or the static obstacle's
  // name. It stays empty for a refused pass.
  const char* note = "";
};

TEST(PassChoice, LimitsOfWhatIsPassed) {
  // Defaults: truck at 20 m/s with a 25 m/s limit, reference 25 m/s, 1000 m available.
  const auto moving_at = [](double d) {
    // The distance is captured by value because the returned setup runs after this outer call has
    // ended; a reference would dangle.
    return [d](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&, double&) {
      v = {on_path(d, 15)};
    };
  };
  const auto stopped_at = [](double d) {
    return [d](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&, double&) {
      v = {on_path(d, 0, true)};
    };
  };
  // Pairs of rows stand on either side of a limit. A moving vehicle counts below 120 m, with 120
  // itself excluded. For a standing one the sum is 90 + 20 + 120 = 230 m, so 229 is passed and 231
  // is not. Below that, each refused row changes one condition of a scene that is otherwise
  // passable.
  const PassCase cases[] = {
      {"moving at 60 m", moving_at(60), true, "slow"},
      {"moving at 119 m", moving_at(119), true, "slow"},
      {"moving at 120 m", moving_at(120), false},
      {"stopped at 9 m", stopped_at(9), false},
      {"stopped at 12 m", stopped_at(12), true, "parked"},
      // A standing vehicle is passed from as far as it is seen at 20 m/s: a stop of 10 + 80 m,
      // 20 m more and a lane change of 120 m.
      {"stopped at 229 m", stopped_at(229), true, "parked"},
      {"stopped at 231 m", stopped_at(231), false},
      // A car standing in the lane (not parked) is passed as a parked one, from as far.
      {"a car standing at 200 m", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&,
                                     double&) { v = {on_path(200, 0)}; },
       true, "slow"},
      {"the nearer of two", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&,
                               double&) { v = {on_path(90, 15), on_path(40, 0, true)}; },
       true, "parked"},
      {"unknown limit, reference 22", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v,
                                         shm::TelemetrySnapshot& t, double& ref) {
         v = {on_path(60, 15)};
         // A limit of 0 stands for unknown. The reference speed then takes its place and must
         // reach 22 m/s itself.
         t.nav_speed_limit_ms = 0;
         ref = 22;
       }, true, "slow"},
      {"unknown limit, reference 21.9", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v,
                                           shm::TelemetrySnapshot& t, double& ref) {
         v = {on_path(60, 15)};
         t.nav_speed_limit_ms = 0;
         ref = 21.9;
       }, false},
      {"known limit below 22", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot& t,
                                  double&) {
         v = {on_path(60, 15)};
         // The reference is still 25 here, so a known limit takes precedence over it and refuses
         // the pass.
         t.nav_speed_limit_ms = 21.9f;
       }, false},
      {"barely slower than the reference", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v,
                                              shm::TelemetrySnapshot&, double&) { v = {on_path(60, 23.5)}; },
       false},
      {"truck too slow for a moving pass", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v,
                                              shm::TelemetrySnapshot& t, double&) {
         // The car is far slower than the truck, so the refusal comes from the truck's own speed
         // and not from too small a difference.
         v = {on_path(60, 5)};
         t.speed_ms = 13.9f;
       }, false},
      {"a slow car in the passing lane", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v,
                                            shm::TelemetrySnapshot&, double&) {
         // At z = -3.5 this car is in the lane to the left, 30 m ahead. At 10 m/s it would hold
         // the truck up there; the row after it has the same place at 24 m/s and does not.
         TrafficVehicle blocker = moving_car(30, -3.5, 1, 0, 10);
         blocker.id = "blocker";
         v = {on_path(60, 15), blocker};
       }, false},
      {"a fast car in the passing lane", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v,
                                            shm::TelemetrySnapshot&, double&) {
         TrafficVehicle other = moving_car(30, -3.5, 1, 0, 24);
         other.id = "other";
         v = {on_path(60, 15), other};
       }, true, "slow"},
      {"a manoeuvre ended 5 s ago", [](GpsDriveMemory& m, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&,
                                       double&) {
         v = {on_path(60, 15)};
         m.maneuver_ended_at = kT0 - 5;
       }, false},
      {"a junction hold 3 s ago", [](GpsDriveMemory& m, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&,
                                     double&) {
         v = {on_path(60, 15)};
         m.junction_hold_until = kT0 - 3;
       }, false},
      {"a pass is remembered", [](GpsDriveMemory& m, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&,
                                  double&) {
         v = {on_path(60, 15)};
         // An empty origin is enough. Its presence alone bars a new pass, as the place to return
         // to would otherwise be overwritten.
         m.pass_origin = PassOrigin{};
       }, false},
      {"a blocked static obstacle", [](GpsDriveMemory& m, std::vector<TrafficVehicle>&, shm::TelemetrySnapshot&,
                                       double&) { m.static_obstacle = StaticObstacleNote{"blocked", "cone", 50}; },
       true, "static:cone"},
      {"a static obstacle not blocked", [](GpsDriveMemory& m, std::vector<TrafficVehicle>&,
                                           shm::TelemetrySnapshot&, double&) {
         m.static_obstacle = StaticObstacleNote{"clear", "cone", 50};
       }, false},
      {"a car not on the path", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&,
                                   double&) {
         v = {on_path(60, 15)};
         v[0].in_path = false;
       }, false},
  };
  for (const PassCase& c : cases) {
    GpsDriveMemory m;
    std::vector<TrafficVehicle> vehicles;
    shm::TelemetrySnapshot t = truck_at(0, 20);
    t.nav_speed_limit_ms = 25;
    double reference = 25;
    c.setup(m, vehicles, t, reference);
    // The truck at x = 0 is 100 m into a lane that runs 300 m from x = -100, which gives the
    // progress along it.
    const LaneOffsetAnswer answer =
        choose_pass_target(m, traffic_with(vehicles), east_lane(), 100.0 / 300, t, reference, kRigM, 1000.0, kT0);
    EXPECT_EQ(answer.ok, c.chosen) << c.name;
    // The offset is filled in even when the pass is refused, so callers must test the ok flag
    // before they use it.
    EXPECT_EQ(answer.offset_m, kPassOffsetM) << c.name;
    EXPECT_EQ(m.obstacle_note.value_or(""), c.note) << c.name;
  }
}

TEST(PassChoice, NeedsTheRoomOfThePass) {
  // A moving candidate at 60 m needs clamp(16.5 + 60 + 95, 180, 360) = 171.5 -> 180 m.
  GpsDriveMemory m;
  shm::TelemetrySnapshot t = truck_at(0, 20);
  t.nav_speed_limit_ms = 25;
  const auto traffic = traffic_with(std::vector{on_path(60, 15)});
  // The room needed is inclusive: 179.9 m is refused and 180 m is enough. Both calls share one
  // memory, so a refusal for lack of room must not block the next try.
  EXPECT_FALSE(choose_pass_target(m, traffic, east_lane(), 0.5, t, 25, kRigM, 179.9, kT0).ok);
  EXPECT_TRUE(choose_pass_target(m, traffic, east_lane(), 0.5, t, 25, kRigM, 180.0, kT0).ok);
  // Without a given distance, the rest of the lane counts: 150 m.
  GpsDriveMemory fresh;
  EXPECT_FALSE(choose_pass_target(fresh, traffic, east_lane(), 0.5, t, 25, kRigM, std::nullopt, kT0).ok);
  native::TrafficSnapshot unavailable = traffic;
  // The status alone refuses: the same vehicle is still listed and there is plenty of room.
  // Without usable traffic data nobody can say that the passing lane is free.
  unavailable.status = "unavailable";
  EXPECT_FALSE(choose_pass_target(fresh, unavailable, east_lane(), 0.5, t, 25, kRigM, 1000.0, kT0).ok);
}

TEST(PassReturn, AfterAVehiclePass) {
  // Passed from the lane at offset 0; the truck is on the lane 3.5 m left of it (offset -3.5).
  struct Case {
    const char* name;
    std::optional<double> passed_x;  // where the passed car is; none: it left the snapshot
    double now;
    bool allowed;
  };
  // Its front (2.25 m ahead of its centre) must lie more than 12 m + the rig behind the truck.
  const double limit = 50 - 12 - kRigM - 2.25;
  // The limit is 50 - 12 - 16.5 - 2.25 = 19.25, so a car centred at 19.24 lets the truck return
  // and one at 19.30 does not. A car that has left the snapshot cannot be measured, so time since
  // the start of the pass decides instead: 3 s is too early, 4 s is enough.
  const Case cases[] = {
      {"passed car well behind", limit - 0.01, kT0 + 1, true},
      {"passed car not far enough behind", limit + 0.05, kT0 + 1, false},
      {"passed car gone, 3 s after the start", std::nullopt, kT0 + 3, false},
      {"passed car gone, 4 s after the start", std::nullopt, kT0 + 4, true},
  };
  for (const Case& c : cases) {
    GpsDriveMemory m = running("pass", -3.5);
    // The id is that of the car built below; it is how the passed vehicle is found again in the
    // traffic.
    m.pass_origin = PassOrigin{0, std::pair{0.0, 0.0}, "slow", 40};
    std::vector<TrafficVehicle> vehicles;
    if (c.passed_x) vehicles.push_back(on_path(*c.passed_x, 15));
    const LaneOffsetAnswer answer =
        may_return(m, traffic_with(vehicles), east_lane(-3.5), 0.5, truck_pose(50, -3.5), kRigM, c.now);
    EXPECT_EQ(answer.ok, c.allowed) << c.name;
    if (c.allowed) {
      // The way back is the origin's offset less that of the present lane: 0 - (-3.5) = 3.5, to
      // the right.
      EXPECT_EQ(answer.offset_m, 3.5) << c.name;
    }
  }
}

TEST(PassReturn, AfterAStaticPass) {
  // Pass started at x = 0 with the obstacle 40 m ahead: 16.5 + 40 + 18 = 74.5 m to drive.
  struct Case {
    const char* name;
    double truck_x;
    std::optional<std::string> obstacle_state;
    bool with_start;
    bool allowed;
  };
  // A static obstacle is not in the traffic list, so the distance driven since the start decides:
  // 74.6 m is enough and 74.4 m is not. An obstacle still reported as blocked overrules even 200
  // m, and without a start position there is nothing to measure from.
  const Case cases[] = {
      {"driven far enough", 74.6, std::nullopt, true, true},
      {"not far enough", 74.4, std::nullopt, true, false},
      {"still blocked", 200, "blocked", true, false},
      {"reported but no longer blocked", 200, "clear", true, true},
      {"no start position", 200, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    GpsDriveMemory m = running("pass", -3.5);
    m.pass_origin = PassOrigin{0, std::nullopt, "static:cone", 40};
    // The start has the same z as the truck, so the distance driven is simply the truck's x.
    if (c.with_start) m.pass_origin->start_position = std::pair{0.0, -3.5};
    if (c.obstacle_state) m.static_obstacle = StaticObstacleNote{*c.obstacle_state, "cone", 10};
    // The time is that of the start itself. The waiting time used for a vanished vehicle therefore
    // plays no part after a static pass.
    const LaneOffsetAnswer answer =
        may_return(m, traffic_with(none_vehicles()), east_lane(-3.5), 0.5, truck_pose(c.truck_x, -3.5), kRigM, kT0);
    EXPECT_EQ(answer.ok, c.allowed) << c.name;
  }
  GpsDriveMemory no_note = running("pass", -3.5);
  // An origin that names neither a vehicle nor a static obstacle gives no proof that anything was
  // passed, so 500 m of driving does not help.
  no_note.pass_origin = PassOrigin{};
  EXPECT_FALSE(may_return(no_note, traffic_with(none_vehicles()), east_lane(-3.5), 0.5, truck_pose(500, -3.5), kRigM,
                          kT0)
                   .ok);
}

// The first call only starts the timer; 2.9 s later is too early and 3 s is enough. The refused
// leftward request clears the timer, so the call at 4 s starts it anew. With quick manoeuvres on,
// one second is then sufficient.
TEST(KeepRight, WaitsForTheRightLaneToStayFree) {
  GpsDriveMemory m;
  const auto truck = truck_pose(0, 0);
  const auto traffic = traffic_with(none_vehicles());
  const auto ask = [&](double now, double offset = 3.5) {
    return keep_right_clear(m, traffic, east_lane(), 0.5, offset, truck, 25, kRigM, 1000.0, now);
  };
  EXPECT_FALSE(ask(kT0).ok);
  EXPECT_FALSE(ask(kT0 + 2.9).ok);
  EXPECT_TRUE(ask(kT0 + 3).ok);
  EXPECT_FALSE(ask(kT0 + 3.1, -3.5).ok) << "keep right goes right only";
  EXPECT_FALSE(m.keep_right_clear_since) << "a refusal restarts the timer";
  m.quick_maneuvers = true;
  EXPECT_FALSE(ask(kT0 + 4).ok);
  EXPECT_TRUE(ask(kT0 + 5).ok);
}

TEST(KeepRight, RefusalsAndTrafficInTheWay) {
  struct Case {
    const char* name;
    std::function<void(GpsDriveMemory&, std::vector<TrafficVehicle>&, shm::TelemetrySnapshot&)> setup;
    bool clear;
  };
  const auto slow_right = [](double x, double speed) {
    return [x, speed](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&) {
      v = {moving_car(x, 3.5, 1, 0, speed)};
    };
  };
  // Only a car that would slow the truck down counts: at 100 m, 10 m/s refuses and 24 m/s against
  // a reference of 25 does not. At 215 m even the slow one is too far away to matter.
  const Case cases[] = {
      {"free", [](GpsDriveMemory&, std::vector<TrafficVehicle>&, shm::TelemetrySnapshot&) {}, true},
      {"slow car on the right 100 m ahead", slow_right(100, 10), false},
      {"slow car on the right beyond the range", slow_right(215, 10), true},
      {"car on the right at the reference speed", slow_right(100, 24), true},
      {"car without motion data", [](GpsDriveMemory&, std::vector<TrafficVehicle>& v, shm::TelemetrySnapshot&) {
         // Placed far from both lanes, so its position cannot be the reason. One vehicle with
         // unknown speed is enough to refuse.
         v = {moving_car(400, 40, 1, 0, 24)};
         v[0].speed_known = false;
       }, false},
      {"truck below 8 m/s", [](GpsDriveMemory&, std::vector<TrafficVehicle>&, shm::TelemetrySnapshot& t) {
         t.speed_ms = 7.9f;
       }, false},
      {"a pass remembered", [](GpsDriveMemory& m, std::vector<TrafficVehicle>&, shm::TelemetrySnapshot&) {
         m.pass_origin = PassOrigin{};
       }, false},
      {"a manoeuvre ended 6 s ago", [](GpsDriveMemory& m, std::vector<TrafficVehicle>&, shm::TelemetrySnapshot&) {
         // The pause after a manoeuvre is still running at 6 s.
         m.maneuver_ended_at = kT0 - 6;
       }, false},
  };
  for (const Case& c : cases) {
    GpsDriveMemory m;
    std::vector<TrafficVehicle> vehicles;
    shm::TelemetrySnapshot t = truck_pose(0, 0);
    c.setup(m, vehicles, t);
    const auto traffic = traffic_with(vehicles);
    (void)keep_right_clear(m, traffic, east_lane(), 0.5, 3.5, t, 25, kRigM, 1000.0, kT0 - 3);
    // The call before this one, 3 s earlier, started the timer if nothing stood in the way. A free
    // lane is thus accepted here, and a refusal is due to the case and not to the waiting time.
    EXPECT_EQ(keep_right_clear(m, traffic, east_lane(), 0.5, 3.5, t, 25, kRigM, 1000.0, kT0).ok, c.clear) << c.name;
    if (!c.clear) {
      // The timer must not survive a refusal, or the time spent blocked would count as time free.
      EXPECT_FALSE(m.keep_right_clear_since) << c.name;
    }
  }
}

TEST(ClearPass, ForgetsThePass) {
  GpsDriveMemory m;
  m.pass_origin = PassOrigin{1, std::pair{1.0, 2.0}, "x", 3};
  clear_pass(m);
  EXPECT_FALSE(m.pass_origin);
}

// A junction whose entry lanes start level with the end of the truck's lane (x = 1.75, heading
// -z, ending at z = -100), each `offset` m to its right (+x); the truck's lane record has
// neighbours on both sides.
struct JunctionWorld {
  explicit JunctionWorld(const std::vector<double>& entries) {
    lanes = records.road();
    item = records.entry_junction(entries);
    // Taken last, after the road and the junction have both been written into the builder.
    memory = records.b.memory();
  }
  LaneOffsetAnswer find(double side) const {
    const GameLaneAccess game{*memory, test::kBase, native::compiled_eut2_build()};
    // The middle record is used because the outer two have a neighbour on one side only. A side of
    // -1 means left and 1 means right, and the mask 64 is the one for trucks.
    return find_parallel_junction_lane(game, lanes[1], straight_lane(1.75, 0, 1.75, -100), item, side, 64);
  }
  LaneRecords records;
  std::array<std::uint64_t, 3> lanes{};
  std::uint64_t item = 0;
  std::unique_ptr<testing::FakeGameMemory> memory;
};

TEST(ParallelJunctionLane, NearestEntryLaneOnTheSide) {
  struct Case {
    const char* name;
    std::vector<double> entries;
    double side;
    std::optional<double> offset;
  };
  // Offsets are signed, so left gives -3.5. Among several entries the nearest wins whatever its
  // place in the list: 3.2 is chosen although 4.5 comes first. An entry must also be about a
  // lane's width away, which rules out 2.6 and 5.2.
  const Case cases[] = {
      {"left", {0, -3.5, 3.5}, -1, -3.5},
      {"right", {0, -3.5, 3.5}, 1, 3.5},
      {"the nearer of two", {4.5, 3.2}, 1, 3.2},
      {"too near", {2.6}, 1, std::nullopt},
      {"too far", {5.2}, 1, std::nullopt},
      {"only on the other side", {-3.5}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const JunctionWorld w(c.entries);
    const LaneOffsetAnswer answer = w.find(c.side);
    EXPECT_EQ(answer.ok, c.offset.has_value()) << c.name;
    if (c.offset) {
      // The entry's x was stored as a float, so 1.75 + 3.2 does not come back exactly and needs a
      // small tolerance.
      EXPECT_NEAR(answer.offset_m, *c.offset, 1e-4) << c.name;
    }
  }
}

}  // namespace
}  // namespace drovara::gps::gps_drive
