#pragma once
// A traffic picture the test sets by hand: the light ahead, the rig's reach, the lights game
// memory knows by id, and the lead-vehicle follower's brake.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "controller_fixture.hpp"
#include "drive/neighbours.hpp"

namespace drovara::drive::test {

class FakeTraffic final : public TrafficPicture {
 public:
  // An available snapshot whose lane view carries the light set by hand.
  TrafficSnapshot traffic_snapshot(const shm::TelemetrySnapshot&, const TrafficRequest&) override {
    TrafficSnapshot s;
    s.status = "available";
    if (light || trailers_reach) {
      s.lane_view.emplace();
      s.lane_view->light_ahead = light;
      s.lane_view->trailers_reach_known = trailers_reach.has_value();
      s.lane_view->trailers_reach = trailers_reach.value_or(0.0);
    }
    return s;
  }
  std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot&, std::string_view id) override {
    ++memory_reads;
    const auto it = in_memory.find(std::string(id));
    if (it == in_memory.end()) return std::nullopt;
    return it->second;
  }
  double lead_vehicle_brake(const shm::TelemetrySnapshot&, const LeadFollowRequest& request) override {
    last_request = request;
    return lead_brake;
  }

  void set_light(std::string id, std::string state, double distance_m) {
    light = LightAhead{std::move(id), std::move(state), distance_m};
  }

  std::optional<LightAhead> light;
  std::optional<double> trailers_reach;  // the rig's reach behind the head unit the lane view tells
  std::map<std::string, std::string> in_memory;  // light id -> state text
  double lead_brake = 0.0;
  std::optional<LeadFollowRequest> last_request;
  int memory_reads = 0;
};

// A controller that sees this traffic picture while the driver drives: the fixture's control
// step, speed control off, the red-light features as given.
class TrafficControllerTest : public ControllerTest {
 protected:
  void start(bool speed_limiter, bool signal_handbrake) {
    DriveNeighbours n;
    n.control_step = step;
    n.traffic = traffic;
    ap = std::make_unique<LocalAutopilot>(make_with(std::move(n)));
    ap->with_state([&](AutopilotState& s) {
      s.features.speed_control = false;
      s.features.speed_limiter = speed_limiter;
      s.features.red_light_stop = true;
      s.features.signal_handbrake = signal_handbrake;
      s.settings.limiter_kmh = 100;
    });
  }

  std::shared_ptr<FakeTraffic> traffic = std::make_shared<FakeTraffic>();
  std::unique_ptr<LocalAutopilot> ap;
};

}  // namespace drovara::drive::test
