/*
 * Connects the native readers to a game process through the platform's memory reader.
 * open_game_process turns a process id into a ProcessMemory, which owns the opened reader and
 * forwards each read to it. Failures to open the process or find its module come back as memory
 * errors carrying the process id and a code.
 */
#include "native/game_process.hpp"

#include "platform/process_memory.hpp"

namespace drovara::native {

namespace {
constexpr std::uint32_t kInvalidParameter = 87;
}

std::string_view game_module_name(std::string_view game_id) {
  if (game_id == "eut2") return kGameModuleNames[0];
  if (game_id == "ats") return kGameModuleNames[1];
  return {};
}

ProcessMemory::ProcessMemory(std::unique_ptr<platform::ProcessMemoryReader> process) : process_(std::move(process)) {}
// Defined here because the header only forward-declares ProcessMemoryReader, and unique_ptr needs
// the complete type to delete it.
ProcessMemory::~ProcessMemory() = default;

std::uint32_t ProcessMemory::pid() const { return process_->pid(); }

platform::MemoryCopy ProcessMemory::read_raw(std::uint64_t address, std::span<std::uint8_t> into) const {
  return process_->read(address, into);
}

void ProcessMemory::read_raw_ranges(std::span<const platform::MemoryRange> ranges,
                                    std::span<platform::MemoryCopy> out) const {
  process_->read_ranges(ranges, out);
}

MemoryResult<std::uint64_t> ProcessMemory::module_base() const {
  const auto answer = process_->main_module_base(kGameModuleNames);
  // Base 0 marks a failed search, so it becomes an error and never reaches address arithmetic.
  if (answer.base == 0) return memory_failure(ModuleBase{process_->pid(), answer.code});
  return answer.base;
}

MemoryResult<std::unique_ptr<ProcessMemory>> open_game_process(std::uint32_t pid) {
  if (pid == 0) return memory_failure(OpenProcess{0, kInvalidParameter});
  std::uint32_t code = 0;
  auto process = platform::ProcessMemoryReader::open(pid, code);
  if (!process) return memory_failure(OpenProcess{pid, code});
  return std::make_unique<ProcessMemory>(std::move(process));
}

}  // namespace drovara::native
