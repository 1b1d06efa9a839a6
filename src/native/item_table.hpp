#pragma once
// The item table of a lane's owner: a game array of 24-byte entries whose first u64 is the
// address of a map item (a junction for junction lanes). Every reader of the table indexes it
// with these numbers, and only below the array's count.

#include <cstdint>

namespace drovara::native {

inline constexpr std::uint64_t kItemTableArrayOffset = 600;  // the game array object in the owner
inline constexpr std::uint64_t kItemTableOffset = 608;       // its data pointer (array + 8)
inline constexpr std::uint64_t kItemTableCountOffset = 616;  // its element count (array + 16)
// 24 bytes per entry by the slot readers' layout; older membership scans stepped it by 16. To be
// confirmed against an image captured from the game: fixtures place items at slots 0 and 1, so a
// change of this width shows in the tests.
inline constexpr std::uint64_t kItemTableEntryBytes = 24;

}  // namespace drovara::native
