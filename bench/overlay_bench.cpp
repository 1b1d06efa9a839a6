// The HUD's software rasteriser and renderer, in milliseconds per frame. The HUD thread polls
// every 25 ms while shown and renders on each new status; a worst-case frame must stay well under
// that. The primitives run on canvases from 320 x 180 to 1920 x 1080 to show how their cost grows
// with the pixel count, and the BGRA conversion runs beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "overlay/hud_canvas.hpp"
#include "overlay/hud_renderer.hpp"
#include "support/hud_views.hpp"

namespace {

using namespace drovara;

// 6 columns, 20 chips, a 500-point route and six message lines.
overlay::StatusView worst_case_view(bool three_d) {
  // Starts from the self-test view, so a field not overwritten below keeps its self-test value;
  // the lists are cleared first so that only the generated entries count.
  overlay::StatusView v = test::selftest_hud_view();
  v.perspective_3d = three_d;
  v.message.clear();
  // 120 copies of a 29-character phrase make a message of 3480 characters.
  for (int i = 0; i < 120; ++i) v.message += "Braking for a traffic signal ";
  // The space after each \xB7 ends the hex escape; a hex digit placed right there, such as the C
  // of Cleanup, would be read as part of it.
  v.interventions_line = "Autopilot controls: steering, throttle \xC2\xB7 Cleanup: pending \xC2\xB7 Journal: 12 entries";
  v.preview_points.clear();
  for (int i = 0; i < 500; ++i) {
    // s runs from 0 to 199.6 in steps of 0.4, so the second coordinate falls from 10 to -189.6 and
    // crosses zero at i = 25.
    const double s = i * 0.4;
    v.preview_points.push_back({8.0 * std::sin(s / 30.0), -(s - 10.0)});
  }
  v.preview_exits = {{2, -40}, {-3, -90}, {5, -150}};
  v.trailer_boxes = {{{-4, -20}, {-2, -20}, {-2, -32}, {-4, -32}}, {{3, -60}, {5, -60}, {5, -75}, {3, -75}}};
  v.chips.clear();
  // The two flags have different periods, so all four combinations occur: i = 0 gives true/true, 1
  // true/false, 3 false/true and 7 false/false.
  for (int i = 0; i < 20; ++i)
    v.chips.push_back(test::hud_chip("chip" + std::to_string(i), "Chip label number " + std::to_string(i), i % 4 != 3,
                                     i % 3 == 0));
  return v;
}

void BM_RenderHudWorstCase(benchmark::State& state) {
  // Built before the loop, so the timing covers rendering alone.
  const overlay::StatusView view = worst_case_view(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(overlay::render_hud(view, 6));
  state.SetLabel(state.range(0) != 0 ? "3D route" : "2D lane");
}
BENCHMARK(BM_RenderHudWorstCase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The second argument of render_hud differs from the worst case as well, so the gap between the
// two benchmarks is not due to the view alone.
void BM_RenderHudSelftest(benchmark::State& state) {
  const overlay::StatusView view = test::selftest_hud_view();
  for (auto _ : state) benchmark::DoNotOptimize(overlay::render_hud(view, 4));
}
BENCHMARK(BM_RenderHudSelftest)->Unit(benchmark::kMillisecond);

// Canvas sizes 320 x 180, 640 x 360, 1280 x 720, 1920 x 1080 by the width.
overlay::HudCanvas canvas_for(const benchmark::State& state) {
  const auto w = static_cast<std::int32_t>(state.range(0));
  // Multiplying first keeps the integer division exact: 320 * 9 / 16 = 180, whereas 9 / 16 on its
  // own would be 0.
  return overlay::HudCanvas::make(w, w * 9 / 16);
}

void with_sizes(benchmark::internal::Benchmark* b) {
  for (const int w : {320, 640, 1280, 1920}) b->Arg(w);
  // The linear fit uses the N that run_primitive reports, which is the pixel count and not the
  // width given as argument.
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

// One canvas serves the whole run, so each iteration draws over the pixels left by the one before.
template <typename Draw>
void run_primitive(benchmark::State& state, Draw draw) {
  overlay::HudCanvas c = canvas_for(state);
  for (auto _ : state) {
    draw(c);
    // Exposing the pixel pointer and then clobbering memory makes the compiler treat the drawn
    // pixels as read, so it cannot drop the writes.
    benchmark::DoNotOptimize(c.pixels.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(static_cast<std::int64_t>(c.width) * c.height);
}

void BM_FullRoundedRect(benchmark::State& state) {
  run_primitive(state, [](overlay::HudCanvas& c) {
    overlay::fill_rounded_rect(c, 0, 0, c.width, c.height, 10.0F, overlay::hud_color(0x0F172A, 238),
                               overlay::hud_color(0x334155));
  });
}
BENCHMARK(BM_FullRoundedRect)->Apply(with_sizes);

void BM_LineAcross(benchmark::State& state) {
  run_primitive(state, [](overlay::HudCanvas& c) {
    // The end point stays at x = 1920 on every canvas, so on the narrower ones the line runs past
    // the right edge.
    overlay::draw_line(c, 0.0F, static_cast<float>(c.height) / 3, 1920.0F, static_cast<float>(c.height) * 2 / 3, 3.0F,
                       overlay::hud_color(0x14B8A6));
  });
}
BENCHMARK(BM_LineAcross)->Apply(with_sizes);

void BM_TextRow(benchmark::State& state) {
  // 320 characters, whatever the canvas width.
  const std::string text(1920 / 6, 'W');
  run_primitive(state, [&text](overlay::HudCanvas& c) {
    overlay::draw_text(c, 0, c.height / 2, 1, overlay::hud_color(0xF1F5F9, 230), text);
  });
}
BENCHMARK(BM_TextRow)->Apply(with_sizes);

void BM_Disc(benchmark::State& state) {
  run_primitive(state, [](overlay::HudCanvas& c) {
    overlay::fill_circle(c, static_cast<float>(c.width) / 2, static_cast<float>(c.height) / 2,
                         static_cast<float>(c.height) / 4);
  });
}
BENCHMARK(BM_Disc)->Apply(with_sizes);

void BM_PremultipliedBgra(benchmark::State& state) {
  std::vector<std::uint8_t> src(1920 * 1080 * 4);
  // 37 is odd, so the bytes pass through all 256 values before repeating; every fourth byte, the
  // alpha, takes 64 values from 3 to 255.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    overlay::rgba_to_premultiplied_bgra(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_PremultipliedBgra)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<std::uint8_t> src(1920 * 1080 * 4, 0x5A);
  // Both buffers are allocated and filled before the loop, which keeps that cost out of the copy's
  // time.
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Computed as for the conversion, 8294400 bytes per iteration, so the two throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
