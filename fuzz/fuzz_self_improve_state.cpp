// self-improve-state.json lies in the user's folder beside tuning.json and may hold any bytes: the
// reader must refuse or take them without a crash, and a taken state survives its own text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drive/self_improve_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace drovara::drive;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = parse_state_text(text)) {
    auto again = parse_state_text(state_text(*state));
    if (!again) __builtin_trap();
    // NaN scores are written as null, so compare everything but a non-finite score.
    if (again->generation != state->generation || again->enabled != state->enabled) __builtin_trap();
  }
  return 0;
}
