// Hotkey texts are typed by the user into the settings: any bytes must parse without a crash, and
// an accepted text always names a key with the no-repeat bit and only known modifier bits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "overlay/hotkey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace drovara::overlay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto binding = parse_hotkey(text)) {
    if ((binding->modifiers & kModNoRepeat) == 0) __builtin_trap();
    if ((binding->modifiers & ~(kModNoRepeat | kModAlt | kModControl | kModShift | kModWin)) != 0) __builtin_trap();
    if (binding->vk == 0 || binding->vk > 0x87) __builtin_trap();
  }
  return 0;
}
