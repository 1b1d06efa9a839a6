/*
 * Supplies the Linux system calls behind the evdev wheel backend, which receives them as an
 * EvdevCalls object. Nodes are listed by name and opened to a descriptor, and the identity, axis,
 * wait and read calls then work on that descriptor. Most calls return a value or an errno code
 * instead of throwing, so the decisions stay with the caller.
 */
#include "platform/wheel_backend.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/evdev_wheel.hpp"
#include "platform/os_error.hpp"

namespace drovara::platform {
namespace {

// The shared evdev code has its own copies of these kernel constants; a mismatch stops the build
// here.
static_assert(EV_SYN == kEvSyn && EV_ABS == kEvAbs && ABS_X == kAbsX && SYN_DROPPED == kSynDropped);

// The device calls for real: /dev/input, sysfs, ioctl, poll and read.
class LinuxEvdevCalls final : public EvdevCalls {
 public:
  LinuxEvdevCalls() {
    // These tell the shared code which error numbers mean "nothing to read yet" and "device gone",
    // so it needs no errno names.
    again = EAGAIN;
    no_device = ENODEV;
  }

  std::vector<std::string> input_nodes() override {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overloads, a missing or unreadable folder ends the loop instead of
    // throwing, and the names found so far are returned.
    for (std::filesystem::directory_iterator it("/dev/input", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  Outcome<int> open(const std::string& node) override {
    const int fd = ::open(("/dev/input/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, errno};
    return {fd, 0};
  }

  std::optional<Identity> published_identity(const std::string& node) override {
    const std::string base = "/sys/class/input/" + node + "/device/id/";
    // The sysfs files hold bare hexadecimal text: "00ff" followed by a newline gives 255. The last
    // byte of the buffer is never read into, so the text stays terminated. -1 cannot clash with a
    // parsed 16-bit id.
    const auto hex = [&](const char* file) -> long {
      char text[16] = {};
      const int fd = ::open((base + file).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      const ssize_t n = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      return n > 0 ? std::strtol(text, nullptr, 16) : -1;
    };
    const long vendor = hex("vendor");
    const long product = hex("product");
    if (vendor < 0 || product < 0) return std::nullopt;
    return Identity{static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product)};
  }

  Outcome<Identity> identity(int handle) override {
    input_id id{};
    if (::ioctl(handle, EVIOCGID, &id) != 0) return {std::nullopt, errno};
    return {Identity{id.vendor, id.product}, 0};
  }

  Outcome<Axis> axis_x(int handle) override {
    input_absinfo abs{};
    if (::ioctl(handle, EVIOCGABS(ABS_X), &abs) != 0) return {std::nullopt, errno};
    return {Axis{abs.minimum, abs.maximum, abs.value}, 0};
  }

  Outcome<bool> wait_readable(int handle, int timeout_ms) override {
    pollfd p{handle, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      // A signal counts as "not readable", so the wait may end before its timeout without an
      // error.
      if (errno == EINTR) return {false, 0};
      return {std::nullopt, errno};
    }
    // poll also counts hang-up and error conditions as ready, so true does not promise that events
    // are waiting.
    return {ready > 0, 0};
  }

  Outcome<std::size_t> read_events(int handle, std::span<Event> out) override {
    input_event events[64];
    // One call delivers at most 64 events however large `out` is; the rest stay in the kernel for
    // the next read.
    const std::size_t wanted = std::min(out.size(), std::size(events));
    for (;;) {
      const ssize_t n = ::read(handle, events, wanted * sizeof(input_event));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {std::nullopt, errno};
      }
      // The kernel hands over whole events: at 24 bytes each on 64-bit systems, a read of 72 bytes
      // is 3 events.
      const auto count = static_cast<std::size_t>(n) / sizeof(input_event);
      for (std::size_t i = 0; i < count; ++i) out[i] = Event{events[i].type, events[i].code, events[i].value};
      return {count, 0};
    }
  }

  void close(int handle) override { ::close(handle); }

  std::string error_text(int error) override { return os_error_text(error); }
};

}  // namespace

std::unique_ptr<WheelBackend> make_wheel_backend() { return make_evdev_wheel(std::make_unique<LinuxEvdevCalls>()); }

}  // namespace drovara::platform
