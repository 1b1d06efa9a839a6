// One engaged control step under GPS drive, with a route follower that answers from a script
// (firm steering along a straight lane) and the game process over a memory image, in
// microseconds: the p50 and p99 of single steps beside the mean. The plain step is
// control_step_bench's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "config/tuning_file.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "native/game_build.hpp"
#include "support/fake_game_link.hpp"
#include "support/image_builder.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;

// A straight lane from the origin along -z. For 120 m it ends at z = -120 and both handles are 40
// m long; as they point along the line between the ends, the curve has no bend and its length is
// simply the distance.
native::LaneCurve bench_forward_lane(double length) {
  native::LaneCurve lane;
  lane.geometry.start = {0.0, 0.0};
  lane.geometry.end = {0.0, -length};
  lane.geometry.start_handle = {0.0, -length / 3.0};
  lane.geometry.end_handle = lane.geometry.start_handle;
  lane.length = length;
  return lane;
}

// Ignores its inputs and gives the same answer on each call, without a single memory read. What is
// timed is therefore the control step around the follower, plus filling this output with its
// lanes.
class SteadyFollower final : public gps::GpsDrive {
 public:
  native::NativeResult<gps::GpsStepOutput> step(const native::NativeRead&, const native::VerifiedBuild&,
                                                const shm::TelemetrySnapshot&, const gps::GpsStepInputs&,
                                                gps::GpsDriveMemory*, native::ItineraryCache&, double) override {
    gps::GpsStepOutput out;
    out.steer = 0.01;
    out.state = "GPS STEER";
    out.lanes = lanes_;
    return out;
  }

 private:
  // Built once with the follower, so that no step pays for the geometry.
  std::vector<native::LaneCurve> lanes_{bench_forward_lane(120), bench_forward_lane(120)};
};

void BM_ControlStepUnderGpsDrive(benchmark::State& bench) {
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
  state.gps_drive = std::make_shared<SteadyFollower>();
  native::GameBuilds builds = native::compiled_game_builds();
  // The state keeps a bare pointer, so builds has to live as long as the steps that use it.
  state.gps_builds = &builds;
  testing::ImageBuilder image;
  image.pe_header(native::compiled_eut2_build());
  // Each call makes a memory object from the builder and hands over its ownership. The PE header
  // is all that was put into the image, which is enough here because the scripted follower reads
  // nothing from it.
  state.gps_process_opener = [&image](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    return std::unique_ptr<native::NativeRead>(image.memory());
  };

  auto frame = testing::live_frame(1);
  frame.nav_speed_limit_ms = 22.0f;
  frame.speed_ms = 18.0f;
  // The step gets its frame as an argument; the link is given one here and again at each swap
  // below, not on every tick.
  link->set_frame(frame);
  drive::AutopilotControlStep step(clock);
  std::atomic<bool> engaged{true};
  double t = 1000.0;
  std::vector<double> micros;
  // Room for 65536 samples, so the list does not grow during the first 65536 ticks. Later growth
  // would show in the benchmark's mean but not in a sample, whose end time is read before
  // push_back runs.
  micros.reserve(1 << 16);
  for (auto _ : bench) {
    ++frame.frame;
    t += 0.05;
    const auto started = std::chrono::steady_clock::now();
    auto result = step.step(state, frame, t, engaged);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    benchmark::DoNotOptimize(result);
    // Replaces the link every 4096 frames with the benchmark's timing paused. The new one needs
    // the frame at once, since the loop itself does not set it, and the state must be pointed at
    // it or it would keep the old link.
    if (frame.frame % 4096 == 0) {
      bench.PauseTiming();
      link = std::make_shared<testing::FakeGameLink>();
      link->set_frame(frame);
      state.link = link;
      bench.ResumeTiming();
    }
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  bench.counters["p50_us"] = micros[micros.size() / 2];
  // In whole numbers, 200 samples give index 198 here and 100 for the median; a single sample
  // gives index 0 for both.
  bench.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

BENCHMARK(BM_ControlStepUnderGpsDrive)->Unit(benchmark::kMicrosecond);

}  // namespace
