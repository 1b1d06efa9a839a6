/*
 * Refuses to make a virtual wheel: create always returns null and sets the reason, so the other
 * two members only complete the class.
 */
#include "platform/virtual_wheel.hpp"

namespace drovara::platform {

// Virtual input devices need Linux's uinput.
std::unique_ptr<VirtualWheel> VirtualWheel::create(std::uint16_t, std::uint16_t, std::int32_t, std::int32_t,
                                                   std::string& error) {
  error = "virtual input devices need Linux uinput";
  return nullptr;
}

VirtualWheel::~VirtualWheel() = default;

bool VirtualWheel::move_to(std::int32_t) { return false; }

}  // namespace drovara::platform
