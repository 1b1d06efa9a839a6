#pragma once
// The failures of reading game memory: ten variants, numbered in this order (other errors embed
// the number as their tag), each with its fixed English text.

#include <cstdint>
#include <string>
#include <variant>

#include "util/result.hpp"

namespace drovara::native {

struct OpenProcess {
  std::uint32_t pid = 0;
  std::uint32_t code = 0;  // the system's code: a Windows error, on Linux the errno
  friend bool operator==(const OpenProcess&, const OpenProcess&) = default;
};
struct ModuleBase {
  std::uint32_t pid = 0;
  std::uint32_t code = 0;
  friend bool operator==(const ModuleBase&, const ModuleBase&) = default;
};
struct ReadFailed {
  std::uint64_t address = 0;
  std::uint64_t len = 0;
  std::uint32_t code = 0;
  friend bool operator==(const ReadFailed&, const ReadFailed&) = default;
};
struct ShortRead {
  std::uint64_t address = 0;
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  friend bool operator==(const ShortRead&, const ShortRead&) = default;
};
struct SliceOutOfBounds {
  std::uint64_t offset = 0;
  std::uint64_t need = 0;
  std::uint64_t have = 0;
  friend bool operator==(const SliceOutOfBounds&, const SliceOutOfBounds&) = default;
};
struct InvalidPeHeader {
  std::uint64_t address = 0;
  friend bool operator==(const InvalidPeHeader&, const InvalidPeHeader&) = default;
};
// A build as the main module's PE header names it.
struct BuildStamp {
  std::uint32_t time_stamp = 0;
  std::uint32_t image_size = 0;
  friend bool operator==(const BuildStamp&, const BuildStamp&) = default;
};
struct UnsupportedBuild {
  std::string game_id;
  BuildStamp expected;
  BuildStamp got;
  friend bool operator==(const UnsupportedBuild&, const UnsupportedBuild&) = default;
};
struct UnsupportedGame {
  std::string game_id;
  friend bool operator==(const UnsupportedGame&, const UnsupportedGame&) = default;
};
struct InvalidArray {
  std::uint64_t address = 0;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
  std::uint64_t max = 0;
  friend bool operator==(const InvalidArray&, const InvalidArray&) = default;
};
struct ArithmeticOverflow {
  friend bool operator==(const ArithmeticOverflow&, const ArithmeticOverflow&) = default;
};

// The variant index is the error's number (0 to 9).
using MemoryError = std::variant<OpenProcess, ModuleBase, ReadFailed, ShortRead, SliceOutOfBounds, InvalidPeHeader,
                                 UnsupportedBuild, UnsupportedGame, InvalidArray, ArithmeticOverflow>;

template <class T>
using MemoryResult = util::Result<T, MemoryError>;

inline util::Unexpected<MemoryError> memory_failure(MemoryError e) { return {std::move(e)}; }

std::string describe_memory_error(const MemoryError& error);

}  // namespace drovara::native
