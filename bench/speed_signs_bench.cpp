// The speed-sign path: the first load of a cache file of 10k, 100k and 300k signs beside a raw
// JSON parse of the same text, the memo hit that every later job takes, the archive verdict over
// 40 DLC archives, and one cap on a game image of 512 vehicle records and a 30-item route.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "native/game_build.hpp"
#include "support/route_image.hpp"
#include "support/temp_env.hpp"
#include "support/traffic_image.hpp"
#include "world/speed_sign_cache.hpp"
#include "world/speed_sign_cap.hpp"

namespace {

using namespace drovara;
using namespace drovara::world::speed_signs;
namespace fs = std::filesystem;

// A bare list of `signs` signs spread over lanes of four signs each.
std::string sign_file_text(std::int64_t signs) {
  std::ostringstream out;
  out << "[";
  for (std::int64_t i = 0; i < signs; ++i) {
    // Integer division groups the signs: sign 5 has i / 4 = 1, so its lane runs from (50, 0) to
    // (50, -50) and the sign stands at x 51.5, z -10.5. The fourth sign of a lane is at z -31.5,
    // still within its 50 m.
    const double lane = static_cast<double>(i / 4) * 50.0;
    out << (i ? ",\n" : "") << "[" << lane + 1.5 << ", 12.25, " << -static_cast<double>(i % 4) * 10.5
        << ", 0, 0, 60, 50, " << lane << ", 0, " << lane << ", -50]";
  }
  out << "]";
  return out.str();
}

struct SignFile {
  explicit SignFile(std::int64_t signs) : text(sign_file_text(signs)) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // load opens it. Binary mode keeps each newline as one byte, so the file is as long as `text`,
    // which the throughput figure relies on.
    std::ofstream(dir.path() / "eut2-bound-signs.json", std::ios::binary) << text;
  }
  // A new modification time: the next load misses the memo.
  void touch(std::int64_t n) {
    // Whole-second steps stay distinct even where the file system stores coarse times. A repeated
    // `n` would give the old time back, so callers must count up.
    fs::last_write_time(dir.path() / "eut2-bound-signs.json",
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000 + n))));
  }
  testing::TempDir dir;
  std::string text;
};

void BM_FirstLoad(benchmark::State& state) {
  SignFile file(state.range(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Paused, so the cost of setting the time isn't measured, and counted up on each pass so that
    // no pass reuses an earlier time.
    file.touch(++n);
    state.ResumeTiming();
    auto cache = SpeedSignCache::load_or_build(file.dir.path(), "eut2", std::nullopt);
    benchmark::DoNotOptimize(cache);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.text.size()));
}
BENCHMARK(BM_FirstLoad)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

// Uses the same generator and sizes as BM_FirstLoad, so the gap between the two at one size is
// what the load adds to parsing.
void BM_RawJsonParse(benchmark::State& state) {
  const std::string text = sign_file_text(state.range(0));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RawJsonParse)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_MemoHit(benchmark::State& state) {
  SignFile file(100000);
  // Fills the memo untimed. The file isn't touched afterwards, so its modification time stays the
  // same for the timed loads.
  SpeedSignCache::load_or_build(file.dir.path(), "eut2", std::nullopt);
  for (auto _ : state) {
    auto cache = SpeedSignCache::load_or_build(file.dir.path(), "eut2", std::nullopt);
    benchmark::DoNotOptimize(cache);
  }
}
BENCHMARK(BM_MemoHit);

void BM_ArchiveVerdict40Dlc(benchmark::State& state) {
  testing::TempDir dir;
  std::vector<ArchiveEntry> archives;
  std::vector<std::string> names{"def.scs", "base_map.scs"};
  for (int i = 0; i < 40; ++i) names.push_back("dlc_" + std::to_string(i) + ".scs");
  for (int i = 0; i < 10; ++i) names.push_back("other_" + std::to_string(i) + ".scs");
  for (const auto& name : names) {
    const fs::path p = dir.path() / name;
    // The stream must close before the time is set below, or its final write could replace that
    // time. The content is the name itself, so the size recorded for dlc_7.scs is 9 bytes.
    std::ofstream(p) << name;
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'650'000'000))));
    // These ten files stay on disk but out of the expected list, which holds 42 entries, so the
    // verdict has to hold with unrelated archives present.
    if (name.starts_with("other_")) continue;
    // The cast comes before the multiplication because the product, 1.65e18 ns, would wrap in
    // 32-bit arithmetic.
    archives.push_back({name, name.size(), static_cast<MtimeNs>(1'650'000'000) * 1'000'000'000u});
  }
  // Plain text order, not numeric: dlc_10.scs comes before dlc_2.scs.
  std::sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Checked once up front, since a mismatch could end the comparison early and give a time for
  // less work.
  if (!archives_match(dir.path(), archives)) state.SkipWithError("the archives do not match");
  for (auto _ : state) benchmark::DoNotOptimize(archives_match(dir.path(), archives));
}
BENCHMARK(BM_ArchiveVerdict40Dlc)->Unit(benchmark::kMicrosecond);

// Road lanes along the route's chords, as the road-lane readers give them for straight roads.
class ChordRoadLanes final : public world::RoadLanes {
 public:
  std::optional<shm::Vec2> travel_direction(const native::NativeRead&,
                                            const native::itinerary::RouteItem& item) const override {
    // Scales the chord to unit length: from (0, 0) to (0, -30) the length is 30 and the direction
    // (0, -1). Start and end must differ, or this divides by zero.
    const double len = std::hypot(item.end.x - item.start.x, item.end.z - item.start.z);
    return shm::Vec2{(item.end.x - item.start.x) / len, (item.end.z - item.start.z) / len};
  }
  std::optional<native::LaneCurve> road_lane(const native::NativeRead&, const native::itinerary::RouteItem& item,
                                             const native::LaneCurve&) const override {
    return testing::straight_lane_curve(item.start.x, item.start.z, item.end.x, item.end.z);
  }
};

void BM_CapOnImage(benchmark::State& state) {
  constexpr double kSpacing = 30;
  testing::ImageBuilder b;
  b.pe_header(native::compiled_eut2_build());
  // 31 points 30 m apart bound the 30 route items, running from z 0 to z -900.
  testing::straight_route(b, 31, kSpacing);
  std::vector<std::uint64_t> records;
  // Vehicles at x 1000 to 1510, far from the route at x 0; with the truck's own record they make
  // 512.
  for (int i = 0; i < 511; ++i) {
    testing::VehicleRecord far;
    far.x = 1000.0 + i;
    testing::set_straight_lane(far, far.x, 0, 0, 0, -100);
    records.push_back(testing::vehicle_proxy(b, native::compiled_eut2_build(), far));
  }
  testing::VehicleRecord own;
  own.z = -45;
  testing::set_straight_lane(own, 0, 0, -30, 0, -30);
  // The lane starts at z -30, so 15 m along it is z -45, the same place as `own.z` and
  // `frame.pos_z`. These three must be changed together.
  own.travelled = 15;
  // Added last, so a search from the front of the list passes the other 511 first.
  records.push_back(testing::vehicle_proxy(b, native::compiled_eut2_build(), own));
  testing::traffic_registry(b, records);
  const auto memory = b.memory();

  std::string signs = "[";
  for (int k = 0; k < 30; ++k) {
    // One sign at the middle of each route item: k = 1 spans z -30 to -60, with its sign at -45
    // and the value 69. That value falls by one per item, from 70 to 41, so no two signs share it.
    const double z0 = -kSpacing * k, z1 = -kSpacing * (k + 1);
    signs += std::string(k ? "," : "") + "[0, 0, " + std::to_string(z0 - 15) + ", 0, 0, 60, " +
             std::to_string(70 - k) + ", 0, " + std::to_string(z0) + ", 0, " + std::to_string(z1) + "]";
  }
  const SpeedSignCache cache = SpeedSignCache::parse(signs + "]", "eut2");
  shm::TelemetrySnapshot frame;
  frame.game_id = "eut2";
  frame.game_process_id = testing::FakeGameMemory::kPid;
  frame.pos_z = -45;
  frame.speed_ms = 25;
  frame.nav_speed_limit_ms = 25;
  // What is left of the 900 m route from z -45.
  frame.nav_distance_m = 855;
  const native::GameBuilds builds = native::compiled_game_builds();
  const ChordRoadLanes lanes;
  // An infinite result means no cap was found, so the timed loop runs only on an image that yields
  // one.
  if (std::isinf(speed_sign_cap(*memory, frame, "truck", 0, cache, builds, lanes))) state.SkipWithError("no cap");
  for (auto _ : state) benchmark::DoNotOptimize(speed_sign_cap(*memory, frame, "truck", 0, cache, builds, lanes));
}
BENCHMARK(BM_CapOnImage)->Unit(benchmark::kMicrosecond);

}  // namespace
