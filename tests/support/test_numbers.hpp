#pragma once
// Values many tests share. Test programs are built in batches of files, so a constant two files
// both need lives here once rather than in each file.

#include <cstdint>
#include <limits>

#include "support/image_builder.hpp"

namespace drovara::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A clock reading well after zero, so "seconds ago" arithmetic never goes negative.
inline constexpr double kT0 = 1000.0;
// An address no test image maps.
inline constexpr std::uint64_t kUnmapped = 0x30'0000'0000;
// Where test images put the game's module.
inline constexpr std::uint64_t kBase = testing::ImageBuilder::kModuleBase;

}  // namespace drovara::test
