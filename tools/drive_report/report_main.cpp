// drovara_drive_report: drives each world of tools/scenarios/ to its route's end or to its time
// limit (the stand-in game with its world, the real plug-in, the headless controller engaged on
// the route), judges the drive by the game's truth against the world file, and prints one table
// of the figures beside their targets, writes them as JSON, each drive's samples as CSV and a plot
// of each drive as an SVG file.
// Exit code 1 when any figure of any world missed its target.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "closed_loop_rig.hpp"
#include "drive_figures.hpp"
#include "drive_picture.hpp"
#include "drive_world.hpp"
#include "output_tail.hpp"
#include "platform/command_line.hpp"
#include "platform/process_usage.hpp"
#include "platform/utf8_path.hpp"
#include "scenario.hpp"

namespace {

using namespace drovara;
namespace fs = std::filesystem;

// How each shipped world is driven: its set speed, and a time limit of game seconds (0: one and a
// half times the route at the set speed, and a minute more).
struct WorldPlan {
  const char* name;
  double set_kmh;
  double time_limit_s;
};
constexpr WorldPlan kPlans[] = {
    {"highway", 80, 0},
    {"junction_turn", 40, 0},
    {"obstacle", 40, 0},
    {"red_light", 30, 0},
    {"long_route", 90, 0},
    {"country_road", 70, 0},
    {"motorway_three_lanes", 90, 0},
    {"town_turns", 40, 0},
};
constexpr double kDefaultSetKmh = 80;

struct Run {
  tools::ScenarioFigures figures;
  std::vector<tools::DriveSample> samples;
  std::vector<tools::DriveEvent> events;
  std::optional<tools::Scenario> scenario;
};

// A soak watches the controller over the whole drive: its memory, its processor time and the
// ticks it logged as slow.
struct SoakWatch {
  struct Point {
    double wall_s = 0;
    platform::ProcessUsage usage;
  };
  std::vector<Point> points;
};

// The controller logs a GPS tick of 150 ms or more, at most once every 0.75 s.
int slow_ticks_logged(const fs::path& log_dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(log_dir, ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) n += line.find("Slow GPS tick") != std::string::npos;
  }
  return n;
}

void soak_figures(const SoakWatch& watch, const std::vector<tools::DriveSample>& samples, int slow_ticks,
                  std::vector<tools::Figure>& out) {
  using tools::Verdict;
  constexpr double kMb = 1024.0 * 1024.0;
  out.push_back({"distance driven", samples.empty() ? 0.0 : samples.back().distance_m / 1000, "km", "", Verdict::info,
                 "by the front axle"});
  if (watch.points.size() < 2) {
    out.push_back({"controller usage", std::nullopt, "", "watched", Verdict::missed, "the controller was not watched"});
    return;
  }
  const auto& first = watch.points.front();
  const auto& last = watch.points.back();
  std::uint64_t peak = 0;
  for (const auto& p : watch.points) peak = std::max(peak, p.usage.resident_bytes);
  out.push_back({"controller memory", last.usage.resident_bytes / kMb, "MB", "", Verdict::info,
                 fmt::format("resident; {:.1f} MB at the start, {:.1f} MB at the most", first.usage.resident_bytes / kMb,
                             peak / kMb)});
  // Start-up and the caches fill during the first half; a leak goes on growing in the second.
  const auto& half = watch.points[watch.points.size() / 2];
  const double growth = (static_cast<double>(last.usage.resident_bytes) - half.usage.resident_bytes) / kMb;
  out.push_back({"controller memory growth", growth, "MB", "< 16 MB", growth < 16 ? Verdict::met : Verdict::missed,
                 fmt::format("over the second half, {:.0f} s", last.wall_s - half.wall_s)});
  const double busy = (last.usage.cpu_seconds - first.usage.cpu_seconds) / (last.wall_s - first.wall_s) * 100;
  out.push_back({"controller CPU", busy, "%", "< 50 %", busy < 50 ? Verdict::met : Verdict::missed,
                 "of one core, user and system, over the drive"});
  out.push_back({"slow ticks logged", static_cast<double>(slow_ticks), "", "0", slow_ticks == 0 ? Verdict::met : Verdict::missed,
                 "GPS ticks of 150 ms or more, logged at most once every 0.75 s"});
}

Run fail_run(const std::string& name, const std::string& why) {
  Run run;
  run.figures.scenario = name;
  run.figures.figures.push_back({"drive", std::nullopt, "", "driven", tools::Verdict::missed, why});
  return run;
}

// Standing this long at the end, the truck has stopped there.
constexpr double kAfterEndS = 3;
// A standstill this long with nothing holding the truck will not end by itself.
constexpr double kGiveUpStandingS = 60;

// The truck every world is driven with: its model and mass when the run chooses them.
struct TruckChoice {
  std::string model;
  std::optional<double> mass_t;
};

Run drive_world(const tools::LoopPrograms& programs, const fs::path& file, const fs::path& work,
                std::optional<double> speed_override, std::optional<double> seconds_override, bool soak,
                const TruckChoice& truck) {
  const std::string name = file.stem().string();
  auto scenario = tools::load_scenario(file);
  if (!scenario) return fail_run(name, scenario.error().message);
  const auto plan = std::find_if(std::begin(kPlans), std::end(kPlans), [&](const WorldPlan& p) { return name == p.name; });
  tools::WorldRules rules;
  rules.set_kmh = speed_override.value_or(plan != std::end(kPlans) ? plan->set_kmh : kDefaultSetKmh);
  const tools::RouteWorld world(*scenario, rules);
  double limit = plan != std::end(kPlans) ? plan->time_limit_s : 0;
  if (limit <= 0) limit = 60 + 1.5 * world.route_length() / (rules.set_kmh / 3.6);
  limit = seconds_override.value_or(limit);
  // A manual set speed reads no speed sign: a world whose signs ask for less than the set speed is
  // driven on the road's limits and signs, with the limiter at the set speed.
  const bool signs_lower = world.signs_below_set_speed();
  const auto source = signs_lower ? tools::SpeedSource::RoadLimits : tools::SpeedSource::SetSpeed;
  fmt::print("driving {} at {:g} km/h{}, at most {:.0f} s of the game's time\n", name, rules.set_kmh,
             signs_lower ? " on the road's limits and signs" : "", limit);
  std::fflush(stdout);

  tools::LoopGame game;
  game.scenario = file;
  game.truck = truck.model;
  game.mass_t = truck.mass_t;
  auto rig = tools::ClosedLoopRig::start(programs, work, game);
  if (!rig) return fail_run(name, rig.error().message);
  if (auto driving = (*rig)->drive_at(rules.set_kmh, true, source); !driving) {
    return fail_run(name, "cannot engage: " + driving.error().message);
  }
  // The passes and returns the lane-change figures measure, signalled as a driver would have them.
  // A loaded machine may answer late: a switch that timed out is asked again before the drive
  // goes on without it.
  for (const char* on : {"gps_lane_changes", "auto_blinkers"}) {
    auto set = (*rig)->controller().set_feature(on, true);
    for (int again = 0; !set && again < 4; ++again) set = (*rig)->controller().set_feature(on, true);
    if (!set) fmt::print(stderr, "{}: {} stays off: {}\n", name, on, set.error().message);
  }
  tools::DriveJudge judge(world);
  tools::OutputTail output(work / "game.out");
  // The drive starts now: the game ran on while the controller came up and engaged.
  output.read([](std::string_view) {});
  tools::ControllerWords words;
  std::string ended;
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  const auto begin = std::chrono::steady_clock::now();
  // Only a frozen game outlasts this: the limit is the game's time.
  const auto wall_bound = std::chrono::duration<double>(3 * limit + 120);
  std::optional<double> end_at, standing_since;
  SoakWatch watch;
  constexpr auto kSoakEvery = std::chrono::seconds(10);
  auto next_watch = begin;
  while (ended.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (soak && now >= next_watch) {
      next_watch = now + kSoakEvery;
      if (const auto usage = platform::process_usage((*rig)->controller_process().pid())) {
        watch.points.push_back({std::chrono::duration<double>(now - begin).count(), *usage});
      }
    }
    if (!(*rig)->running()) {
      ended = "a program of the loop ended";
      break;
    }
    if (const auto r = (*rig)->read()) {
      words = {r->gps_state, r->assistance, r->engaged, r->parking_brake, r->steering};
    }
    output.read([&](std::string_view line) { judge.line(line, words); });
    if (!judge.samples().empty()) {
      const auto& last = judge.samples().back();
      // At the end the truck stops: the drive ends once it has stood there a moment.
      if (!last.at_end || last.speed_kmh >= 0.5) end_at.reset();
      else if (!end_at) end_at = last.t;
      if (end_at && last.t - *end_at >= kAfterEndS) break;
      if (last.speed_kmh >= 0.5 || last.held || last.yielding) standing_since.reset();
      else if (!standing_since) standing_since = last.t;
      if (standing_since && last.t - *standing_since > kGiveUpStandingS) ended = "standing still";
      if (last.t - judge.samples().front().t >= limit) ended = "the time limit";
    }
    if (now - begin > wall_bound) ended = "the wall-clock bound: the game stopped running";
    std::this_thread::sleep_until(now + kPeriod);
  }
  (*rig)->stop();
  output.read([&](std::string_view line) { judge.line(line, words); });
  if (!ended.empty()) fmt::print("{}: the drive ended at {}\n", name, ended);

  tools::FigureOptions options;
  options.trailer = scenario->truck.trailer_length.has_value();
  options.time_limit_s = limit;
  options.end_m = world.drivable_end();
  options.end_reason = world.end_reason();
  options.curve_lat_accel = rules.curve_lat_accel;
  options.time_gap_s = rules.time_gap_s;
  options.queue_gap_m = rules.queue_gap_m;
  Run run;
  run.samples = judge.samples();
  run.figures = tools::compute_figures(name, run.samples, judge.contacts(), options);
  run.events = tools::drive_events(run.samples, judge.contact_times());
  run.scenario = *scenario;
  if (soak) soak_figures(watch, run.samples, slow_ticks_logged(work / "logs"), run.figures.figures);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drives the worlds to their ends and judges each drive by the game's truth"};
  tools::LoopPrograms programs{DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH};
  std::string scenario_dir = DROVARA_SCENARIO_DIR;
  std::vector<std::string> names;
  std::string out_dir = "drive-report";
  std::optional<double> speed_kmh, seconds;
  bool soak = false;
  TruckChoice truck;
  app.add_option("scenarios", names, "world names or files (default: every world of the folder)");
  app.add_option("--scenario-dir", scenario_dir, "folder of the world files");
  app.add_option("--out", out_dir, "folder for the JSON figures, the plots and each drive's files");
  app.add_option("--speed", speed_kmh, "set speed of every world, km/h (default: each world's own)")
      ->check(CLI::Range(10.0, 130.0));
  app.add_option("--seconds", seconds, "time limit of every world, game s (default: each world's own)")
      ->check(CLI::Range(1.0, 36000.0));
  app.add_flag("--soak", soak,
               "also watch the controller: its memory, processor time and slow ticks (bench/drive_soak.sh)");
  app.add_option("--truck", truck.model, "the truck of every world: ideal or heavy (default: each world's own)")
      ->check(CLI::IsMember({"ideal", "heavy"}));
  app.add_option("--mass-t", truck.mass_t, "the heavy truck's mass laden, t, in every world (default: each world's own)")
      ->check(CLI::Range(tools::kMassRange.lo, tools::kMassRange.hi));
  const auto args = platform::program_arguments(argc, argv);
  std::vector<const char*> utf8_argv;
  for (const auto& a : args) utf8_argv.push_back(a.c_str());
  CLI11_PARSE(app, static_cast<int>(utf8_argv.size()), utf8_argv.data());

  const fs::path dir = platform::utf8_path(scenario_dir);
  std::vector<fs::path> files;
  if (names.empty()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
  }
  for (const auto& n : names) {
    const fs::path p = platform::utf8_path(n);
    files.push_back(p.has_extension() ? p : dir / (n + ".json"));
  }
  if (files.empty()) {
    fmt::print(stderr, "no world files in {}\n", dir.string());
    return 1;
  }
  const fs::path out = platform::utf8_path(out_dir);
  std::error_code ec;
  fs::create_directories(out, ec);
  std::vector<tools::ScenarioFigures> all;
  for (const auto& f : files) {
    Run run = drive_world(programs, f, out / ("run-" + f.stem().string()), speed_kmh, seconds, soak, truck);
    std::ofstream(out / (f.stem().string() + ".svg"), std::ios::binary)
        << (run.scenario ? tools::drive_picture_svg(f.stem().string(), *run.scenario, run.samples, run.events)
                         : tools::drive_plot_svg(f.stem().string(), run.samples));
    std::ofstream(out / (f.stem().string() + ".csv"), std::ios::binary) << tools::samples_csv(run.samples);
    all.push_back(std::move(run.figures));
  }
  std::ofstream(out / "figures.json", std::ios::binary) << tools::figures_json(all);
  fmt::print("{}", tools::figures_table(all));
  fmt::print("figures in {}, plots beside them\n", (out / "figures.json").string());
  const bool passed = std::all_of(all.begin(), all.end(), [](const tools::ScenarioFigures& f) { return f.passed(); });
  return passed ? 0 : 1;
}
