#pragma once
// The GPS drive's vocabulary and records: the status words, the output of one step and the
// persistent GpsDriveMemory that the controller holds and passes to every step. The memory is
// also the autopilot runtime's view of the GPS drive (status word, lane decision, blinker
// request), so both sides read one record.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/tuning.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"

namespace drovara::gps {

// A status word: one of the capital texts below, compared as text by its readers.
using GpsDriveState = std::string;

namespace words {
inline constexpr std::string_view kArmed = "ARMED";  // no step has run since the reset
inline constexpr std::string_view kGpsSteer = "GPS STEER";
inline constexpr std::string_view kLaneChange = "LANE CHANGE";
inline constexpr std::string_view kUnsupportedBuild = "UNSUPPORTED BUILD";
inline constexpr std::string_view kNoRoute = "NO ROUTE";
inline constexpr std::string_view kNoGame = "NO GAME";
inline constexpr std::string_view kNoData = "NO DATA";
inline constexpr std::string_view kRecheck = "RECHECK";
}  // namespace words

// The word of a reader or step error (every read failure is "NO DATA").
GpsDriveState word_of(const native::NativeError& error);

struct GpsStepOutput {
  std::optional<double> steer;  // [-1, 1], positive left; absent: a status word only
  GpsDriveState state;
  std::optional<std::vector<native::LaneCurve>> lanes;  // [0] is the truck's lane; absent with steer
  double lane_t = 0;  // parameter of the truck's point on lanes[0]
  double speed_cap_ms = std::numeric_limits<double>::infinity();  // +inf: none; 0: stop
  bool junction_unresolved = false;
  bool flagged_road_ahead = false;

  // A failure's output: the word and nothing else.
  static GpsStepOutput word_only(std::string_view word) {
    GpsStepOutput out;
    out.state = std::string(word);
    return out;
  }
};

struct PassOrigin {
  double origin_offset_m = 0;
  std::optional<std::pair<double, double>> start_position;  // (x, z)
  std::optional<std::string> passed_note;
  double passed_distance_m = 0;
};

struct ManeuverOwner {
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
};

struct MergeNeedKey {
  std::uint64_t route_item = 0;
  std::int64_t offset_dm = 0;  // decimetres
};

// A lane change's blinker request: two are the same when every field is, the offset bit for bit.
struct SignalRequest {
  std::string reason;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t lane_address = 0;  // the lane record the manoeuvre starts from
  double offset_m = 0;
};

// The static obstacle on the route as the control step last saw it.
struct StaticObstacleNote {
  std::string state;
  std::string label;
  double distance_m = 0;
};

struct GpsDriveMemory {
  static constexpr double kNever = -std::numeric_limits<double>::infinity();

  // ---- the runtime's view: the word it shows, the lane reason and the steering residue ----
  GpsDriveState status = std::string(words::kArmed);
  std::string lane_reason;
  double steer_decay = 0;  // decaying steering term; the red-light stop sets it to 0
  bool left_blinker_mark = false;  // the GPS drive asked for an indicator on this side
  bool right_blinker_mark = false;

  // ---- the GPS drive's own memory ----
  std::optional<PassOrigin> pass_origin;
  std::optional<ManeuverOwner> maneuver_owner;
  std::optional<double> merge_need_since;
  std::optional<MergeNeedKey> merge_need_key;
  std::optional<double> lane_width_m;  // kept by the reset
  std::optional<native::LaneCurve> maneuver_reference_lane;
  native::TrafficSnapshot traffic;  // status "unavailable", nothing in it
  std::string maneuver_kind;        // "pass", "return", "keep_right" or "route"
  std::string cap_reason;
  std::optional<std::string> obstacle_note;  // "static:..." for a static obstacle
  double obstacle_distance_m = 0;
  config::TuningConfig tuning;  // kept by the reset
  std::uint64_t maneuver_lane = 0;
  double maneuver_offset_m = 0;  // positive to the right
  double reference_speed_ms = 0;
  double chain_length_m = 35;
  std::optional<std::string> signal_side;  // "l" or "r"
  double wheelbase_m = 4.0;
  double trailer_axle_m = 0;  // the first trailer's kingpin to its axles; 0: none known
  double maneuver_started_at = 0;
  double turn_hold_until = kNever;
  double recenter_hold_until = kNever;
  double junction_hold_until = kNever;
  double maneuver_ended_at = kNever;
  bool maneuver_active = false;
  bool signals_enabled = false;
  bool chain_complete = false;
  bool quick_maneuvers = false;
  std::optional<StaticObstacleNote> static_obstacle;
  // The blinker hold and the keep-right timer; none of them outlives a reset.
  std::optional<double> signal_hold_since;
  std::optional<SignalRequest> last_signal_request;
  double last_signal_check_at = kNever;
  std::optional<double> keep_right_clear_since;
  native::itinerary::RouteCache route_reader;  // the route read's copy of the game's route array

  // Every field to its default except the measured lane width and the tuning copy.
  void reset();
  // The reset that keeps what the control step wrote for this tick (traffic, reference speed,
  // wheelbase and trailer, static obstacle) and the turn, recentre and junction hold times.
  void soft_reset();

  // A running pass, return or keep-right ("route" manoeuvres do not count).
  bool has_lane_maneuver() const;
};

namespace gps_drive {

// Whether lateral offset x (m from the lane line, positive right) lies in the window of the
// running manoeuvre's target offset.
bool in_maneuver_window(double x, const GpsDriveMemory& memory);

}  // namespace gps_drive
}  // namespace drovara::gps
