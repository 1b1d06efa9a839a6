// The tick's traffic read hands the tick's route end to the arrival tracker while the arrival stop
// drives, takes its report for the step, and resets the tracker on every tick that does not track.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "drive/control_step.hpp"
#include "drive/step_sections.hpp"
#include "section_rig.hpp"

namespace drovara::drive {
namespace {

// Counts the calls it gets and hands back the report scripted in next. The test keeps its own
// shared pointer to it, so it can read the counters after the section has run.
class CountingArrival final : public DestinationArrival {
 public:
  int tracks = 0;
  int resets = 0;
  ArrivalReport next;

  void reset() override { ++resets; }
  void track(const shm::TelemetrySnapshot&, TrafficSnapshot& traffic, double) override {
    ++tracks;
    // Changes the distance where the traffic picture has a destination; with none there is nothing
    // to write to.
    if (traffic.destination) traffic.destination->destination_distance_m = 3.0;
  }
  void capture_path(const shm::TelemetrySnapshot&, std::span<const native::LaneCurve>, double, double) override {}
  std::optional<double> steer(const shm::TelemetrySnapshot&, double, std::string_view) override { return std::nullopt; }
  ArrivalReport report() const override { return next; }
};

// The three ticks share one rig and one counter object, so the numbers add up: tracks and resets
// go 1/0, then 1/1, then 1/2. Moving a tick changes the expected counts of those after it.
TEST(AwarenessArrival, TracksWhileTheArrivalStopDrivesAndResetsOtherwise) {
  test::SectionRig rig;
  rig.link->set_frame(rig.frame);
  auto arrival = std::make_shared<CountingArrival>();
  // Scripts a report with arriving and arrived set, the two values the first tick must copy into
  // the step.
  arrival->next = ArrivalReport{true, false, true};
  rig.state.arrival = arrival;
  SectionMemory memory;
  std::atomic<bool> engaged{true};
  StepContext ctx(rig.frame, 1000.0, engaged, memory);
  ctx.clock = &rig.clock;
  ctx.speed_control_active = true;
  ctx.features.gps_arrival_stop = true;

  autopilot::read_traffic(rig.state, ctx);
  EXPECT_EQ(arrival->tracks, 1);
  EXPECT_EQ(arrival->resets, 0);
  EXPECT_TRUE(rig.state.step.arrival.arriving);
  EXPECT_TRUE(rig.state.step.arrival.arrived);

  // The traffic picture is still wanted for the red light, but the arrival stop is off.
  ctx.features.gps_arrival_stop = false;
  ctx.features.red_light_stop = true;
  autopilot::read_traffic(rig.state, ctx);
  EXPECT_EQ(arrival->tracks, 1);
  EXPECT_EQ(arrival->resets, 1);
  // The scripted report still says arrived, so false here means that the step's copy was cleared,
  // not refreshed from the tracker.
  EXPECT_FALSE(rig.state.step.arrival.arrived);

  // Nothing wants the picture: the section returns early and still forgets the destination.
  rig.state.step.arrival.arrived = true;
  ctx.features.red_light_stop = false;
  autopilot::read_traffic(rig.state, ctx);
  EXPECT_EQ(arrival->resets, 2);
  // The previous tick had already cleared this flag, so it was set by hand before the call;
  // otherwise this check would pass even if the early return left the flag alone.
  EXPECT_FALSE(rig.state.step.arrival.arrived);
}

// The red light is the one source that works without speed control. Follow, arrival and GPS ask
// for nothing while speed control is off, as "follow without speed control" shows with all three
// on.
TEST(TrafficRequest, AskedWithTheTicksSourcesAndNeverWhileReversing) {
  struct Case {
    const char* name;
    bool red, follow, arrival, gps, speed_control;
    double v;
    std::int32_t gear;
    std::optional<TrafficRequest> request;
  };
  // The parameters follow the order of the request's fields, not that of Case, which starts with
  // red. They are all bool, so a swapped pair compiles and silently changes the expectation.
  const auto req = [](bool gps_route, bool follow, bool red, bool arrival, bool gps_traffic) {
    TrafficRequest r;
    r.gps_route = gps_route;
    r.follow = follow;
    r.red_light = red;
    r.arrival = arrival;
    r.gps_traffic = gps_traffic;
    return r;
  };
  // The last two rows switch everything on and differ in how they reverse: -0.3 m/s in gear 3, and
  // standing still in gear -1. Either sign is enough to suppress the request.
  const Case cases[] = {
      {"nothing wants it", false, false, false, false, false, 10, 3, std::nullopt},
      // Whatever npc_follow says, the vehicles ahead are read while the autopilot holds the speed.
      {"speed control alone", false, false, false, false, true, 10, 3, req(false, true, false, false, false)},
      {"follow without speed control", false, true, true, true, false, 10, 3, std::nullopt},
      {"the red light alone", true, false, false, false, false, 10, 3, req(false, false, true, false, false)},
      {"follow and arrival", false, true, true, false, true, 10, 3, req(false, true, false, true, false)},
      {"the GPS drive", false, false, false, true, true, 10, 3, req(true, true, false, false, true)},
      {"rolling backwards", true, true, true, true, true, -0.3, 3, std::nullopt},
      {"in reverse gear", true, true, true, true, true, 0.0, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Features f;
    f.red_light_stop = c.red;
    f.npc_follow = c.follow;
    f.gps_arrival_stop = c.arrival;
    f.gps_drive = c.gps;
    const auto r = sections::traffic_request(f, c.speed_control, c.v, c.gear);
    // An assertion and not an expectation, because the lines below dereference both optionals. A
    // mismatch ends the whole test, so the later cases do not run.
    ASSERT_EQ(r.has_value(), c.request.has_value());
    if (!r) continue;
    EXPECT_EQ(r->gps_route, c.request->gps_route);
    EXPECT_EQ(r->follow, c.request->follow);
    EXPECT_EQ(r->red_light, c.request->red_light);
    EXPECT_EQ(r->arrival, c.request->arrival);
    EXPECT_EQ(r->gps_traffic, c.request->gps_traffic);
  }
}

// with_stand_ins has to supply an arrival neighbour for a set that was given none, so callers can
// track and report without a null check. Its report stays all false even after a track call.
TEST(AwarenessArrival, TheStandInNeverArrives) {
  const DriveNeighbours n = DriveNeighbours{}.with_stand_ins();
  ASSERT_TRUE(n.arrival);
  TrafficSnapshot traffic;
  n.arrival->track(testing::live_frame(), traffic, 1000.0);
  const ArrivalReport r = n.arrival->report();
  EXPECT_FALSE(r.arriving || r.finishing || r.arrived);
}

}  // namespace
}  // namespace drovara::drive
