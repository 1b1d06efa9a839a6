/*
 * Serves reads from a memory image and lets a test change what a chosen read sees. Each read is
 * logged and numbered, charged to the clock if one is set, answered from a scripted replacement or
 * the image, and only then followed by the scripted writes. One mutex covers the image, the
 * scripts and the log, so these steps form a unit.
 */
#include "support/fake_game_memory.hpp"

#include <algorithm>

#include "support/virtual_clock.hpp"

namespace drovara::testing {

FakeGameMemory::FakeGameMemory(MemoryImage image) : image_(std::move(image)) {}

platform::MemoryCopy FakeGameMemory::read_raw(std::uint64_t address, std::span<std::uint8_t> into) const {
  std::lock_guard lock(mu_);
  const Read range{address, into.size()};
  reads_.push_back(range);
  const auto k_total = static_cast<std::uint64_t>(reads_.size());
  // Runs with mu_ held, so nothing that advancing the clock triggers may call back into this
  // object.
  if (clock_ != nullptr) clock_->advance(cost_);

  platform::MemoryCopy copy;
  // Counted per exact address and length: reading 8 bytes and then 4 at the same address makes two
  // first reads.
  const std::uint64_t same_range = ++range_reads_[{address, into.size()}];
  const auto replaced = std::find_if(replaced_.begin(), replaced_.end(),
                                     [&](const ReplacedRead& r) { return r.range == range && r.k == same_range; });
  if (replaced != replaced_.end()) {
    // Fits exactly, since on_read takes the range length from the number of bytes. The image is
    // not consulted, so even an unmapped range can be answered.
    std::copy(replaced->bytes.begin(), replaced->bytes.end(), into.begin());
    copy.copied = into.size();
  } else {
    copy.copied = image_.copy(address, into);
    // If 5 of 8 bytes are mapped, the result is a short copy of 5, or a failure when fail_partial_
    // is set. Copying nothing fails in either mode.
    if (copy.copied == 0 || (copy.copied < into.size() && fail_partial_)) {
      copy.failed = true;
      copy.code = kFaultCode;
    }
  }
  // Applied after the copy, so the k-th read still returns the old bytes and the next one sees the
  // new.
  for (const auto& w : late_writes_) {
    if (w.k == k_total) image_.write(w.address, w.bytes);
  }
  return copy;
}

native::MemoryResult<std::uint64_t> FakeGameMemory::module_base() const {
  std::lock_guard lock(mu_);
  ++module_base_calls_;
  if (!module_answers_.empty()) {
    auto answer = std::move(module_answers_.front());
    module_answers_.pop_front();
    return answer;
  }
  if (image_.module.base == 0) return native::memory_failure(native::ModuleBase{kPid, 0});
  return image_.module.base;
}

void FakeGameMemory::fail_partial_reads(bool on) {
  std::lock_guard lock(mu_);
  fail_partial_ = on;
}

void FakeGameMemory::script_module_base(std::vector<native::MemoryResult<std::uint64_t>> answers) {
  std::lock_guard lock(mu_);
  // Replaces any answers not yet used instead of adding to them.
  module_answers_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void FakeGameMemory::on_read(std::uint64_t address, std::uint64_t k, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Built before bytes is moved from, because it needs their size.
  const Read range{address, bytes.size()};
  replaced_.push_back({range, k, std::move(bytes)});
}

void FakeGameMemory::after_read(std::uint64_t k, std::uint64_t address, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  late_writes_.push_back({k, address, std::move(bytes)});
}

void FakeGameMemory::charge_reads(VirtualClock& clock, std::chrono::nanoseconds cost) {
  std::lock_guard lock(mu_);
  // Only the address is kept, so the clock must outlive every later read.
  clock_ = &clock;
  cost_ = cost;
}

void FakeGameMemory::write(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  image_.write(address, bytes);
}

std::vector<FakeGameMemory::Read> FakeGameMemory::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::uint64_t FakeGameMemory::read_count() const {
  std::lock_guard lock(mu_);
  return reads_.size();
}

std::uint64_t FakeGameMemory::module_base_calls() const {
  std::lock_guard lock(mu_);
  return module_base_calls_;
}

// Restarts both numberings at 1. Scripted replacements and late writes are kept, so they apply
// again when their k comes round.
void FakeGameMemory::clear_reads() {
  std::lock_guard lock(mu_);
  reads_.clear();
  range_reads_.clear();
}

}  // namespace drovara::testing
