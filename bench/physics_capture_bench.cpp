// The physics capture's hot paths: BLAKE2b-128 over 16 MB in MB/s (beside coreutils
// `b2sum -l 128` over the same bytes, process start included), the final re-check of 10 to
// 10,000 recorded ranges batched by page against one read per range (reads per check in the
// "reads" counter), and reading a 10,000-triangle mesh with its conversion cached or not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "native/native_mesh.hpp"
#include "native/recorded_read.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "util/digest.hpp"

namespace {

using namespace drovara;

// 16u << 20 is 16,777,216 bytes. The in-process hash and the file given to the tool both use this
// size, so their rates compare directly.
constexpr std::size_t kDigestBytes = 16u << 20;

// Built on the first call and kept for the whole run. Both digest benchmarks call it before their
// timed loop, so filling the buffer is never measured.
const std::vector<std::uint8_t>& digest_input() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kDigestBytes);
    // The cast keeps the low byte, so i * 131 alone would repeat every 256 bytes. The shift adds
    // one more every 2048 bytes: byte 0 is 0, while byte 2048 is 1.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    return b;
  }();
  return bytes;
}

void BM_Blake2b128(benchmark::State& state) {
  const auto& input = digest_input();
  for (auto _ : state) benchmark::DoNotOptimize(util::blake2b128(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_Blake2b128)->Unit(benchmark::kMillisecond);

void BM_B2sumTool(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / "drovara-b2sum-bench.bin";
  {
    // The inner scope closes the stream, so the buffered bytes reach the file before the tool
    // opens it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(digest_input().data()), static_cast<std::streamsize>(kDigestBytes));
  }
  const std::string command = "b2sum -l 128 '" + file.string() + "' > /dev/null 2>&1";
  // This untimed first run decides whether the tool can be measured; the file is removed on either
  // path.
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("b2sum is not installed");
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kDigestBytes));
  }
  std::filesystem::remove(file);
}
// The hashing runs in a child process, whose work this thread's CPU time leaves out, so wall time
// has to set the rate.
BENCHMARK(BM_B2sumTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ranges of 8 bytes every 48 bytes, as a walk records class words, counts and pointers.
struct RecordedWorld {
  explicit RecordedWorld(testing::MemoryImage image) : memory(std::move(image)) {}
  testing::FakeGameMemory memory;
  native::scene::DependencyList list;
};

std::unique_ptr<RecordedWorld> recorded_world(std::int64_t ranges) {
  testing::MemoryImage image;
  const std::uint64_t base = testing::ImageBuilder::kHeapBase;
  // Ten ranges give 488 bytes, and the last range covers offsets 432 to 439, so every recorded
  // read stays inside the image.
  image.write(base, std::vector<std::uint8_t>(static_cast<std::size_t>(ranges) * 48 + 8, 0x5A));
  auto w = std::make_unique<RecordedWorld>(std::move(image));
  for (std::int64_t i = 0; i < ranges; ++i) {
    (void)native::scene::recorded_read(w->memory, base + static_cast<std::uint64_t>(i) * 48, 8, &w->list);
  }
  return w;
}

void BM_VerifyDependenciesBatched(benchmark::State& state) {
  auto w = recorded_world(state.range(0));
  for (auto _ : state) {
    // Drops the reads made while recording and those of the previous pass, so the counter after
    // the loop holds a single pass.
    w->memory.clear_reads();
    benchmark::DoNotOptimize(native::scene::verify_dependencies(w->memory, w->list));
  }
  state.counters["reads"] = static_cast<double>(w->memory.read_count());
}
BENCHMARK(BM_VerifyDependenciesBatched)->RangeMultiplier(10)->Range(10, 10'000)->Unit(benchmark::kMicrosecond);

void BM_VerifyDependenciesOneReadEach(benchmark::State& state) {
  auto w = recorded_world(state.range(0));
  for (auto _ : state) {
    w->memory.clear_reads();
    for (const auto& entry : w->list) {
      const auto now = w->memory.read_bytes(entry.address, entry.bytes.size());
      // A failed read counts as a mismatch, since the test of now comes before it is dereferenced.
      benchmark::DoNotOptimize(now && *now == entry.bytes);
    }
  }
  state.counters["reads"] = static_cast<double>(w->memory.read_count());
}
BENCHMARK(BM_VerifyDependenciesOneReadEach)->RangeMultiplier(10)->Range(10, 10'000)->Unit(benchmark::kMicrosecond);

void read_mesh(benchmark::State& state, bool keep_cache) {
  testing::ImageBuilder b;
  std::vector<testing::MeshVertex> vertices(5'002);
  for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i] = {float(i), float(i % 2), 0.f};
  std::vector<std::array<std::uint32_t, 3>> triangles(10'000);
  // Each index triple is used twice: t = 0 and t = 1 both give {0, 1, 2}. The last, t = 9999,
  // gives {4999, 5000, 5001}, which is why 5,002 vertices are needed.
  for (std::uint32_t t = 0; t < triangles.size(); ++t) triangles[t] = {t / 2, t / 2 + 1, t / 2 + 2};
  const auto at = testing::write_triangle_mesh(b, vertices, triangles).address;
  const auto memory = b.memory();
  native::scene::NativeMeshCache cache;
  for (auto _ : state) {
    // Clearing happens inside the timed loop, so the miss figure includes it. With the cache kept,
    // only the first pass starts with it empty.
    if (!keep_cache) cache.clear();
    memory->clear_reads();
    // A new budget for each pass keeps one read's use from counting against the next.
    native::scene::GeometryBudget budget;
    benchmark::DoNotOptimize(native::scene::read_native_mesh(*memory, at, native::scene::kTriangleMeshGeometry,
                                                             b.module_base(), cache, &budget, nullptr));
  }
}
void BM_ReadNativeMeshCacheHit(benchmark::State& state) { read_mesh(state, true); }
void BM_ReadNativeMeshCacheMiss(benchmark::State& state) { read_mesh(state, false); }
BENCHMARK(BM_ReadNativeMeshCacheHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNativeMeshCacheMiss)->Unit(benchmark::kMicrosecond);

}  // namespace
