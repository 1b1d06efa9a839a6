#pragma once
// Finding, reading and closing a G29 through the Linux kernel's evdev nodes, step by step. The
// matching of nodes, the decoding of the event stream and every error text live here, over the
// device calls themselves, which the Linux build makes for real (linux/wheel_backend.cpp) and
// tests replay from recorded devices. Errors are errno values, so the texts name them the same way
// on every build.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/wheel_backend.hpp"

namespace drovara::platform {

// The input layer's event words (linux/input-event-codes.h), as the kernel defines them.
inline constexpr std::uint16_t kEvSyn = 0x00;
inline constexpr std::uint16_t kEvAbs = 0x03;
inline constexpr std::uint16_t kAbsX = 0x00;
inline constexpr std::uint16_t kSynDropped = 3;

class EvdevCalls {
 public:
  struct Identity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
  };
  struct Axis {
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t value = 0;
  };
  struct Event {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
  };
  // A call's result or the errno it failed with.
  template <typename T>
  struct Outcome {
    std::optional<T> value;
    int error = 0;
  };

  virtual ~EvdevCalls() = default;
  // The names of /dev/input's entries, in the order the folder lists them.
  virtual std::vector<std::string> input_nodes() = 0;
  // Opens /dev/input/<node> read-only and non-blocking: a handle, or the errno.
  virtual Outcome<int> open(const std::string& node) = 0;
  // The USB identity sysfs publishes for a node without opening it; none when unreadable.
  virtual std::optional<Identity> published_identity(const std::string& node) = 0;
  virtual Outcome<Identity> identity(int handle) = 0;  // EVIOCGID
  virtual Outcome<Axis> axis_x(int handle) = 0;        // EVIOCGABS(ABS_X)
  // Waits at most `timeout_ms` for events: true when some are queued, false on time-out (an
  // interrupted wait counts as a time-out), or the errno.
  virtual Outcome<bool> wait_readable(int handle, int timeout_ms) = 0;
  // Reads queued events into `out`: their count, 0 at the end of the device's stream (the device
  // is gone), none with EAGAIN when nothing is queued, or another errno.
  virtual Outcome<std::size_t> read_events(int handle, std::span<Event> out) = 0;
  virtual void close(int handle) = 0;
  // The system's text for an errno of these calls.
  virtual std::string error_text(int error) = 0;
  // The errno values the wheel tells apart.
  int again = 11;    // EAGAIN: nothing queued
  int no_device = 19;  // ENODEV: the device is gone
};

// The evdev wheel over `calls`.
std::unique_ptr<WheelBackend> make_evdev_wheel(std::unique_ptr<EvdevCalls> calls);

}  // namespace drovara::platform
