// drovara_demo: the autopilot driving without the game. Starts the stand-in game host with the
// real plug-in and its simulated truck (in a scenario's world with --scenario, steering on the
// route), starts the headless controller, engages it on speed control with a set speed and
// prints a line of speed, target, lane offset and state every second until
// Ctrl+C, which ends all of it cleanly: the programs run in process groups of their own, so the
// terminal's Ctrl+C reaches only this program, which stops the controller first and then the game.
// In a scenario's world the run ends with a picture of the drive as the driving report draws it
// (the route, the truck's track, its speed and what happened), written beside the run's folder and
// named on the last line.
// The run's own folder is removed at the end unless it was named (--work-dir) or kept (--keep).
// A write to standard output that fails (its reader went away: `| head`, or `| tee` ended by the
// same Ctrl+C) is a stop as well: the programs are stopped whatever ended the run.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "closed_loop_rig.hpp"
#include "drive_picture.hpp"
#include "drive_world.hpp"
#include "output_tail.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/termination_signals.hpp"
#include "platform/utf8_path.hpp"

namespace {

// One line to standard output, at once; false when it could not be written. Never throws: a
// closed pipe must not end the run before the programs are stopped.
bool say(const std::string& line) {
  const std::string text = line + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int run_demo(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // The rig stops its programs as it goes out of scope; that needs the exception caught.
  try {
    return run_demo(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drovara_demo: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "drovara_demo: failed\n");
  }
  return 1;
}

namespace {

int run_demo(int argc, char** argv) {
  using namespace drovara;
  namespace fs = std::filesystem;
  CLI::App app{"The autopilot driving the stand-in game's truck"};
  tools::LoopPrograms programs{DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH};
  double set_kmh = 60.0;
  std::string work_dir;
  bool keep = false;
  app.add_option("--speed", set_kmh, "set speed in km/h")->check(CLI::Range(10.0, 130.0));
  app.add_option("--work-dir", work_dir, "folder for the run's configuration, logs and program output (kept)");
  app.add_flag("--keep", keep, "keep the run's folder under the temporary folder when the run ends");
  std::string scenario;
  app.add_option("--scenario", scenario,
                 "scenario file of the game's world (tools/scenarios/); the controller then steers on its route");
  tools::LoopGame game;
  app.add_option("--truck", game.truck, "the truck: ideal or heavy (default: the world's own, else ideal)")
      ->check(CLI::IsMember({"ideal", "heavy"}));
  app.add_option("--mass-t", game.mass_t, "the heavy truck's mass laden, t (default: the world's own, else 27)")
      ->check(CLI::Range(tools::kMassRange.lo, tools::kMassRange.hi));
  // Paths are read as UTF-8 texts: a path made by the option parser would read them in the ANSI
  // code page on Windows.
  std::string game_host, plugin, controller;
  app.add_option("--game-host", game_host, "path of drovara_game_host");
  app.add_option("--plugin", plugin, "path of the game plug-in library");
  app.add_option("--controller", controller, "path of ets_ats_drovara");
  // The UTF-8 arguments: Windows hands main() the ANSI code page's.
  const auto args = platform::program_arguments(argc, argv);
  std::vector<const char*> utf8_argv;
  for (const auto& a : args) utf8_argv.push_back(a.c_str());
  CLI11_PARSE(app, static_cast<int>(utf8_argv.size()), utf8_argv.data());
  if (!game_host.empty()) programs.game_host = platform::utf8_path(game_host);
  if (!plugin.empty()) programs.plugin = platform::utf8_path(plugin);
  if (!controller.empty()) programs.controller = platform::utf8_path(controller);

  platform::report_broken_pipe_as_write_error();
  std::atomic<bool> stop{false};
  platform::OsError watch_error;
  auto watch = platform::TerminationWatch::install([&stop](platform::TerminationSignal) { stop = true; }, watch_error);
  if (!watch) {
    fmt::print(stderr, "cannot watch for Ctrl+C: {}\n", watch_error.message);
    return 1;
  }

  const bool own_dir = work_dir.empty();
  const fs::path dir = own_dir ? fs::temp_directory_path() /
                                     fmt::format("drovara-demo-{}", platform::current_process_id())
                               : platform::utf8_path(work_dir);
  if (!say(fmt::format("Starting the stand-in game and the headless controller (files in {})", dir.string()))) return 1;
  // A failed run keeps its folder: the programs' output there says why.
  const auto failed = [&dir](std::string_view what) {
    fmt::print(stderr, "{}\nThe run's files are kept in {}\n", what, dir.string());
    return 1;
  };
  if (!scenario.empty()) game.scenario = platform::utf8_path(scenario);
  // The drive judged as the report judges it, from the game's own truth against the world file.
  std::optional<tools::Scenario> world_file;
  if (!scenario.empty()) {
    auto loaded = tools::load_scenario(game.scenario);
    if (!loaded) return failed(loaded.error().message);
    world_file = std::move(*loaded);
  }
  std::optional<tools::RouteWorld> route;
  std::optional<tools::DriveJudge> judge;
  if (world_file) {
    tools::WorldRules rules;
    rules.set_kmh = set_kmh;
    route.emplace(*world_file, rules);
    judge.emplace(*route);
  }
  tools::OutputTail game_output(dir / "game.out");
  tools::ControllerWords words;
  auto rig = tools::ClosedLoopRig::start(programs, dir, game, tools::RigOptions{.own_process_groups = true});
  if (!rig) return failed(rig.error().message);
  const bool steer = !scenario.empty();
  if (auto driving = (*rig)->drive_at(set_kmh, steer); !driving) {
    (*rig)->stop();
    return failed("cannot engage the controller: " + driving.error().message);
  }
  if (!say(fmt::format("Engaged on speed control at {:.0f} km/h{}. Press Ctrl+C to stop.", set_kmh,
                       steer ? ", steering on the route" : "")))
    stop = true;

  int status = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    if (!(*rig)->running()) {
      status = 1;
      break;
    }
    std::string line;
    if (auto r = (*rig)->read()) {
      words = {r->gps_state, r->assistance, r->engaged, r->parking_brake, r->steering};
      const std::string target = r->target_kmh ? fmt::format("{:5.1f} km/h", *r->target_kmh) : "    -     ";
      const std::string lane = r->lane_offset ? fmt::format(" | lane {:+5.2f} m", *r->lane_offset) : "";
      const std::string gps = steer ? " | gps " + (r->gps_state.empty() ? std::string("-") : r->gps_state) : "";
      line = fmt::format("speed {:5.1f} km/h | target {} | cruise {:5.1f} km/h{} | mode {:<8} | state {}{}{}{}",
                         r->speed_kmh, target, r->cruise_kmh, lane, r->mode, r->assistance, gps,
                         r->parking_brake ? " | parking brake" : "", r->limiter_braking ? " | limiter braking" : "");
    } else {
      line = fmt::format("(no reading: {})", r.error().message);
    }
    if (judge) game_output.read([&](std::string_view l) { judge->line(l, words); });
    if (!say(line)) break;  // nobody reads any more: a stop
    next += std::chrono::seconds(1);
    while (!stop && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)say("Stopping the controller and the stand-in game.");
  (*rig)->stop();
  if (judge) {
    game_output.read([&](std::string_view l) { judge->line(l, words); });
    // Beside the run's folder, which may be removed below.
    const fs::path picture = fs::path(dir.string() + "-drive.svg");
    const auto events = tools::drive_events(judge->samples(), judge->contact_times());
    std::ofstream(picture, std::ios::binary) << tools::drive_picture_svg(world_file->name, *world_file, judge->samples(), events);
    (void)say(fmt::format("The drive's picture (route, track, speed, events): {}", picture.string()));
  }
  if (status != 0) return failed("a program of the loop has ended");
  if (own_dir && !keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) fmt::print(stderr, "cannot remove {}: {}\n", dir.string(), ec.message());
  }
  return status;
}

}  // namespace
