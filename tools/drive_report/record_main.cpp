// drovara_drive_record: records a short drive of the control step against a simulated truck,
// for the replay fixtures, in a scenario's world when one is named (--world); and replays a
// recording (--replay), printing the first difference.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drive_recording.hpp"

// Parsing fills one drive description and two file names, and these pick the mode. A replay is
// handled first and returns, so --out and the drive options have no effect beside it. Otherwise
// the drive is recorded in full, then saved. Results go to stdout, errors to stderr with exit code
// 1.
int main(int argc, char** argv) {
  using namespace drovara;
  CLI::App app{"Records a drive of the control step, or replays one"};
  // The options write straight into this object, so one left off the command line keeps the
  // default set in its type.
  tools::RecordingDrive d;
  std::string out;
  std::string replay;
  app.add_option("--scenario", d.scenario, "name the recording carries");
  app.add_option("--speed", d.setup.manual_speed_kmh, "set speed, km/h");
  app.add_option("--start-speed", d.start_speed_kmh, "the truck's speed at the start, km/h");
  app.add_option("--seconds", d.seconds, "seconds to record")->check(CLI::Range(0.1, 120.0));
  app.add_option("--steering-bias", d.steering_bias, "pull of the simulated truck's steering");
  app.add_flag("--heading-hold", d.setup.heading_hold, "hold the heading");
  std::string world;
  app.add_option("--world", world,
                 "scenario to drive in: a file, or a name of the scenario folder; the controller reads its world");
  app.add_option("--feature", d.setup.features, "a feature to switch on (repeatable)");
  app.add_option("--out", out, "recording file to write");
  app.add_option("--replay", replay, "recording file to replay");
  // Returns from main itself on --help or a bad option, such as --seconds 200, which is above the
  // range's 120.
  CLI11_PARSE(app, argc, argv);
  if (!replay.empty()) {
    auto r = tools::load_recording(replay);
    if (!r) {
      fmt::print(stderr, "{}\n", r.error().message);
      return 1;
    }
    const auto result = tools::replay_recording(*r);
    fmt::print("{}: {}\n", replay, result.describe());
    // A difference exits with 1, just as an unreadable recording does; only the output stream
    // tells them apart.
    return result.first_diff ? 1 : 0;
  }
  // Checked before the drive, so a forgotten --out costs no recording time.
  if (out.empty()) {
    fmt::print(stderr, "--out or --replay is needed\n");
    return 1;
  }
  if (!world.empty()) {
    const std::filesystem::path p(world);
    // "town_turns" becomes town_turns.json in the scenario folder; "my/town.json" has an extension
    // and is used as given.
    d.world = p.has_extension() ? p : std::filesystem::path(DROVARA_SCENARIO_DIR) / (world + ".json");
  }
  const auto recorded = tools::record_drive(d);
  if (!recorded) {
    fmt::print(stderr, "{}\n", recorded.error().message);
    return 1;
  }
  const tools::Recording& r = *recorded;
  if (auto saved = tools::save_recording(r, out); !saved) {
    fmt::print(stderr, "{}\n", saved.error().message);
    return 1;
  }
  fmt::print("{} ticks recorded in {}\n", r.ticks.size(), out);
  return 0;
}
