#pragma once
// Lane keeping on the truck's own lane, outside the GPS drive step: the lane the truck stands on
// in the game's memory, lengthened up to 150 m along the vehicle's planned lanes and the GPS
// route, and steered along with the default tuning. Every failure is no lane at all.

#include <optional>
#include <string_view>

#include "gps/gps_drive_memory.hpp"
#include "gps/gps_step.hpp"
#include "native/game_build.hpp"
#include "native/native_read.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps::gps_drive {

inline constexpr std::string_view kLaneKeepWord = "LANE KEEP";

// What lane keeping reaches beyond its inputs.
struct LaneKeepServices {
  ProcessOpener open_process;                  // empty: open_game_for_reading
  const native::GameBuilds* builds = nullptr;  // null: the installed builds
};

// Opens the game of the telemetry read-only, keeps the lane through it and closes it again on
// every path. None without a process id, for another game or when the process cannot be opened.
std::optional<GpsStepOutput> locate_player_lane(const shm::TelemetrySnapshot& telemetry, std::string_view vehicle_kind,
                                                std::optional<double> yaw_rate, const LaneKeepServices& services = {});

// "LANE KEEP" with the steering and the path, over an open game process. None when the truck
// rolls back or shows a reverse gear, the build is not the supported one, the player's lane cannot
// be read, the truck lies more than 6.5 m from it or faces against it (forward · tangent < 0.3),
// or the steering law fails.
std::optional<GpsStepOutput> keep_player_lane(const native::NativeRead& process,
                                              const shm::TelemetrySnapshot& telemetry, std::string_view vehicle_kind,
                                              std::optional<double> yaw_rate, const native::GameBuilds& builds);

}  // namespace drovara::gps::gps_drive
