/*
 * Turns a memory error into its one-line message by visiting the variant with a set of overloads,
 * one per alternative. The struct that holds them has no state, so a message depends on nothing
 * but the error's own fields.
 */
#include "native/memory_error.hpp"

#include <fmt/format.h>

namespace drovara::native {

namespace {

std::string pair_text(const BuildStamp& s) { return fmt::format("({}, {})", s.time_stamp, s.image_size); }

// The call operator is picked by the alternative's type, not its index, so the order here is free;
// an alternative added to the variant without an overload stops the build at the visit.
struct Describe {
  std::string operator()(const OpenProcess& e) const {
    return fmt::format("failed to open process {} (win32 error {})", e.pid, e.code);
  }
  std::string operator()(const ModuleBase& e) const {
    return fmt::format("failed to resolve main module base for process {} (win32 error {})", e.pid, e.code);
  }
  // Addresses print in hex and lengths in decimal: 32 bytes at address 4096 gives "32 bytes at
  // 0x1000".
  std::string operator()(const ReadFailed& e) const {
    return fmt::format("failed to read {} bytes at 0x{:x} (win32 error {})", e.len, e.address, e.code);
  }
  std::string operator()(const ShortRead& e) const {
    return fmt::format("short read at 0x{:x}: expected {} bytes, got {}", e.address, e.expected, e.got);
  }
  std::string operator()(const SliceOutOfBounds& e) const {
    return fmt::format("buffer slice out of bounds at offset {} (need {}, have {})", e.offset, e.need, e.have);
  }
  std::string operator()(const InvalidPeHeader& e) const { return fmt::format("invalid PE header at 0x{:x}", e.address); }
  std::string operator()(const UnsupportedBuild& e) const {
    return fmt::format("unsupported game build for {}: expected {}, got {}", e.game_id, pair_text(e.expected),
                       pair_text(e.got));
  }
  std::string operator()(const UnsupportedGame& e) const { return "unsupported game id: " + e.game_id; }
  std::string operator()(const InvalidArray& e) const {
    return fmt::format("invalid native array at 0x{:x}: count={}, capacity={}, max={}", e.address, e.count, e.capacity,
                       e.max);
  }
  std::string operator()(const ArithmeticOverflow&) const { return "address or size arithmetic overflow"; }
};

}  // namespace

std::string describe_memory_error(const MemoryError& error) { return std::visit(Describe{}, error); }

}  // namespace drovara::native
