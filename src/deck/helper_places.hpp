#pragma once
// The trusted places a helper script is looked up in besides its environment variable and the
// app-data folder: the program's own folder and the fallbacks fixed when the backend is built.

#include <filesystem>
#include <optional>

namespace drovara::deck::actions {

struct HelperPlaces {
  // The running backend's executable: its folder's "work" holds the scripts shipped beside it.
  std::optional<std::filesystem::path> program;
  // Absolute paths, or empty for none.
  std::filesystem::path ai_hud_fallback;
  std::filesystem::path outer_loop_fallback;

  // The running program and the build's fallbacks.
  static HelperPlaces system();
};

}  // namespace drovara::deck::actions
