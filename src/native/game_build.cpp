/*
 * Holds one compiled-in record for each of two games and checks a running game against them by the
 * time stamp and image size in its PE header. The record is picked by game id, then the header and
 * the requested globals are read in one call. The words reach the caller only once the header's
 * stamp equals the record's, since the offsets mean nothing in another build.
 */
#include "native/game_build.hpp"

#include "native/checked_address.hpp"

namespace drovara::native {

namespace {

constexpr std::uint64_t kHeaderReadLength = 4096;
constexpr std::uint64_t kLfanewOffset = 60;
constexpr std::uint32_t kPeSignature = 0x4550;  // "PE\0\0"
constexpr std::uint64_t kTimeStampOffset = 8;   // from the signature
constexpr std::uint64_t kImageSizeOffset = 80;  // from the signature
// 84 is the image size field's offset, 80, plus its 4 bytes. In a 4096-byte header the signature
// can therefore start no later than 4012.
constexpr std::uint64_t kHeaderSpan = 84;       // signature through SizeOfImage

}  // namespace

const GameBuild& compiled_ats_build() {
  static const GameBuild build{"ats",
                               0x6AE990FB,
                               0x39DB000,
                               {0x3719CA8, 0x3719CF8, 0x24154F0, 0x2414870, 0x2413990, 0x2416168, 0x24191B0, 0x24112A8,
                                0x2419848, 0x24121C8, 0x2418EF0, 0x2418C80, 0, 0, 0, 0, 0, 0},
                               {}};
  return build;
}

// kEut2PhysicsLayout repeats this time stamp and image size. Changing them only here makes
// is_exact_physics_build refuse the new build.
const GameBuild& compiled_eut2_build() {
  static const GameBuild build{"eut2",
                               0x6AF6FD2F,
                               0x39F8000,
                               {0x3714FB0, 0x3715000, 0x2414CA0, 0x24141E0, 0x2413268, 0x24158E8, 0x2418A20, 0x2410AD8,
                                0x24190B8, 0x2411A10, 0x2418760, 0x24184C0, 0x2413448, 0x2413B40, 0x2413D00, 0x24157D8,
                                0x2418978, 0x30AA900},
                               {}};
  return build;
}

GameBuilds compiled_game_builds() { return GameBuilds({compiled_ats_build(), compiled_eut2_build()}); }

const GameBuild* GameBuilds::find(std::string_view game_id) const {
  for (const auto& b : builds_) {
    if (b.game == game_id) return &b;
  }
  return nullptr;
}

GameBuild* GameBuilds::find(std::string_view game_id) {
  // Casting const away is sound because this overload runs only on a non-const object.
  return const_cast<GameBuild*>(static_cast<const GameBuilds&>(*this).find(game_id));
}

MemoryResult<BuildStamp> read_pe_stamp(std::span<const std::uint8_t> header, std::uint64_t module_base) {
  const auto lfanew = field_u32(header, kLfanewOffset);
  if (!lfanew) return memory_failure(lfanew.error());
  // In 64 bits: an e_lfanew near 2^32 must not wrap back inside the buffer.
  const std::uint64_t pe = *lfanew;
  // This bound covers the last field read, so the reads below are dereferenced without a check of
  // their own.
  if (pe + kHeaderSpan > header.size()) return memory_failure(InvalidPeHeader{module_base});
  if (*field_u32(header, pe) != kPeSignature) return memory_failure(InvalidPeHeader{module_base});
  return BuildStamp{*field_u32(header, pe + kTimeStampOffset), *field_u32(header, pe + kImageSizeOffset)};
}

MemoryResult<VerifiedBuild> verify_game_build(const NativeRead& reader, std::string_view game_id,
                                              const GameBuilds& builds) {
  return verify_game_build(reader, game_id, builds, {}, {});
}

// `words` needs room for one entry per index, and each index must lie within the record's address
// table. Any failure returned leaves `words` untouched.
MemoryResult<VerifiedBuild> verify_game_build(const NativeRead& reader, std::string_view game_id,
                                              const GameBuilds& builds, std::span<const std::size_t> global_indices,
                                              std::span<MemoryResult<std::uint64_t>> words) {
  const GameBuild* record = game_id == "eut2" || game_id == "ats" ? builds.find(game_id) : nullptr;
  if (record == nullptr) return memory_failure(UnsupportedGame{std::string(game_id)});
  const auto base = reader.module_base();
  if (!base) return memory_failure(base.error());
  if (*base == 0) return memory_failure(InvalidPeHeader{0});
  // The header first, then the globals' words whose addresses do not overflow.
  std::vector<ByteRange> ranges{{*base, kHeaderReadLength}};
  std::vector<MemoryResult<std::uint64_t>> global_at;
  global_at.reserve(global_indices.size());
  for (const std::size_t index : global_indices) {
    // A failed sum stays in the list, so that position i still belongs to words[i], but it gets no
    // range to read.
    global_at.push_back(checked_add(*base, record->relative_addresses[index]));
    if (global_at.back()) ranges.push_back({*global_at.back(), 8});
  }
  auto records = reader.read_records(ranges);
  const auto& header = records.front();
  if (!header) return memory_failure(header.error());
  const auto stamp = read_pe_stamp(*header, *base);
  if (!stamp) return memory_failure(stamp.error());
  if (*stamp != record->stamp()) return memory_failure(UnsupportedBuild{record->game, record->stamp(), *stamp});
  // Record 0 is the header, and `next` moves only past globals that had a range. With three
  // globals and the second overflowing, words[0] takes record 1 and words[2] takes record 2.
  std::size_t next = 1;
  for (std::size_t i = 0; i < global_at.size(); ++i) {
    if (!global_at[i]) {
      words[i] = memory_failure(global_at[i].error());
      continue;
    }
    auto& word = records[next++];
    // An unreadable global fails only its own word; the build still counts as verified.
    words[i] = word ? field_u64(*word, 0) : MemoryResult<std::uint64_t>(memory_failure(word.error()));
  }
  return VerifiedBuild{*base, record};
}

}  // namespace drovara::native
