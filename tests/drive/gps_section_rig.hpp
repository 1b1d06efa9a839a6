#pragma once
// A controller state for running the GPS drive section on hand-made frames: a route follower
// that answers from a script, a collision guard that returns scripted verdicts, a steering
// wheel whose axis the test sets, and a game process over a memory image with the eut2 build.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/gps_section.hpp"
#include "drive/step_sections.hpp"
#include "native/game_build.hpp"
#include "support/fake_game_link.hpp"
#include "support/image_builder.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::drive::test {

// Answers each step with the next scripted output; the last one repeats.
class ScriptedGpsDrive final : public gps::GpsDrive {
 public:
  native::NativeResult<gps::GpsStepOutput> step(const native::NativeRead&, const native::VerifiedBuild&,
                                                const shm::TelemetrySnapshot&, const gps::GpsStepInputs& inputs,
                                                gps::GpsDriveMemory* memory, native::ItineraryCache&, double) override {
    ++calls;
    seen_static_obstacle = memory ? memory->static_obstacle : std::nullopt;
    last_inputs = inputs;
    if (clock) clock->advance(time_per_step);
    if (answers.size() > 1) {
      auto next = answers.front();
      answers.pop_front();
      return next;
    }
    return answers.empty() ? gps::GpsStepOutput::word_only("NO MATCH") : answers.front();
  }
  std::deque<gps::GpsStepOutput> answers;
  int calls = 0;
  gps::GpsStepInputs last_inputs;
  std::optional<gps::StaticObstacleNote> seen_static_obstacle;  // in the memory of the last step
  // When set, every step takes this long on that clock.
  testing::VirtualClock* clock = nullptr;
  platform::Clock::Duration time_per_step{};
};

// Returns the scripted verdicts in order; the last one repeats.
class ScriptedGuard final : public CollisionGuard {
 public:
  CollisionVerdict physical_scan_step(const RigTelemetryScope&, std::span<const native::LaneCurve>, double, double,
                                      double) override {
    ++scans;
    if (verdicts.size() > 1) {
      auto next = verdicts.front();
      verdicts.pop_front();
      return next;
    }
    return verdicts.empty() ? CollisionVerdict{} : verdicts.front();
  }
  bool scan_in_flight() const override { return false; }
  bool prewarm_finished() const override { return true; }
  void start_prewarm(const RigTelemetryScope&, double) override {}
  void reset_drive_scan_state(bool) override {}
  std::deque<CollisionVerdict> verdicts;
  int scans = 0;
};

struct WheelScript {
  std::optional<double> axis;
  int starts = 0;
  int stops = 0;
};

class ScriptedWheel final : public WheelReader {
 public:
  explicit ScriptedWheel(std::shared_ptr<WheelScript> script) : script_(std::move(script)) {}
  std::optional<double> fresh_axis() const override { return script_->axis; }
  void stop() override { ++script_->stops; }

 private:
  std::shared_ptr<WheelScript> script_;
};

class ScriptedWheelFactory final : public WheelReaderFactory {
 public:
  explicit ScriptedWheelFactory(std::shared_ptr<WheelScript> script) : script_(std::move(script)) {}
  std::unique_ptr<WheelReader> start() override {
    ++script_->starts;
    return std::make_unique<ScriptedWheel>(script_);
  }

 private:
  std::shared_ptr<WheelScript> script_;
};

// A straight lane along -z (the truck's forward at heading 0) from z0 for `length` metres.
inline native::LaneCurve forward_lane(double x, double z0, double length) {
  native::LaneCurve lane;
  lane.geometry.start = {x, z0};
  lane.geometry.end = {x, z0 - length};
  lane.geometry.start_handle = {0.0, -length / 3.0};
  lane.geometry.end_handle = lane.geometry.start_handle;
  lane.length = length;
  return lane;
}

inline gps::GpsStepOutput steering_answer(double steer, std::string word = "GPS STEER") {
  gps::GpsStepOutput out;
  out.steer = steer;
  out.state = std::move(word);
  out.lanes = std::vector<native::LaneCurve>{forward_lane(0, 0, 200)};
  out.lane_t = 0.0;
  return out;
}

struct GpsSectionRig {
  testing::VirtualClock clock;
  std::shared_ptr<testing::FakeGameLink> link = std::make_shared<testing::FakeGameLink>();
  AutopilotState state;
  shm::TelemetrySnapshot frame = testing::live_frame();
  SectionMemory memory;
  std::atomic<bool> engaged{true};
  std::shared_ptr<ScriptedGpsDrive> drive = std::make_shared<ScriptedGpsDrive>();
  std::shared_ptr<ScriptedGuard> guard = std::make_shared<ScriptedGuard>();
  std::shared_ptr<WheelScript> wheel = std::make_shared<WheelScript>();
  native::GameBuilds builds = native::compiled_game_builds();
  testing::ImageBuilder image;
  config::Features features;
  bool waiting_for_road_limit = false;
  int opens = 0;
  // The route's end as the tick's traffic snapshot names it: the remembered route belongs to it.
  std::optional<native::RouteDestination> destination = native::RouteDestination{
      std::nullopt, "00000000000000ab", 12, 0.0, 0.0, -900.0, 900.0, 900.0};
  std::optional<native::TrafficSnapshot> traffic;  // none: the unavailable snapshot
  std::optional<PullInTarget> pull_in;
  std::optional<LightAhead> light;

  GpsSectionRig() {
    state.engagement.engaged = true;
    state.link = link;
    state.event_log = std::make_shared<EventLog>(clock);
    state.gps_drive = drive;
    state.neighbours.guard = guard;
    state.neighbours.wheel_readers = std::make_shared<ScriptedWheelFactory>(wheel);
    state.gps_builds = &builds;
    image.pe_header(native::compiled_eut2_build());
    state.gps_process_opener = [this](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
      ++opens;
      return std::unique_ptr<native::NativeRead>(image.memory());
    };
    frame.speed_ms = 10.0f;
    frame.nav_distance_m = 900.0f;
    features.gps_drive = true;
    features.speed_control = true;
    features.curve_speed = false;
    features.auto_blinkers = false;
  }

  // One run of the section on the current frame at loop time `now`, the tick's cap at `cap`.
  struct Tick {
    explicit Tick(GpsSectionRig& rig, double now)
        : ctx(rig.frame, now, rig.engaged, rig.memory) {}
    StepContext ctx;
    SectionResult result;
  };
  std::unique_ptr<Tick> run(double now, double cap = 30.0) {
    auto tick = context(now, cap);
    tick->result = autopilot::gps_drive(state, tick->ctx);
    return tick;
  }
  // The tick context the section would get, for running one of its parts alone.
  std::unique_ptr<Tick> context(double now, double cap = 30.0) {
    link->set_frame(frame);
    auto tick = std::make_unique<Tick>(*this, now);
    StepContext& ctx = tick->ctx;
    ctx.features = features;
    ctx.v = static_cast<double>(frame.speed_ms);
    ctx.cap = cap;
    ctx.speed_control_active = features.speed_control;
    ctx.waiting_for_road_limit = waiting_for_road_limit;
    ctx.envelope.dynamic_curve_lat = 3.0;
    if (traffic) ctx.traffic = *traffic;
    ctx.traffic.destination = destination;
    ctx.pull_in = pull_in;
    ctx.light = light;
    return tick;
  }
  // What the step's spine does with the output after the section.
  void store_output(const StepContext& ctx) {
    const double out = ctx.gps_steer.value_or(0.0);
    state.step.steer_output = out;
    state.step.outputs.last_steering_cmd = out;
    autopilot::push_history(state.step.outputs.steering_history, out);
  }

  std::vector<std::string> presses() const {
    std::vector<std::string> out;
    for (const auto& [name, down] : link->buttons_written()) {
      if (down) out.push_back(name);
    }
    return out;
  }
};

}  // namespace drovara::drive::test
