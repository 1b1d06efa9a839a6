// config.json and tuning.json are edited by hand; any bytes in them must be read without a crash:
// the configuration layering for every game and profile, the tuning parse, and the same bytes as a
// tuning patch (strictly checked, never written).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/store.hpp"
#include "config/strict_json.hpp"
#include "config/tuning_file.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace drovara::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto document = config_root_from_text(text);
  for (auto game : {std::optional<GameId>{}, std::optional{GameId::ets2}, std::optional{GameId::ats}}) {
    for (auto profile : {VehicleProfile::truck, VehicleProfile::car}) (void)profile_from_document(document, game, profile);
  }
  (void)assigned_profile_in_document(document, GameId::ets2, "vehicle.scania.r");

  if (auto tuning = parse_tuning(text)) {
    // A parsed record is always in range and survives its own document.
    if (!(clamp_tuning(*tuning) == *tuning)) __builtin_trap();
    auto again = parse_tuning(drovara::util::dump_pretty(tuning_document(*tuning)));
    if (!again || !(*again == *tuning)) __builtin_trap();
  }
  if (auto json = parse_strict_json(text); json && json->is_object()) {
    LiveTuning live;  // no path: nothing is persisted
    if (auto patched = apply_patch(live, *json, false)) {
      if (!(clamp_tuning(patched->tuning) == patched->tuning)) __builtin_trap();
    }
  }
  return 0;
}
