// drovara_game_host: loads the plug-in as the game would, starts both SDK sides, and runs game
// frames and input frames in real time so a controller can be tried against it without the game.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "game_host.hpp"
#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/termination_signals.hpp"
#include "platform/utf8_path.hpp"
#include "road_surface.hpp"
#include "scenario.hpp"
#include "shm/layout.hpp"
#ifdef DROVARA_GAME_HOST_IMAGES
#include "game_image.hpp"
#include "platform/process_memory.hpp"
#include "scenario_world.hpp"
#include "support/physics_image.hpp"
#endif

namespace {

// A scenario's id as a JSON string: ids are free text.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<int>(c));
    else out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace drovara;
  CLI::App app{"Stand-in game host for the Tarvossa plug-in"};
  std::string plugin;
  std::string game = "eut2";
  int frames = 600;
  double hz = 60.0;
  std::uint64_t seed = 1;
  app.add_option("--plugin", plugin, "path of the plug-in library")->required();
  app.add_option("--game", game, "game id to announce (eut2 or ats)");
  app.add_option("--frames", frames, "number of game frames to run")->check(CLI::NonNegativeNumber);
  app.add_option("--hz", hz, "frames per second")->check(CLI::Range(1.0, 1000.0));
  app.add_option("--seed", seed, "seed of the simulated truck's start");
  double cruise_step_kmh = tools::VehicleModel::Config{}.cruise_step_kmh;
  app.add_option("--cruise-step-kmh", cruise_step_kmh, "set-speed step of one cruise up or down press, km/h")
      ->check(CLI::Range(1.0, 10.0));
  std::vector<double> start;
  app.add_option("--start", start, "the simulated truck's start: x,y,z (world metres),heading (turns)")
      ->delimiter(',')
      ->expected(4);
  std::string image_file;
  app.add_option("--image", image_file,
                 "memory image to lay out at the game's addresses; game-image.json beside it tells readers where");
  std::string scenario_file;
  std::string image_dir = ".";
  bool end_on_contact = false;
  double steering_bias = 0.0;
  app.add_option("--scenario", scenario_file,
                 "scenario file: the world to lay out as the game's memory, the truck placed in it")
      ->excludes("--image");
  app.add_option("--image-dir", image_dir, "folder for the scenario's image files and game-image.json");
  app.add_flag("--end-on-contact", end_on_contact, "end the run (exit code 3) at the truck's first contact");
  app.add_option("--steering-bias", steering_bias, "added to the steering axis before the wheel follows it")
      ->check(CLI::Range(-0.2, 0.2));
  int world_every = 0;
  app.add_option("--world-every", world_every,
                 "print a \"world\" line of the trailer's and the traffic's poses every N frames (0: never)")
      ->check(CLI::NonNegativeNumber);
  std::string truck_model;
  app.add_option("--truck", truck_model, "the truck's model: ideal or heavy (default: the scenario's, else ideal)")
      ->check(CLI::IsMember({"ideal", "heavy"}));
  std::optional<double> mass_t;
  app.add_option("--mass-t", mass_t, "the heavy truck's mass laden, t (default: the scenario's, else 27)")
      ->check(CLI::Range(tools::kMassRange.lo, tools::kMassRange.hi));
  // The UTF-8 arguments: Windows hands main() the ANSI code page's.
  const auto args = platform::program_arguments(argc, argv);
  std::vector<const char*> utf8_argv;
  for (const auto& a : args) utf8_argv.push_back(a.c_str());
  CLI11_PARSE(app, static_cast<int>(utf8_argv.size()), utf8_argv.data());

  std::optional<tools::Scenario> scenario;
  if (!scenario_file.empty()) {
    auto loaded = tools::load_scenario(platform::utf8_path(scenario_file));
    if (!loaded) {
      fmt::print(stderr, "{}\n", loaded.error().message);
      return 1;
    }
    scenario = std::move(*loaded);
    game = scenario->game;
  }
  // The heavy truck rides the roads' heights; the ideal vehicle keeps to the level.
  const bool heavy = truck_model.empty() ? scenario && scenario->truck.heavy : truck_model == "heavy";
#ifdef DROVARA_GAME_HOST_IMAGES
  std::unique_ptr<tools::MappedGameImage> image;
  std::unique_ptr<tools::ScenarioWorld> world;
  // Lays the image out and tells readers where: game-image.json in `folder`.
  const auto lay_out = [&](const testing::MemoryImage& memory, const std::filesystem::path& folder) {
    auto mapped = tools::MappedGameImage::map(memory, folder);
    if (!mapped) {
      fmt::print(stderr, "{}: {}\n", scenario ? "--scenario" : "--image", mapped.error().message);
      return false;
    }
    image = std::move(*mapped);
    // A controller is not this process's parent: let it read the image as it reads the game.
    if (!platform::allow_memory_readers()) fmt::print(stderr, "other processes may not be able to read the image\n");
    const auto info = folder / tools::kGameImageInfoName;
    if (auto written = image->write_info(info, platform::current_process_id(), memory.module.base); !written) {
      fmt::print(stderr, "{}\n", written.error().message);
      return false;
    }
    return true;
  };
  if (!image_file.empty()) {
    const std::filesystem::path file = platform::utf8_path(image_file);
    auto loaded = testing::MemoryImage::load(file);
    if (!loaded) {
      fmt::print(stderr, "{}\n", loaded.error().message);
      return 1;
    }
    if (!lay_out(*loaded, file.parent_path())) return 1;
  }
  if (scenario) {
    world = std::make_unique<tools::ScenarioWorld>(*scenario);
    world->set_traffic_heights(heavy);
    const std::filesystem::path folder = platform::utf8_path(image_dir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The build data of the image's code, for the controller's DROVARA_GAME_BUILDS, written
    // before the image is announced.
    if (const auto& data = world->physics_data()) {
      try {
        testing::write_build_data_file(folder / tools::kGameBuildsName, *data);
      } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 1;
      }
    }
    if (!scenario->signs.empty()) {
      // Where the controller looks for it is the rig's to say: the file stays beside the image.
      std::ofstream signs(folder / (game + "-bound-signs.json"), std::ios::binary | std::ios::trunc);
      signs << world->bound_signs_text();
      if (!signs) {
        fmt::print(stderr, "cannot write the bound-signs file in {}\n", folder.string());
        return 1;
      }
    }
    if (!lay_out(world->image().image(), folder)) return 1;
  }
#else
  if (!image_file.empty() || scenario) {
    fmt::print(stderr, "--image and --scenario need the test world, which this build leaves out\n");
    return 1;
  }
#endif

  tools::GameHost::Options options;
  options.game_id = game;
  options.game_name = game == "ats" ? "American Truck Simulator" : "Euro Truck Simulator 2";
  options.on_log = [](const tools::HostLogLine& line) {
    static constexpr const char* kLevels[] = {"message", "warning", "error"};
    fmt::print("[{}] {}\n", line.level < 3 ? kLevels[line.level] : "?", line.text);
    std::fflush(stdout);
  };
  auto host = tools::GameHost::load(platform::utf8_path(plugin), std::move(options));
  if (!host) {
    fmt::print(stderr, "{}\n", host.error().message);
    return 1;
  }
  // Ctrl+C or a kill ends the game session the way the game does: pause, shut the plug-in down.
  std::atomic<bool> stop{false};
  platform::OsError watch_error;
  auto watch = platform::TerminationWatch::install([&stop](platform::TerminationSignal) { stop = true; }, watch_error);
  if (!watch) fmt::print(stderr, "termination signals are not watched: {}\n", watch_error.message);
  tools::GameHost& h = **host;
  if (const auto r = h.telemetry_init(); r != SCS_RESULT_OK) fmt::print(stderr, "telemetry init returned {}\n", r);
  if (const auto r = h.input_init(); r != SCS_RESULT_OK) fmt::print(stderr, "input init returned {}\n", r);
  h.set_input_active(true);
  h.start();
  tools::VehicleModel::Config config{seed, static_cast<std::uint64_t>(1e6 / hz), cruise_step_kmh};
  config.steering_bias = steering_bias;
  tools::HeavyTruckFigures figures;
  if (scenario) {
    config.wheelbase_m = scenario->truck.wheelbase;
    config.trailer_length_m = scenario->truck.trailer_length;
    if (scenario->truck.steering_lag) config.steering_lag_s = *scenario->truck.steering_lag;
    figures = scenario->truck.figures;
  }
  if (mass_t) figures.mass_kg = *mass_t * 1000;
  if (auto checked = tools::check_figures(figures); !checked) {
    fmt::print(stderr, "--mass-t: {}\n", checked.error().message);
    return 1;
  }
  if (heavy) config.heavy = figures;
  tools::VehicleModel truck(config);
  // Where an image's player proxy stands, so the telemetry and the game memory agree.
  if (start.size() == 4) truck.place(start[0], start[1], start[2], start[3]);
  if (scenario) {
    const tools::ScenarioPose p = tools::scenario_pose(*scenario, scenario->truck.place);
    // The ideal vehicle keeps to the level it always drove on; the heavy truck rides the road.
    truck.place(p.x, heavy ? p.y : 0, p.z, p.heading / (2 * std::numbers::pi));
  }
  std::optional<tools::RoadSurface> road;
  if (scenario && heavy) road.emplace(*scenario);
  h.send_configurations(truck);
#ifdef DROVARA_GAME_HOST_IMAGES
  tools::ContactCounter contacts;
  const auto world_truck = [&truck] {
    const auto& s = truck.state();
    constexpr double kTurn = 2 * std::numbers::pi;
    return tools::WorldTruck{s.x, s.z, s.heading * kTurn, s.trailer_heading * kTurn, s.y};
  };
  if (world) truck.set_navigation(world->remaining_from(truck.state().x, truck.state().z),
                                  world->speed_limit_at(truck.state().x, truck.state().z));
#endif
  int status = 0;

  auto& clock = platform::system_clock();
  const auto period = std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(1.0 / hz));
  auto next = clock.steady_now();
  std::array<bool, 254> shown_buttons{};
  for (int i = 0; i < frames && !stop; ++i) {
    if (road) {
      const auto& s = truck.state();
      if (const auto under = road->under(s.x, s.z, s.heading * 2 * std::numbers::pi)) truck.set_road(under->y, under->grade);
    }
    h.drive_frame(truck);
    // The game buttons held down, each time they change, so a watcher sees presses and releases.
    if (h.inputs().buttons != shown_buttons) {
      shown_buttons = h.inputs().buttons;
      std::string held;
      for (std::size_t b = 0; b < shown_buttons.size(); ++b) {
        if (shown_buttons[b]) held += (held.empty() ? "" : ",") + std::string(shm::kButtonNames[b]);
      }
      fmt::print("buttons: {}\n", held.empty() ? "none" : held);
      std::fflush(stdout);
    }
#ifdef DROVARA_GAME_HOST_IMAGES
    if (world) {
      // The world follows the frame: traffic, lights and the player's proxy, then the route.
      const double dt = static_cast<double>(truck.config().step_us) * 1e-6;
      const tools::WorldTruck t = world_truck();
      for (const auto& write : world->frame(static_cast<double>(i + 1) * dt, dt, t)) {
        if (auto w = image->write(write.address, write.bytes); !w) {
          fmt::print(stderr, "cannot update the image: {}\n", w.error().message);
          stop = true;
          status = 1;
          break;
        }
      }
      truck.set_navigation(world->remaining_from(t.x, t.z), world->speed_limit_at(t.x, t.z));
      // What a watcher cannot read from the shared section: the trailer's pose and the traffic.
      if (world_every > 0 && i % world_every == 0) {
        std::string vehicles;
        for (const auto& v : world->vehicles()) {
          vehicles += fmt::format("{}[{},{:.3f},{:.3f},{:.5f},{:.2f},{:.2f}]", vehicles.empty() ? "" : ",",
                                  json_text(v.source->id), v.pose.x, v.pose.z, v.pose.heading,
                                  v.source->width / 2, v.source->length / 2);
        }
        const tools::LongitudinalTruth l = truck.longitudinal_truth();
        fmt::print("world {{\"frame\":{},\"x\":{:.3f},\"z\":{:.3f},\"heading\":{:.5f},\"trailer_heading\":{:.5f},"
                   "\"vehicles\":[{}],\"truck\":{{\"y\":{:.3f},\"a\":{:.3f},\"pedal\":{:.3f},\"service\":{:.3f},"
                   "\"retarder\":{:.3f},\"engine_brake\":{:.3f},\"retarder_level\":{},\"engine_brake_on\":{}}}}}\n",
                   i, t.x, t.z, t.heading, t.trailer_heading, vehicles, l.y, l.acceleration, l.pedal, l.service_ms2,
                   l.retarder_ms2, l.engine_brake_ms2, l.retarder_level, l.engine_brake_on);
        std::fflush(stdout);
      }
      for (const auto& c : contacts.update(world->truck_boxes(t), world->obstacle_boxes())) {
        fmt::print("contact {}: the {} touched {} at frame {}\n", contacts.count(), c.body, c.other, i);
        std::fflush(stdout);
        if (end_on_contact) {
          stop = true;
          status = 3;
        }
      }
    }
#endif
    if (i % static_cast<int>(hz) == 0) {
      const auto& in = h.inputs();
      const auto& s = truck.state();
      fmt::print("frame {}: steering={:.3f} aforward={:.3f} abackward={:.3f} clutch={:.3f} speed={:.2f} m/s\n", i,
                 in.axes[0], in.axes[1], in.axes[2], in.axes[3], s.speed);
      std::fflush(stdout);  // a watcher on a pipe sees each line as it is written
    }
    next += period;
    // Late (a loaded machine), the next frame comes late rather than several at once: frames run
    // back to back move the world metres within the moment a reader spends between the telemetry
    // and the memory of one frame, far more often than a game's long frame does.
    if (const auto now = clock.steady_now(); now - next > 2 * period) next = now;
    clock.sleep_until(next);
  }
  h.pause();
  return status;  // the host shuts both sides down and unloads the plug-in
}
