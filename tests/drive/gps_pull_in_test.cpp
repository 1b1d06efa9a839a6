// The GPS drive section's other steering sources: the pull-in into a service stop (junction
// lanes of the stop's item, or a short made-up bend to its entry) and the arrival approach on the
// destination tracker's path. Every failure of the pull-in leaves the route follower in charge.

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gps_section_rig.hpp"
#include "support/service_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

// Leaves the item and no_junction_match at their defaults; the junction tests set them afterwards.
// The word comes out as gps_word once the pull-in steers, which tells it apart from the route
// follower's "GPS STEER".
PullInTarget fuel_target(double x, double z, double lateral) {
  PullInTarget t;
  t.x = x;
  t.z = z;
  t.lateral_m = lateral;
  t.word = "FUEL PULL-IN";
  return t;
}

// The truck at the origin facing -z (heading 0), the route follower steering straight on.
struct PullInRig : GpsSectionRig {
  // The base rig drives at 10 m/s, above the 6.5 m/s up to which the made-up bend is used, so a
  // lower speed is needed here.
  PullInRig() {
    drive->answers = {steering_answer(0.0)};
    frame.speed_ms = 5.0f;
  }
  // Runs one tick and returns the published word. The rig keeps its counters, so a test can then
  // ask whether the route follower was stepped as well.
  std::string word_after(const PullInTarget& target) {
    pull_in = target;
    run(kT0);
    return state.step.gps_section.gps_word;
  }
};

// The bounds are inclusive: 8 to 32 m of distance, -3 to 14 m of lateral offset and up to 6.5 m/s.
// Each range row steps just past one bound while the others stay met, so a failing row names the
// bound that moved.
TEST(PullInSteering, TheMadeUpBendStopsAtItsExactBounds) {
  struct Case {
    const char* what;
    double x, z;     // target
    double lateral;  // m
    float speed;     // m/s
    bool bend;
  };
  // The truck faces -z, so the positive z of the "behind" row puts the target at about (17.3, 10),
  // 120 degrees off the nose. Its distance is still 20 m, inside the range, so the direction alone
  // rejects it.
  const double s60 = std::sin(60.0 * std::numbers::pi / 180), c60 = std::cos(60.0 * std::numbers::pi / 180);
  const Case cases[] = {
      {"8 m ahead", 0, -8, 0, 5.0f, true},
      {"32 m ahead", 0, -32, 0, 5.0f, true},
      {"7.9 m ahead", 0, -7.9, 0, 5.0f, false},
      {"32.1 m ahead", 0, -32.1, 0, 5.0f, false},
      {"lateral -3 m", 0, -20, -3, 5.0f, true},
      {"lateral 14 m", 0, -20, 14, 5.0f, true},
      {"lateral -3.1 m", 0, -20, -3.1, 5.0f, false},
      {"lateral 14.1 m", 0, -20, 14.1, 5.0f, false},
      {"at 6.5 m/s", 0, -20, 0, 6.5f, true},
      {"at 6.6 m/s", 0, -20, 0, 6.6f, false},
      {"59 degrees off the nose", 20 * std::sin(59.0 * std::numbers::pi / 180),
       -20 * std::cos(59.0 * std::numbers::pi / 180), 2, 5.0f, true},
      {"61 degrees off the nose", 20 * std::sin(61.0 * std::numbers::pi / 180),
       -20 * std::cos(61.0 * std::numbers::pi / 180), 2, 5.0f, false},
      {"behind", 20 * s60, 20 * c60, 2, 5.0f, false},
  };
  // A new rig for each row keeps call counts and section state from leaking into the next one.
  for (const Case& c : cases) {
    PullInRig rig;
    rig.frame.speed_ms = c.speed;
    EXPECT_EQ(rig.word_after(fuel_target(c.x, c.z, c.lateral)), c.bend ? "FUEL PULL-IN" : "GPS STEER") << c.what;
    // Zero calls show that the pull-in replaces the route follower's step rather than overwriting
    // its result.
    EXPECT_EQ(rig.drive->calls, c.bend ? 0 : 1) << c.what;
  }
}

// The entry at (6, -20) is about 20.9 m away and 17 degrees to the right, well inside the bounds
// of the bend.
TEST(PullInSteering, TheBendSteersTowardTheEntryAndAsksForTheRightIndicator) {
  PullInRig rig;
  // Seeded with a value so that the check for an empty reason below proves a reset.
  rig.state.gps.lane_reason = "pass";
  rig.pull_in = fuel_target(6, -20, 4);
  rig.pull_in->word = "REST PULL-IN";
  auto t = rig.run(kT0);
  EXPECT_EQ(rig.state.step.gps_section.gps_word, "REST PULL-IN");
  ASSERT_TRUE(t->ctx.gps_steer);
  EXPECT_LT(*t->ctx.gps_steer, 0.0);  // the entry lies to the right: negative is right
  EXPECT_EQ(rig.state.step.gps_section.indicator_request, "r");
  EXPECT_EQ(rig.state.gps.lane_reason, "");  // the route follower's state starts afresh
  EXPECT_FALSE(rig.state.step.gps_section.route_cache.valid);
  // The bend was scanned on its own, then once more by the caps' obstacle verdicts.
  EXPECT_EQ(rig.guard->scans, 2);
  ASSERT_TRUE(rig.state.step.gps_section.preview_geometry);
}

// The target 20 m straight ahead at 5 m/s is one for which the bend is otherwise used, so the
// arranged failure alone explains the missing pull-in word.
TEST(PullInSteering, EveryFailureLeavesTheRouteFollowerInCharge) {
  struct Case {
    const char* what;
    void (*arrange)(PullInRig&);
    int follower_calls;  // the route follower needs the game open too
  };
  const Case cases[] = {
      {"the game cannot be opened",
       [](PullInRig& r) {
         // Replaces the rig's opener, which would serve the memory image. The route follower reads
         // the game too, hence no call to it in this row.
         r.state.gps_process_opener = [](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
           return native::memory_failure(native::OpenProcess{});
         };
       },
       0},
      {"no game process", [](PullInRig& r) { r.frame.game_process_id = 0; }, 0},
      {"a traffic light ahead", [](PullInRig& r) { r.light = LightAhead{"1/2/3", "green", 40.0}; }, 1},
      {"the scan of the bend is not clear",
       [](PullInRig& r) {
         CollisionVerdict blocked;
         blocked.outcome = ScanOutcome::Blocked;
         // The first verdict goes to the scan of the bend. The second, a default one, repeats for
         // later scans; with a single entry, the blocked verdict would also hit the scan of the
         // route follower's path.
         r.guard->verdicts = {blocked, CollisionVerdict{}};
       },
       1},
      {"the scan of the bend is limited",
       [](PullInRig& r) {
         CollisionVerdict limited;
         // A limited scan counts as a failure just as a blocked one does: the bend needs a clear
         // verdict.
         limited.outcome = ScanOutcome::Limited;
         r.guard->verdicts = {limited, CollisionVerdict{}};
       },
       1},
  };
  for (const Case& c : cases) {
    PullInRig rig;
    c.arrange(rig);
    const std::string word = rig.word_after(fuel_target(0, -20, 0));
    // Compared by inequality because the word differs between rows: without the game, the route
    // follower does not produce its "GPS STEER".
    EXPECT_NE(word, "FUEL PULL-IN") << c.what;
    EXPECT_EQ(rig.drive->calls, c.follower_calls) << c.what;
  }
}

// The stop's junction in the service-stop world: the truck just short of it, heading south.
struct JunctionPullInRig : PullInRig {
  // Built from the base rig's image, the one that the process opener serves. Base members are
  // constructed first, so the image already exists here.
  testing::ScenarioS5 world = testing::scenario_s5(image);
  JunctionPullInRig() {
    frame.pos_x = 1.75f;
    frame.pos_z = -197.0f;
    frame.nav_distance_m = 403.0f;
    frame.speed_ms = 4.0f;
    // Nothing crosses the junction.
    native::TrafficSnapshot quiet;
    // An available snapshot with an empty vehicle list states that there is no traffic. The base
    // rig's default is the unavailable snapshot, which cannot say that.
    quiet.status = "available";
    native::PlayerLaneView view;
    view.half_width = 1.4;
    view.front_extent = 4.0;
    view.rig_reach = 16.5;
    quiet.lane_view = view;
    quiet.vehicles = std::vector<native::TrafficVehicle>{};
    traffic = quiet;
  }
  // The entry point and item stay fixed, so the lateral offset is the single thing that varies
  // between calls.
  PullInTarget at_the_station(double lateral) {
    PullInTarget t = fuel_target(25, -215, lateral);
    t.item = world.j;
    return t;
  }
};

// The side changes just below -6 m: -6.0 still asks for the right, -6.01 for the left. The offsets
// around -6 lie outside the bend's -3 to 14 m, so there the word can come from the junction lanes
// alone; for 8.0 the single scan shows it.
TEST(PullInSteering, TheStopsJunctionLanesLeadInAndTheSideFollowsTheLateralOffset) {
  struct Case {
    double lateral;
    const char* side;
  };
  for (const Case& c : {Case{-6.0, "r"}, Case{-6.01, "l"}, Case{8.0, "r"}}) {
    JunctionPullInRig rig;
    EXPECT_EQ(rig.word_after(rig.at_the_station(c.lateral)), "FUEL PULL-IN") << c.lateral;
    EXPECT_EQ(rig.drive->calls, 0) << c.lateral;
    EXPECT_EQ(rig.guard->scans, 1) << c.lateral;  // a game lane needs no scan of its own
    EXPECT_EQ(rig.state.step.gps_section.indicator_request, c.side) << c.lateral;
  }
}

// The second row sits exactly on the 10 m limit, which is exclusive. With neither junction nor
// bend to use, the route follower steers.
TEST(PullInSteering, AForbiddenItemMatchStillFindsTheJunctionOnTheRoute) {
  struct Case {
    float nav_distance;
    std::string word;
  };
  // The route's junctions are searched only with more than 10 m of route left.
  for (const Case& c : {Case{403.0f, "FUEL PULL-IN"}, Case{10.0f, "GPS STEER"}}) {
    JunctionPullInRig rig;
    rig.frame.nav_distance_m = c.nav_distance;
    PullInTarget target = rig.at_the_station(-5);  // no made-up bend that far left
    // Rules out matching the junction by the stop's item, which leaves the search along the route.
    target.no_junction_match = true;
    EXPECT_EQ(rig.word_after(target), c.word) << c.nav_distance;
  }
}

// ---- the arrival approach ----------------------------------------------------------------

class ScriptedArrival final : public DestinationArrival {
 public:
  void reset() override {}
  void track(const shm::TelemetrySnapshot&, TrafficSnapshot&, double) override {}
  // The parameter hides the member of the same name, so captured counts the lanes handed in, not
  // those scripted for destination_lanes.
  void capture_path(const shm::TelemetrySnapshot&, std::span<const native::LaneCurve> lanes, double, double) override {
    ++captures;
    captured = lanes.size();
  }
  std::optional<double> steer(const shm::TelemetrySnapshot&, double, std::string_view) override {
    ++steers;
    return command;
  }
  ArrivalReport report() const override { return answer; }
  std::span<const native::LaneCurve> destination_lanes() const override { return lanes; }

  ArrivalReport answer;
  // Positive is left, which lets a test tell this command from the follower's scripted 0.0.
  std::optional<double> command = 0.04;
  std::vector<native::LaneCurve> lanes;
  int steers = 0;
  int captures = 0;
  std::size_t captured = 0;
};

struct ArrivalRig : GpsSectionRig {
  // Shared with the controller state, so a test can change the script after construction and read
  // the counters after a run.
  std::shared_ptr<ScriptedArrival> arrival = std::make_shared<ScriptedArrival>();
  ArrivalRig() {
    state.arrival = arrival;
    features.gps_arrival_stop = true;
    drive->answers = {steering_answer(0.0)};
  }
};

TEST(ArrivalApproach, TheLastMetresFollowTheTrackersPathUnderTheObstacleVerdicts) {
  struct Case {
    const char* what;
    ArrivalReport report;
    std::string word;
  };
  const Case cases[] = {
      {"finishing", {true, true, false}, "FINISHING"},
      {"arrived", {false, false, true}, "ARRIVED"},
  };
  for (const Case& c : cases) {
    ArrivalRig rig;
    rig.arrival->answer = c.report;
    // The second lane runs from z = 10 to z = -50, where the third begins; the first lies 40 m to
    // the side.
    rig.arrival->lanes = {forward_lane(40, 100, 50), forward_lane(0, 10, 60), forward_lane(0, -50, 60)};
    // Set beforehand so that the check below shows the approach dropping a signal left over from
    // route following.
    rig.state.gps.signal_side = "l";
    auto t = rig.run(kT0);
    EXPECT_EQ(rig.state.step.gps_section.gps_word, c.word) << c.what;
    EXPECT_EQ(rig.drive->calls, 0) << c.what;
    EXPECT_EQ(rig.arrival->steers, 1) << c.what;
    EXPECT_EQ(rig.guard->scans, 1) << c.what;
    EXPECT_FALSE(rig.state.gps.signal_side) << c.what;
    EXPECT_EQ(rig.arrival->captures, 0) << c.what;  // the speed caps do not run on this path
    ASSERT_TRUE(t->ctx.gps_steer) << c.what;
    EXPECT_GT(*t->ctx.gps_steer, 0.0) << c.what;
  }
}

// The tick starts with a cap of 30 m/s, so the 0 can only come from the scripted verdict.
TEST(ArrivalApproach, AnObstacleOnTheDestinationPathStopsTheTruck) {
  ArrivalRig rig;
  rig.arrival->answer = {true, true, false};
  rig.arrival->lanes = {forward_lane(0, 10, 60)};
  CollisionVerdict blocked;
  blocked.outcome = ScanOutcome::Blocked;
  blocked.cap_ms = 0.0;
  blocked.distance_m = 5.0;
  rig.guard->verdicts = {blocked};
  auto t = rig.run(kT0);
  EXPECT_EQ(t->ctx.cap, 0.0);
  EXPECT_TRUE(t->ctx.flags.stop_requested);
}

// The first half has no destination lanes, so there is nothing to scan, yet the tracker still
// steers and its word is published.
TEST(ArrivalApproach, WithoutAPathOrWhenPullingInTheApproachScansNothingOrYields) {
  ArrivalRig rig;
  rig.arrival->answer = {true, true, false};
  rig.run(kT0);
  EXPECT_EQ(rig.guard->scans, 0);
  EXPECT_EQ(rig.state.step.gps_section.gps_word, "FINISHING");

  ArrivalRig pulling;
  pulling.arrival->answer = {true, true, false};
  pulling.frame.speed_ms = 12.0f;
  // At 200 m and 12 m/s the bend is out of the question. The target's mere presence still makes
  // the arrival approach yield, even though no pull-in follows.
  pulling.pull_in = fuel_target(0, -200, 0);  // beyond every candidate: the route follower drives
  pulling.run(kT0);
  EXPECT_EQ(pulling.arrival->steers, 0);
  EXPECT_EQ(pulling.drive->calls, 1);
  // The route follower's path is handed to the tracker for the stop.
  EXPECT_EQ(pulling.arrival->captures, 1);
  // The one lane is the 200 m lane that steering_answer puts into the follower's output.
  EXPECT_EQ(pulling.arrival->captured, 1u);
}

// From (0, -25) the lanes lie 2, 2 and 0.5 m away, so the third wins. Each runs from z = 0 to z =
// -50, which puts the nearest point halfway, at t = 0.5.
TEST(NearestLane, PicksTheClosestEvaluableLaneAndKeepsTheEarlierOnATie) {
  const std::vector<native::LaneCurve> lanes{forward_lane(-2, 0, 50), forward_lane(2, 0, 50), forward_lane(0.5, 0, 50)};
  const auto near = autopilot::nearest_lane(lanes, 0.0, -25.0);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->index, 2u);
  EXPECT_NEAR(near->distance, 0.5, 1e-3);
  EXPECT_NEAR(near->t, 0.5, 1e-3);

  const std::vector<native::LaneCurve> tie{forward_lane(-1, 0, 50), forward_lane(1, 0, 50)};
  EXPECT_EQ(autopilot::nearest_lane(tie, 0.0, -25.0)->index, 0u);

  // Without the NaN this lane would pass straight through the query point and win at distance 0.
  // Index 1 below therefore proves that it is skipped, not merely farther away.
  native::LaneCurve broken = forward_lane(0, 0, 50);
  broken.geometry.start_handle = {std::numeric_limits<double>::quiet_NaN(), 0};
  const std::vector<native::LaneCurve> with_broken{broken, forward_lane(3, 0, 50)};
  EXPECT_EQ(autopilot::nearest_lane(with_broken, 0.0, -25.0)->index, 1u);
  // With no lane that can be evaluated the result is empty, the same as for an empty list, so
  // callers must check it before use.
  EXPECT_FALSE(autopilot::nearest_lane(std::vector<native::LaneCurve>{broken}, 0.0, -25.0));
  EXPECT_FALSE(autopilot::nearest_lane({}, 0.0, -25.0));
}

}  // namespace
}  // namespace drovara::drive::test
