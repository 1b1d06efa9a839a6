#pragma once
// The self-test: the program's offline check of its own building blocks (the configuration
// schemas, the UI preferences file, the control center's theme, a private controller, the
// hotkey parser, the HUD renderer and its conversion for the layered window). It needs no game,
// opens no window, never takes the service port and never touches the user's files: config.json,
// ui-preferences.json and tuning.json live in a folder of its own unless the caller named them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string_view>

#include "app/cli.hpp"
#include "drive/autopilot.hpp"
#include "overlay/hud_renderer.hpp"
#include "overlay/status_view.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::app {

// The folder is "<system temp>/drovara_app_selftest_<pid>_<random>", made by this run alone.
inline constexpr std::string_view kSelftestFolderPrefix = "drovara_app_selftest_";
inline constexpr std::string_view kSelftestOkPrefix = "SELFTEST OK ";

// The pieces the run checks, so a test can hand in a broken one.
struct SelftestParts {
  std::function<overlay::HudFrame(const overlay::StatusView&, std::int32_t columns)> render;
  std::function<void(std::span<const std::uint8_t> rgba, std::span<std::uint8_t> bgra)> to_bgra;
  // Builds the private controller; it is never started.
  std::function<util::Result<drive::AutopilotHandle>()> make_controller;
  std::function<util::Result<util::Json>(drive::Autopilot&)> read_status;

  // render_hud, rgba_to_premultiplied_bgra, a LocalAutopilot, its status.
  static SelftestParts standard();
};

// True when every route point of the view lies before the 3D route camera's near plane; the run
// asks it of the view it draws, overlay::selftest_status_view().
bool route_visible_in_3d(const overlay::StatusView& view);

// The whole run: set-up, the checks in order, clean-up. On success writes "SELFTEST OK " and the
// compact summary as one line to `out`; otherwise the first failing check's text.
util::Status run_selftest(const StartupValues& values, const SelftestParts& parts, std::ostream& out);
// The program's self-test mode: standard parts, standard output.
util::Status run_selftest(const StartupValues& values);

}  // namespace drovara::app
