// The control step under GPS drive on the synthetic map: the lane path follower reads the
// truck's lane and the route from a game image every tick. Reports the median and 99th percentile
// of the step in microseconds and the game-memory reads per tick.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "config/tuning_file.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "gps/lane_path_drive.hpp"
#include "native/game_build.hpp"
#include "shm/lane_curve.hpp"
#include "support/fake_game_link.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/scenario_runner.hpp"
#include "support/temp_env.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;

// Lends the control step a process handle over an image it does not own. The opener below gives
// away a new object on each call, while a single image keeps the count of reads across all of
// them, so this class holds a reference only and the image must outlive each handle.
class ImageProcess final : public native::NativeRead {
 public:
  explicit ImageProcess(const testing::FakeGameMemory& memory) : memory_(memory) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_.read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_.module_base(); }

 private:
  const testing::FakeGameMemory& memory_;
};

// The truck standing 20 m along the straight map's first road, facing along it at 15 m/s.
void BM_ControlStepGpsDriveSyntheticMap(benchmark::State& bench) {
  const native::GameBuild& build = native::compiled_eut2_build();
  const native::GameBuilds builds = native::compiled_game_builds();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::ScenarioWorld world = testing::straight_road_scenario().map(b, build);
  const native::LaneCurve& lane = world.track.front();
  // The 20 m as a share of the lane's length: on a 100 m lane t is 0.2. The first lane has to be
  // longer than 20 m for the point to lie on it.
  const double t = 20.0 / lane.length;
  const auto p = shm::lane_curve_point(lane.geometry, t, 0.0).value_or(shm::CurveSample{});
  std::vector<std::uint64_t> lanes;
  for (std::size_t i = 0; i < world.track.size(); ++i) {
    // A lane past the end of junction_lanes counts as an ordinary one, so that list may be shorter
    // than the track.
    const bool junction = i < world.junction_lanes.size() && world.junction_lanes[i];
    lanes.push_back(testing::game_lane(b, build, static_cast<float>(world.track[i].length), junction));
  }
  // Heading 0 faces -z and grows towards -x: the tangent (0, -1) gives 0 and (-1, 0) gives pi / 2.
  // The negated sine and cosine below turn it back into the unit direction of travel.
  const double heading = std::atan2(-p.tx, -p.tz);
  testing::VehicleRecord r;
  r.x = p.x;
  r.z = p.z;
  r.rotation = testing::heading_rotation(-std::sin(heading), -std::cos(heading));
  r.lane = lanes.front();
  testing::set_lane_curve(r, lane.geometry, lane.length);
  r.lane_position = static_cast<float>(t * lane.length);
  r.travelled = r.lane_position;
  const std::uint64_t proxy = testing::vehicle_proxy(b, build, r);
  // The one vehicle is listed under each lane, though its own record names only the first.
  for (const std::uint64_t l : lanes) testing::lane_vehicles(b, l, {proxy});
  testing::traffic_registry(b, {proxy});
  // Taken after the last record is written, so that the lanes, the vehicle and the registry are
  // all in the image.
  const std::unique_ptr<testing::FakeGameMemory> memory = b.memory();

  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("TARVOSSA_TUNING", (dir.path() / "tuning.json").string());
  env.set("TARVOSSA_RIG_METADATA", (dir.path() / "rig-eut2.json").string());
  testing::VirtualClock clock;
  auto link = std::make_shared<testing::FakeGameLink>();
  drive::AutopilotState state;
  state.engagement.engaged = true;
  state.link = link;
  state.event_log = std::make_shared<drive::EventLog>(clock);
  state.live_tuning = config::open_live_tuning(dir.path() / "tuning.json");
  state.tuning = state.live_tuning.active;
  state.features.gps_drive = true;
  state.gps_drive = std::make_shared<gps::LanePathDrive>();
  state.gps_builds = &builds;
  // Whatever process id is asked for, the answer is a new wrapper around the same image, so the
  // read count taken around a step does not depend on which handle did the reading.
  state.gps_process_opener = [&memory](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    return std::unique_ptr<native::NativeRead>(std::make_unique<ImageProcess>(*memory));
  };
  drive::AutopilotControlStep step(clock);
  std::atomic<bool> engaged{true};

  shm::TelemetrySnapshot frame = testing::live_frame(1, 7, build.game);
  frame.game_process_id = testing::FakeGameMemory::kPid;
  frame.pos_x = p.x;
  frame.pos_z = p.z;
  // The frame holds the heading in turns, not radians: pi / 2 becomes 0.25.
  frame.heading = static_cast<float>(heading / (2 * std::numbers::pi));
  frame.speed_ms = 15.0f;
  frame.gear_displayed = 1;
  // Agrees with the 20 m the truck already has behind it: a route of 1000 m leaves 980.
  frame.nav_distance_m = static_cast<float>(world.route_length_m - 20.0);
  frame.truck_id = "vehicle.scania.s";
  std::vector<double> micros;
  std::uint64_t reads = 0;
  double now = 1000.0;
  for (auto _ : bench) {
    // The frame number and the time move on, 50 ms a tick, but the pose stays. At 15 m/s the truck
    // would cover 0.75 m; here each step gets the same place and speed, which keeps the samples
    // comparable.
    ++frame.frame;
    now += 0.05;
    link->set_frame(frame);
    const std::uint64_t before = memory->read_count();
    // Only the step lies between the two clock readings. Setting the frame and the bookkeeping
    // stay out of the percentiles but do count in the benchmark's own mean.
    const auto started = std::chrono::steady_clock::now();
    auto result = step.step(state, frame, now, engaged);
    const auto took = std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(result);
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    reads += memory->read_count() - before;
    // Every 4096 frames the link and the image's reads start afresh, outside the benchmark's
    // timing. The state shares ownership of the link, so it has to be given the new one too. This
    // tick's reads are already added up, and the next tick takes its own starting count.
    if (frame.frame % 4096 == 0) {
      bench.PauseTiming();
      link = std::make_shared<testing::FakeGameLink>();
      state.link = link;
      memory->clear_reads();
      bench.ResumeTiming();
    }
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // Picks from the sorted samples by rounding down: of 150, at(0.5) is index 75 and at(0.99) index
  // 148. An empty list has returned above, as size() - 1 would wrap around.
  const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  bench.counters["p50_us"] = at(0.5);
  bench.counters["p99_us"] = at(0.99);
  bench.counters["reads_per_tick"] = static_cast<double>(reads) / static_cast<double>(micros.size());
}

}  // namespace

BENCHMARK(BM_ControlStepGpsDriveSyntheticMap)->Unit(benchmark::kMicrosecond);
