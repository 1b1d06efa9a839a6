#pragma once
// A reader over another that makes the game's memory fail part-way through an operation: once a
// trigger read (an exact range) has been made a given number of times, every later read that
// starts inside a chosen range fails as a process read fails. For tests of errors that must reach
// the caller from deep inside a search.

#include <cstdint>
#include <span>

#include "native/native_read.hpp"
#include "platform/process_memory.hpp"

namespace drovara::testing {

class StagedReadFailure final : public native::NativeRead {
 public:
  explicit StagedReadFailure(const native::NativeRead& inner) : inner_(inner) {}

  // After the `k`-th read (from 1) of exactly [trigger, trigger + trigger_len), reads starting in
  // [from, to) fail; k 0 fails them from the start.
  void fail_after(std::uint64_t trigger, std::uint64_t trigger_len, std::uint64_t k, std::uint64_t from,
                  std::uint64_t to) {
    trigger_ = trigger;
    trigger_len_ = trigger_len;
    k_ = k;
    from_ = from;
    to_ = to;
    armed_ = true;
    seen_ = 0;
  }
  std::uint64_t failures() const { return failures_; }

  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    if (armed_ && seen_ >= k_ && address >= from_ && address < to_) {
      ++failures_;
      return {0, true, kCode};
    }
    if (armed_ && address == trigger_ && into.size() == trigger_len_) ++seen_;
    return inner_.read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return inner_.module_base(); }

  static constexpr std::uint32_t kCode = 299;

 private:
  const native::NativeRead& inner_;
  bool armed_ = false;
  std::uint64_t trigger_ = 0, trigger_len_ = 0, k_ = 0, from_ = 0, to_ = 0;
  mutable std::uint64_t seen_ = 0;
  mutable std::uint64_t failures_ = 0;
};

}  // namespace drovara::testing
