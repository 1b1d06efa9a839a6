#pragma once
// The steering wheel the driver may take over with: the one attached Logitech G29 (USB vendor
// 046D, product C24F), its X axis normalised to [-1, 1]. Linux reads the kernel's evdev device,
// Windows DirectInput 8 loaded at run time; the null platform has no wheel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace drovara::platform {

inline constexpr std::uint16_t kG29Vendor = 0x046D;
inline constexpr std::uint16_t kG29Product = 0xC24F;

// One read of the axis: the value in [-1, 1], or the error text when there is none.
struct WheelAxisRead {
  std::optional<double> value;
  std::string error;
};

class WheelBackend {
 public:
  virtual ~WheelBackend() = default;
  // Opens the wheel, first releasing what an earlier open left. Returns the error text, or none
  // when the wheel is open; a failed open has released everything it acquired.
  virtual std::optional<std::string> open() = 0;
  // Reads the axis, waiting at most `timeout` for new data, so a caller that must stop soon is
  // never held by a quiet device.
  virtual WheelAxisRead read_axis(std::chrono::milliseconds timeout) = 0;
  // Releases everything; harmless when nothing is open.
  virtual void close() = 0;
  // How many acquired resources (library, window, interface, device, descriptor) are held now:
  // 0 after close and after a failed open.
  virtual int held() const = 0;
};

// The platform's wheel: evdev on Linux, DirectInput 8 on Windows, none on the null platform.
std::unique_ptr<WheelBackend> make_wheel_backend();

// `raw` mapped linearly so that `min` gives -1 and `max` gives +1, clamped to [-1, 1]; none
// unless min < max. In double: the width of a full 32-bit range does not fit 32 bits.
std::optional<double> normalise_wheel_axis(std::int64_t raw, std::int64_t min, std::int64_t max);

}  // namespace drovara::platform
