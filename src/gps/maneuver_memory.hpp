#pragma once
// The manoeuvre operations on GpsDriveMemory: starting a lateral move, producing its target lane
// each tick (and ending or cancelling it), carrying its reference lane over to the next lane
// record, waiting for the blinker, choosing what to pass, deciding when to return and when to
// keep right, and the parallel lane at a junction entry. Loop thread only; nothing here locks.

#include <cstdint>
#include <optional>
#include <string_view>

#include "gps/gps_drive_memory.hpp"
#include "native/game_build.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps::gps_drive {

// The step's way into the game: its reader, the module base and the verified build.
struct GameLaneAccess {
  const native::NativeRead& reader;
  std::uint64_t module_base = 0;
  const native::GameBuild& build;
};

// A yes or no with the lateral offset (m, positive right) it is about.
struct LaneOffsetAnswer {
  bool ok = false;
  double offset_m = 0;
};

namespace maneuver_kinds {
inline constexpr std::string_view kRoute = "route";
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kReturn = "return";
inline constexpr std::string_view kKeepRight = "keep_right";
}  // namespace maneuver_kinds

// The offset of every pass: the lane 4.5 m to the left.
inline constexpr double kPassOffsetM = -4.5;
// Obstacle notes of static obstacles start with this.
inline constexpr std::string_view kStaticNotePrefix = "static:";

SignalRequest new_signal_request(std::string_view reason, std::uint32_t game_process_id, std::uint64_t session_id,
                                 std::uint64_t lane_address, double offset_m);
// All five fields equal, the offset compared bit for bit.
bool same_signal_request(const SignalRequest& a, const SignalRequest& b);

// Records a running manoeuvre from `reference` by `offset_m`; maneuver_lane is left as it is.
void start_maneuver(GpsDriveMemory& memory, const native::LaneCurve& reference, double offset_m, std::string_view kind,
                    double now, std::uint32_t game_process_id, std::uint64_t session_id);

// The running manoeuvre's target lane on `current`; none when idle, on completion (which ends
// it) and on cancellation (another game or session, older than 30 s, or the truck left the
// reference lane), which resets the whole memory.
std::optional<native::LaneCurve> maneuver_target(GpsDriveMemory& memory, const native::LaneCurve& current,
                                                 const shm::TelemetrySnapshot& telemetry, double now,
                                                 std::uint32_t game_process_id, std::uint64_t session_id);

// Carries the reference lane over to `new_lane` when the truck's lane record changes to
// `lane_address`. The error, none on success: CheckLane when the lanes do not join or the
// neighbour lookups fail, NoCurve when an evaluation fails.
std::optional<native::NativeError> advance_maneuver_lane(GpsDriveMemory& memory, const GameLaneAccess& game,
                                                 std::uint64_t lane_address, const native::LaneCurve& new_lane);

// Takes a measured target offset `x` (from the reference lane's line) when it is a lane width on
// the manoeuvre's side.
void refine_maneuver_offset(GpsDriveMemory& memory, double x);

// Whether the blinker on signal_side has been shown for `hold_s` without a break for this
// request; always yes with signals disabled.
bool signal_held(GpsDriveMemory& memory, const SignalRequest& request, double now,
                 const shm::TelemetrySnapshot& telemetry, double hold_s);

// Whether to pull out (offset kPassOffsetM) for the nearest slow or stopped vehicle or blocked
// static obstacle; a choice sets obstacle_note and obstacle_distance_m.
LaneOffsetAnswer choose_pass_target(GpsDriveMemory& memory, const native::TrafficSnapshot& traffic,
                                    const native::LaneCurve& lane, double t, const shm::TelemetrySnapshot& telemetry,
                                    double reference_speed_ms, double rig_length_m,
                                    std::optional<double> available_m, double now);

// Whether the pass is over and the truck may go back; the offset leads to the origin lane.
LaneOffsetAnswer may_return(GpsDriveMemory& memory, const native::TrafficSnapshot& traffic,
                            const native::LaneCurve& lane, double t, const shm::TelemetrySnapshot& telemetry,
                            double rig_length_m, double now);

// Whether the lane at `offset_m` on the right has stayed free long enough to move into it.
LaneOffsetAnswer keep_right_clear(GpsDriveMemory& memory, const native::TrafficSnapshot& traffic,
                                  const native::LaneCurve& lane, double t, double offset_m,
                                  const shm::TelemetrySnapshot& telemetry, double reference_speed_ms,
                                  double rig_length_m, std::optional<double> available_m, double now);

// Forgets the remembered pass.
void clear_pass(GpsDriveMemory& memory);

// The junction entry lane level with the end of `lane` one lane width towards `side`, confirmed
// by a game lane record beside `lane_address`: the nearest one's offset.
LaneOffsetAnswer find_parallel_junction_lane(const GameLaneAccess& game, std::uint64_t lane_address,
                                             const native::LaneCurve& lane, std::uint64_t junction_item, double side,
                                             std::uint32_t access_mask,
                                             native::itinerary::JunctionLaneCache* cache = nullptr);

}  // namespace drovara::gps::gps_drive
