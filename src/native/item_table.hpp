#pragma once
// The item table of a lane's owner: a game array of 24-byte entries whose first u64 is the
// address of a map item (a junction for junction lanes). Every reader of the table indexes it
// with these numbers, and only below the array's count.

#include <cstdint>

namespace drovara::native {

inline constexpr std::uint64_t kItemTableArrayOffset = 600;  // the game array object in the owner
inline constexpr std::uint64_t kItemTableOffset = 608;       // its data pointer (array + 8)
inline constexpr std::uint64_t kItemTableCountOffset = 616;  // its element count (array + 16)
// One width for every reader, slot lookups and membership scans alike. 24 bytes still awaits
// confirmation against an image captured from the game (a 16-byte reading of the same array is
// possible); fixtures place items at slots 0 and 1, so a change of width shows in the tests.
inline constexpr std::uint64_t kItemTableEntryBytes = 24;

}  // namespace drovara::native
