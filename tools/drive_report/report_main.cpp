// drovara_drive_report: drives one or all scenarios of tools/scenarios/ end to end (the stand-in
// game with its world, the real plug-in, the headless controller engaged on the route) and
// prints one table of the driving figures beside their targets, writes them as JSON and plots
// each run as an SVG file. Exit code 1 when a run did not complete or touched anything.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "closed_loop_rig.hpp"
#include "drive_figures.hpp"
#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/utf8_path.hpp"
#include "scenario.hpp"

namespace {

using namespace drovara;
namespace fs = std::filesystem;

// Where the route's elements, curves and stop lines lie, in metres along the route.
struct RouteLayout {
  struct Curve {
    double begin = 0, end = 0, radius = 0;
  };
  std::vector<Curve> curves;
  std::vector<double> stop_lines;
  double truck_start = 0;  // the rear axle's place
  double front_reach = 0;  // m from the rear axle to the tractor's front
};

double piece_length(const tools::ScenarioPiece& p) {
  return p.kind == tools::ScenarioPiece::Kind::Arc ? p.radius * std::fabs(p.angle) : p.length;
}

RouteLayout route_layout(const tools::Scenario& s) {
  RouteLayout out;
  double at = 0;
  std::vector<std::pair<std::string, double>> starts;
  for (const auto& id : s.route) {
    starts.emplace_back(id, at);
    const std::vector<tools::ScenarioPiece>* pieces = nullptr;
    double length = 0;
    for (const auto& r : s.roads) {
      if (r.id == id) pieces = &r.pieces, length = r.length;
    }
    for (const auto& j : s.junctions) {
      if (j.id != id) continue;
      for (const auto& l : j.lanes) {
        if (l.id == j.route_lane) pieces = &l.pieces, length = l.length;
      }
    }
    if (pieces) {
      double p_at = at;
      for (const auto& p : *pieces) {
        if (p.kind == tools::ScenarioPiece::Kind::Arc) out.curves.push_back({p_at, p_at + piece_length(p), p.radius});
        p_at += piece_length(p);
      }
    }
    at += length;
  }
  const auto start_of = [&](const std::string& id) -> std::optional<double> {
    for (const auto& [e, a] : starts) {
      if (e == id) return a;
    }
    return std::nullopt;
  };
  if (auto a = start_of(s.truck.place.element)) out.truck_start = *a + s.truck.place.along;
  // The stand-in game's tractor reaches 1.5 m ahead of its front axle.
  out.front_reach = s.truck.wheelbase + 1.5;
  for (const auto& l : s.lights) {
    if (auto a = start_of(l.place.element)) out.stop_lines.push_back(*a + l.place.along);
  }
  std::sort(out.stop_lines.begin(), out.stop_lines.end());
  return out;
}

int count_contacts(const fs::path& game_output) {
  std::ifstream in(game_output);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.rfind("contact ", 0) == 0) ++n;
  }
  return n;
}

struct Run {
  tools::ScenarioFigures figures;
  std::vector<tools::DriveSample> samples;
};

Run drive_scenario(const tools::LoopPrograms& programs, const fs::path& file, const fs::path& work, double speed_kmh,
                   double seconds) {
  Run run;
  auto scenario = tools::load_scenario(file);
  const std::string name = file.stem().string();
  if (!scenario) {
    fmt::print(stderr, "{}\n", scenario.error().message);
    run.figures = tools::compute_figures(name, {}, 0, false);
    return run;
  }
  const RouteLayout layout = route_layout(*scenario);
  tools::LoopGame game;
  game.scenario = file;
  auto rig = tools::ClosedLoopRig::start(programs, work, game);
  bool completed = false;
  if (!rig) {
    fmt::print(stderr, "{}: {}\n", name, rig.error().message);
  } else if (auto driving = (*rig)->drive_at(speed_kmh, true); !driving) {
    fmt::print(stderr, "{}: cannot engage: {}\n", name, driving.error().message);
  } else {
    // What the scenarios exercise beyond the route features the drive switched on: the passes
    // and returns the lane-change figures measure. A feature the loop cannot serve stays off and
    // its figures show it.
    if (auto set = (*rig)->controller().set_feature("gps_lane_changes", true); !set) {
      fmt::print(stderr, "{}: gps_lane_changes stays off: {}\n", name, set.error().message);
    }
    constexpr auto kPeriod = std::chrono::milliseconds(100);
    const auto begin = std::chrono::steady_clock::now();
    // The distance driven and the place on the route come from where the truck is: speed
    // integrated over the readings' wall-clock gaps drifts by metres on a loaded machine.
    std::optional<std::pair<double, double>> last_place;
    double distance = 0;
    completed = true;
    while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(seconds)) {
      if (!(*rig)->running()) {
        completed = false;
        break;
      }
      const auto r = (*rig)->read();
      const auto now = std::chrono::steady_clock::now();
      if (r) {
        if (last_place) distance += std::hypot(r->pos_x - last_place->first, r->pos_z - last_place->second);
        last_place = std::pair{r->pos_x, r->pos_z};
        tools::DriveSample x;
        x.t = std::chrono::duration<double>(now - begin).count();
        x.distance_m = distance;
        x.speed_kmh = r->speed_kmh;
        x.target_kmh = r->target_kmh;
        x.cross_track_m = r->lane_offset;
        x.steering = r->steering;
        // The truck steers on the route while the GPS drive steers (its word says so) with the
        // heading hold off; a straight road may need no turn of the wheel for it.
        x.steering_on_route = (r->gps_state == "GPS STEER" || r->gps_state == "LANE CHANGE") && !r->heading_hold_active;
        const auto place = tools::route_place(*scenario, r->pos_x, r->pos_z);
        const double along = place ? place->along : layout.truck_start + distance;
        for (const auto& c : layout.curves) {
          if (along >= c.begin && along < c.end) x.curve_radius_m = c.radius;
        }
        x.lateral_accel = r->lateral_accel;
        x.changing_lane = r->gps_state.find("CHANGE") != std::string::npos;
        // The game's own traffic says where the lead is; the controller's view only stands in
        // for a host that gave no world line yet.
        x.lead_gap_m = r->world_lead_m ? r->world_lead_m : r->lead_m;
        x.trailer_offtrack_m = r->offtrack_m;
        for (const double line : layout.stop_lines) {
          const double short_m = line - along - layout.front_reach;
          if (short_m > -1.0) {
            x.stop_line_m = short_m;
            break;
          }
        }
        x.parking_brake = r->parking_brake;
        x.engaged = r->engaged;
        x.assistance = r->assistance;
        run.samples.push_back(std::move(x));
      }
      std::this_thread::sleep_until(now + kPeriod);
    }
    (*rig)->stop();
  }
  const int contacts = count_contacts(work / "game.out");
  tools::FigureOptions options;
  options.trailer = scenario->truck.trailer_length.has_value();
  run.figures = tools::compute_figures(name, run.samples, contacts, completed && !run.samples.empty(), options);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Driving figures of the scenarios, run end to end through the closed loop"};
  tools::LoopPrograms programs{DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH};
  std::string scenario_dir = DROVARA_SCENARIO_DIR;
  std::vector<std::string> names;
  std::string out_dir = "drive-report";
  // Long enough for the highway's pass of its slow truck and the return after it.
  double speed_kmh = 80, seconds = 75;
  app.add_option("scenarios", names, "scenario names or files (default: every scenario of the folder)");
  app.add_option("--scenario-dir", scenario_dir, "folder of the scenario files");
  app.add_option("--out", out_dir, "folder for the JSON figures, the plots and each run's files");
  app.add_option("--speed", speed_kmh, "set speed, km/h")->check(CLI::Range(10.0, 130.0));
  app.add_option("--seconds", seconds, "seconds of driving per scenario")->check(CLI::Range(1.0, 3600.0));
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
    fmt::print(stderr, "no scenario files in {}\n", dir.string());
    return 1;
  }
  const fs::path out = platform::utf8_path(out_dir);
  std::error_code ec;
  fs::create_directories(out, ec);
  std::vector<tools::ScenarioFigures> all;
  bool sound = true;
  for (const auto& f : files) {
    fmt::print("driving {} for {:g} s at {:g} km/h\n", f.stem().string(), seconds, speed_kmh);
    std::fflush(stdout);
    Run run = drive_scenario(programs, f, out / ("run-" + f.stem().string()), speed_kmh, seconds);
    std::ofstream(out / (f.stem().string() + ".svg"), std::ios::binary)
        << tools::drive_plot_svg(f.stem().string(), run.samples);
    const auto* contacts = tools::find_figure(run.figures, "contacts");
    sound = sound && run.figures.completed && contacts && contacts->verdict == tools::Verdict::met;
    all.push_back(std::move(run.figures));
  }
  std::ofstream(out / "figures.json", std::ios::binary) << tools::figures_json(all);
  fmt::print("{}", tools::figures_table(all));
  fmt::print("figures in {}, plots beside them\n", (out / "figures.json").string());
  return sound ? 0 : 1;
}
