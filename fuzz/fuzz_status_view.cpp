// The controller's status reaches the HUD from another process: any JSON value must build a view
// without a throw, with every chip ordered and every kept outline and triangle large enough.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "overlay/status_view.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace drovara;
  const auto status = util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!status) return 0;
  config::UIPreferences prefs;
  for (const auto& row : overlay::overlay_chips()) prefs.overlay_actions.emplace_back(row.id);
  prefs.overlay_actions.emplace_back("nope");
  shm::TelemetrySnapshot telemetry;
  telemetry.game_id = "eut2";
  telemetry.session_id = 7;
  telemetry.speed_ms = 12.5F;
  telemetry.truck_flags = 0x5555'5555U;
  const std::set<std::string> held{"horn"};
  for (const bool with_telemetry : {false, true}) {
    for (const std::string_view units : {"metric", "imperial"}) {
      const std::optional<shm::TelemetrySnapshot> t = with_telemetry ? std::optional(telemetry) : std::nullopt;
      const auto view = overlay::build_status_view(t, *status, prefs, units, true, false, held);
      if (view.chips.size() != overlay::overlay_chips().size()) __builtin_trap();
      for (const auto& box : view.trailer_boxes)
        if (box.size() < 3) __builtin_trap();
      if (view.contact_triangle && view.contact_triangle->size() < 3) __builtin_trap();
      if (view.speed_text.empty() || view.badge.empty()) __builtin_trap();
      (void)overlay::engaged_state(*status);
    }
  }
  return 0;
}
