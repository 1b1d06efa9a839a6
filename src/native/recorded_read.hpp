#pragma once
// Recorded reads: a physics scene capture reads a game that keeps running, so every read its
// result depends on is kept as {address, bytes} and read again at the end. Any byte that differs
// then refuses the whole capture. The final pass groups the ranges by page and copies all the groups
// together, in one copy of the game's memory.

#include <cstdint>
#include <span>
#include <vector>

#include "native/native_read.hpp"
#include "util/result.hpp"

namespace drovara::native::scene {

struct NativeDependency {
  std::uint64_t address = 0;
  Bytes bytes;  // what was read there, owned
};
using DependencyList = std::vector<NativeDependency>;

inline constexpr const char* kDependencyChanged = "native dependency changed during read";

// Appends {address, a copy of bytes} when a list is given.
void record_dependency(DependencyList* list, std::uint64_t address, std::span<const std::uint8_t> bytes);

// read_bytes, recorded on success; a MemoryError becomes its text. Length 0 reads nothing.
util::Result<Bytes> recorded_read(const NativeRead& reader, std::uint64_t address, std::uint64_t len,
                                  DependencyList* recorder);
// A recorded read of 8 bytes as a u64.
util::Result<std::uint64_t> read_u64_recorded(const NativeRead& reader, std::uint64_t address,
                                              DependencyList* recorder);

// Fields of one or more game objects copied together (read_fields); each is recorded, as its own
// recorded_read would record it, when it is taken, so a reader that stops early records no more
// than it read before. Errors are the texts recorded_read gives.
class RecordedFields {
 public:
  RecordedFields(const NativeRead& reader, std::span<const FieldRange> fields, DependencyList* recorder);
  util::Result<std::span<const std::uint8_t>> bytes(std::size_t i);
  util::Result<std::uint64_t> u64(std::size_t i);
  // Field i without recording it, for a read the capture does not prove at its end.
  util::Result<std::span<const std::uint8_t>> unrecorded(std::size_t i) const;

 private:
  std::vector<std::uint64_t> addresses_;
  FieldReads reads_;
  DependencyList* recorder_;
};

// Reads every recorded range again; the first difference or failed re-read is the failure.
// Ranges are sorted by address (stably) and batched while the next one starts at most 256 bytes
// past the batch's end and ends in the batch start's 4096-byte page. All batches are copied
// together; a batch of two or more entries whose combined copy fails is read again entry by entry.
util::Status verify_dependencies(const NativeRead& reader, const DependencyList& list);

}  // namespace drovara::native::scene
