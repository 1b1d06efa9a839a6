// The deck's file readers: the lane-assist watcher's first scan of a 100 MB game log beside a
// plain sequential read of the same file (the floor any scan stands on), and an uncached count
// of 100 000 queued self-improvement episodes, both against the refresh pass's 400 ms period.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "deck/helper_scripts.hpp"
#include "deck/lane_assist.hpp"
#include "platform/env.hpp"
#include "support/fake_autopilot.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace drovara;
namespace fs = std::filesystem;

constexpr double kPassPeriodUs = 400'000;
constexpr std::size_t kLogBytes = 100u * 1000 * 1000;
constexpr int kQueueLines = 100'000;

// Lines shaped like the game's: a time stamp, a text, now and then a lane-assist switch.
void write_synthetic_log(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  for (std::size_t i = 0; written < kLogBytes; ++i) {
    std::string line = "00:" + std::to_string(i % 60) + ":12.345 : ";
    line += i % 997 == 0 ? (i % 2 == 0 ? "Active lane assistant enabled" : "Active lane assistant disabled")
                         : "[sound] Loaded bank 'ui' with 42 events and some more words";
    line += "\r\n";
    out << line;
    written += line.size();
  }
}

struct LogFile {
  testing::TempDir tmp;
  fs::path path = tmp / "game.log.txt";
  LogFile() { write_synthetic_log(path); }
};

LogFile& shared_log() {
  static LogFile log;
  return log;
}

void report(benchmark::State& bench, std::size_t bytes) {
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * static_cast<std::int64_t>(bytes));
  bench.SetLabel("pass period " + std::to_string(static_cast<int>(kPassPeriodUs)) + " us");
}

void BM_FirstLogScan(benchmark::State& bench) {
  const fs::path& path = shared_log().path;
  const auto size = fs::file_size(path);
  for (auto _ : bench) {
    deck::lane_assist::LaneAssistWatcher watcher;
    // The first call reads at most its per-call bound; the rest follows on the next passes.
    while (watcher.offset < size) {
      auto state = deck::lane_assist::scan_game_log(watcher, path, 1);
      if (!state) bench.SkipWithError(state.error().message.c_str());
      if (!state) break;
      benchmark::DoNotOptimize(*state);
    }
  }
  report(bench, size);
}
BENCHMARK(BM_FirstLogScan)->Unit(benchmark::kMillisecond);

void BM_RawSequentialRead(benchmark::State& bench) {
  const fs::path& path = shared_log().path;
  std::vector<char> buffer(64 * 1024);
  std::size_t total = 0;
  for (auto _ : bench) {
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    total = 0;
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file)) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  report(bench, total);
}
BENCHMARK(BM_RawSequentialRead)->Unit(benchmark::kMillisecond);

void BM_PendingCountUncached(benchmark::State& bench) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("APPDATA", tmp.path().string());
  fs::create_directories(tmp / "tarvossa");
  {
    std::ofstream queue(tmp / "tarvossa" / "self-improve-queue.jsonl", std::ios::binary);
    for (int i = 0; i < kQueueLines; ++i)
      queue << R"({"episode_id":"ep-)" << i << R"(","reason":"manual","profile":"default","at":1767225600})" << '\n';
    std::ofstream cursor(tmp / "tarvossa" / "self-improve-outer-cursor.json", std::ios::binary);
    cursor << R"({"processed_episodes":[)";
    for (int i = 0; i < kQueueLines / 2; ++i) cursor << (i ? "," : "") << R"("ep-)" << i * 2 << '"';
    cursor << "]}";
  }
  deck::actions::BackendState state(std::make_shared<testing::FakeAutopilot>(), [](std::string) {}, false);
  for (auto _ : bench) {
    {
      std::lock_guard lock(state.tools_lock);
      state.queue_count_cache.reset();
    }
    benchmark::DoNotOptimize(deck::actions::count_pending_queue(state));
  }
  bench.SetLabel("pass period " + std::to_string(static_cast<int>(kPassPeriodUs)) + " us");
}
BENCHMARK(BM_PendingCountUncached)->Unit(benchmark::kMillisecond);

}  // namespace
