#pragma once
// FakeGameMemory: a NativeRead over a MemoryImage, for readers' unit tests. It logs every raw
// read, can script the module base, can make a read race with the "game" (a read that returns
// other bytes, a write after a read) and can charge each read to a virtual clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "native/native_read.hpp"
#include "support/memory_image.hpp"

namespace drovara::testing {

class VirtualClock;

class FakeGameMemory final : public native::NativeRead {
 public:
  // ReadProcessMemory's ERROR_PARTIAL_COPY, the code of every fault here.
  static constexpr std::uint32_t kFaultCode = 299;
  static constexpr std::uint32_t kPid = 4242;  // named by ModuleBase failures

  struct Read {
    std::uint64_t address = 0;
    std::uint64_t len = 0;
    friend bool operator==(const Read&, const Read&) = default;
  };

  explicit FakeGameMemory(MemoryImage image = {});

  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override;
  // The scripted answers first, one per call; then the image's module base (ModuleBase
  // {kPid, 0} without a module).
  native::MemoryResult<std::uint64_t> module_base() const override;

  // A range mapped only in part gives a short copy (as on Linux), or with this switch a failure
  // with kFaultCode (as ReadProcessMemory reports it).
  void fail_partial_reads(bool on);
  void script_module_base(std::vector<native::MemoryResult<std::uint64_t>> answers);
  // The k-th read (from 1) of exactly [address, address + bytes.size()) returns these bytes.
  void on_read(std::uint64_t address, std::uint64_t k, std::vector<std::uint8_t> bytes);
  // After the k-th read of any range (from 1), the game writes these bytes.
  void after_read(std::uint64_t k, std::uint64_t address, std::vector<std::uint8_t> bytes);
  // Each read advances the clock by `cost`.
  void charge_reads(VirtualClock& clock, std::chrono::nanoseconds cost);

  // Changes the image as the game would, between reads.
  void write(std::uint64_t address, std::span<const std::uint8_t> bytes);

  std::vector<Read> reads() const;
  std::uint64_t read_count() const;
  std::uint64_t module_base_calls() const;
  void clear_reads();

 private:
  struct ReplacedRead {
    Read range;
    std::uint64_t k;
    std::vector<std::uint8_t> bytes;
  };
  struct LateWrite {
    std::uint64_t k;
    std::uint64_t address;
    std::vector<std::uint8_t> bytes;
  };

  mutable std::mutex mu_;
  mutable MemoryImage image_;  // late writes change it during a const read
  bool fail_partial_ = false;
  mutable std::deque<native::MemoryResult<std::uint64_t>> module_answers_;
  std::vector<ReplacedRead> replaced_;
  std::vector<LateWrite> late_writes_;
  VirtualClock* clock_ = nullptr;
  std::chrono::nanoseconds cost_{0};
  mutable std::vector<Read> reads_;
  mutable std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> range_reads_;
  mutable std::uint64_t module_base_calls_ = 0;
};

}  // namespace drovara::testing
