#pragma once
// A virtual input device with a USB identity and an X axis, made through Linux's uinput, so tests
// can drive the real wheel backend without a wheel. Elsewhere (or without a writable
// /dev/uinput) it cannot be made.

#include <cstdint>
#include <memory>
#include <string>

namespace drovara::platform {

class VirtualWheel {
 public:
  // Null, with the reason in `error`, when no virtual device can be made here.
  static std::unique_ptr<VirtualWheel> create(std::uint16_t vendor, std::uint16_t product, std::int32_t min,
                                              std::int32_t max, std::string& error);
  VirtualWheel(const VirtualWheel&) = delete;
  VirtualWheel& operator=(const VirtualWheel&) = delete;
  // Removes the device.
  ~VirtualWheel();

  // Reports the axis at `x`. False when the device refused the event.
  bool move_to(std::int32_t x);

 private:
  VirtualWheel() = default;
  int fd_ = -1;
};

}  // namespace drovara::platform
