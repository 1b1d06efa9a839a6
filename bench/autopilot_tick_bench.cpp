// One controller tick with the neighbours' stand-ins and a scripted game link, in microseconds.
#include <benchmark/benchmark.h>

#include "drive/local_autopilot.hpp"
#include "support/fake_game_link.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;

// Drives the tick by hand on a LocalAutopilot whose clock and link are replaced, so the measured
// time covers with_state and the tick inside it.
void BM_AutopilotTick(benchmark::State& bench) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  // The paths must point into the temporary folder before create runs below.
  env.set("TARVOSSA_CONFIG", (dir.path() / "config.json").string());
  env.set("TARVOSSA_TUNING", (dir.path() / "tuning.json").string());
  env.set("APPDATA", dir.path().string());
  testing::VirtualClock clock;
  auto link = std::make_shared<testing::FakeGameLink>();
  drive::LocalAutopilot::Options options;
  options.clock = &clock;
  options.link = link;
  auto ap = drive::LocalAutopilot::create(std::move(options));
  auto frame = testing::live_frame(1);
  double t = 1000.0;
  for (auto _ : bench) {
    // Frame number and time advance together, 50 ms per pass, so no tick sees a repeated frame.
    ++frame.frame;
    t += 0.05;
    auto result = ap.with_state([&](drive::AutopilotState& s) { return s.tick(frame, t, ap.shared()->engaged); });
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AutopilotTick)->Unit(benchmark::kMicrosecond);

}  // namespace
