#pragma once
// One fake game memory handed out as many "opened processes": each opening gets a reader that
// forwards to the same image, as a real process opened twice reads the same memory.

#include <cstdint>
#include <memory>
#include <span>

#include "native/native_read.hpp"

namespace drovara::testing {

class SharedGameMemory final : public native::NativeRead {
 public:
  explicit SharedGameMemory(std::shared_ptr<const native::NativeRead> memory) : memory_(std::move(memory)) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_->read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_->module_base(); }

 private:
  std::shared_ptr<const native::NativeRead> memory_;
};

}  // namespace drovara::testing
