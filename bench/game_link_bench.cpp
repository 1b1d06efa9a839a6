// ShmLink::read_telemetry while the plug-in side publishes at 1 kHz from another thread: the cost
// of one consistent read (copy, retries on a torn copy, decode) as the controller sees it.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/shared_section.hpp"
#include "shm/layout.hpp"
#include "shm/shm_link.hpp"
#include "support/plugin_side.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace drovara;

// The plug-in side publishing a frame every millisecond from its own thread, as the game does.
class Writer1kHz {
 public:
  explicit Writer1kHz(testing::PluginSide& plugin)
      : thread_([this, &plugin] {
          auto next = std::chrono::steady_clock::now();
          while (!stop_.load()) {
            plugin.next_frame();
            plugin.set_channel(shm::off::speed_ms,
                               static_cast<float>(shm::load<std::uint32_t>(plugin.staging(), shm::off::frame)));
            plugin.publish();
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Writer1kHz() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `read` (true on success) against a connected link while the plug-in side writes at 1 kHz.
template <class Read>
void reads_under_writer(benchmark::State& state, Read&& read) {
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
  Writer1kHz writer(plugin);
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (!read(*link)) ++failures;
  }
  state.counters["failed_reads"] = static_cast<double>(failures);
}

void BM_ReadTelemetryUnder1kHzWriter(benchmark::State& state) {
  reads_under_writer(state, [](const shm::ShmLink& link) {
    auto frame = link.read_telemetry();
    benchmark::DoNotOptimize(frame);
    return frame.has_value();
  });
}
BENCHMARK(BM_ReadTelemetryUnder1kHzWriter)->UseRealTime();

// The same read into a snapshot kept from one read to the next, as a loop that reads every cycle
// can keep it: only the texts that changed are copied.
void BM_ReadTelemetryIntoKeptFrameUnder1kHzWriter(benchmark::State& state) {
  shm::TelemetrySnapshot frame;
  reads_under_writer(state, [&](const shm::ShmLink& link) {
    const bool read = link.read_telemetry_into(frame).has_value();
    benchmark::DoNotOptimize(frame);
    return read;
  });
}
BENCHMARK(BM_ReadTelemetryIntoKeptFrameUnder1kHzWriter)->UseRealTime();

// The anchor: a plain copy of the section's 1112 bytes under the same writer.
void BM_MemcpySectionUnder1kHzWriter(benchmark::State& state) {
  testing::PluginSide plugin("Local\\" + testing::unique_name("drovara-bench-link"));
  Writer1kHz writer(plugin);
  std::array<std::uint8_t, shm::kLayoutSize> copy{};
  for (auto _ : state) {
    std::memcpy(copy.data(), plugin.section(), copy.size());
    benchmark::DoNotOptimize(copy.data());  // the copy escapes, so it cannot be left out
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpySectionUnder1kHzWriter)->UseRealTime();

// One look for a game while none runs, as the loop makes every 0.25 s: the sections of both
// games and of the legacy plug-in, none with a plug-in in it (each made by the first look).
void BM_LookWhileNoGameRuns(benchmark::State& state) {
  testing::ScopedEnv env;
  env.unset("TARVOSSA_SHM");
  auto link = shm::ShmLink::create(std::nullopt, {nullptr, "Local\\" + testing::unique_name("drovara-bench-look")});
  if (!link) {
    state.SkipWithError(link.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(link->connect(false));
}
BENCHMARK(BM_LookWhileNoGameRuns)->UseRealTime();

// The anchor: what a look cost for each of its three sections when it opened them anew: open
// (or create), map, read the magic and unmap.
void BM_OpenMapAndUnmapASection(benchmark::State& state) {
  const std::string name = "Local\\" + testing::unique_name("drovara-bench-open");
  for (auto _ : state) {
    platform::OsError error;
    auto section = platform::SharedSection::open(name, shm::kSectionSize, error);
    if (section) benchmark::DoNotOptimize(shm::load<std::uint32_t>(section->data(), shm::off::magic));
  }
}
BENCHMARK(BM_OpenMapAndUnmapASection)->UseRealTime();

}  // namespace
