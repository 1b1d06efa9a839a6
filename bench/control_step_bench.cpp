// One engaged control step on a scripted game link, in microseconds: the plain step, and the step
// under GPS drive with the traffic read-back and the online tuner observing every tick.
#include <benchmark/benchmark.h>

#include <atomic>

#include "config/tuning_file.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "drive/self_improve.hpp"
#include "support/fake_game_link.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;

void run_steps(benchmark::State& bench, bool gps) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("TARVOSSA_TUNING", (dir.path() / "tuning.json").string());
  env.set("TARVOSSA_RIG_METADATA", (dir.path() / "rig-eut2.json").string());
  testing::VirtualClock clock;
  auto link = std::make_shared<testing::FakeGameLink>();
  drive::AutopilotState state;
  state.engaged = true;
  state.link = link;
  state.event_log = std::make_shared<drive::EventLog>(clock);
  state.live_tuning = config::open_live_tuning(dir.path() / "tuning.json");
  state.tuning = state.live_tuning.active;
  state.features.gps_drive = gps;
  if (gps) state.self_improve = std::make_shared<drive::SelfImprove>(dir.path() / "tuner", clock);
  drive::AutopilotControlStep step(clock);
  std::atomic<bool> engaged{true};

  auto frame = testing::live_frame(1);
  frame.nav_speed_limit_ms = 22.0f;
  frame.avel_y = 0.02f;
  link->set_frame(frame);
  double t = 1000.0;
  for (auto _ : bench) {
    ++frame.frame;
    t += 0.05;
    auto result = step.step(state, frame, t, engaged);
    benchmark::DoNotOptimize(result);
    // The scripted link keeps every axis it was given; forget them so memory stays flat.
    if (frame.frame % 4096 == 0) {
      bench.PauseTiming();
      link = std::make_shared<testing::FakeGameLink>();
      link->set_frame(frame);
      state.link = link;
      bench.ResumeTiming();
    }
  }
}

void BM_ControlStep(benchmark::State& bench) { run_steps(bench, false); }
void BM_ControlStepGpsWithTuner(benchmark::State& bench) { run_steps(bench, true); }

BENCHMARK(BM_ControlStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlStepGpsWithTuner)->Unit(benchmark::kMicrosecond);

}  // namespace
