#include "app/controller_acquisition.hpp"

#include <string>
#include <utility>

#include "collision/guard/guard_step.hpp"
#include "drive/arrival_neighbour.hpp"
#include "drive/g29_neighbour.hpp"
#include "drive/local_autopilot.hpp"
#include "drive/service_stop_neighbour.hpp"
#include "drive/speed_sign_neighbour.hpp"
#include "gps/lane_path_drive.hpp"
#include "native/game_traffic_picture.hpp"
#include "platform/clock.hpp"

namespace drovara::app {

service::AutopilotFactory make_controller_factory() {
  return []() -> util::Result<drive::AutopilotHandle> {
    drive::LocalAutopilot::Options options;
    // The program's shutdown gives the game's switches back before it lets go of the link.
    options.settle_cleanup_on_stop = true;
    // The traffic snapshot read from the game's memory, cached in the controller's state.
    options.neighbours.traffic = std::make_shared<native::GameTrafficPicture>(platform::system_clock());
    // The cap from the speed signs ahead, worked out on its own thread.
    options.neighbours.speed_signs = std::make_shared<drive::SpeedSignNeighbour>();
    // The fuel and rest stops along the route and the detours to them, from the game's memory.
    options.neighbours.service_stops = std::make_shared<drive::ServiceStopNeighbour>();
    // The last metres to the destination after the game's navigation has ended.
    options.neighbours.arrival = std::make_shared<drive::ArrivalNeighbour>();
    // The route follower: the lane path along the game's navigation route, read from its memory.
    options.neighbours.gps_drive = std::make_shared<gps::LanePathDrive>();
    // The driver's G29 wheel, read on its own thread once the control step asks for it.
    options.neighbours.wheel_readers = std::make_shared<drive::G29WheelReaders>();
    // The physical scan of the path ahead on the guard's own threads; the environment's switches
    // are read once, here.
    options.neighbours.guard = std::make_shared<collision::guard::CollisionGuard>(
        collision::guard_switches_from_env(), collision::guard::game_scan_runner());
    return drive::LocalAutopilot::create(std::move(options)).handle();
  };
}

util::Result<std::unique_ptr<service::ServiceHandle>> probe_service_port(const StartupValues& values,
                                                                         const service::AutopilotFactory& factory,
                                                                         const service::ServiceOptions& options) {
  auto acquired = service::acquire_service(factory, options);
  if (!acquired) return util::unexpected(acquired.error());
  auto handle = std::move(*acquired);
  drive::Autopilot& autopilot = *handle->autopilot();

  util::Status applied;
  if (values.game) applied = autopilot.select_game(std::string(game_id_text(*values.game)));
  if (applied && values.vehicle) applied = autopilot.select_vehicle_profile(std::string(vehicle_profile_text(*values.vehicle)));
  if (!applied) {
    handle->close();
    return util::unexpected(applied.error());
  }
  return handle;
}

util::Result<std::unique_ptr<service::ServiceHandle>> probe_service_port(const StartupValues& values) {
  return probe_service_port(values, make_controller_factory());
}

void shut_down_service(service::ServiceHandle& handle) {
  if (handle.closed()) return;
  // On a host this releases every control under "disconnected"; on a client it only drops the
  // connection.
  handle.autopilot()->disconnect();
  handle.close();
}

}  // namespace drovara::app
