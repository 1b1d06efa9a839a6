#include "drive_recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "drive/event_log.hpp"
#include "shm/snapshot.hpp"
#include "support/fake_game_link.hpp"
#include "support/virtual_clock.hpp"
#include "game_host.hpp"
#include "shm/layout.hpp"
#include "vehicle_model.hpp"

namespace drovara::tools {
namespace {

using nlohmann::json;

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

std::optional<double> number_or_none(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

// The controller set up as recorded, its step and its link: one drive at a time.
class RecordingRig {
 public:
  RecordingRig(const RecordingSetup& setup, const config::TuningConfig& tuning) : step_(clock_) {
    state_.link = link_;
    state_.event_log = std::make_shared<drive::EventLog>(clock_);
    state_.engaged = true;
    state_.settings.speed_mode = "manual";
    state_.settings.manual_speed_kmh = setup.manual_speed_kmh;
    state_.features.use_cruise_control = setup.use_cruise_control;
    state_.features.heading_hold = setup.heading_hold;
    state_.tuning = tuning;
  }

  util::Result<RecordedOutputs> tick(double t, const RecordedFrame& f) {
    shm::TelemetrySnapshot frame = testing::live_frame(f.frame);
    frame.game_process_id = 0;  // nothing is read from game memory
    frame.game_time_min = 12 * 60;
    frame.speed_ms = static_cast<float>(f.speed_ms);
    frame.cruise_control_ms = static_cast<float>(f.cruise_control_ms);
    frame.heading = static_cast<float>(f.heading);
    frame.avel_y = static_cast<float>(f.avel_y);
    frame.pos_x = f.pos_x;
    frame.pos_z = f.pos_z;
    frame.nav_speed_limit_ms = static_cast<float>(f.nav_speed_limit_ms);
    frame.eff_steering = static_cast<float>(f.eff_steering);
    frame.eff_throttle = static_cast<float>(f.eff_throttle);
    frame.eff_brake = static_cast<float>(f.eff_brake);
    frame.truck_flags = f.truck_flags;
    link_->set_frame(frame);
    if (last_t_ && t > *last_t_) {
      clock_.advance(std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(t - *last_t_)));
    }
    last_t_ = t;
    const std::size_t axes_before = link_->axes_written().size();
    const std::size_t buttons_before = link_->buttons_written().size();
    if (auto released = state_.release_due_buttons(t); !released) return util::unexpected(released.error());
    if (auto stepped = step_.step(state_, frame, t, engaged_); !stepped) return util::unexpected(stepped.error());
    RecordedOutputs out;
    const auto axes = link_->axes_written();
    if (axes.size() > axes_before) {
      out.steer = axes.back().steer;
      out.throttle = axes.back().throttle;
      out.brake = axes.back().brake;
    }
    const auto buttons = link_->buttons_written();
    for (std::size_t i = buttons_before; i < buttons.size(); ++i) {
      held_[buttons[i].first] = buttons[i].second;
      if (!buttons[i].second) continue;
      out.presses += (out.presses.empty() ? "" : ",") + buttons[i].first;
    }
    out.speed_source = state_.speed_source;
    return out;
  }

 private:
  testing::VirtualClock clock_;
  std::shared_ptr<testing::FakeGameLink> link_ = std::make_shared<testing::FakeGameLink>();
  drive::AutopilotState state_;
  drive::AutopilotControlStep step_;
  std::atomic<bool> engaged_{true};
  std::optional<double> last_t_;
  std::map<std::string, bool> held_;

 public:
  drive::AutopilotState& state() { return state_; }
  // The game's buttons as the controller holds them after the last tick.
  const std::map<std::string, bool>& held_buttons() const { return held_; }
};

std::string axis_text(const std::optional<double>& v) { return v ? fmt::format("{:.9g}", *v) : "none"; }

std::optional<ReplayDiff> compare(std::size_t tick, const RecordedOutputs& a, const RecordedOutputs& b) {
  const auto axis = [&](const char* name, const std::optional<double>& x,
                        const std::optional<double>& y) -> std::optional<ReplayDiff> {
    const bool same = x.has_value() == y.has_value() && (!x || std::fabs(*x - *y) <= kAxisTolerance);
    if (same) return std::nullopt;
    return ReplayDiff{tick, name, axis_text(x), axis_text(y)};
  };
  if (auto d = axis("steer", a.steer, b.steer)) return d;
  if (auto d = axis("throttle", a.throttle, b.throttle)) return d;
  if (auto d = axis("brake", a.brake, b.brake)) return d;
  if (a.presses != b.presses) return ReplayDiff{tick, "presses", a.presses, b.presses};
  if (a.speed_source != b.speed_source) return ReplayDiff{tick, "speed_source", a.speed_source, b.speed_source};
  return std::nullopt;
}

}  // namespace

std::string recording_text(const Recording& r) {
  json j;
  j["format"] = kRecordingFormat;
  j["version"] = r.version;
  j["scenario"] = r.scenario;
  j["setup"] = {{"manual_speed_kmh", r.setup.manual_speed_kmh},
                {"use_cruise_control", r.setup.use_cruise_control},
                {"heading_hold", r.setup.heading_hold}};
  json ticks = json::array();
  for (const auto& k : r.ticks) {
    const auto& f = k.frame;
    const auto& o = k.outputs;
    // One compact array per tick keeps the fixtures small; the order is the header's "fields".
    ticks.push_back(json::array({k.t, f.frame, f.speed_ms, f.cruise_control_ms, f.heading, f.avel_y, f.pos_x, f.pos_z,
                                 f.nav_speed_limit_ms, f.eff_steering, f.eff_throttle, f.eff_brake, f.truck_flags,
                                 optional_number(o.steer), optional_number(o.throttle), optional_number(o.brake),
                                 o.presses, o.speed_source}));
  }
  j["fields"] = {"t", "frame", "speed_ms", "cruise_control_ms", "heading", "avel_y", "pos_x", "pos_z",
                 "nav_speed_limit_ms", "eff_steering", "eff_throttle", "eff_brake", "truck_flags",
                 "out_steer", "out_throttle", "out_brake", "out_presses", "out_speed_source"};
  // One tick a line keeps a changed fixture readable in a diff.
  std::string out = j.dump();
  out.pop_back();  // the closing brace
  out += ",\"ticks\":[\n";
  for (std::size_t i = 0; i < ticks.size(); ++i) out += ticks[i].dump() + (i + 1 < ticks.size() ? ",\n" : "\n");
  return out + "]}\n";
}

util::Result<Recording> parse_recording(const std::string& text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::fail("the recording is not JSON");
  if (j.value("format", std::string()) != kRecordingFormat) return util::fail("not a drive recording");
  const int version = j.value("version", 0);
  if (version != kRecordingVersion) {
    return util::fail(fmt::format("recording version {} is not {}", version, kRecordingVersion));
  }
  try {
    Recording r;
    r.version = version;
    r.scenario = j.at("scenario").get<std::string>();
    const auto& s = j.at("setup");
    r.setup.manual_speed_kmh = s.at("manual_speed_kmh").get<double>();
    r.setup.use_cruise_control = s.at("use_cruise_control").get<bool>();
    r.setup.heading_hold = s.at("heading_hold").get<bool>();
    for (const auto& k : j.at("ticks")) {
      if (!k.is_array() || k.size() != 18) return util::fail("a recorded tick does not have 18 fields");
      RecordedTick t;
      t.t = k[0].get<double>();
      t.frame.frame = k[1].get<std::uint32_t>();
      t.frame.speed_ms = k[2].get<double>();
      t.frame.cruise_control_ms = k[3].get<double>();
      t.frame.heading = k[4].get<double>();
      t.frame.avel_y = k[5].get<double>();
      t.frame.pos_x = k[6].get<double>();
      t.frame.pos_z = k[7].get<double>();
      t.frame.nav_speed_limit_ms = k[8].get<double>();
      t.frame.eff_steering = k[9].get<double>();
      t.frame.eff_throttle = k[10].get<double>();
      t.frame.eff_brake = k[11].get<double>();
      t.frame.truck_flags = k[12].get<std::uint32_t>();
      json axes = json::object({{"s", k[13]}, {"t", k[14]}, {"b", k[15]}});
      t.outputs.steer = number_or_none(axes, "s");
      t.outputs.throttle = number_or_none(axes, "t");
      t.outputs.brake = number_or_none(axes, "b");
      t.outputs.presses = k[16].get<std::string>();
      t.outputs.speed_source = k[17].get<std::string>();
      r.ticks.push_back(std::move(t));
    }
    return r;
  } catch (const json::exception& e) {
    return util::fail(fmt::format("the recording has a bad value: {}", e.what()));
  }
}

util::Result<Recording> load_recording(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail(fmt::format("cannot read {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto r = parse_recording(text.str());
  if (!r) return util::fail(fmt::format("{}: {}", file.string(), r.error().message));
  return r;
}

util::Status save_recording(const Recording& r, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << recording_text(r);
  out.flush();
  if (!out) return util::fail(fmt::format("cannot write {}", file.string()));
  return {};
}

std::string ReplayResult::describe() const {
  if (!first_diff) return fmt::format("matches over {} ticks", ticks);
  return fmt::format("differs at tick {} in {}: recorded {}, replayed {}", first_diff->tick, first_diff->field,
                     first_diff->recorded, first_diff->replayed);
}

ReplayResult replay_recording(const Recording& r, const ReplayChanges& changes) {
  RecordingRig rig(r.setup, changes.tuning);
  if (changes.adjust) changes.adjust(rig.state());
  ReplayResult result;
  for (std::size_t i = 0; i < r.ticks.size(); ++i) {
    const auto& k = r.ticks[i];
    auto out = rig.tick(k.t, k.frame);
    result.ticks = i + 1;
    if (!out) {
      result.first_diff = ReplayDiff{i, "step", "ran", out.error().message};
      return result;
    }
    if (auto d = compare(i, k.outputs, *out)) {
      result.first_diff = std::move(d);
      return result;
    }
  }
  return result;
}

Recording record_drive(const RecordingDrive& d, const config::TuningConfig& tuning) {
  RecordingRig rig(d.setup, tuning);
  Recording r;
  r.scenario = d.scenario;
  r.setup = d.setup;
  VehicleModel::Config config;
  config.steering_bias = d.steering_bias;
  VehicleModel truck(config);
  truck.place(0, 0, 0, d.start_heading, d.start_speed_kmh / 3.6);
  GameInputState inputs;
  // The axes the controller last wrote; the game gets them as the plug-in hands them over (the
  // steering negated into the game's axis, pedals clamped).
  shm::ControlBlock held;
  const double frame_s = static_cast<double>(config.step_us) * 1e-6;
  std::uint32_t frame = 0;
  double t = 1000;  // a controller that has run a while
  const int n = static_cast<int>(d.seconds / d.dt);
  for (int i = 0; i < n; ++i) {
    t += d.dt;
    const VehicleState& s = truck.state();
    RecordedFrame f;
    f.frame = ++frame;
    f.speed_ms = s.speed;
    f.cruise_control_ms = s.cruise ? s.cruise_speed : 0.0;
    f.heading = s.heading;
    f.avel_y = s.yaw_rate;
    f.pos_x = s.x;
    f.pos_z = s.z;
    f.nav_speed_limit_ms = s.navigation_speed_limit;
    f.eff_steering = -s.steering;  // the game reports it counterclockwise, against its axis
    f.eff_throttle = s.throttle;
    f.eff_brake = s.brake;
    for (const char* flag : {"engine_enabled", "electric_enabled", "light_low_beam"}) {
      f.truck_flags |= 1u << *shm::truck_flag_bit(flag);
    }
    auto out = rig.tick(t, f);
    if (!out) break;
    r.ticks.push_back({t, f, *out});
    // The stand-in game's truck answers the tick's outputs for one tick of its own frames.
    if (out->steer) held.steering = static_cast<float>(*out->steer);
    if (out->throttle) held.throttle = static_cast<float>(*out->throttle);
    if (out->brake) held.brake = static_cast<float>(*out->brake);
    const shm::GameInputs game = shm::game_inputs_from(held);
    inputs.axes = {game.steering, game.aforward, game.abackward, game.clutch};
    inputs.buttons.fill(false);
    for (const auto& [name, down] : rig.held_buttons()) {
      for (std::size_t b = 0; b < shm::kButtonNames.size(); ++b) {
        if (shm::kButtonNames[b] == name) inputs.buttons[b] = down;
      }
    }
    for (double run = 0; run < d.dt - 1e-9; run += frame_s) truck.step(inputs);
  }
  return r;
}

}  // namespace drovara::tools
