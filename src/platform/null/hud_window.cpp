#include "platform/hud_window.hpp"

// No display: the HUD runs on a null window.
namespace drovara::platform {

std::unique_ptr<HudWindow> open_system_hud_window(const HudWindowOptions&) { return nullptr; }

}  // namespace drovara::platform
