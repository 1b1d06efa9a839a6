#include "platform/wheel_backend.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/os_error.hpp"

namespace drovara::platform {
namespace {

// The kernel's input layer gives every attached device a node /dev/input/eventN that reports its
// USB identity (EVIOCGID), its axis ranges (EVIOCGABS) and a stream of axis events.
// The identity the kernel publishes for /dev/input/<node> without opening it.
bool sysfs_is_g29(const std::string& node) {
  const std::string base = "/sys/class/input/" + node + "/device/id/";
  const auto hex = [&](const char* file) -> long {
    char text[16] = {};
    const int fd = ::open((base + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::strtol(text, nullptr, 16) : -1;
  };
  return hex("vendor") == kG29Vendor && hex("product") == kG29Product;
}

class EvdevWheel final : public WheelBackend {
 public:
  ~EvdevWheel() override { close(); }

  std::optional<std::string> open() override {
    close();
    std::vector<int> matches;
    int first_open_errno = 0;
    std::size_t unopened = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/input", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("event", 0) != 0) continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        // Only a node that is a G29 by its sysfs identity counts: other devices (keyboards) are
        // often closed to the user while the wheel is not.
        const int code = errno;
        if (sysfs_is_g29(name)) {
          ++unopened;
          if (first_open_errno == 0) first_open_errno = code;
        }
        continue;
      }
      input_id id{};
      if (::ioctl(fd, EVIOCGID, &id) == 0 && id.vendor == kG29Vendor && id.product == kG29Product) {
        matches.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    const auto count = matches.size() + unopened;
    if (count != 1 || matches.empty()) {
      for (const int fd : matches) ::close(fd);
      if (count > 1) return "expected 1 G29 device, found " + std::to_string(count);
      if (count == 1) return "G29 device open failed: " + os_error_text(first_open_errno);
      return "G29 wheel not attached";
    }
    fd_ = matches.front();
    input_absinfo abs{};
    if (::ioctl(fd_, EVIOCGABS(ABS_X), &abs) != 0) {
      const int code = errno;
      close();
      return "G29 device open failed: " + os_error_text(code);
    }
    if (!(abs.minimum < abs.maximum)) {
      close();
      return "invalid G29 axis range";
    }
    min_ = abs.minimum;
    max_ = abs.maximum;
    raw_ = abs.value;
    return std::nullopt;
  }

  WheelAxisRead read_axis(std::chrono::milliseconds timeout) override {
    if (fd_ < 0) return {std::nullopt, "G29 device closed"};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return failed(errno);
    if (ready > 0) {
      if (auto error = drain()) return {std::nullopt, *error};
    }
    const auto value = normalise_wheel_axis(raw_, min_, max_);
    if (!value) return {std::nullopt, "invalid G29 axis range"};
    return {value, {}};
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    min_ = max_ = raw_ = 0;
  }

  int held() const override { return fd_ >= 0 ? 1 : 0; }

 private:
  static WheelAxisRead failed(int code) { return {std::nullopt, "G29 read failed: " + os_error_text(code)}; }

  // Reads every queued event; the last X value is the wheel's position. An unplugged wheel makes
  // the read fail with ENODEV.
  std::optional<std::string> drain() {
    input_event events[64];
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno == EINTR) continue;
        return failed(errno).error;
      }
      if (n == 0) return failed(ENODEV).error;
      const auto count = static_cast<std::size_t>(n) / sizeof(input_event);
      for (std::size_t i = 0; i < count; ++i) {
        const input_event& e = events[i];
        if (e.type == EV_ABS && e.code == ABS_X) {
          raw_ = e.value;
        } else if (e.type == EV_SYN && e.code == SYN_DROPPED) {
          // The kernel dropped events: the current position comes from the device itself.
          input_absinfo abs{};
          if (::ioctl(fd_, EVIOCGABS(ABS_X), &abs) != 0) return failed(errno).error;
          raw_ = abs.value;
        }
      }
    }
  }

  int fd_ = -1;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::int64_t raw_ = 0;
};

}  // namespace

std::unique_ptr<WheelBackend> make_wheel_backend() { return std::make_unique<EvdevWheel>(); }

}  // namespace drovara::platform
