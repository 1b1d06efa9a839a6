// Recorded reads and their re-check at the end of a capture, asserted on the fake's read log.

#include <gtest/gtest.h>

#include "native/recorded_read.hpp"
#include "support/fake_game_memory.hpp"

namespace drovara::native::scene {
namespace {

using testing::FakeGameMemory;
using testing::MemoryImage;
using Read = FakeGameMemory::Read;

constexpr std::uint64_t kPage = 0x10'0000'0000;  // page-aligned

// Each byte is the seed plus its index, wrapping at 256. A slice of a pattern is therefore a
// pattern again: four bytes from offset 2 of pattern(16, 1) equal pattern(4, 3).
Bytes pattern(std::uint64_t len, std::uint8_t seed) {
  Bytes b(len);
  for (std::uint64_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

TEST(RecordedRead, RecordsWhatWasReadAndNothingForFailuresOrEmptyReads) {
  MemoryImage image;
  image.write(kPage, pattern(16, 1));
  FakeGameMemory m(image);
  DependencyList list;
  EXPECT_EQ(*recorded_read(m, kPage + 2, 4, &list), pattern(4, 3));
  // Offsets 8 to 15 hold 9 to 16, read as a little-endian number, so the 0x10 at the end becomes
  // the top byte.
  EXPECT_EQ(*read_u64_recorded(m, kPage + 8, &list), 0x100F0E0D0C0B0A09u);
  EXPECT_TRUE(recorded_read(m, 0, 0, &list)->empty());  // length 0 reads nothing, even at 0
  // Only 16 bytes are mapped, so 4 of the 8 asked for exist. A partial copy counts as a failure
  // and must not enter the list.
  const auto failed = recorded_read(m, kPage + 12, 8, &list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "short read at 0x100000000c: expected 8 bytes, got 4");
  // The failed read is in the log because it reached the memory; the one of length 0 is not.
  EXPECT_EQ(m.reads(), (std::vector<Read>{{kPage + 2, 4}, {kPage + 8, 8}, {kPage + 12, 8}}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].address, kPage + 2);
  EXPECT_EQ(list[1].bytes, pattern(8, 9));
  EXPECT_TRUE(read_u64_recorded(m, kPage, nullptr));  // without a list nothing is kept
  EXPECT_EQ(list.size(), 2u);
}

struct Range {
  std::uint64_t address;
  std::uint64_t len;
};

// One re-check scenario: the image, what is recorded from it, and the exact reads the check should
// make, in order.
struct BatchCase {
  const char* name;
  std::vector<Range> mapped;    // written into the image with a pattern by address
  std::vector<Range> recorded;  // recorded from the image as it is then
  std::vector<Read> rereads;
  const char* failure = nullptr;  // none: success
  std::vector<Range> changed = {};  // bytes changed in the image after recording
};

// Records are sorted by address, then joined while the next one starts at most 256 bytes past the
// end of the batch and does not run into another page. A record at 264 after one ending at 8
// leaves a gap of exactly 256 and joins; at 265 it starts a new batch. If a joined read fails, for
// example over an unmapped gap, each range is read alone.
TEST(VerifyDependencies, BatchesByGapAndPageAndFallsBackToSingleReads) {
  const std::vector<BatchCase> cases = {
      {"200 bytes apart: one read of 208", {{kPage, 512}}, {{kPage, 8}, {kPage + 200, 8}}, {{kPage, 208}}},
      {"recorded out of order: sorted first",
       {{kPage, 512}},
       {{kPage + 200, 8}, {kPage, 8}},
       {{kPage, 208}}},
      {"300 bytes apart: two batches", {{kPage, 512}}, {{kPage, 8}, {kPage + 308, 8}}, {{kPage, 8}, {kPage + 308, 8}}},
      {"exactly 256 past the end still joins", {{kPage, 512}}, {{kPage, 8}, {kPage + 264, 8}}, {{kPage, 272}}},
      {"257 past the end does not", {{kPage, 512}}, {{kPage, 8}, {kPage + 265, 8}}, {{kPage, 8}, {kPage + 265, 8}}},
      {"adjacent but ending in the next page", {{kPage, 8192}},
       {{kPage + 4080, 8}, {kPage + 4088, 16}},
       {{kPage + 4080, 8}, {kPage + 4088, 16}}},
      {"the same address twice is one batch read with its own length", {{kPage, 64}},
       {{kPage + 8, 8}, {kPage + 8, 8}},
       {{kPage + 8, 8}}},
      {"a zero-length record is ignored", {{kPage, 64}}, {{kPage + 8, 0}}, {}},
      {"an empty list reads nothing", {}, {}, {}},
      {"a failed combined read falls back to one read per range",
       {{kPage, 8}, {kPage + 100, 8}},
       {{kPage, 8}, {kPage + 100, 8}},
       {{kPage, 108}, {kPage, 8}, {kPage + 100, 8}}},
      {"a changed byte in a combined batch", {{kPage, 64}}, {{kPage, 8}, {kPage + 16, 8}}, {{kPage, 24}},
       kDependencyChanged, {{kPage + 20, 1}}},
      {"a changed byte in a single range", {{kPage, 64}}, {{kPage + 16, 8}}, {{kPage + 16, 8}}, kDependencyChanged,
       {{kPage + 23, 1}}},
      {"the first failing batch is the failure", {{kPage, 8192}},
       {{kPage, 8}, {kPage + 4096, 8}},
       {{kPage, 8}, {kPage + 4096, 8}}, kDependencyChanged, {{kPage, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryImage image;
    // Seeding with the low byte of the address makes each byte equal the low byte of its own
    // address, so data taken from a wrong offset nearby would not match.
    for (const auto& r : c.mapped) image.write(r.address, pattern(r.len, static_cast<std::uint8_t>(r.address)));
    FakeGameMemory m(image);
    DependencyList list;
    for (const auto& r : c.recorded) ASSERT_TRUE(recorded_read(m, r.address, r.len, &list));
    for (const auto& r : c.changed) m.write(r.address, Bytes(r.len, 0xEE));
    // Drops the reads made while recording, so the log compared below holds only those of the
    // check.
    m.clear_reads();
    const auto checked = verify_dependencies(m, list);
    EXPECT_EQ(m.reads(), c.rereads);
    if (c.failure == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.failure);
    }
  }
}

// Counts the grouped copies a reader is asked for; the copies themselves are the fake's.
class GroupedCopies final : public NativeRead {
 public:
  // Keeps a reference, so the fake has to outlive this object.
  explicit GroupedCopies(const FakeGameMemory& memory) : memory_(memory) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_.read_raw(address, into);
  }
  MemoryResult<std::uint64_t> module_base() const override { return memory_.module_base(); }
  void read_raw_ranges(std::span<const platform::MemoryRange> ranges,
                       std::span<platform::MemoryCopy> out) const override {
    // Notes how many ranges came in one call, then lets the base class do the copying. The
    // qualified name keeps the call from coming back to this override.
    groups.push_back(ranges.size());
    NativeRead::read_raw_ranges(ranges, out);
  }
  // Mutable because the read functions that fill it are const.
  mutable std::vector<std::size_t> groups;

 private:
  const FakeGameMemory& memory_;
};

TEST(VerifyDependencies, EveryBatchIsCopiedInOneGo) {
  MemoryImage image;
  image.write(kPage, pattern(3 * 4096, 1));
  FakeGameMemory m(image);
  DependencyList list;
  // The first two records lie 8 bytes apart in one page and join. The other two are each in a page
  // of their own, which makes three batches.
  for (const std::uint64_t at : {kPage, kPage + 16, kPage + 4096, kPage + 8192}) {
    ASSERT_TRUE(recorded_read(m, at, 8, &list));
  }
  GroupedCopies copies(m);
  EXPECT_TRUE(verify_dependencies(copies, list));
  EXPECT_EQ(copies.groups, (std::vector<std::size_t>{3}));  // three pages, one copy
}

TEST(VerifyDependencies, ARecordAtOneAddressIsComparedAsOftenAsItWasRecorded) {
  MemoryImage image;
  image.write(kPage, pattern(16, 1));
  FakeGameMemory m(image);
  DependencyList list;
  record_dependency(&list, kPage, pattern(8, 1));
  // The image holds only the first of the two values, so the check has to compare both records.
  // Keeping one per address could hide the mismatch.
  record_dependency(&list, kPage, pattern(8, 2));  // what a second, racing read saw
  EXPECT_EQ(verify_dependencies(m, list).error().message, kDependencyChanged);
  record_dependency(nullptr, kPage, pattern(8, 1));  // no list: nothing to keep
}

TEST(VerifyDependencies, ARangeThatCannotBeReadAloneGivesTheMemoryErrorText) {
  MemoryImage image;
  image.write(kPage, pattern(8, 1));
  image.write(kPage + 100, pattern(8, 2));
  FakeGameMemory m(image);
  DependencyList list;
  ASSERT_TRUE(recorded_read(m, kPage, 8, &list));
  ASSERT_TRUE(recorded_read(m, kPage + 100, 8, &list));
  // The game unmaps the second range's tail before the check.
  MemoryImage shorter;
  shorter.write(kPage, pattern(8, 1));
  shorter.write(kPage + 100, pattern(4, 2));
  // Recording used the first image and the check uses this one. The dependency list is all that
  // connects them.
  FakeGameMemory gone(shorter);
  // The fake now reports a range that is only partly mapped as a failed read, which is why the
  // text below carries a win32 error and not the short-read wording.
  gone.fail_partial_reads(true);
  const auto checked = verify_dependencies(gone, list);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "failed to read 8 bytes at 0x1000000064 (win32 error 299)");
  // The joined read of 108 bytes fails, the first range alone still matches, and the second fails
  // by itself. The error therefore names the second range, 0x64 being offset 100, and not the
  // joined one.
  EXPECT_EQ(gone.reads(), (std::vector<Read>{{kPage, 108}, {kPage, 8}, {kPage + 100, 8}}));
}

}  // namespace
}  // namespace drovara::native::scene
