// The HUD's present path on its X11 window under a virtual display: render, convert to
// premultiplied BGRA and put the image, in milliseconds per frame at 1 and 6 columns; each frame
// ends with a round trip, so the server's share is counted. Beside it, the CPU the whole process
// spends while a HUD thread sits hidden: it blocks on its queue, so this stays near zero.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "overlay/hud_canvas.hpp"
#include "overlay/hud_renderer.hpp"
#include "overlay/hud_thread.hpp"
#include "platform/hud_window.hpp"
#include "support/gui_session.hpp"
#include "support/hud_views.hpp"

namespace {

using namespace drovara;

void BM_HudPresentX11(benchmark::State& state) {
  if (auto missing = testing::GuiSession::missing_tools()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  testing::GuiSession session;
  auto window = platform::open_system_hud_window({overlay::kHudWindowClass, overlay::kHudWindowTitle, 40, 40,
                                                  overlay::kHudWindowWidth, overlay::kHudWindowHeight, false});
  if (!session.failure().empty() || !window) {
    state.SkipWithError("no X display");
    return;
  }
  window->show();
  const overlay::StatusView view = test::selftest_hud_view();
  const auto columns = static_cast<std::int32_t>(state.range(0));
  std::vector<std::uint8_t> bgra;
  for (auto _ : state) {
    const overlay::HudFrame frame = overlay::render_hud(view, columns);
    bgra.resize(frame.pixels.size());
    overlay::rgba_to_premultiplied_bgra(frame.pixels, bgra);
    benchmark::DoNotOptimize(window->present(bgra, frame.width, frame.height, 40, 40, 240));
    benchmark::DoNotOptimize(window->left_button_down());  // a round trip: the put is done
  }
  state.SetLabel(std::to_string(columns) + " columns");
}
BENCHMARK(BM_HudPresentX11)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// Process CPU time per second of wall time with a hidden HUD thread on the X11 window.
void BM_HiddenHudCpu(benchmark::State& state) {
  if (auto missing = testing::GuiSession::missing_tools()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  testing::GuiSession session;
  overlay::HudThreadHandle handle;
  auto start = std::make_shared<overlay::OverlayThreadStart>(overlay::OverlayThreadStart{
      std::make_shared<overlay::HudEventChannel>(), handle.commands, config::UIPreferences{},
      test::selftest_hud_view(), handle.thread_id, nullptr});
  handle.join.emplace([start] { overlay::overlay_thread_main(std::move(*start)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the window is open and hidden
  double cpu_ms = 0;
  double wall_s = 0;
  for (auto _ : state) {
    const std::clock_t c0 = std::clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu_ms += 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    wall_s += 0.5;
  }
  overlay::shutdown_overlay_thread(handle);
  state.counters["cpu_ms_per_s"] = cpu_ms / wall_s;
}
BENCHMARK(BM_HiddenHudCpu)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
