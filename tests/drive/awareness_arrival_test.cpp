// The awareness section hands the tick's route end to the arrival tracker while the arrival stop
// drives, takes its report for the step, and resets the tracker on every tick that does not track.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "drive/control_step.hpp"
#include "drive/step_sections.hpp"
#include "section_rig.hpp"

namespace drovara::drive {
namespace {

class CountingArrival final : public DestinationArrival {
 public:
  int tracks = 0;
  int resets = 0;
  ArrivalReport next;

  void reset() override { ++resets; }
  void track(const shm::TelemetrySnapshot&, TrafficSnapshot& traffic, double) override {
    ++tracks;
    if (traffic.destination) traffic.destination->destination_distance_m = 3.0;
  }
  void capture_path(const shm::TelemetrySnapshot&, std::span<const native::LaneCurve>, double, double) override {}
  std::optional<double> steer(const shm::TelemetrySnapshot&, double, std::string_view) override { return std::nullopt; }
  ArrivalReport report() const override { return next; }
};

TEST(AwarenessArrival, TracksWhileTheArrivalStopDrivesAndResetsOtherwise) {
  test::SectionRig rig;
  rig.link->set_frame(rig.frame);
  auto arrival = std::make_shared<CountingArrival>();
  arrival->next = ArrivalReport{true, false, true};
  rig.state.arrival = arrival;
  SectionMemory memory;
  std::atomic<bool> engaged{true};
  StepContext ctx(rig.frame, 1000.0, engaged, memory);
  ctx.clock = &rig.clock;
  ctx.speed_control_active = true;
  ctx.features.gps_arrival_stop = true;

  sections::awareness(rig.state, ctx);
  EXPECT_EQ(arrival->tracks, 1);
  EXPECT_EQ(arrival->resets, 0);
  EXPECT_TRUE(rig.state.step.arrival.arriving);
  EXPECT_TRUE(rig.state.step.arrival.arrived);

  // The traffic picture is still wanted for the red light, but the arrival stop is off.
  ctx.features.gps_arrival_stop = false;
  ctx.features.red_light_stop = true;
  sections::awareness(rig.state, ctx);
  EXPECT_EQ(arrival->tracks, 1);
  EXPECT_EQ(arrival->resets, 1);
  EXPECT_FALSE(rig.state.step.arrival.arrived);

  // Nothing wants the picture: the section returns early and still forgets the destination.
  rig.state.step.arrival.arrived = true;
  ctx.features.red_light_stop = false;
  sections::awareness(rig.state, ctx);
  EXPECT_EQ(arrival->resets, 2);
  EXPECT_FALSE(rig.state.step.arrival.arrived);
}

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
