// The cost of a log call: formatting a line, a record the filter drops, and a record written to
// the file (standard error left out).
#include <benchmark/benchmark.h>

#include "config/file_logger.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace drovara;

void BM_FormatLine(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(config::format_log_line(now, config::LogLevel::info, "drovara_drive::autopilot",
                                                      "engaged at 87.5 km/h"));
  }
}
BENCHMARK(BM_FormatLine);

void BM_FilteredRecord(benchmark::State& state) {
  testing::TempDir dir;
  config::FileLogger logger(dir / "a.log", {config::LogLevel::info, false}, config::kMaxLogBytes,
                            config::kKeptLogFiles, false);
  for (auto _ : state) logger.write_record(config::LogLevel::info, "glfw::window", "resized");
}
BENCHMARK(BM_FilteredRecord);

void BM_FileRecord(benchmark::State& state) {
  testing::TempDir dir;
  config::FileLogger logger(dir / "a.log", {config::LogLevel::info, false}, config::kMaxLogBytes,
                            config::kKeptLogFiles, false);
  for (auto _ : state) logger.write_record(config::LogLevel::info, "drovara_drive::autopilot", "tick");
}
BENCHMARK(BM_FileRecord);

}  // namespace
