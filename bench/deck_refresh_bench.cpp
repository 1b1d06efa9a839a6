// One refresh pass of the Stream Deck backend over a full deck of 40 contexts (32 keys, 8 dials),
// with every face unchanged (the steady state: nothing is sent) and with every face cleared (all
// are sent again), against the pass's 400 ms period; and the canonical text of a full inspector
// summary, computed once per pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "deck/deck_seams.hpp"
#include "deck/refresh_pass.hpp"
#include "support/fake_autopilot.hpp"
#include "support/fake_game_link.hpp"
#include "util/json.hpp"

namespace {

using namespace drovara;

constexpr int kKeys = 32;
constexpr int kDials = 8;
constexpr double kPeriodUs = 400'000;

std::shared_ptr<deck::actions::BackendState> full_deck(std::atomic<std::size_t>& sent) {
  auto fake = std::make_shared<testing::FakeAutopilot>();
  fake->set_status_override(util::Json{{"session", {{"game_id", "eut2"}, {"session_id", 0x5151}}},
                                       {"assistance", {{"state", "ready"}, {"ready", true}, {"message", "Ready"}}}});
  auto state = std::make_shared<deck::actions::BackendState>(fake, [&sent](std::string) { ++sent; }, false);
  auto link = std::make_unique<testing::FakeGameLink>();
  link->set_frame(testing::live_frame());
  state->game_link = std::move(link);
  const char* keys[] = {"autopilot", "feature", "camera", "signals"};
  const char* dials[] = {"drivedial", "cruisedial", "curvedial", "limiterdial"};
  for (int i = 0; i < kKeys + kDials; ++i) {
    deck::actions::ActionContext context;
    context.action = i < kKeys ? keys[i % 4] : dials[i % 4];
    if (context.action == "feature") context.settings = util::Json{{"feature", "lane_monitor"}};
    context.generation = state->next_generation++;
    state->contexts.emplace("context-" + std::to_string(i), std::move(context));
  }
  state->inspector_contexts.insert("context-1");
  return state;
}

void BM_RefreshPass(benchmark::State& bench) {
  const bool all_changed = bench.range(0) != 0;
  std::atomic<std::size_t> sent{0};
  auto state = full_deck(sent);
  deck::actions::refresh_faces(*state);  // paints the deck once
  sent = 0;
  for (auto _ : bench) {
    if (all_changed) {
      std::lock_guard lock(state->state_lock);
      for (auto& [id, context] : state->contexts) context.face_cache.reset();
    }
    deck::actions::refresh_faces(*state);
  }
  bench.counters["messages_per_pass"] =
      benchmark::Counter(static_cast<double>(sent.load()), benchmark::Counter::kAvgIterations);
  // Time per pass is the benchmark's own figure; the label names the budget it is read against.
  bench.SetLabel(std::string(all_changed ? "all faces changed" : "unchanged deck") + ", period " +
                 std::to_string(static_cast<int>(kPeriodUs)) + " us");
}
BENCHMARK(BM_RefreshPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CanonicalSummary(benchmark::State& bench) {
  std::atomic<std::size_t> sent{0};
  auto state = full_deck(sent);
  const util::Json status = state->autopilot->status();
  const util::Json summary = {{"settings", status.at("settings")},
                              {"vehicle", status.at("vehicle")},
                              {"assistance", status.at("assistance")}};
  for (auto _ : bench) benchmark::DoNotOptimize(deck::actions::canonical_json(summary));
}
BENCHMARK(BM_CanonicalSummary)->Unit(benchmark::kMicrosecond);

}  // namespace
