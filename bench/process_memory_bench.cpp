// Game memory reads, in nanoseconds per read of 8, 240 (a lane record), 4096 and 65536 bytes:
// the process reader (one process_vm_readv; read_bytes adds the fresh buffer), the pidfd liveness
// check that the module lookup and the game link make once per read sequence, the fake game memory, and a plain memcpy for scale. The process read
// here reads this process, through the same system calls as a read of the game.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "native/game_process.hpp"
#include "platform/process.hpp"
#include "platform/process_memory.hpp"
#include "support/fake_game_memory.hpp"

namespace {

using namespace drovara;

std::vector<std::uint8_t>& source() {
  static std::vector<std::uint8_t> bytes(65536, 0x5A);
  return bytes;
}
std::uint64_t source_address() { return reinterpret_cast<std::uintptr_t>(source().data()); }

void sizes(benchmark::internal::Benchmark* b) {
  for (const int n : {8, 240, 4096, 65536}) b->Arg(n);
}

void BM_ProcessReadBytes(benchmark::State& state) {
  auto game = native::open_game_process(platform::current_process_id());
  if (!game) {
    state.SkipWithError(native::describe_memory_error(game.error()).c_str());
    return;
  }
  const auto len = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize((*game)->read_bytes(source_address(), len));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProcessReadBytes)->Apply(sizes);

// The raw copy into a buffer kept across reads: the system calls alone.
void BM_ProcessRawCopy(benchmark::State& state) {
  std::uint32_t code = 0;
  auto reader = platform::ProcessMemoryReader::open(platform::current_process_id(), code);
  if (!reader) {
    state.SkipWithError("cannot open this process");
    return;
  }
  std::vector<std::uint8_t> into(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader->read(source_address(), into));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ProcessRawCopy)->Apply(sizes);

// The check that the pid still names the opened process, made once per module lookup.
void BM_ProcessAliveCheck(benchmark::State& state) {
  std::uint32_t code = 0;
  auto reader = platform::ProcessMemoryReader::open(platform::current_process_id(), code);
  if (!reader) {
    state.SkipWithError("cannot open this process");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(reader->still_running());
}
BENCHMARK(BM_ProcessAliveCheck);

void BM_FakeReadBytes(benchmark::State& state) {
  testing::MemoryImage image;
  image.write(0x10'0000'0000, source());
  testing::FakeGameMemory fake(std::move(image));
  const auto len = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fake.read_bytes(0x10'0000'0000, len));
    if (fake.read_count() > 100000) fake.clear_reads();
  }
}
BENCHMARK(BM_FakeReadBytes)->Apply(sizes);

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> into(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::memcpy(into.data(), source().data(), into.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy)->Apply(sizes);

}  // namespace
