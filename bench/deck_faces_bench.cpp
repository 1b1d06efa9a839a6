// The key faces of the Stream Deck backend, per key kind, against the refresh pass's 400 ms
// period: the title alone, the image document with its base64 data URL, and a changed face's
// whole computation and messages. The helper-script keys read their (absent) files each time.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "deck/faces.hpp"
#include "deck/key_images.hpp"
#include "deck/key_titles.hpp"
#include "support/fake_autopilot.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace {

using namespace drovara;
using util::Json;

// Computes and sends key faces from a fixed controller state, with the benchmark argument choosing
// a row of the kind table. Deck holds what a refresh pass would supply (status, snapshot and
// telemetry) and a backend whose send function only counts messages. Title, image and full face
// are timed in separate benchmarks over the same rows, so their costs can be compared kind by
// kind. The last benchmark takes the base64 step alone.
struct Kind {
  std::string_view action;
  const char* settings;
};
// The row number is the benchmark argument, so the three DenseRange(0, 13) registrations must grow
// with this table. The settings are JSON text, parsed when a context is made.
constexpr std::array<Kind, 14> kKinds = {{
    {"speed", "{}"},       {"camera", "{}"},      {"signals", "{}"},
    {"markproblem", "{}"}, {"outerloop", "{}"},   {"aihud", "{}"},
    {"fullauto_on", "{}"}, {"fullauto_off", "{}"}, {"selfimprove", "{}"},
    {"autopilot", "{}"},   {"button", R"({"button":"parkingbrake"})"},
    {"feature", R"({"feature":"gps_drive"})"},     {"fuelstop", "{}"},
    {"reststop", "{}"},
}};

struct Deck {
  // Declared before the backend state, so the counter is destroyed after it; the send function
  // reaches it through this.
  std::atomic<std::size_t> sent{0};
  std::shared_ptr<deck::actions::BackendState> state;
  Json status;
  std::optional<shm::TelemetrySnapshot> snapshot = shm::TelemetrySnapshot{};
  std::optional<Json> telemetry = Json{{"signals_ahead", {{"status", "available"}, {"heads", {{{"color", "red"}}}}}}};

  Deck() {
    auto fake = std::make_shared<testing::FakeAutopilot>();
    // Messages are counted and their text dropped, so no socket time enters the results. The
    // captured pointer ties the backend to this Deck's address.
    state = std::make_shared<deck::actions::BackendState>(fake, [this](std::string) { ++sent; }, false);
    status = Json{{"engaged", true},
                  {"target_kmh", 80.0},
                  {"features", {{"gps_drive", true}, {"speed_control", true}}},
                  {"settings", {{"display_units", "metric"}}},
                  {"gps_drive_state", "GPS STEER"},
                  {"fuel_stop", {{"mode", "approaching"}, {"fuel_pct", 21.0}, {"nearest", {{"route_dist_m", 2400.0}}}}},
                  {"rest_stop", {{"mode", "idle"}, {"rest_stop_min", 95}}},
                  {"self_improve", {{"enabled", true}, {"mode", "observing"}, {"generation", 12}}}};
    snapshot->speed_ms = 22.0f;
  }
  // The index must be below the table's 14 rows. The context is built once per benchmark, outside
  // the timed loop, so parsing the settings is not measured.
  deck::actions::ActionContext context(std::size_t kind) const {
    deck::actions::ActionContext c;
    c.action = std::string(kKinds[kind].action);
    c.settings = *util::parse_json(kKinds[kind].settings);
    return c;
  }
};

void set_label(benchmark::State& bench, std::size_t kind) { bench.SetLabel(std::string(kKinds[kind].action)); }

void BM_KeyTitle(benchmark::State& bench) {
  Deck deck;
  const auto kind = static_cast<std::size_t>(bench.range(0));
  const auto context = deck.context(kind);
  for (auto _ : bench) {
    auto title = deck::actions::key_title(*deck.state, context, deck.snapshot, deck.status, deck.telemetry);
    benchmark::DoNotOptimize(title);
  }
  set_label(bench, kind);
}
BENCHMARK(BM_KeyTitle)->DenseRange(0, 13)->Unit(benchmark::kMicrosecond);

// The image the kind's face would carry (a plain key's title drawn as a key image, for scale).
void BM_KeyImageSvg(benchmark::State& bench) {
  Deck deck;
  const auto kind = static_cast<std::size_t>(bench.range(0));
  const auto context = deck.context(kind);
  // Taken once before the loop: the title is only input here, and the timed part is the drawing
  // and encoding of the image.
  const auto title = deck::actions::key_title(*deck.state, context, deck.snapshot, deck.status, deck.telemetry);
  const std::string text = title.text.value_or("");
  // Splits the 14 kinds by the way their image is made: the six named here go through
  // key_image_svg, the other eight through text_image_document.
  const bool text_key = context.action != "feature" && context.action != "autopilot" && context.action != "button" &&
                        context.action != "speed" && context.action != "camera" && context.action != "signals";
  const std::string label = deck::actions::text_key_label(context.action, deck.status);
  for (auto _ : bench) {
    std::string url;
    if (text_key) {
      // A title without a state counts as state 0, which draws the key as not active.
      url = deck::actions::svg_data_url(
          deck::actions::text_image_document(label, text, title.state.value_or(0) != 0, false));
    } else {
      deck::actions::KeyImage image;
      // A feature key names its feature and leaves the title unset; the other kinds pass their
      // title text. word_text is filled for both.
      if (context.action == "feature") image.feature_key = "gps_drive";
      if (context.action != "feature") image.title = text;
      image.word_text = text;
      image.has_state = title.state.has_value();
      image.state = title.state.value_or(0);
      url = deck::actions::key_image_svg(image);
    }
    benchmark::DoNotOptimize(url);
  }
  set_label(bench, kind);
}
BENCHMARK(BM_KeyImageSvg)->DenseRange(0, 13)->Unit(benchmark::kMicrosecond);

// A changed face: title, alert and the messages with their image.
void BM_KeyFaceSent(benchmark::State& bench) {
  Deck deck;
  const auto kind = static_cast<std::size_t>(bench.range(0));
  const auto context = deck.context(kind);
  const deck::actions::PassInputs inputs{deck.status, deck.snapshot, deck.telemetry};
  for (auto _ : bench) {
    // The face is worked out again in each pass, so the time holds both the computation and the
    // sending.
    const auto face = deck::actions::key_face(*deck.state, context, inputs);
    deck::actions::send_key_face(*deck.state, "context", context, face, inputs);
  }
  // Each run of this function has its own Deck, so the count starts at zero and belongs to these
  // iterations alone: 3000 messages in 1000 iterations would show as 3.
  bench.counters["messages_per_key"] =
      benchmark::Counter(static_cast<double>(deck.sent.load()) / static_cast<double>(bench.iterations()));
  set_label(bench, kind);
}
BENCHMARK(BM_KeyFaceSent)->DenseRange(0, 13)->Unit(benchmark::kMicrosecond);

// The encoding alone, for a document of the size the faces produce.
void BM_Base64KeyImage(benchmark::State& bench) {
  const std::string document = deck::actions::text_image_document("AI LOOP", "RUNNING\nQ:12 ACTIVE", true, false);
  for (auto _ : bench) {
    auto encoded = util::base64_encode(document);
    benchmark::DoNotOptimize(encoded);
  }
  // Counts the bytes going in, not the longer text coming out; base64 turns each 3 bytes into 4
  // characters, so 300 bytes become 400.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * document.size()));
}
BENCHMARK(BM_Base64KeyImage)->Unit(benchmark::kMicrosecond);

}  // namespace
