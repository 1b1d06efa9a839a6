/*
 * Creates a virtual input device with a single absolute axis through uinput and moves that axis on
 * request. create() opens the uinput node, declares the axis, its range and the device's identity,
 * and only then has the device made. The object owns the descriptor from then on, and its
 * destructor removes the device before closing it.
 */
#include "platform/virtual_wheel.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

namespace drovara::platform {

std::unique_ptr<VirtualWheel> VirtualWheel::create(std::uint16_t vendor, std::uint16_t product, std::int32_t min,
                                                   std::int32_t max, std::string& error) {
  const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "/dev/uinput: " + os_error_text(errno);
    return nullptr;
  }
  // The error text is built before the close, which could overwrite errno.
  const auto fail = [&](const char* what) -> std::unique_ptr<VirtualWheel> {
    error = std::string(what) + ": " + os_error_text(errno);
    ::close(fd);
    return nullptr;
  };
  if (::ioctl(fd, UI_SET_EVBIT, EV_ABS) != 0 || ::ioctl(fd, UI_SET_ABSBIT, ABS_X) != 0)
    return fail("uinput axis setup");
  uinput_abs_setup axis{};
  axis.code = ABS_X;
  axis.absinfo.minimum = min;
  axis.absinfo.maximum = max;
  if (::ioctl(fd, UI_ABS_SETUP, &axis) != 0) return fail("uinput range setup");
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = vendor;
  setup.id.product = product;
  // The struct starts zeroed and one byte is held back, so the name stays null-terminated even if
  // it were cut.
  std::strncpy(setup.name, "drovara virtual wheel", UINPUT_MAX_NAME_SIZE - 1);
  if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0) return fail("uinput device setup");
  if (::ioctl(fd, UI_DEV_CREATE) != 0) return fail("uinput device create");
  std::unique_ptr<VirtualWheel> wheel(new VirtualWheel());
  wheel->fd_ = fd;
  return wheel;
}

VirtualWheel::~VirtualWheel() {
  if (fd_ < 0) return;
  ::ioctl(fd_, UI_DEV_DESTROY);
  ::close(fd_);
}

bool VirtualWheel::move_to(std::int32_t x) {
  input_event events[2]{};
  events[0].type = EV_ABS;
  events[0].code = ABS_X;
  events[0].value = x;
  // The report event ends the packet; input readers treat the axis change as complete once it
  // arrives.
  events[1].type = EV_SYN;
  events[1].code = SYN_REPORT;
  return ::write(fd_, events, sizeof events) == static_cast<ssize_t>(sizeof events);
}

}  // namespace drovara::platform
