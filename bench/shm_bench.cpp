// One consistent telemetry read and one control-block publish, in nanoseconds per operation.
#include <benchmark/benchmark.h>

#include "shm/layout.hpp"
#include "shm/snapshot.hpp"
#include "support/plugin_side.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace drovara;

// Each benchmark makes its own section under a fresh unique name before the timed loop, so setup
// cost stays out and runs share no state. This one and the next differ by the decode alone, so
// subtracting their times gives its cost.
void BM_TelemetryRead(benchmark::State& state) {
  testing::PluginSide plugin("Local\\" + testing::unique_name("drovara-bench"));
  std::array<std::uint8_t, shm::kLayoutSize> copy{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(shm::read_telemetry_copy(plugin.section(), copy));
    // Makes the compiler assume the buffer is read, so the bytes stored in it can't be dropped as
    // dead writes.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TelemetryRead);

void BM_TelemetryReadAndDecode(benchmark::State& state) {
  testing::PluginSide plugin("Local\\" + testing::unique_name("drovara-bench"));
  std::array<std::uint8_t, shm::kLayoutSize> copy{};
  for (auto _ : state) {
    shm::read_telemetry_copy(plugin.section(), copy);
    benchmark::DoNotOptimize(shm::decode_telemetry_block(copy));
  }
}
BENCHMARK(BM_TelemetryReadAndDecode);

void BM_ControlPublish(benchmark::State& state) {
  testing::PluginSide plugin("Local\\" + testing::unique_name("drovara-bench"));
  // Filled once, so the loop times the publish and not the building of the block.
  shm::ControlBlock block;
  block.flags = shm::kControlActive;
  block.steering = 0.1f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shm::publish_control(plugin.section(), block));
  }
}
BENCHMARK(BM_ControlPublish);

}  // namespace
