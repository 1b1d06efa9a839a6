#include "drive/game_controller.hpp"

#include <memory>
#include <utility>

#include "collision/guard/guard_step.hpp"
#include "drive/arrival_neighbour.hpp"
#include "drive/g29_neighbour.hpp"
#include "drive/service_stop_neighbour.hpp"
#include "drive/speed_sign_neighbour.hpp"
#include "gps/lane_path_drive.hpp"
#include "native/game_traffic_picture.hpp"
#include "platform/clock.hpp"

namespace drovara::drive {

LocalAutopilot make_local_game_controller() {
  LocalAutopilot::Options options;
  options.settle_cleanup_on_stop = true;
  // The traffic snapshot read from the game's memory, cached in the controller's state.
  options.neighbours.traffic = std::make_shared<native::GameTrafficPicture>(platform::system_clock());
  // The cap from the speed signs ahead, worked out on its own thread.
  options.neighbours.speed_signs = std::make_shared<SpeedSignNeighbour>();
  // The fuel and rest stops along the route and the detours to them, from the game's memory.
  options.neighbours.service_stops = std::make_shared<ServiceStopNeighbour>();
  // The last metres to the destination after the game's navigation has ended.
  options.neighbours.arrival = std::make_shared<ArrivalNeighbour>();
  // The route follower: the lane path along the game's navigation route, read from its memory.
  options.neighbours.gps_drive = std::make_shared<gps::LanePathDrive>();
  // The driver's G29 wheel, read on its own thread once the control step asks for it.
  options.neighbours.wheel_readers = std::make_shared<G29WheelReaders>();
  // The physical scan of the path ahead on the guard's own threads; the environment's switches
  // are read once, here.
  options.neighbours.guard = std::make_shared<collision::guard::CollisionGuard>(
      collision::guard_switches_from_env(), collision::guard::game_scan_runner());
  return LocalAutopilot::create(std::move(options));
}

AutopilotHandle make_game_controller() { return make_local_game_controller().handle(); }

}  // namespace drovara::drive
