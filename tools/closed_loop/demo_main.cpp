// drovara_demo: the autopilot driving without the game. Starts the stand-in game host with the
// real plug-in and its simulated truck, starts the headless controller, engages it on speed
// control with a set speed and prints a line of speed, target and state every second until
// Ctrl+C, which ends all of it cleanly.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "closed_loop_rig.hpp"
#include "platform/process.hpp"
#include "platform/termination_signals.hpp"

int main(int argc, char** argv) {
  using namespace drovara;
  namespace fs = std::filesystem;
  CLI::App app{"The autopilot driving the stand-in game's truck"};
  tools::LoopPrograms programs{DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH};
  double set_kmh = 60.0;
  std::string work_dir;
  app.add_option("--speed", set_kmh, "set speed in km/h")->check(CLI::Range(10.0, 130.0));
  app.add_option("--work-dir", work_dir, "folder for the run's configuration, logs and program output");
  app.add_option("--game-host", programs.game_host, "path of drovara_game_host");
  app.add_option("--plugin", programs.plugin, "path of the game plug-in library");
  app.add_option("--controller", programs.controller, "path of ets_ats_drovara");
  CLI11_PARSE(app, argc, argv);

  std::atomic<bool> stop{false};
  platform::OsError watch_error;
  auto watch = platform::TerminationWatch::install([&stop](platform::TerminationSignal) { stop = true; }, watch_error);
  if (!watch) {
    fmt::print(stderr, "cannot watch for Ctrl+C: {}\n", watch_error.message);
    return 1;
  }

  const fs::path dir = work_dir.empty() ? fs::temp_directory_path() /
                                              fmt::format("drovara-demo-{}", platform::current_process_id())
                                        : fs::path(work_dir);
  fmt::print("Starting the stand-in game and the headless controller (files in {})\n", dir.string());
  std::fflush(stdout);
  auto rig = tools::ClosedLoopRig::start(programs, dir);
  if (!rig) {
    fmt::print(stderr, "{}\n", rig.error().message);
    return 1;
  }
  if (auto driving = (*rig)->drive_at(set_kmh); !driving) {
    fmt::print(stderr, "cannot engage the controller: {}\n", driving.error().message);
    return 1;
  }
  fmt::print("Engaged on speed control at {:.0f} km/h. Press Ctrl+C to stop.\n", set_kmh);
  std::fflush(stdout);

  int status = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    if (!(*rig)->running()) {
      fmt::print(stderr, "a program of the loop has ended; its output is in {}\n", dir.string());
      status = 1;
      break;
    }
    if (auto r = (*rig)->read()) {
      const std::string target = r->target_kmh ? fmt::format("{:5.1f} km/h", *r->target_kmh) : "    -     ";
      fmt::print("speed {:5.1f} km/h | target {} | cruise {:5.1f} km/h | mode {:<8} | state {}{}{}\n", r->speed_kmh,
                 target, r->cruise_kmh, r->mode, r->assistance, r->parking_brake ? " | parking brake" : "",
                 r->limiter_braking ? " | limiter braking" : "");
    } else {
      fmt::print("(no reading: {})\n", r.error().message);
    }
    std::fflush(stdout);
    next += std::chrono::seconds(1);
    while (!stop && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fmt::print("Stopping the controller and the stand-in game.\n");
  std::fflush(stdout);
  (*rig)->stop();
  return status;
}
