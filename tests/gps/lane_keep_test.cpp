// Lane keeping on the player's lane: the fake image through an injected opener, and once the
// stand-in game host's memory through the platform's process reader.

#include "gps/lane_keep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "../native/game_host_image.hpp"
#include "native/game_build.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace drovara::gps {
namespace {

// Runs locate_player_lane on a telemetry frame and a fake game image that describe the same
// moment, and checks the lane path, the steering and the situations that give no answer. KeepWorld
// holds both; a test changes the frame or the image first and then calls keep(), which passes an
// opener that builds a reader from the image. Opener and reader share two counters in the world,
// so a test can tell how often the game was opened and whether a reader is left over. The last
// test sets no opener and reads a separate process by its id.
constexpr std::uint32_t kKeepGamePid = 4242;

// A reader over the image that counts how many of its kind are open.
class KeepCountedProcess final : public native::NativeRead {
 public:
  // The count lives in the world and is held by reference, so the world must outlive the reader.
  // Adding here and subtracting in the destructor brings it back to 0 when the last reader goes,
  // whichever way its owner is left.
  KeepCountedProcess(std::unique_ptr<testing::FakeGameMemory> memory, int& open) : memory_(std::move(memory)), open_(open) {
    ++open_;
  }
  ~KeepCountedProcess() override { --open_; }
  KeepCountedProcess(const KeepCountedProcess&) = delete;
  KeepCountedProcess& operator=(const KeepCountedProcess&) = delete;
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_->read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_->module_base(); }

 private:
  std::unique_ptr<testing::FakeGameMemory> memory_;
  int& open_;
};

// Scenario S1: the truck 50 m along R1 at x 1.75 heading -z, the route on through J1 and R2.
struct KeepWorld {
  // Header and scenario are laid out for one build, and the frame takes position and navigation
  // distance from the scenario, so image and telemetry agree until a test changes one of them.
  KeepWorld() {
    b.pe_header(native::compiled_eut2_build());
    s = testing::scenario_s1(b, native::compiled_eut2_build());
    frame.game_id = "eut2";
    frame.game_process_id = kKeepGamePid;
    frame.pos_x = s.truck_x;
    frame.pos_y = s.truck_y;
    frame.pos_z = s.truck_z;
    frame.heading = 0;
    frame.speed_ms = 15;
    frame.nav_distance_m = static_cast<float>(s.navigation_distance);
  }
  // The truck and its proxy `dx` m to the side.
  void move_aside(double dx) {
    // The frame moves first, because the image gets the frame's new x, narrowed to the float
    // stored 40 bytes into the proxy.
    frame.pos_x += dx;
    b.f32(s.proxy + 40, static_cast<float>(frame.pos_x));
  }
  std::optional<GpsStepOutput> keep(const shm::TelemetrySnapshot& f, std::optional<double> yaw_rate = std::nullopt) {
    gps_drive::LaneKeepServices services;
    services.builds = &builds;
    services.open_process = [&](std::uint32_t pid) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
      // Counted before the refusal below, so a failed attempt shows up in `opened` while `open`
      // stays 0.
      ++opened;
      if (pid != kKeepGamePid || refuse_open) return native::memory_failure(native::OpenProcess{pid, 5});
      return std::unique_ptr<native::NativeRead>(std::make_unique<KeepCountedProcess>(b.memory(), open));
    };
    return gps_drive::locate_player_lane(f, "truck", yaw_rate, services);
  }
  // Uses the world's own frame and yaw rate, so that a table case can alter either through its one
  // change function.
  std::optional<GpsStepOutput> keep() { return keep(frame, yaw_rate); }

  testing::ImageBuilder b;
  testing::ScenarioS1 s;
  native::GameBuilds builds = native::compiled_game_builds();
  shm::TelemetrySnapshot frame;
  int opened = 0, open = 0;
  bool refuse_open = false;
  std::optional<double> yaw_rate;
};

TEST(LaneKeep, StraightRoadWithTheRouteSteersAlongUpTo150Metres) {
  KeepWorld w;
  const auto out = w.keep();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, "LANE KEEP");
  ASSERT_TRUE(out->steer);
  EXPECT_NEAR(*out->steer, 0, 0.02);
  EXPECT_NEAR(out->lane_t, 0.5, 0.01);
  EXPECT_TRUE(std::isinf(out->speed_cap_ms));
  EXPECT_FALSE(out->junction_unresolved);
  EXPECT_FALSE(out->flagged_road_ahead);
  // R1's lane, J1's lane at x 1.75 and R2's lane: 50 + 30 + 100 m ahead, past the 150 m horizon.
  ASSERT_TRUE(out->lanes);
  ASSERT_EQ(out->lanes->size(), 3u);
  EXPECT_NEAR(out->lanes->at(1).geometry.start.z, -100, 1e-6);
  // The truck is at z -50, so the horizon falls at z -200. An end at -230 shows that the last lane
  // is kept whole and not cut there.
  EXPECT_NEAR(out->lanes->back().geometry.end.z, -230, 1e-6);
  EXPECT_EQ(w.opened, 1);
  EXPECT_EQ(w.open, 0);
}

TEST(LaneKeep, TheRoadFlagBeyondTheJunctionEndsThePathAndIsReported) {
  KeepWorld w;
  w.b.u32(w.s.r2 + 52, 1u << 25);
  const auto out = w.keep();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->flagged_road_ahead);
  ASSERT_TRUE(out->lanes);
  // The path shrinks from three lanes to one: J1's lane, which leads into the flagged R2, is
  // dropped as well.
  EXPECT_EQ(out->lanes->size(), 1u);
}

TEST(LaneKeep, ThePlayersPlannedLanesAreFollowedWithoutARoute) {
  // No navigation: the path comes from the vehicle's planned lanes alone, J1's lane and R2.
  KeepWorld w;
  w.b.global(native::build_index::kMapNavigation, 0);
  const auto group = testing::lane_group(w.b, {w.s.j1}, {});
  const std::uint64_t through_j1 = testing::game_lane_object(w.b, {2, 30, 0, std::uint8_t{0}, group.group, 0, 0});
  const std::uint64_t along_r2 =
      testing::game_lane_object(w.b, {3, 100, 0, std::nullopt, testing::road_lane_owner(w.b, {w.s.r2}), 0, 0});
  // The list is in driving order and begins with the lane the truck is on. It gives the same three
  // lanes, and the same end at z -230, as the route does.
  testing::planned_lanes(w.b, w.s.proxy, {w.s.lane, through_j1, along_r2});
  const auto out = w.keep();
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->lanes);
  ASSERT_EQ(out->lanes->size(), 3u);
  EXPECT_NEAR(out->lanes->back().geometry.end.z, -230, 1e-6);
}

TEST(LaneKeep, NoneOnEveryFailureAndTheProcessClosedOnEveryPath) {
  struct Case {
    const char* name;
    void (*change)(KeepWorld&);
    int opens;  // how often the game is opened
  };
  // The two cases with 0 opens are turned down from the frame alone. "ats" gets as far as opening
  // the process and fails after that, whereas "ets2" is rejected before it.
  const Case cases[] = {
      {"against its lane", [](KeepWorld& w) { w.frame.heading = 0.25f; }, 1},  // forward · tangent 0
      {"7 m off the lane", [](KeepWorld& w) { w.move_aside(7); }, 1},
      {"rolling back", [](KeepWorld& w) { w.frame.speed_ms = -0.3f; }, 1},
      {"reverse gear", [](KeepWorld& w) { w.frame.gear_displayed = -1; }, 1},
      {"unsupported build", [](KeepWorld& w) { w.frame.game_id = "ats"; }, 1},
      {"no player proxy", [](KeepWorld& w) { w.b.global(native::build_index::kTrafficRegistry, 0); }, 1},
      {"no process id", [](KeepWorld& w) { w.frame.game_process_id = 0; }, 0},
      {"another game", [](KeepWorld& w) { w.frame.game_id = "ets2"; }, 0},
      {"process not opened", [](KeepWorld& w) { w.refuse_open = true; }, 1},
      {"steering fails", [](KeepWorld& w) { w.yaw_rate = std::nan(""); }, 1},
  };
  for (const Case& c : cases) {
    // A new world for each case starts both counters at 0 and keeps one case's change out of the
    // next.
    KeepWorld w;
    c.change(w);
    EXPECT_FALSE(w.keep()) << c.name;
    EXPECT_EQ(w.opened, c.opens) << c.name;
    EXPECT_EQ(w.open, 0) << c.name;
  }
  // Facing 30° off the lane still keeps it (dot 0.87); speed -0.1 passes the guard.
  KeepWorld turned;
  // Heading is a fraction of a full turn: 30° is 0.083, and the 0.25 in the table is 90°.
  turned.frame.heading = 30.0f / 360.0f;
  EXPECT_TRUE(turned.keep());
  KeepWorld creeping;
  creeping.frame.speed_ms = -0.1f;
  EXPECT_TRUE(creeping.keep());
  KeepWorld aside;
  // 6 m aside is kept and 7 m in the table is not, so the limit lies between them.
  aside.move_aside(6);
  EXPECT_TRUE(aside.keep());
}

class LaneKeepProcess : public testing::GameHostImage {};

TEST_F(LaneKeepProcess, KeepsTheLaneInTheStandInGamesMemory) {
  KeepWorld w;
  start(w.b);
  // The process id is known only after start(), and it replaces the made-up one that the injected
  // opener expects.
  w.frame.game_process_id = info.pid;
  // open_process stays unset here, which leaves the opening to the platform's process reader.
  gps_drive::LaneKeepServices services;
  services.builds = &w.builds;
  const auto out = gps_drive::locate_player_lane(w.frame, "truck", 0.0, services);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, "LANE KEEP");
  ASSERT_TRUE(out->lanes);
  EXPECT_EQ(out->lanes->size(), 3u);
  stop();
}

}  // namespace
}  // namespace drovara::gps
