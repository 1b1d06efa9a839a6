// ShmLink::read_telemetry while the plug-in side publishes at 1 kHz from another thread: the cost
// of one consistent read (copy, retries on a torn copy, decode) as the controller sees it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "shm/shm_link.hpp"
#include "support/plugin_side.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace drovara;

void BM_ReadTelemetryUnder1kHzWriter(benchmark::State& state) {
  const std::string name = "Local\\" + testing::unique_name("drovara-bench-link");
  testing::ScopedEnv env;
  env.set("TARVOSSA_SHM", name);
  testing::PluginSide::Options o;
  o.game_process_id = platform::current_process_id();
  testing::PluginSide plugin(name, o);

  auto link = shm::ShmLink::create(std::nullopt);
  if (!link || !link->connect(false)) {
    state.SkipWithError("cannot connect to the benchmark section");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      plugin.next_frame();
      plugin.set_channel(shm::off::speed_ms, static_cast<float>(shm::load<std::uint32_t>(plugin.staging(), shm::off::frame)));
      plugin.publish();
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  std::int64_t failures = 0;
  for (auto _ : state) {
    auto frame = link->read_telemetry();
    if (!frame) ++failures;
    benchmark::DoNotOptimize(frame);
  }
  stop = true;
  writer.join();
  state.counters["failed_reads"] = static_cast<double>(failures);
}
BENCHMARK(BM_ReadTelemetryUnder1kHzWriter)->UseRealTime();

}  // namespace
