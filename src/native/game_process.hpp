#pragma once
// ProcessMemory: the running game's memory, opened read-only by process id. It keeps nothing but
// the opened process, so one object serves several threads at once.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "native/memory_error.hpp"
#include "native/native_read.hpp"

namespace drovara::platform {
class ProcessMemoryReader;
}

namespace drovara::native {

// The games' main modules. On Linux the base is the lowest mapping of one of these files, which
// is where Wine maps the game and where the stand-in game maps its image.
inline constexpr std::array<std::string_view, 2> kGameModuleNames{"eurotrucks2.exe", "amtrucks.exe"};
// The main module's file name of a game id; empty for an id that is no game.
std::string_view game_module_name(std::string_view game_id);

class ProcessMemory final : public NativeRead {
 public:
  explicit ProcessMemory(std::unique_ptr<platform::ProcessMemoryReader> process);
  ~ProcessMemory() override;
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;

  std::uint32_t pid() const;

  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override;
  MemoryResult<std::uint64_t> module_base() const override;
  void read_raw_ranges(std::span<const platform::MemoryRange> ranges,
                       std::span<platform::MemoryCopy> out) const override;

 private:
  std::unique_ptr<platform::ProcessMemoryReader> process_;
};

// Opens the game process whose id the telemetry frame carries. Pid 0 fails at once with code 87
// (Windows' invalid-parameter code) without asking the system.
MemoryResult<std::unique_ptr<ProcessMemory>> open_game_process(std::uint32_t pid);

}  // namespace drovara::native
