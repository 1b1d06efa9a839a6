/*
 * Reads no other process's memory: open() returns null with the unsupported code, and the reads
 * and the module lookup carry that same code in their answers.
 */
#include "platform/process_memory.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::unique_ptr<ProcessMemoryReader> ProcessMemoryReader::open(std::uint32_t, std::uint32_t& code) {
  code = null::kUnsupported;
  return nullptr;
}
ProcessMemoryReader::~ProcessMemoryReader() = default;
MemoryCopy ProcessMemoryReader::read(std::uint64_t, std::span<std::uint8_t>) const {
  return {0, true, static_cast<std::uint32_t>(null::kUnsupported)};
}
void ProcessMemoryReader::read_ranges(std::span<const MemoryRange> ranges, std::span<MemoryCopy> out) const {
  // Answer i belongs to range i, so `out` needs at least as many entries as `ranges`; nothing here
  // checks it.
  for (std::size_t i = 0; i < ranges.size(); ++i) out[i] = read(ranges[i].address, ranges[i].into);
}
ModuleBaseAnswer ProcessMemoryReader::main_module_base(std::span<const std::string_view>) const {
  return {0, static_cast<std::uint32_t>(null::kUnsupported)};
}
bool ProcessMemoryReader::still_running() const { return false; }
bool allow_memory_readers() { return true; }

}  // namespace drovara::platform
