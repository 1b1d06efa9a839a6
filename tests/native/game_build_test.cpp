/*
 * Checks the compiled game build records and verify_game_build, which decides whether a running
 * game is the build that a record describes. The check goes in a fixed order: the game id is
 * looked up in the given set, the module base is asked for, the first 4096 bytes of the module are
 * read, and the stamp in the PE header is compared with the record. Most tests lay out a header
 * with ImageBuilder, serve it through FakeGameMemory and compare the exact error, and several also
 * count reads to prove that an early refusal never touched the game.
 */
#include <gtest/gtest.h>

#include "native/checked_address.hpp"
#include "native/game_build.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native {
namespace {

using testing::FakeGameMemory;
using testing::ImageBuilder;
using drovara::test::kBase;

TEST(GameBuild, TheTwoCompiledRecords) {
  const GameBuild& ats = compiled_ats_build();
  const GameBuild& eut2 = compiled_eut2_build();
  EXPECT_EQ(ats.game, "ats");
  EXPECT_EQ(ats.stamp(), (BuildStamp{1793691899, 60665856}));
  EXPECT_EQ(eut2.game, "eut2");
  EXPECT_EQ(eut2.stamp(), (BuildStamp{1794571567, 60784640}));
  // One row per index, with the ats value first and the eut2 value second. The build_index
  // constants select rows of this table, so its order matters as much as its values. The ats
  // column is zero from index 12 on.
  const std::uint64_t rows[kRelativeAddressCount][2] = {
      {0x3719CA8, 0x3714FB0}, {0x3719CF8, 0x3715000}, {0x24154F0, 0x2414CA0}, {0x2414870, 0x24141E0},
      {0x2413990, 0x2413268}, {0x2416168, 0x24158E8}, {0x24191B0, 0x2418A20}, {0x24112A8, 0x2410AD8},
      {0x2419848, 0x24190B8}, {0x24121C8, 0x2411A10}, {0x2418EF0, 0x2418760}, {0x2418C80, 0x24184C0},
      {0, 0x2413448},         {0, 0x2413B40},         {0, 0x2413D00},         {0, 0x24157D8},
      {0, 0x2418978},         {0, 0x30AA900}};
  for (std::size_t i = 0; i < kRelativeAddressCount; ++i) {
    EXPECT_EQ(ats.relative_addresses[i], rows[i][0]) << "index " << i;
    EXPECT_EQ(eut2.relative_addresses[i], rows[i][1]) << "index " << i;
  }
  EXPECT_TRUE(ats.physics.empty());
  EXPECT_TRUE(eut2.physics.empty());
}

// Works on a copy, so the compiled records that other cases compare against keep their own stamp.
// The relative addresses stay the same, which leaves the stamp as the only difference.
GameBuild with_stamp(const GameBuild& b, std::uint32_t stamp, std::uint32_t size) {
  GameBuild copy = b;
  copy.time_stamp = stamp;
  copy.image_size = size;
  return copy;
}

TEST(VerifyGameBuild, Cases) {
  const GameBuild& eut2 = compiled_eut2_build();
  const GameBuild& ats = compiled_ats_build();
  struct Case {
    const char* name;
    std::string game;
    std::optional<GameBuild> image_build;  // none: no module in the image
    std::optional<std::uint32_t> lfanew;   // overrides the header's e_lfanew
    std::optional<MemoryError> error;
    // Whether the check may touch the game at all; false for ids that are refused before the
    // module base is asked for.
    bool reads;
  };
  // The header check needs 84 bytes from e_lfanew on, since the image size sits at offset 80 and
  // takes 4 bytes. In a buffer of 4096 bytes the last offset that fits is 4012; 4013 is one too
  // far. Both end in InvalidPeHeader, the first because no signature is there, the second because
  // of the bounds. In the two cases with a wrong size or stamp, one half of the stamp still
  // matches, so both halves must be compared.
  const Case cases[] = {
      {"eut2", "eut2", eut2, {}, {}, true},
      {"ats", "ats", ats, {}, {}, true},
      {"ets2 is no id here", "ets2", eut2, {}, UnsupportedGame{"ets2"}, false},
      {"empty id", "", eut2, {}, UnsupportedGame{""}, false},
      {"ats image, eut2 asked", "eut2", ats, {},
       UnsupportedBuild{"eut2", eut2.stamp(), ats.stamp()}, true},
      {"other size", "eut2", with_stamp(eut2, eut2.time_stamp, eut2.image_size + 0x1000), {},
       UnsupportedBuild{"eut2", eut2.stamp(), {eut2.time_stamp, eut2.image_size + 0x1000}}, true},
      {"other stamp", "eut2", with_stamp(eut2, eut2.time_stamp + 1, eut2.image_size), {},
       UnsupportedBuild{"eut2", eut2.stamp(), {eut2.time_stamp + 1, eut2.image_size}}, true},
      {"e_lfanew past the 4096 bytes", "eut2", eut2, 4096 - 83, InvalidPeHeader{kBase}, true},
      {"e_lfanew that fits exactly", "eut2", eut2, 4096 - 84, InvalidPeHeader{kBase}, true},  // no signature there
      // In 32 bits 0xFFFFFFF0 + 84 wraps to 68, inside the buffer, and the signature would be
      // looked for 4 GiB past it.
      {"e_lfanew near 2^32", "eut2", eut2, 0xFFFFFFF0u, InvalidPeHeader{kBase}, true},
      {"no signature", "eut2", eut2, 0x200, InvalidPeHeader{kBase}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    b.pe_header(*c.image_build);
    // Overwrites the field after pe_header has written it, so the real PE header is still in the
    // image but the offset no longer leads to it.
    if (c.lfanew) b.u32(kBase + 60, *c.lfanew);
    const FakeGameMemory memory(b.image());
    const GameBuilds builds = compiled_game_builds();
    const auto got = verify_game_build(memory, c.game, builds);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error) << describe_memory_error(got.error());
    } else {
      ASSERT_TRUE(got) << describe_memory_error(got.error());
      EXPECT_EQ(got->module_base, kBase);
      // The answer points at the record inside builds and holds no copy, so the set has to outlive
      // the answer.
      EXPECT_EQ(got->build, builds.find(c.game));
    }
    EXPECT_EQ(memory.read_count() > 0, c.reads);
    EXPECT_EQ(memory.module_base_calls() > 0, c.reads);  // not even the base before the id check
  }
}

// Index 12 is the first row that only eut2 has. A zero here means that ats has no such address, so
// code using these indexes must not add it to the module base for that game.
TEST(VerifyGameBuild, AnAtsRecordHasNoIndexFromTwelveOn) {
  ImageBuilder b;
  b.pe_header(compiled_ats_build());
  const FakeGameMemory memory(b.image());
  const GameBuilds builds = compiled_game_builds();
  const auto got = verify_game_build(memory, "ats", builds);
  ASSERT_TRUE(got);
  for (std::size_t i = 12; i < kRelativeAddressCount; ++i) EXPECT_EQ(got->build->relative_addresses[i], 0u);
}

TEST(VerifyGameBuild, ModuleBaseErrorsPassAndABaseOfZeroIsNoHeader) {
  ImageBuilder b;
  b.pe_header(compiled_eut2_build());
  FakeGameMemory memory(b.image());
  // The scripted answers are used up in order: the first call gets the failure, the second a base
  // of zero, and the third falls back to the real base.
  memory.script_module_base({memory_failure(ModuleBase{FakeGameMemory::kPid, 5}), std::uint64_t{0}});
  const GameBuilds builds = compiled_game_builds();
  EXPECT_EQ(verify_game_build(memory, "eut2", builds).error(), MemoryError(ModuleBase{FakeGameMemory::kPid, 5}));
  EXPECT_EQ(verify_game_build(memory, "eut2", builds).error(), MemoryError(InvalidPeHeader{0}));
  // Neither a failed base nor a zero base leads to a read, so the header is never looked for at
  // address 0.
  EXPECT_EQ(memory.read_count(), 0u);
  // Nothing is cached: the next call looks again and succeeds.
  EXPECT_TRUE(verify_game_build(memory, "eut2", builds));
}

TEST(VerifyGameBuild, AHeaderReadFailurePassesThrough) {
  ImageBuilder b;
  b.pe_header(compiled_eut2_build());
  FakeGameMemory memory(b.image());
  // A base that is not zero but where the image has nothing. The error names the whole header
  // request of 4096 bytes, exactly as the memory reported it.
  memory.script_module_base({std::uint64_t{0x7000'0000'0000}});
  const GameBuilds builds = compiled_game_builds();
  EXPECT_EQ(verify_game_build(memory, "eut2", builds).error(),
            MemoryError(ReadFailed{0x7000'0000'0000, 4096, FakeGameMemory::kFaultCode}));
}

TEST(VerifyGameBuild, AGameMissingFromTheSetIsUnsupported) {
  ImageBuilder b;
  b.pe_header(compiled_eut2_build());
  const FakeGameMemory memory(b.image());
  // The id is a known one, but the set given to the check decides, and the answer is the same as
  // for an unknown id.
  const GameBuilds only_ats({compiled_ats_build()});
  EXPECT_EQ(verify_game_build(memory, "eut2", only_ats).error(), MemoryError(UnsupportedGame{"eut2"}));
  EXPECT_EQ(memory.read_count(), 0u);
}

TEST(PeStamp, AHeaderShorterThanItsOffsetField) {
  // The offset field takes bytes 60 to 63, so it needs 64 bytes and this header is one short. The
  // error gives the offset, the wanted length and the length available.
  const Bytes header(63, 0);
  EXPECT_EQ(read_pe_stamp(header, kBase).error(), MemoryError(SliceOutOfBounds{60, 4, 63}));
  // The smallest header that works: the PE part starts at 64, its time stamp is at 72 and its
  // image size at 144 to 147, which makes 148 bytes. Removing one byte cuts into the image size,
  // and the header is refused although the signature is still there.
  Bytes exact(64 + 84, 0);
  exact[60] = 64;
  exact[64] = 'P';
  exact[65] = 'E';
  exact[64 + 8] = 7;
  exact[64 + 80] = 9;
  EXPECT_EQ(*read_pe_stamp(exact, kBase), (BuildStamp{7, 9}));
  exact.pop_back();
  EXPECT_EQ(read_pe_stamp(exact, kBase).error(), MemoryError(InvalidPeHeader{kBase}));
}

// The globals read with the check answer as their own read_address would, and only a passed
// check hands them out.
TEST(VerifyGameBuild, TheGlobalsReadWithTheCheckAnswerAsTheirOwnReads) {
  // Two of the four globals cannot be read, each for its own reason, and they sit between two good
  // ones. That shows that a failing global neither fails the check nor spoils the words after it.
  GameBuild eut2 = compiled_eut2_build();
  eut2.relative_addresses[2] = 0x7FFF'0000'0000;           // unmapped
  eut2.relative_addresses[3] = ~std::uint64_t{0} - 0x100;  // base + offset overflows
  const GameBuilds builds({eut2});
  ImageBuilder b;
  b.pe_header(eut2);
  b.global(build_index::kTrafficRegistry, 0x1111);
  b.global(build_index::kMapNavigation, 0x2222);
  const FakeGameMemory memory(b.image());
  constexpr std::size_t globals[] = {build_index::kTrafficRegistry, 2, 3, build_index::kMapNavigation};
  // The 7 marks a word that was never written, since none of the expected results has that value.
  std::vector<MemoryResult<std::uint64_t>> words(std::size(globals), std::uint64_t{7});
  ASSERT_TRUE(verify_game_build(memory, "eut2", builds, globals, words));
  for (std::size_t i = 0; i < std::size(globals); ++i) {
    SCOPED_TRACE(i);
    // Repeats by hand what a caller would do for one global: an address that overflows becomes an
    // error without a read, any other address goes to read_address. The batched word must then
    // agree in success, in value and in error.
    const auto at = checked_add(kBase, eut2.relative_addresses[globals[i]]);
    const auto alone = at ? memory.read_address(*at) : memory_failure(at.error());
    ASSERT_EQ(static_cast<bool>(words[i]), static_cast<bool>(alone));
    if (alone) EXPECT_EQ(*words[i], *alone);
    else EXPECT_EQ(words[i].error(), alone.error());
  }
  EXPECT_EQ(*words[0], 0x1111u);
  EXPECT_EQ(*words[3], 0x2222u);
  // The header is read first; a failed check leaves the words as they were.
  EXPECT_EQ(memory.reads().front(), (FakeGameMemory::Read{kBase, 4096}));
  std::vector<MemoryResult<std::uint64_t>> untouched(std::size(globals), std::uint64_t{7});
  // Same memory and same globals, but the record now expects a stamp one higher than the image
  // has, so the check fails after the header is read.
  const GameBuilds other({with_stamp(eut2, eut2.time_stamp + 1, eut2.image_size)});
  ASSERT_FALSE(verify_game_build(memory, "eut2", other, globals, untouched));
  for (const auto& word : untouched) EXPECT_EQ(*word, 7u);
}

}  // namespace
}  // namespace drovara::native
