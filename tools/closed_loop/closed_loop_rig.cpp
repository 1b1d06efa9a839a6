/*
 * Runs a game host and the controller's programs as child processes in a private environment and
 * lets a caller drive and observe them. Environment variables are set first, because the children
 * inherit them and this process's own clients use them too; then the game starts, then the
 * controller, then the RPC connection. Readings join three sources: telemetry from the shared
 * section, status over RPC, and the world lines the game host prints to its output file. Those
 * lines are placed on the scenario's route to find the lead vehicle and the trailer's offtracking.
 * Shutdown releases the controller before the game.
 */
#include "closed_loop_rig.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <thread>
#include <utility>

#include "deck_app_stand_in.hpp"
#include "platform/env.hpp"
#include "platform/shared_section.hpp"
#include "scenario.hpp"
#include "service/line_socket.hpp"
#include "service/remote_autopilot.hpp"
#include "service/rpc_auth.hpp"
#include "service/rpc_client.hpp"
#include "shm/snapshot.hpp"
#include "util/json.hpp"

namespace drovara::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds of the waits for the programs. They only keep a broken program from hanging the caller
// and claim nothing about speed: the machine may be shared and loaded.
constexpr auto kStartBound = 120s;
constexpr auto kEngageBound = 60s;
constexpr auto kShutdownBound = 30s;
constexpr auto kPoll = 50ms;
// start() searches the controller's output for this text, so it has to stay equal to what the
// headless program prints.
constexpr std::string_view kHeadlessBanner = "headless service running";

// A file that is missing or still empty gives an empty string, so callers can poll an output file
// before its program has written to it.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string tail(const fs::path& file) {
  const std::string text = read_text(file);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// The program's output, for a start that failed.
std::string program_output(const fs::path& dir, const std::string& tag) {
  return fmt::format("{} printed: {} {}", tag, tail(dir / (tag + ".out")), tail(dir / (tag + ".err")));
}

std::unique_ptr<platform::ChildProcess> spawn(const fs::path& dir, const std::string& tag, const fs::path& program,
                                              const std::vector<std::string>& args, const RigOptions& rig,
                                              std::string& error) {
  platform::SpawnOptions options;
  options.own_process_group = rig.own_process_groups;
  // An empty file as input gives the program end-of-file at once instead of the caller's terminal.
  // Output goes to files too, so no pipe can fill up and block a program nobody is reading from.
  options.stdin_file = dir / "empty-input";
  options.stdout_file = dir / (tag + ".out");
  options.stderr_file = dir / (tag + ".err");
  platform::OsError os;
  auto child = platform::ChildProcess::spawn(program, args, options, os);
  if (!child) error = fmt::format("{} did not start: {}", tag, os.message);
  return child;
}

struct RigEnvironment {
  std::uint16_t port = 0;
  std::string section;  // the made-up section name, the rig's to remove at its end
};

// Private folders, section and port for both programs and for this process's own client.
util::Result<RigEnvironment> prepare_environment(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "appdata", ec);
  fs::create_directories(dir / "localappdata", ec);
  fs::create_directories(dir / "logs", ec);
  if (ec) return util::fail(fmt::format("cannot create the work folder {}: {}", dir.string(), ec.message()));
  std::ofstream(dir / "empty-input").flush();
  // Port 0 lets the system choose a free port. The listener is a local, so the port is free again
  // when this function returns, before a program is started that has to bind it.
  const auto free = service::LoopbackListener::bind(0);
  if (!free.listener) return util::fail("no free loopback port for the controller's service");
  const std::uint16_t port = free.listener->address().port;
  // Set in this process, so the children inherit the values and the clients made here resolve the
  // same section and folders. They are process-wide and stay set after the rig ends.
  platform::set_env_var("APPDATA", (dir / "appdata").string());
  platform::set_env_var("LOCALAPPDATA", (dir / "localappdata").string());
  platform::set_env_var("DROVARA_LOG_DIR", (dir / "logs").string());
  platform::set_env_var("TARVOSSA_CONFIG", (dir / "config.json").string());
  platform::set_env_var("TARVOSSA_TUNING", (dir / "tuning.json").string());
  platform::set_env_var("TARVOSSA_RIG_METADATA", (dir / "rig.json").string());
  // Process id and port together keep the sections of rigs running side by side apart.
  const std::string section = fmt::format("Local\\Drovara.loop.{}.{}", platform::current_process_id(), port);
  platform::set_env_var("TARVOSSA_SHM", section);
  platform::set_env_var("TARVOSSA_PORT", std::to_string(port));
  return RigEnvironment{port, section};
}

// Asks done() right away and then between pauses, with one last time after the deadline, so a
// condition that became true during the final pause still counts. done() may itself take long, and
// the wait then exceeds the bound by that much.
template <class Done>
bool wait_until(std::chrono::steady_clock::duration bound, Done done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return done();
}

// Brings three shapes of a status field to one text: a string as it is, an object by its "state"
// string, and anything else as JSON, so null becomes "null". A missing key gives an empty text.
std::string json_text(const util::Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    const auto state = it->find("state");
    if (state != it->end() && state->is_string()) return state->get<std::string>();
  }
  return it->dump();
}

// Every world line at 10 Hz of the host's 60: often enough for the figures, small in the output.
constexpr int kWorldEvery = 6;
// m from the tractor's front axle to its front: the stand-in game's cab.
constexpr double kCabReach = 1.5;
// Vehicles further ahead than this are no lead.
constexpr double kLeadReach = 250;

// Points into the scenario's own curve lists, so the scenario has to outlive it and stay
// unchanged.
struct ElementCurves {
  const std::vector<ScenarioCurve>* curves = nullptr;
  int lanes = 1;
  double lane_width = 3.6;
  bool junction_turn = false;
  double length = 0;
};

// Lists the parts of the route in driving order, which route_place relies on to add up distances.
// A junction contributes only the lane the route takes, as a single lane 3.6 m wide; an id found
// among neither roads nor junctions adds nothing.
std::vector<ElementCurves> route_elements(const Scenario& s) {
  std::vector<ElementCurves> out;
  for (const auto& id : s.route) {
    for (const auto& r : s.roads) {
      if (r.id == id) out.push_back({&r.curves, r.lanes, r.lane_width, false, r.length});
    }
    for (const auto& j : s.junctions) {
      if (j.id != id) continue;
      for (const auto& l : j.lanes) {
        if (l.id == j.route_lane) out.push_back({&l.curves, 1, 3.6, l.turn, l.length});
      }
    }
  }
  return out;
}

}  // namespace

// Ordinary output of the host goes through here as well, so a line without the tag or with broken
// content is no error and gives an empty result.
std::optional<WorldLine> parse_world_line(std::string_view line) {
  constexpr std::string_view kTag = "world ";
  if (line.substr(0, kTag.size()) != kTag) return std::nullopt;
  // Parsing with exceptions off yields a discarded value for malformed text, which the object
  // check below refuses.
  const util::Json j = util::Json::parse(line.substr(kTag.size()), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing key or a wrong type throws inside the block and the whole line is dropped, so a
  // half-filled WorldLine does not reach the caller.
  try {
    WorldLine w;
    w.frame = j.at("frame").get<std::int64_t>();
    w.x = j.at("x").get<double>();
    w.z = j.at("z").get<double>();
    w.heading = j.at("heading").get<double>();
    w.trailer_heading = j.at("trailer_heading").get<double>();
    for (const auto& v : j.at("vehicles")) {
      if (!v.is_array() || v.size() != 6) return std::nullopt;
      w.vehicles.push_back({v[0].get<std::string>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>(),
                            v[4].get<double>(), v[5].get<double>()});
    }
    // The truck's values are optional as a block, but once the block is there each key in it is
    // required; one missing key rejects the line.
    if (const auto t = j.find("truck"); t != j.end() && t->is_object()) {
      w.truck = WorldTruckTruth{t->at("y").get<double>(),       t->at("a").get<double>(),
                                t->at("pedal").get<double>(),   t->at("service").get<double>(),
                                t->at("retarder").get<double>(), t->at("engine_brake").get<double>(),
                                t->at("retarder_level").get<int>(), t->at("engine_brake_on").get<bool>()};
    }
    return w;
  } catch (const util::Json::exception&) {
    return std::nullopt;
  }
}

// Compares the nearest point on each curve of the route and keeps the closest, with the distance
// from the route's start to it. On a tie the earlier curve stays. The result is empty when no
// curve yields a point.
std::optional<RoutePlace> route_place(const Scenario& s, double x, double z) {
  std::optional<RoutePlace> best;
  double nearest = std::numeric_limits<double>::infinity();
  double element_start = 0;
  for (const auto& e : route_elements(s)) {
    double curve_start = element_start;
    for (const auto& c : *e.curves) {
      const auto p = nearest_on_curve(c.curve, x, z);
      if (p && p->distance < nearest) {
        nearest = p->distance;
        RoutePlace r;
        r.along = curve_start + p->along;
        r.offset = p->offset;
        r.lane_width = e.lane_width;
        r.junction_turn = e.junction_turn;
        // Lane 0 is the leftmost; the reference line runs down the lanes' middle.
        const double half = (e.lanes - 1) / 2.0;
        // With two lanes of 3.6 m, half is 0.5. An offset of 1.6 m gives 0.44 + 0.5, rounded to
        // lane 1, whose centre is at 1.8 m; an offset of -2 m gives lane 0 at -1.8 m. The clamp
        // keeps a position beside the road in the outermost lane.
        const double lane = std::clamp(std::round(p->offset / e.lane_width + half), 0.0, 2 * half);
        r.lane_centre = (lane - half) * e.lane_width;
        best = r;
      }
      curve_start += c.length;
    }
    element_start += e.length;
  }
  return best;
}

// Projects the truck's front axle, the other vehicles and the rearmost axle onto the route and
// compares their distances and offsets there, so gaps follow bends instead of cutting across them.
// With the front axle off the route the reading stays empty.
WorldReading world_reading(const Scenario& s, const WorldLine& line) {
  WorldReading out;
  // Heading 0 looks along -z and a quarter turn of +π/2 along -x.
  const auto forward = [](double heading) { return std::pair{-std::sin(heading), -std::cos(heading)}; };
  const auto [fx, fz] = forward(line.heading);
  const double wheelbase = s.truck.wheelbase;
  // The line's position is the tractor's rear axle, so the front axle lies one wheelbase ahead of
  // it.
  const double front_x = line.x + wheelbase * fx, front_z = line.z + wheelbase * fz;
  const auto front = route_place(s, front_x, front_z);
  if (!front) return out;
  for (const auto& v : line.vehicles) {
    const auto p = route_place(s, v.x, v.z);
    // A vehicle counts as in the truck's lane while it is less than half a lane width from that
    // lane's centre, so under 1.8 m for a 3.6 m lane.
    if (!p || std::fabs(p->offset - front->lane_centre) >= front->lane_width / 2) continue;
    // The gap runs from bumper to bumper. A vehicle centred at 60 m with a half length of 2 m and
    // a front axle at 20 m give 58 - 21.5 = 36.5 m. It can turn negative when the two overlap.
    const double gap = (p->along - v.half_length) - (front->along + kCabReach);
    if (p->along <= front->along || gap > kLeadReach) continue;
    if (!out.lead_m || gap < *out.lead_m) {
      out.lead_m = gap;
      out.lead_id = v.id;
    }
  }
  // The rearmost axle: the trailer's, hinged at the tractor's rear axle, else the tractor's own.
  double rear_x = line.x, rear_z = line.z;
  if (s.truck.trailer_length) {
    const auto [tx, tz] = forward(line.trailer_heading);
    rear_x -= *s.truck.trailer_length * tx;
    rear_z -= *s.truck.trailer_length * tz;
  }
  const auto rear = route_place(s, rear_x, rear_z);
  // In a steady turn both offsets are radial, so their difference is how far inside the front
  // axle's circle the rearmost axle runs.
  if (rear && (front->junction_turn || rear->junction_turn)) out.offtrack_m = front->offset - rear->offset;
  return out;
}

// Reads what the game has printed since the last call and keeps the newest complete world line;
// older ones in the same chunk are overtaken. The output grows for as long as the game runs, so
// starting from the beginning each time would cost more and more.
void ClosedLoopRig::follow_world() {
  if (!scenario_) return;
  std::ifstream in(work_dir_ / (game_tag_ + ".out"), std::ios::binary);
  if (!in) return;
  // The file is opened in binary mode so that the bytes counted below match file positions on
  // Windows too.
  in.seekg(static_cast<std::streamoff>(game_out_read_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  game_out_read_ += chunk.size();
  game_out_tail_ += chunk;
  std::optional<WorldLine> last;
  std::size_t begin = 0;
  for (std::size_t end; (end = game_out_tail_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string_view line(game_out_tail_.data() + begin, end - begin);
    // Text output on Windows ends lines with a carriage return before the newline.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto w = parse_world_line(line)) last = std::move(w);
  }
  game_out_tail_.erase(0, begin);  // a line the host is still writing waits for its end
  // With no new line the previous reading stays, so a caller that polls faster than the host
  // prints sees the last known world.
  if (last) world_ = world_reading(*scenario_, *last);
}

// The order matters: each program needs what the ones before it have set up. The rig exists before
// the first spawn, so an early return destroys it, and its destructor ends whatever is running and
// removes the section.
util::Result<std::unique_ptr<ClosedLoopRig>> ClosedLoopRig::start(const LoopPrograms& programs, const fs::path& work_dir,
                                                                 const LoopGame& game,
                                                                 const RigOptions& options) {
  auto environment = prepare_environment(work_dir);
  if (!environment) return util::unexpected(environment.error());
  const std::uint16_t port = environment->port;
  std::unique_ptr<ClosedLoopRig> rig(new ClosedLoopRig());
  rig->work_dir_ = work_dir;
  rig->section_name_ = environment->section;
  rig->game_options_ = game;
  std::string error;
  if (game.vehicle && *game.vehicle != "truck" && *game.vehicle != "car")
    return util::fail("the vehicle is \"truck\" or \"car\", not \"" + *game.vehicle + "\"");

  // A game session far longer than any run; the host ends when the rig stops it.
  std::vector<std::string> game_args{"--plugin",          programs.plugin.string(),
                                     "--frames",          "100000000",
                                     "--hz",              "60",
                                     "--cruise-step-kmh", fmt::format("{}", game.cruise_step_kmh),
                                     "--steering-bias",   fmt::format("{}", game.steering_bias)};
  if (!game.truck.empty()) game_args.insert(game_args.end(), {"--truck", game.truck});
  if (game.mass_t) game_args.insert(game_args.end(), {"--mass-t", fmt::format("{}", *game.mass_t)});
  if (!game.scenario.empty()) {
    auto scenario = load_scenario(game.scenario);
    if (!scenario) return util::fail(scenario.error().message);
    rig->scenario_ = std::make_shared<const Scenario>(std::move(*scenario));
    rig->vehicle_ = rig->scenario_->vehicle;
    game_args.insert(game_args.end(), {"--scenario", game.scenario.string(), "--image-dir", (work_dir / "game").string(),
                                       "--world-every", std::to_string(kWorldEvery)});
  }
  // The controller checks the physics scene against the build data the host writes for its
  // image's code; without a scenario there is no scene and no data.
  if (!game.scenario.empty() && rig->scenario_->game == "eut2") {
    platform::set_env_var("DROVARA_GAME_BUILDS", (work_dir / "game" / "game-builds.json").string());
  } else {
    // A value left in this process's environment, for example by an earlier rig with a scenario,
    // would otherwise be inherited by the controller.
    platform::unset_env_var("DROVARA_GAME_BUILDS");
  }
  // Comes after the scenario has set its own vehicle, so an explicit choice wins over it.
  if (game.vehicle) rig->vehicle_ = *game.vehicle;
  rig->game_ = spawn(work_dir, "game", programs.game_host, game_args, options, error);
  if (!rig->game_) return util::fail(error);
  rig->game_host_ = programs.game_host;
  // Kept with the program's path and options so that restart_game() can start the same game again.
  rig->game_args_ = game_args;
  rig->options_ = options;
  auto link = shm::ShmLink::create(std::string("eut2"));
  if (!link) return util::fail(link.error().message);
  rig->truck_.emplace(std::move(*link));
  // The wait also ends when the game exits early, so that a crash is reported at once instead of
  // after the full bound. Its result alone does not mean success, which is why the connection is
  // tested next.
  const bool game_up = wait_until(kStartBound, [&] {
    return rig->game_->try_wait() || static_cast<bool>(rig->truck_->connect(false));
  });
  if (!game_up || !rig->truck_->is_connected()) {
    return util::fail("the stand-in game did not come up; " + program_output(work_dir, "game"));
  }

  // The scenario's signs, bound to its lanes, go where the controller finds its sign cache.
  if (rig->scenario_) {
    const std::string signs = rig->scenario_->game + "-bound-signs.json";
    std::error_code ec;
    // The host writes this file for its scenario. It is copied before the backend or the
    // controller starts; a scenario that produced none is no error.
    if (fs::exists(work_dir / "game" / signs, ec)) {
      fs::create_directories(work_dir / "appdata" / "tarvossa", ec);
      fs::copy_file(work_dir / "game" / signs, work_dir / "appdata" / "tarvossa" / signs,
                    fs::copy_options::overwrite_existing, ec);
      if (ec) return util::fail("cannot hand the controller the scenario's signs: " + ec.message());
    }
  }
  if (!programs.backend.empty()) {
    // The application listens before the backend starts, because its port goes into the backend's
    // arguments.
    auto app = DeckAppStandIn::start();
    if (!app) return util::fail(app.error().message);
    rig->deck_app_ = std::move(*app);
    rig->backend_ = spawn(work_dir, "backend", programs.backend,
                          {"-port", std::to_string(rig->deck_app_->port()), "-pluginUUID", "drovara-loop",
                           "-registerEvent", "registerPlugin"},
                          options, error);
    if (!rig->backend_) return util::fail(error);
    // The registration comes once the controller is acquired; on the rig's own port the backend
    // can only have hosted it.
    const auto log = work_dir / "logs" / "drovara-backend.log";
    const bool registered = wait_until(kStartBound, [&] {
      return rig->backend_->try_wait() || !rig->deck_app_->received().empty();
    });
    if (!registered || rig->backend_->try_wait() ||
        read_text(log).find("registered with Stream Deck app (owner=true)") == std::string::npos) {
      return util::fail("the backend did not come up as the controller's host; " + program_output(work_dir, "backend") +
                        tail(log));
    }
  }
  if (!programs.controller.empty()) {
    rig->headless_ = spawn(work_dir, "controller", programs.controller, {"headless"}, options, error);
    if (!rig->headless_) return util::fail(error);
    const bool banner = wait_until(kStartBound, [&] {
      return rig->headless_->try_wait() ||
             read_text(work_dir / "controller.out").find(kHeadlessBanner) != std::string::npos;
    });
    // A program that printed the banner and then ended counts as failed as well.
    if (!banner || rig->headless_->try_wait()) {
      return util::fail("the headless controller did not come up; " + program_output(work_dir, "controller"));
    }
  }

  auto key = service::load_or_create_rpc_key();
  if (!key) return util::fail(key.error().message);
  const service::ServiceAddress address{port};
  std::unique_ptr<service::RpcClient> client;
  std::string last_error;
  // The service may not accept connections yet, so connecting is tried again. Success is read from
  // the client pointer, and the last error is kept for the message.
  wait_until(kStartBound, [&] {
    auto connected = service::RpcClient::connect(address, *key);
    if (connected) client = std::move(*connected);
    else last_error = connected.error().message;
    return client != nullptr;
  });
  if (!client) return util::fail("cannot reach the controller's service: " + last_error);
  rig->controller_ = std::make_shared<service::RemoteAutopilot>(std::move(client), address, *key);
  return rig;
}

ClosedLoopRig::~ClosedLoopRig() { stop(); }

// Brings settings, features and engagement to the controller and returns once its status shows the
// requested speed. On failure the last attempt's reason is returned.
util::Status ClosedLoopRig::drive_at(double set_kmh, bool steer_on_route, SpeedSource source, RouteFeatures features) {
  const bool on_limits = source == SpeedSource::RoadLimits;
  // The limiter holds the target 2 km/h below its setting.
  const double limiter_kmh = set_kmh + 2;
  util::Json settings = util::Json::object();
  settings["speed_mode"] = on_limits ? "road_limit" : "manual";
  settings["manual_speed_kmh"] = set_kmh;
  if (on_limits) settings["limiter_kmh"] = limiter_kmh;
  settings["cruise_step_kmh"] = game_options_.cruise_step_kmh;
  const auto configure = [&]() -> util::Status {
    // The profile is chosen first because loading one replaces the settings, which would undo an
    // update made before it. The first step that fails ends the attempt with its own error.
    if (auto selected = controller_->select_vehicle_profile(vehicle_); !selected) return selected;
    if (auto updated = controller_->update_settings(settings, false); !updated) return updated;
    for (const char* on : {"speed_control", "use_cruise_control", "driver_override"}) {
      if (auto set = controller_->set_feature(on, true); !set) return set;
    }
    if (auto set = controller_->set_feature("gps_drive", steer_on_route); !set) return set;
    // On the route the world's traffic and lights are met: follow, stop and watch as a driver
    // would have them. A feature the loop cannot serve stays off, and the status shows it.
    if (steer_on_route) {
      const bool demo = features == RouteFeatures::Demo;
      // These results are dropped on purpose: a feature the controller refuses must not keep the
      // truck from driving.
      for (const char* on : kRouteFeatures) (void)controller_->set_feature(on, demo);
    }
    for (const char* off : {"heading_hold", "adaptive_speed"}) {
      if (auto set = controller_->set_feature(off, false); !set) return set;
    }
    return controller_->set_feature("speed_limiter", on_limits);
  };
  // The settings the controller holds, not its target: a red light or a vehicle ahead holds the
  // target below the set speed for as long as it stands there.
  const auto speed_is_set = [&] {
    const util::Json status = controller_->status();
    const auto held = status.find("settings");
    if (held == status.end() || !held->is_object()) return false;
    const auto mode = held->find("speed_mode");
    const auto speed = held->find(on_limits ? "limiter_kmh" : "manual_speed_kmh");
    // The setting travels as JSON and may be rounded on the way, so a difference under 0.05 km/h
    // counts as equal.
    return mode != held->end() && *mode == settings["speed_mode"] && speed != held->end() && speed->is_number() &&
           std::fabs(speed->get<double>() - (on_limits ? limiter_kmh : set_kmh)) < 0.05;
  };
  // The controller loads the truck's profile when it first identifies the game and the truck,
  // which replaces settings made before: they are made again until the controller holds them.
  util::Status driving = util::fail("not engaged");
  // Each attempt repeats the whole sequence, then gives the controller three seconds to show the
  // speed. The outcome is carried in `driving`, so the wait's own result is not needed.
  wait_until(kEngageBound, [&] {
    driving = configure();
    if (driving) driving = controller_->engage();
    if (!driving) return false;
    if (wait_until(3s, speed_is_set)) return true;
    driving = util::fail(fmt::format("the controller does not show the set speed of {:.0f} km/h", set_kmh));
    return false;
  });
  return driving;
}

// Uses the shared section and the game's output alone, so it also works while the controller does
// not answer.
util::Result<LoopReading> ClosedLoopRig::read_truck() {
  LoopReading r;
  auto frame = truck_->read_telemetry();
  if (!frame) return util::fail(frame.error().message);
  r.speed_kmh = frame->speed_ms * 3.6;
  r.game_time_s = static_cast<double>(frame->sim_time_us) * 1e-6;
  r.cruise_kmh = frame->cruise_control_ms * 3.6;
  r.throttle = frame->eff_throttle;
  r.parking_brake = shm::truck_flag(*frame, "parking_brake");
  r.retarder_level = static_cast<int>(frame->retarder_level);
  r.engine_brake = shm::truck_flag(*frame, "motor_brake");
  r.heading = frame->heading;
  r.pos_x = frame->pos_x;
  r.pos_z = frame->pos_z;
  r.steering = frame->eff_steering;
  // The section's angular velocity is in turns per second.
  r.yaw_rate = frame->avel_y * 2 * std::numbers::pi;
  // Speed times yaw rate: 0.01 turns per second is 0.063 rad/s, which at 20 m/s makes about 1.26
  // m/s².
  r.lateral_accel = frame->speed_ms * r.yaw_rate;
  if (scenario_) r.lane_offset = scenario_lane_offset(*scenario_, frame->pos_x, frame->pos_z);
  follow_world();
  if (world_) {
    r.world_lead_m = world_->lead_m;
    r.world_lead_id = world_->lead_id;
    r.offtrack_m = world_->offtrack_m;
  }
  return r;
}

util::Result<LoopReading> ClosedLoopRig::read() {
  auto truck = read_truck();
  if (!truck) return truck;
  LoopReading r = *truck;
  const util::Json status = controller_->status();
  // A status that carries an error text is turned into a failure, so that its other fields are not
  // read as a real state.
  if (const auto e = status.find("error"); e != status.end() && e->is_string()) return util::fail(e->get<std::string>());
  r.engaged = status.value("engaged", false);
  // The target and the lead distance are null at times; the reading then keeps them unset rather
  // than at 0.
  if (const auto t = status.find("target_kmh"); t != status.end() && t->is_number()) r.target_kmh = t->get<double>();
  r.mode = json_text(status, "mode");
  r.target_reason = json_text(status, "target_reason");
  r.assistance = json_text(status, "assistance");
  r.limiter_braking = status.value("limiter_braking", false);
  r.heading_hold_active = status.value("heading_hold_active", false);
  r.gps_state = json_text(status, "gps_drive_state");
  if (const auto l = status.find("lead_distance_m"); l != status.end() && l->is_number()) r.lead_m = l->get<double>();
  return r;
}

// Ends the game by force or by an interrupt, waits `gap` without a game, and starts it again while
// the controller keeps running. Returns the new output file.
util::Result<fs::path> ClosedLoopRig::restart_game(GameEnd how, std::chrono::milliseconds gap) {
  if (how == GameEnd::kill) {
    game_->terminate_tree(true);
  } else {
    game_->request_termination(platform::TerminationSignal::interrupt);
  }
  if (!game_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownBound))) {
    return util::fail("the stand-in game did not end; " + program_output(work_dir_, game_tag_));
  }
  std::this_thread::sleep_for(gap);
  // Taken before the new game starts, because the section still holds the old game's last frame
  // and its session id is what the new one is told apart by.
  const auto old_session = truck_->read_telemetry();
  // A new tag gives the restarted game its own output files and keeps the old ones. The read
  // position, the partial line and the last world reading belong to the old file, so they are
  // cleared with it.
  game_tag_ = fmt::format("game-{}", ++game_starts_);
  game_out_read_ = 0;
  game_out_tail_.clear();
  world_.reset();
  std::string error;
  game_ = spawn(work_dir_, game_tag_, game_host_, game_args_, options_, error);
  if (!game_) return util::fail(error);
  const bool new_session = wait_until(kStartBound, [&] {
    // While there is no connection the wait goes on, unless the game has ended. Being connected is
    // not enough, since old frames may still be read; a changed session id is the proof.
    if (game_->try_wait() || !truck_->connect(false)) return game_->try_wait().has_value();
    const auto frame = truck_->read_telemetry();
    return frame && (!old_session || frame->session_id != old_session->session_id);
  });
  if (!new_session || game_->try_wait()) {
    return util::fail("the restarted stand-in game did not come up; " + program_output(work_dir_, game_tag_));
  }
  return work_dir_ / (game_tag_ + ".out");
}

// Needs the game and at least one host of the controller. A program that was not started does not
// count as ended.
bool ClosedLoopRig::running() {
  const auto ended = [](const std::unique_ptr<platform::ChildProcess>& child) {
    return child && child->try_wait().has_value();
  };
  return game_ && (headless_ || backend_) && !ended(game_) && !ended(headless_) && !ended(backend_);
}

void ClosedLoopRig::stop() {
  if (stopped_) return;
  // Set before the work begins, so the destructor's call after an explicit stop does nothing.
  stopped_ = true;
  // Done while the service still runs, since the request needs it; afterwards the connection is
  // dropped before its other end goes away.
  if (controller_) controller_->stop();
  controller_.reset();
  const auto end = [](std::unique_ptr<platform::ChildProcess>& child) {
    if (!child || child->try_wait()) return;
    child->request_termination(platform::TerminationSignal::interrupt);
    if (!wait_until(kShutdownBound, [&] { return child->try_wait().has_value(); })) {
      child.reset();  // killed and reaped
    }
  };
  end(headless_);  // first: it lets go of the game's controls while the game still runs
  if (backend_ && !backend_->try_wait()) {
    // The application quitting ends the backend's session; the backend then gives the game's
    // controls back and ends by itself.
    (void)deck_app_->close(kShutdownBound);
    // The interrupt is only the fallback for a backend that does not end by itself within the
    // bound.
    if (!backend_->wait_for(kShutdownBound)) end(backend_);
  }
  deck_app_.reset();
  // This process lets go of its mapping before the game ends and the section's name is removed.
  if (truck_) truck_->disconnect();
  end(game_);
  // The name was made up for this rig alone and nobody maps it any more: without this, every run
  // would leave its object behind in /dev/shm.
  if (!section_name_.empty()) platform::SharedSection::remove(section_name_);
}

}  // namespace drovara::tools
