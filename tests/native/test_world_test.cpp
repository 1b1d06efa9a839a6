// The test world itself: the fake game memory's log and hooks, the image builder's layout and
// the regions file.

#include <gtest/gtest.h>

#include "native/game_build.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::testing {
namespace {

using native::Bytes;
constexpr std::uint64_t kA = 0x10'0000'0000;

// The image is moved into the fake, so the bytes at this address are its only mapped range and
// each test starts with an empty read log.
FakeGameMemory memory_with(std::uint64_t at, Bytes bytes) {
  MemoryImage image;
  image.write(at, bytes);
  return FakeGameMemory(std::move(image));
}

TEST(FakeGameMemory, LogsEveryReadAndReplacesTheKthReadOfARange) {
  FakeGameMemory m = memory_with(kA, {1, 2, 3, 4});
  // The hook counts only reads with the same address and length, here 4 bytes. The first full read
  // is number 1, the 2-byte read does not count, so the next full read gets the nines. The one
  // after it sees the image's own bytes again: the replacement serves one read and changes nothing
  // stored.
  m.on_read(kA, 2, {9, 9, 9, 9});
  EXPECT_EQ(*m.read_bytes(kA, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(*m.read_bytes(kA, 2), (Bytes{1, 2}));  // another range: not counted for the hook
  EXPECT_EQ(*m.read_bytes(kA, 4), (Bytes{9, 9, 9, 9}));
  EXPECT_EQ(*m.read_bytes(kA, 4), (Bytes{1, 2, 3, 4}));
  using R = FakeGameMemory::Read;
  // The log keeps order and repeats, and it includes the read the hook answered.
  EXPECT_EQ(m.reads(), (std::vector<R>{{kA, 4}, {kA, 2}, {kA, 4}, {kA, 4}}));
  EXPECT_EQ(m.read_count(), 4u);
  m.clear_reads();
  EXPECT_EQ(m.read_count(), 0u);
}

TEST(FakeGameMemory, WritesAfterTheKthReadAndChargesAClock) {
  FakeGameMemory m = memory_with(kA, {1, 2, 3, 4});
  VirtualClock clock;
  const auto start = clock.steady_now();
  // Each read advances the virtual clock by 30 microseconds, so the two reads below make the 60
  // checked at the end.
  m.charge_reads(clock, std::chrono::microseconds(30));
  m.after_read(1, kA + 2, {7});
  EXPECT_EQ(*m.read_bytes(kA, 4), (Bytes{1, 2, 3, 4}));  // the write comes after this read
  EXPECT_EQ(*m.read_bytes(kA, 4), (Bytes{1, 2, 7, 4}));
  EXPECT_EQ(clock.steady_now() - start, std::chrono::microseconds(60));
}

TEST(FakeGameMemory, ScriptedModuleBasesComeFirstThenTheImagesOwn) {
  ImageBuilder b;
  b.pe_header(native::compiled_eut2_build());
  FakeGameMemory m(b.image());
  // Each call uses up one scripted result, failures included: the error, then 0x5000, and the
  // third call falls back to the base of the image.
  m.script_module_base({native::memory_failure(native::ModuleBase{FakeGameMemory::kPid, 24}), std::uint64_t{0x5000}});
  EXPECT_EQ(m.module_base().error(), native::MemoryError(native::ModuleBase{FakeGameMemory::kPid, 24}));
  EXPECT_EQ(*m.module_base(), 0x5000u);
  EXPECT_EQ(*m.module_base(), ImageBuilder::kModuleBase);
  EXPECT_EQ(m.module_base_calls(), 3u);
  EXPECT_EQ(FakeGameMemory().module_base().error(), native::MemoryError(native::ModuleBase{FakeGameMemory::kPid, 0}));
}

TEST(ImageBuilder, ModuleGlobalsObjectsAndArrays) {
  const auto& build = native::compiled_eut2_build();
  ImageBuilder b;
  b.pe_header(build);
  const std::uint64_t registry = b.object(build.relative_addresses[native::build_index::kVehicleProxyClass], 64);
  EXPECT_EQ(registry, ImageBuilder::kHeapBase);
  // What comes back is the address of the global's slot; the registry pointer is stored inside it,
  // as the read through the fake shows below.
  const std::uint64_t global = b.global(native::build_index::kTrafficRegistry, registry);
  EXPECT_EQ(global, ImageBuilder::kModuleBase + 0x3715000);
  const Bytes elements{1, 0, 0, 0, 2, 0, 0, 0};
  const std::uint64_t data = b.game_array(registry + 240, elements, 2);
  b.place_at(0x77'0000'0000);
  EXPECT_EQ(b.alloc(8), 0x77'0000'0000u);
  // The placed address served only one allocation. This one starts at the end of the array's
  // elements, rounded up to a multiple of 64: an end 72 bytes past such a boundary gives 128.
  EXPECT_EQ(b.alloc(8, 64), (data + elements.size() + 63) / 64 * 64);  // the heap goes on

  const auto m = b.memory();
  EXPECT_EQ(*m->read_u64(global), registry);
  EXPECT_EQ(*m->read_u64(registry), ImageBuilder::kModuleBase + 0x2413268);
  EXPECT_EQ(*m->read_array(registry + 240, 4, 2), elements);
  // The whole module range reads, zero where nothing was written.
  EXPECT_EQ(*m->read_u64(ImageBuilder::kModuleBase + build.image_size - 8), 0u);
  // The module range is half open: its last 8 bytes read as zero, the byte at image_size is
  // unmapped.
  EXPECT_FALSE(m->read_u8(ImageBuilder::kModuleBase + build.image_size));
  EXPECT_TRUE(native::verify_game_build(*m, "eut2", native::compiled_game_builds()));
}

TEST(MemoryImage, WritesJoinRegionsAndTheFileKeepsEverything) {
  MemoryImage image;
  image.write(kA + 8, Bytes{3, 4});
  image.write(kA, Bytes{1, 2});
  image.write(kA + 2, Bytes(6, 9));  // touches both: one region
  image.write(kA + 100, Bytes{5});
  ASSERT_EQ(image.regions.size(), 2u);
  EXPECT_EQ(image.regions.at(kA), (Bytes{1, 2, 9, 9, 9, 9, 9, 9, 3, 4}));
  // The joined region is 10 bytes long, so 5 of the 20 bytes asked for remain from offset 5. The
  // byte at offset 100 stays a region of its own.
  EXPECT_EQ(image.mapped_prefix(kA + 5, 20), 5u);
  image.module = {0x140000000, 0x2000, "eurotrucks2.exe", "eut2"};

  TempDir dir;
  ASSERT_TRUE(image.save(dir / "image.json"));
  const auto loaded = MemoryImage::load(dir / "image.json");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, image);
  // Well-formed JSON with nothing beyond a format and a version must fail to load, as must a path
  // where no file was written.
  write_file(dir / "bad.json", "{\"format\": \"drovara-memory-image\", \"version\": 1}");
  EXPECT_FALSE(MemoryImage::load(dir / "bad.json"));
  EXPECT_FALSE(MemoryImage::load(dir / "none.json"));
}

}  // namespace
}  // namespace drovara::testing
