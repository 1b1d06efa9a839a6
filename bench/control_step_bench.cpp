// One engaged control step on a scripted game link, in microseconds: the plain step, the step
// under GPS drive with the traffic read-back and the online tuner observing every tick, and the
// step whose follow, red-light and stop sources work on a snapshot of 200 vehicles; and a coach's
// tick with its comfort brake and turn-load guard.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "config/tuning_file.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/coach_comfort.hpp"
#include "drive/control_step.hpp"
#include "drive/self_improve.hpp"
#include "support/fake_game_link.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;

// A controller state on a scripted game link with its tuning file in a private folder.
struct StepRig {
  StepRig() {
    env.set("TARVOSSA_TUNING", (dir.path() / "tuning.json").string());
    env.set("TARVOSSA_RIG_METADATA", (dir.path() / "rig-eut2.json").string());
    state.engagement.engaged = true;
    state.link = link;
    state.event_log = std::make_shared<drive::EventLog>(clock);
    state.live_tuning = config::open_live_tuning(dir.path() / "tuning.json");
    state.tuning = state.live_tuning.active;
  }

  // Steps on `frame` every 50 ms of loop time for as long as the benchmark runs; `also` runs
  // after each step, inside the timing.
  void run(benchmark::State& bench, shm::TelemetrySnapshot frame, const std::function<void()>& also = {}) {
    drive::AutopilotControlStep step(clock);
    std::atomic<bool> engaged{true};
    link->set_frame(frame);
    double t = 1000.0;
    for (auto _ : bench) {
      ++frame.frame;
      t += 0.05;
      auto result = step.step(state, frame, t, engaged);
      benchmark::DoNotOptimize(result);
      if (also) also();
      // The scripted link keeps every axis it was given; forget them so memory stays flat.
      if (frame.frame % 4096 == 0) {
        bench.PauseTiming();
        link = std::make_shared<testing::FakeGameLink>();
        link->set_frame(frame);
        state.link = link;
        bench.ResumeTiming();
      }
    }
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  testing::VirtualClock clock;
  std::shared_ptr<testing::FakeGameLink> link = std::make_shared<testing::FakeGameLink>();
  drive::AutopilotState state;
};

void run_steps(benchmark::State& bench, bool gps) {
  StepRig rig;
  rig.state.features.gps_drive = gps;
  if (gps) rig.state.neighbours.self_improve = std::make_shared<drive::SelfImprove>(rig.dir.path() / "tuner", rig.clock);
  auto frame = testing::live_frame(1);
  frame.nav_speed_limit_ms = 22.0f;
  frame.avel_y = 0.02f;
  rig.run(bench, frame);
}

void BM_ControlStep(benchmark::State& bench) { run_steps(bench, false); }
void BM_ControlStepGpsWithTuner(benchmark::State& bench) { run_steps(bench, true); }

BENCHMARK(BM_ControlStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlStepGpsWithTuner)->Unit(benchmark::kMicrosecond);

// A traffic picture that answers every request with the same snapshot of `count` vehicles, the
// nearest one standing on the path, and a red light ahead.
class FixedTraffic final : public drive::TrafficPicture {
 public:
  explicit FixedTraffic(int count) {
    snapshot_.status = "available";
    snapshot_.lane_view.emplace();
    snapshot_.lane_view->light_ahead = drive::LightAhead{"a/b/c", "red", 90.0};
    auto& vehicles = snapshot_.vehicles.emplace();
    for (int i = 0; i < count; ++i) {
      drive::TrafficVehicle v;
      v.id = "v" + std::to_string(i);
      v.chain_complete = true;
      v.speed_known = true;
      v.speed = i == 0 ? 0.0 : 8.0;
      if (i % 4 == 0) {
        v.chain_extent = 12.0;
        v.path_distance = 40.0 + 3.0 * i;
        v.ahead_m = *v.path_distance;
        v.in_path = true;
      }
      v.distance_m = 10.0 + i;
      vehicles.push_back(std::move(v));
    }
  }
  drive::TrafficSnapshot traffic_snapshot(const shm::TelemetrySnapshot&, const drive::TrafficRequest&) override {
    return snapshot_;  // a copy, as the cache hands out
  }
  std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot&, std::string_view) override {
    return std::nullopt;
  }
  double lead_vehicle_brake(const shm::TelemetrySnapshot&, const drive::LeadFollowRequest&) override { return 0.0; }

 private:
  drive::TrafficSnapshot snapshot_;
};

// Follow, red-light and stop sources on a snapshot of `vehicles` vehicles at 15 m/s, 80 km/h
// set; returns the frame to step on.
shm::TelemetrySnapshot follow_traffic(StepRig& rig, int vehicles) {
  rig.state.neighbours.traffic = std::make_shared<FixedTraffic>(vehicles);
  rig.state.neighbours.speed_signs = std::make_shared<drive::NoSpeedSigns>();
  rig.state.features.npc_follow = true;
  rig.state.features.red_light_stop = true;
  rig.state.settings.speed_mode = "manual";
  rig.state.settings.manual_speed_kmh = 80;
  auto frame = testing::live_frame(1);
  frame.game_process_id = 0;  // the frame is not read again
  frame.speed_ms = 15.0f;
  return frame;
}

// The step with the follow, red-light and stop sources working on a snapshot of range(0) vehicles.
void BM_ControlStepTraffic(benchmark::State& bench) {
  StepRig rig;
  rig.run(bench, follow_traffic(rig, static_cast<int>(bench.range(0))));
}

BENCHMARK(BM_ControlStepTraffic)->Arg(200)->Unit(benchmark::kMicrosecond);

// A coach's tick: the step with the comfort brake over the 200-vehicle snapshot and a red light,
// and the two turn-load guard calls the GPS steering output makes per tick.
void BM_CoachTickComfortAndTurnLoad(benchmark::State& bench) {
  StepRig rig;
  auto frame = follow_traffic(rig, 200);
  frame.truck_id = "vehicle.setra.coach";

  drive::GMeterReading meter;
  meter.source = 1;
  meter.limits = {4.5, 10.0, 6.0};
  meter.meter_now = {1.5, 0.2, 1.0};
  meter.accel = {2.0, 0.1, 1.2};
  drive::autopilot::TurnLoadSetup setup{true, true, true, meter, 0.02, 0.01, 0.15};
  drive::sections::TurnLoadRequest request{0.05, 15.0, 0.12, 15.0 * 15.0 * 0.12 * 0.05, 1.2, 2.5, false};

  rig.run(bench, frame, [&] {
    for (int call = 0; call < 2; ++call) {
      const drive::autopilot::TurnLoadTick left =
          drive::autopilot::turn_load_guard(setup, request, {22.0, std::nullopt, 0.0, false, false, 1e9});
      benchmark::DoNotOptimize(left.cap);
    }
  });
}

BENCHMARK(BM_CoachTickComfortAndTurnLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
