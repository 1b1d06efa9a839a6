#include "platform/screen_probe.hpp"

// Not written for Windows yet: the tests that need it skip.
namespace drovara::platform {

std::optional<ScreenImage> capture_screen() { return std::nullopt; }
std::unique_ptr<ClickProbe> open_click_probe(std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return nullptr; }

}  // namespace drovara::platform
