#include "platform/hotkeys.hpp"

// No system keyboard: no global hotkeys, as when no display is reachable.
namespace drovara::platform {

std::unique_ptr<GlobalHotkeys> open_system_hotkeys() { return nullptr; }

}  // namespace drovara::platform
