/*
 * Decides whether the truck keeps its lane, moves sideways or waits, and writes the result into
 * the step's path, cap, lateral target and check_lane. A needed route merge is settled first, then
 * passes, returns and keep-right moves, and last the wait before a native branch; an error from
 * one stage ends the run. The order matters, because the second stage starts nothing new once a
 * target or a wait is set, and the third can only lower the cap it finds. The running manoeuvre,
 * the age of a merge need and the signal request live in the drive memory between steps. Without
 * that memory only the route merge is decided.
 */
#include "gps/lane_changes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "gps/curve_caps.hpp"
#include "gps/lane_change_helpers.hpp"
#include "gps/lane_maneuvers.hpp"
#include "gps/lane_offsets.hpp"
#include "gps/lane_path_drive.hpp"
#include "gps/lane_walk.hpp"
#include "gps/maneuver_memory.hpp"
#include "native/item_lane_checks.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_geometry.hpp"
#include "native/unit_chain.hpp"

namespace drovara::gps::gps_drive {

// t is the fraction of the first lane already driven. With t = 0.25 and lanes of 100 m and 50 m
// the result is 75 + 50 = 125 m; without lanes it is 0.
double lanes_length(std::span<const native::LaneCurve> lanes, double t) {
  if (lanes.empty()) return 0;
  double d = (1 - t) * lanes[0].length;
  for (std::size_t i = 1; i < lanes.size(); ++i) d += lanes[i].length;
  return d;
}

bool has_company_entry(std::span<const native::LaneCurve> lanes) {
  return std::any_of(lanes.begin(), lanes.end(), [](const native::LaneCurve& l) { return l.company_entry; });
}

bool has_path_end(std::span<const native::LaneCurve> lanes) {
  return std::any_of(lanes.begin(), lanes.end(),
                     [](const native::LaneCurve& l) { return l.company_lane || l.company_entry; });
}

// Named, not anonymous: the module builds as one unit, where the other files' helpers live too.
namespace lane_change_detail {

using native::LaneCurve;
using native::NativeError;
using native::NativeErrorKind;
using native::itinerary::RouteItem;

// Infinity stands for no limit, so a later std::min with a real cap picks the real one.
constexpr double kNoCap = std::numeric_limits<double>::infinity();
constexpr double kDirectMergeLimitM = 5.1;     // beyond this the route's lane is looked for again
constexpr double kMergePossibleLimitM = 6.2;   // farther aside no merge is tried
constexpr double kLaneShiftMinRunM = 15.0;     // a shorter continuous run cannot hold a lane shift
constexpr double kMergeRoomSpeedFactor = 1.15;  // s of driving a started merge needs at least
constexpr double kMergeRoomMinM = 15.0;
constexpr double kNoMemoryMaxSpeedMs = 19.0;   // without memory no merge starts faster than this
constexpr double kNoMemoryRoomFactor = 1.8;
constexpr double kNoMemoryRoomMinM = 18.0;
constexpr double kOpenRoadNavDistanceM = 45.0;
constexpr double kMediumHoldRoomM = 110.0;     // the relaxed blinker holds need this much room
constexpr double kNormalHoldRoomM = 180.0;
constexpr double kHoldAfterManeuverS = 8.0;
constexpr double kHoldNeedAgeS = 1.2;
constexpr double kMediumHoldAgeS = 0.6;
constexpr double kPlainStretchM = 350.0;       // a pass, return or keep-right needs this much road
constexpr double kPlainOffsetChangeM = 0.05;
constexpr double kStopMarginM = 40.0;          // a move without room stops this far before the end
constexpr double kGapStretchMinM = 45.0;
constexpr double kGapCreepStretchM = 20.0;
constexpr double kGapKeepSpeedMs = 15.0;
constexpr double kGapKeepLimitMs = 19.0;

// The lanes beyond the truck's own. The empty case is caught first because subspan(1) on an empty
// span is undefined.
std::span<const LaneCurve> after_first(std::span<const LaneCurve> lanes) {
  return lanes.empty() ? lanes : lanes.subspan(1);
}

// The working context of one decision: the step, its memory and its game access.
class LaneChangeDecision {
 public:
  // telemetry, reader and build.build are dereferenced here and must be set. inputs may be null,
  // which forbids lane changes, and memory may be null, which selects the default tuning.
  explicit LaneChangeDecision(LaneChangeStep& s)
      : s_(s),
        f_(*s.telemetry),
        m_(s.memory),
        game_{*s.reader, s.build.module_base, *s.build.build},
        tuning_(m_ ? m_->tuning : defaults_),
        v_(static_cast<double>(f_.speed_ms)),
        allowed_(s.inputs && s.inputs->lane_changes_allowed) {}

  std::optional<NativeError> run() {
    if (s_.route_merge) {
      if (auto failed = route_merge()) return failed;
    }
    // A running route merge steers for its target even where the junction plan, made from the
    // target lane the step now tracks, no longer sees a lane to change to: without a target the
    // truck, still beside that lane, would be recentred onto it as if it had left its lane.
    if (m_ && m_->maneuver_active && !s_.lateral_target) s_.lateral_target = running_target_from_path();
    if (m_ && allowed_ && s_.road_lane && !s_.walk_ran) {
      if (auto failed = manoeuvres()) return failed;
    }
    // Runs even when lane changes are not allowed or the junction walk ran, since the path can
    // cross a branch of the lane network without a chosen move.
    if (m_) {
      if (auto failed = native_branch()) return failed;
    }
    return std::nullopt;
  }

 private:
  const LaneCurve& truck_lane() const { return *s_.truck_lane; }
  std::uint64_t lane_address() const { return s_.player->lane_address; }
  // The lane a move is looked at from: the reference lane's record while a manoeuvre runs.
  std::uint64_t look_from() const { return m_ && m_->maneuver_active ? m_->maneuver_lane : lane_address(); }
  // False without memory, so callers need no null check of their own.
  bool in_progress() const { return m_ && m_->maneuver_active; }
  double path_length() const { return lanes_length(s_.path, s_.t); }
  std::span<const RouteItem> items() const { return s_.route->items; }
  double nav_distance() const { return static_cast<double>(f_.nav_distance_m); }
  double nav_limit() const { return static_cast<double>(f_.nav_speed_limit_ms); }
  std::optional<lane_maneuvers::NeighbourLane> neighbour(std::uint64_t from, double offset) const {
    return lane_maneuvers::find_neighbour_lane(game_.reader, game_.module_base, game_.build, from, offset);
  }
  bool plan(const LaneCurve& lane, double offset, std::span<const LaneCurve> ahead, bool progress,
            bool short_margins) const {
    return lane_maneuvers::plan(m_->traffic, lane, s_.t, offset, f_, m_->chain_length_m, ahead, progress,
                                short_margins);
  }
  // The running manoeuvre's target as an offset from the truck's lane. While it runs the
  // step tracks the target lane itself in place of the truck's lane record, so the offset from the
  // reference lane would steer a second lane width beyond the target.
  double running_target_from_path() const {
    // Example: the manoeuvre goes 3.75 m right from a reference lane at 1.9 m. While that lane is
    // tracked the target is 3.75; once the step tracks the lane at 5.65 m it is 3.75 - (5.65 -
    // 1.9) = 0, the tracked lane itself. With no reference lane stored, the offset is used
    // unchanged.
    double offset = m_->maneuver_offset_m;
    if (m_->maneuver_reference_lane)
      offset -= truck_lane().geometry.lateral_offset - m_->maneuver_reference_lane->geometry.lateral_offset;
    return offset;
  }
  // A 100 m stretch leaves 60 m to stop in; one of 40 m or less gives a distance of 0, not a
  // negative one.
  double stop_before_end(double stretch) const { return stop_within(std::max(stretch - kStopMarginM, 0.0), v_); }

  std::optional<NativeError> route_merge();
  void track_merge_need(std::uint64_t junction, double e);
  std::optional<NativeError> manoeuvres();
  std::optional<NativeError> native_branch();

  LaneChangeStep& s_;
  const shm::TelemetrySnapshot& f_;
  GpsDriveMemory* m_;
  GameLaneAccess game_;
  const config::TuningConfig defaults_{};
  // A reference to the memory's tuning or to defaults_. Members are initialised in declaration
  // order, so m_ and defaults_ must stay declared above it.
  const config::TuningConfig& tuning_;
  double v_ = 0;
  bool allowed_ = false;
  // Seconds the present merge need has lasted, set by track_merge_need; it stays 0 without memory.
  double need_age_ = 0;
};

// Ages the merge need so that a long wait can relax the demands in route_merge. The offset is
// keyed in tenths of a metre, so 3.72 m becomes 37 and 3.81 m becomes 38.
void LaneChangeDecision::track_merge_need(std::uint64_t junction, double e) {
  const MergeNeedKey key{junction, static_cast<std::int64_t>(std::llround(10 * e))};
  const auto& stored = m_->merge_need_key;
  if (!stored || stored->route_item != key.route_item || stored->offset_dm != key.offset_dm) {
    const bool side_changed = stored && ((key.offset_dm > 0) != (stored->offset_dm > 0));
    const bool none = !stored;
    m_->merge_need_key = key;
    // A changed key restarts the clock only when the side flips or no start time is stored. If it
    // restarted on small changes of the measured offset, the need might never grow old enough for
    // the waits to end.
    if (none || side_changed || !m_->merge_need_since) m_->merge_need_since = s_.now;
  }
  need_age_ = m_->merge_need_since ? std::max(s_.now - *m_->merge_need_since, 0.0) : 0.0;
}

std::optional<NativeError> LaneChangeDecision::route_merge() {
  // The need is taken out of the step, so no path through this method leaves it set for the stages
  // that follow.
  RouteMergeNeed need = std::move(*s_.route_merge);
  s_.route_merge.reset();
  double e = need.offset_m;
  bool via_paths = need.found_through_paths;
  const std::optional<std::size_t> after = need.item_after;
  // The junction comes just before item_after in the route. With 5 items, item_after = 5 still
  // gives the junction as item 4, although there is no item 5 to search towards; 0 gives no
  // junction step.
  const RouteItem* junction_step = after && *after > 0 && *after <= items().size() ? &items()[*after - 1] : nullptr;

  // A route lane too far aside for one lane change: look for the lane beside the truck's again.
  if (m_ && allowed_ && std::fabs(e) > kDirectMergeLimitM && !s_.path.empty() && after && *after < items().size()) {
    JunctionSearchInputs search;
    if (junction_step) {
      search.target_x = junction_step->end.x;
      search.target_z = junction_step->end.z;
    }
    search.next = items()[*after];
    auto found = route_change_offset(game_, s_.registry, look_from(), truck_lane(), s_.path.back(),
                                     need.junction_item, search, e, s_.vehicle_mask, m_->lane_width_m);
    if (!found) return found.error();
    if (*found) {
      e = **found;
      // The junction lanes belonged to the offset just replaced. They are dropped so that the path
      // cannot be continued with lanes of another lane.
      need.junction_lanes.clear();
      via_paths = true;
    }
  }
  // At 1.4 m or less the path's last lane already counts as the route's lane, so the junction
  // lanes are simply appended and no merge is made.
  if (std::fabs(e) <= kMergeOffsetThreshold) {
    s_.path.insert(s_.path.end(), need.junction_lanes.begin(), need.junction_lanes.end());
    return std::nullopt;
  }

  // The truck's own lane shifts or ends before the junction: first into the lane beside it.
  if (s_.path.size() >= 2) {
    // Cap and target are set before the checks, so that each early return below leaves the truck
    // driving on uncapped, centred in its own lane.
    s_.cap = kNoCap;
    s_.lateral_target = 0.0;
    if (!m_ || !native::itinerary::check_chain_connected(s_.path)) return std::nullopt;
    const std::size_t n = count_offset_continuous_lanes(s_.path);
    // True when the continuity breaks inside the path. With n = 1 and 4 lanes, run covers the
    // first 2 and the path is cut to those. When the break is not inside, the path stays whole and
    // e is kept.
    if (n + 1 < s_.path.size()) {
      const double run = lanes_length(std::span<const LaneCurve>(s_.path).first(n + 1), s_.t);
      std::optional<double> side;
      if (allowed_ && run >= kLaneShiftMinRunM)
        side = resolve_side_offset(e, lane_address(), truck_lane(), *m_, game_, s_.registry);
      // With too short a run or no lane on that side, no merge is tried in this step and the path
      // stays uncut.
      if (!side) return std::nullopt;
      s_.path.resize(n + 1);
      e = *side;
      need.junction_lanes.clear();
      via_paths = true;
    }
  }

  // Only offsets above 1.4 m and up to 6.2 m qualify. A need further aside ends in the wait below
  // with the reason "lane topology".
  const bool possible = allowed_ && std::fabs(e) > kMergeOffsetThreshold && std::fabs(e) <= kMergePossibleLimitM;
  const double r = path_length();
  const bool progress = in_progress();
  bool topology = false, signalled = false, gap = false;
  if (m_) {
    track_merge_need(need.junction_item, e);
    if (possible) {
      // Evidence that the target lane exists is sought in steps: a neighbouring lane record, then
      // a junction that feeds the lane, then live traffic in it. Each later check is only made
      // when the one before found nothing.
      if (neighbour(look_from(), e)) {
        topology = true;
      } else {
        const RouteItem* before_road =
            s_.last_walked_item && *s_.last_walked_item > 0 && *s_.last_walked_item <= items().size()
                ? &items()[*s_.last_walked_item - 1]
                : nullptr;
        auto feeds = native::itinerary::check_junction_feeds_lane(game_.reader, before_road, truck_lane(), e,
                                                                 s_.vehicle_mask);
        if (!feeds) return feeds.error();
        bool confirmed = *feeds;
        if (!confirmed) {
          // The game's live traffic is the other confirmation: a vehicle driving at the offset.
          auto in_item = native::itinerary::find_lane_in_item(game_.reader, s_.registry, s_.build, truck_lane(), e);
          if (!in_item) return in_item.error();
          confirmed = *in_item;
        }
        // Last resort: known junction lanes are accepted without confirmation once the room gets
        // short or the need has waited long enough. A need whose junction lanes were cleared
        // cannot pass this way.
        topology = confirmed || (!need.junction_lanes.empty() && (r < tuning_.unconfirmed_merge_room_m ||
                                                                  need_age_ >= tuning_.unconfirmed_merge_wait_s));
      }
    }
    if (topology) {
      m_->signal_side = e > 0 ? "r" : "l";
      // The urgent hold is the default and a longer-planned merge may relax it. At least 8 s after
      // the last manoeuvre and without junction paths, r = 200 m at age 0.3 s gives the normal
      // hold, r = 150 m at 0.3 s the medium one, and r = 200 m at 1.5 s stays urgent.
      double hold = tuning_.signal_hold_urgent_s;
      if (!via_paths && r >= kMediumHoldRoomM && s_.now - m_->maneuver_ended_at >= kHoldAfterManeuverS &&
          need_age_ < kHoldNeedAgeS)
        hold = need_age_ >= kMediumHoldAgeS || r < kNormalHoldRoomM ? tuning_.signal_hold_medium_s
                                                                    : tuning_.signal_hold_normal_s;
      const SignalRequest request = new_signal_request(std::to_string(need.junction_item), f_.game_process_id,
                                                       f_.session_id, look_from(), e);
      signalled = signal_held(*m_, request, s_.now, f_, hold);
    }
    // With an incomplete trailer chain gap stays false, so neither a new nor a running merge is
    // steered on here.
    if (m_->chain_complete) {
      const std::span<const LaneCurve> ahead = after_first(s_.path);
      gap = plan(truck_lane(), e, ahead, progress, false);
      // Normal margins are tried first; the short ones only count when the room is running out or
      // the need has waited long.
      if (!gap && (r < tuning_.merge_relax_room_m || need_age_ >= tuning_.merge_relax_wait_s))
        gap = plan(truck_lane(), e, ahead, progress, true);
    }
  } else if (possible) {
    // Without memory the junction or the live traffic confirms the lane, and the live traffic
    // alone measures the gap: no traffic picture is kept between steps.
    const RouteItem* before_road =
        s_.last_walked_item && *s_.last_walked_item > 0 && *s_.last_walked_item <= items().size()
            ? &items()[*s_.last_walked_item - 1]
            : nullptr;
    auto feeds =
        native::itinerary::check_junction_feeds_lane(game_.reader, before_road, truck_lane(), e, s_.vehicle_mask);
    if (!feeds) return feeds.error();
    topology = *feeds;
    if (!topology) {
      auto in_item = native::itinerary::find_lane_in_item(game_.reader, s_.registry, s_.build, truck_lane(), e);
      if (!in_item) return in_item.error();
      topology = *in_item;
    }
    if (topology) {
      auto free = native::itinerary::check_item_traffic_on_lane(game_.reader, s_.registry, s_.build, f_,
                                                                truck_lane(), e);
      if (!free) return free.error();
      gap = *free;
    }
    // A signal hold cannot be timed without memory. The value matters for merge_wait_cap below, as
    // the start condition already lets the memoryless case through.
    signalled = true;
  }

  bool started = false;
  // A merge already under way needs no new signal hold, but the lane and the gap must still hold
  // in every step.
  if ((!m_ || progress || signalled) && topology && gap) {
    if (progress) {
      s_.lateral_target = e;
      started = true;
    } else if (m_) {
      // The room must cover 1.15 s of driving and at least 15 m: at 20 m/s that is 23 m. With
      // less, control falls through to the wait and its reason becomes "speed or distance".
      if (!(r < std::max(kMergeRoomSpeedFactor * v_, kMergeRoomMinM))) {
        s_.lateral_target = e;
        start_maneuver(*m_, truck_lane(), e, maneuver_kinds::kRoute, s_.now, f_.game_process_id, f_.session_id);
        // Set together with the start, because look_from() uses maneuver_lane instead of the
        // truck's lane as soon as the manoeuvre is active.
        m_->maneuver_lane = lane_address();
        m_->cap_reason = std::string(cap_reasons::kRouteMergeStarted);
        started = true;
      }
    } else if (!(v_ > kNoMemoryMaxSpeedMs || r < std::max(kNoMemoryRoomFactor * v_, kNoMemoryRoomMinM))) {
      s_.lateral_target = e;
      started = true;
    }
  }
  if (started) {
    s_.cap = kNoCap;
    s_.route_change_pending = true;
    // Only a path of a single lane is continued through the junction, and only with lanes that
    // came with the need itself. A longer path is left as it is.
    if (s_.path.size() < 2) {
      if (!via_paths) {
        s_.path.insert(s_.path.end(), need.junction_lanes.begin(), need.junction_lanes.end());
      } else {
        s_.path.resize(std::min<std::size_t>(s_.path.size(), 1));
      }
    }
    return std::nullopt;
  }

  // The lane change cannot be made yet: a late right merge may still escape along the route.
  const bool company_ahead = has_company_entry(s_.path);
  // The escape is limited to a merge to the right that has not begun and has no gap, at 8 m/s or
  // more, with little room left and no path end ahead. Driving on then replaces the merge.
  if (e > 0 && !progress && !gap && v_ >= 8 && r < tuning_.late_merge_escape_m &&
      nav_distance() > kOpenRoadNavDistanceM &&
      !has_path_end(s_.path)) {
    double walked = r;
    const LaneExtendContext context{s_.reader, s_.build.module_base, s_.build.build, s_.player, s_.vehicle_mask};
    const std::span<const RouteItem> route_after =
        after && *after < items().size() ? items().subspan(*after) : std::span<const RouteItem>{};
    bool flagged = s_.flagged_road_ahead;
    if (extend_lane_path(context, s_.path, walked, s_.lane_horizon_m, true, need.junction_item, route_after,
                         flagged)) {
      s_.flagged_road_ahead = flagged;
      s_.cap = kNoCap;
      s_.lateral_target = 0.0;
      s_.route_change_pending = true;
      if (m_) {
        // The merge is given up, so its clock, key and signal side are forgotten; otherwise the
        // next need would inherit this one's age.
        m_->merge_need_since.reset();
        m_->merge_need_key.reset();
        m_->signal_side.reset();
      }
      return std::nullopt;
    }
    // Stored even when the extension fails, since merge_wait_cap below reads the flag.
    s_.flagged_road_ahead = flagged;
  }
  double cap = merge_wait_cap(progress, topology, gap, signalled, r, v_, nav_limit(), nav_distance(), company_ahead,
                              s_.flagged_road_ahead, tuning_.open_road_wait_floor_ratio,
                              tuning_.open_road_wait_floor_min_ms);
  // std::min(s_.cap, x) returns its first argument when that is NaN, so a NaN left here would
  // swallow the limits applied later in the step.
  if (std::isnan(cap)) cap = kNoCap;
  s_.cap = cap;
  s_.check_lane = true;
  if (m_) {
    // A merge waiting halfway keeps steering for its target; one that has not begun stays centred
    // in its lane.
    s_.lateral_target = progress ? running_target_from_path() : 0.0;
    // Names the first condition that failed, in the order lane, gap, signal. When all three hold,
    // speed or room stopped the start.
    m_->cap_reason = std::string(!topology ? cap_reasons::kLaneTopology
                                 : !gap    ? cap_reasons::kTrafficGap
                                 : !signalled ? cap_reasons::kSignalling
                                              : cap_reasons::kSpeedOrDistance);
  }
  return std::nullopt;
}

// Works in two parts: a running lane manoeuvre is carried on or held back, and only without one is
// a new move chosen, signalled and started. Return comes before pass, and pass before keep-right.
std::optional<NativeError> LaneChangeDecision::manoeuvres() {
  // The stretch the move is made over: the route's road lanes when they run on as one lane.
  const std::span<const LaneCurve> route_lanes(s_.route_lanes);
  std::vector<LaneCurve> stretch;
  // The route's lanes only serve as one stretch if they connect, keep their offset and hold no
  // path end. Otherwise the move is judged on the truck's own lane alone, which usually makes the
  // stretch shorter.
  if (route_lanes.size() >= 2 && native::itinerary::check_chain_connected(route_lanes) &&
      !offset_continuity_breaks(route_lanes) && !has_path_end(route_lanes)) {
    stretch.assign(route_lanes.begin(), route_lanes.end());
  } else {
    stretch = {truck_lane()};
  }
  const double stretch_m = lanes_length(stretch, s_.t);
  const bool walked = s_.last_walked_item.has_value();
  bool junction_ahead = false, plain_possible = false;
  // Of a next route item, a prefab makes junction_ahead true and a road makes a plain move
  // possible from 350 m on. An item that is neither leaves both false, which blocks new moves
  // below.
  if (walked) {
    const std::size_t next = *s_.last_walked_item + 1;
    if (next < items().size()) {
      junction_ahead = is_prefab_item(game_.reader, items()[next].item);
      plain_possible = is_road_item(game_.reader, items()[next].item) && stretch_m >= kPlainStretchM;
    } else if (s_.route->reaches_end) {
      // The walk reached the route's last item: the road runs on to the destination with no
      // junction to reach first, and a slow truck on the last few kilometres is passed as anywhere.
      plain_possible = stretch_m >= kPlainStretchM;
    }
  } else {
    plain_possible = stretch_m >= kPlainStretchM;
  }
  // One lane whose offset changes by more than 5 cm is enough to rule out a plain move, since the
  // target offset would not hold along the stretch.
  const bool plain = plain_possible && std::all_of(stretch.begin(), stretch.end(), [](const LaneCurve& l) {
                       return std::fabs(l.geometry.offset_change) <= kPlainOffsetChangeM;
                     });
  // The 0 is only a filler when nothing was walked; the walked flag passed beside it tells the two
  // cases apart.
  const std::size_t walked_index = s_.last_walked_item.value_or(0);
  const auto room_ok = [&](double offset) {
    return lane_change_room_ok(game_.reader, walked, walked_index, items(), stretch, stretch_m, s_.vehicle_mask,
                               offset);
  };
  const std::span<const LaneCurve> ahead = after_first(stretch);

  if (m_->has_lane_maneuver()) {
    // If the target lane is no longer found from the lane where the move began, the step ends with
    // a CheckLane error instead of steering towards nothing.
    if (!neighbour(m_->maneuver_lane, m_->maneuver_offset_m)) return NativeError(NativeErrorKind::CheckLane);
    // The stretch and the truck's lane may already be the target's: what is left of the move.
    const double offset = running_target_from_path();
    s_.lateral_target = offset;
    s_.path = stretch;
    // A junction without room for the shifted lane adds a stop 40 m before the stretch ends.
    // Otherwise the cap found on entry is kept.
    const double stop40 = !room_ok(offset) && junction_ahead ? std::min(s_.cap, stop_before_end(stretch_m)) : s_.cap;
    if (m_->chain_complete && plan(truck_lane(), offset, ahead, true, false)) {
      s_.cap = stop40;
      return std::nullopt;
    }
    // The gap closed during the move. On a long stretch of fast open road the speed is kept;
    // elsewhere the truck creeps or stops, and before a company entry it stops.
    if (!has_company_entry(s_.path)) {
      if (!s_.flagged_road_ahead && nav_distance() > kOpenRoadNavDistanceM && stretch_m > kGapStretchMinM &&
          (v_ >= kGapKeepSpeedMs || nav_limit() >= kGapKeepLimitMs)) {
        s_.cap = stop40;
      } else {
        s_.cap = 0;
        // Creeping takes 0.65 of the speed within 6.5 to 18 m/s: 20 gives 13, while 8 would give
        // 5.2 and is raised to 6.5. The stop before a junction still wins if it is lower.
        if (nav_distance() > kOpenRoadNavDistanceM && stretch_m > kGapCreepStretchM)
          s_.cap = std::min(stop40, std::clamp(0.65 * v_, 6.5, 18.0));
      }
    } else {
      s_.cap = 0;
    }
    m_->cap_reason = std::string(cap_reasons::kTrafficGapDuringMerge);
    s_.check_lane = true;
    return std::nullopt;
  }

  // Nothing new begins while another decision stands: a manoeuvre, a target or a wait left by
  // route_merge, or a path end. An incomplete trailer chain blocks it too, as the gap could not be
  // judged for the full length.
  if (m_->maneuver_active || s_.lateral_target || s_.check_lane || has_path_end(s_.path) ||
      !(plain || junction_ahead) || !m_->chain_complete)
    return std::nullopt;

  const native::TrafficSnapshot traffic = clone_traffic_snapshot(m_->traffic);
  std::string kind;
  double proposed = 0;
  const LaneOffsetAnswer back = may_return(*m_, traffic, truck_lane(), s_.t, f_, m_->chain_length_m, s_.now);
  if (back.ok) {
    kind = maneuver_kinds::kReturn;
    proposed = back.offset_m;
  }
  // Turns a requested offset into the one to steer by, given the stretch and what lies ahead. The
  // candidate checks and the final choice both use it, so they are judged by the same rule.
  const auto target_offset = [&](std::string_view k, double requested) {
    ManeuverPlace place;
    place.at_junction = junction_ahead;
    place.route_ahead = walked;
    place.on_road = plain;
    return maneuver_target_offset(game_, s_.registry, lane_address(), truck_lane(), stretch, items(), walked_index,
                                  place, s_.vehicle_mask, *m_, requested, k);
  };
  if (kind.empty() && !m_->quick_maneuvers) {
    const LaneOffsetAnswer pass = choose_pass_target(*m_, traffic, truck_lane(), s_.t, f_, m_->reference_speed_ms,
                                                     m_->chain_length_m, stretch_m, s_.now);
    if (pass.ok) {
      // A note with the static prefix skips the lane checks here, but the target offset and the
      // gap are still tested before the move starts.
      const bool static_note = m_->obstacle_note && m_->obstacle_note->size() >= kStaticNotePrefix.size() &&
                               m_->obstacle_note->starts_with(kStaticNotePrefix);
      bool lanes_ok = static_note;
      if (!lanes_ok) {
        const bool clean = std::none_of(s_.path.begin(), s_.path.end(), [](const LaneCurve& l) {
          return !l.tag.empty() || l.junction || l.company_lane;
        });
        const auto left = clean ? neighbour(lane_address(), kPassOffsetM) : std::nullopt;
        if (left && left->match == lane_maneuvers::NeighbourMatch::Side) {
          const LaneOffsetAnswer measured = target_offset(maneuver_kinds::kPass, kPassOffsetM);
          lanes_ok = measured.ok && pass_room_ok(game_.reader, junction_ahead, walked, walked_index, items(), stretch,
                                                 stretch_m, s_.vehicle_mask, measured.offset_m);
        }
      }
      if (lanes_ok) {
        kind = maneuver_kinds::kPass;
        proposed = kPassOffsetM;
      } else {
        // A refused pass drops its note and distance, and kind stays empty, so keeping right is
        // considered next.
        m_->obstacle_note.reset();
        m_->obstacle_distance_m = 0;
      }
    }
  }
  if (kind.empty()) {
    const LaneOffsetAnswer right = target_offset(maneuver_kinds::kKeepRight, -kPassOffsetM);
    const auto beside = right.ok ? neighbour(lane_address(), right.offset_m) : std::nullopt;
    if (right.ok && beside && beside->match == lane_maneuvers::NeighbourMatch::Side && room_ok(right.offset_m)) {
      const LaneOffsetAnswer clear = keep_right_clear(*m_, traffic, truck_lane(), s_.t, right.offset_m, f_,
                                                      m_->reference_speed_ms, m_->chain_length_m, stretch_m, s_.now);
      // Returns without touching keep_right_clear_since, unlike the other exits, so a wait for a
      // clear right lane is not restarted from here.
      if (!clear.ok) return std::nullopt;
      kind = maneuver_kinds::kKeepRight;
      proposed = clear.offset_m;
    } else {
      // No usable lane on the right breaks the wait, so the time counted so far must not carry
      // over to a later lane.
      m_->keep_right_clear_since.reset();
      return std::nullopt;
    }
  } else {
    m_->keep_right_clear_since.reset();
  }

  // The proposal is only a wish; the offset used from here on is the answer for this place, and
  // without one no move is made.
  const LaneOffsetAnswer chosen = target_offset(kind, proposed);
  if (!chosen.ok) return std::nullopt;
  const double offset = chosen.offset_m;
  const bool room = room_ok(offset);
  // Seconds of driving the stretch must exceed, with 60 m as the least. At 25 m/s that is 125 m
  // with room, or 200 m for a pass that lacks room before a junction; at 10 m/s the 60 m apply.
  const double factor = room ? 5.0 : junction_ahead ? 8.0 : 5.0;
  // Return and keep-right are optional and are dropped without room. A pass may go on, under the
  // longer stretch above and the stop cap set at the end.
  if (!room && (kind == maneuver_kinds::kReturn || kind == maneuver_kinds::kKeepRight)) {
    if (kind == maneuver_kinds::kReturn) clear_pass(*m_);
    return std::nullopt;
  }
  if (!(std::max(factor * v_, 60.0) < stretch_m) || !plan(truck_lane(), offset, ahead, false, false))
    return std::nullopt;
  m_->signal_side = offset > 0 ? "r" : "l";
  const SignalRequest request = new_signal_request(kind, f_.game_process_id, f_.session_id, lane_address(), offset);
  // Until the signal has been held long enough, each step comes through here again and ends in a
  // wait; path, cap and target stay untouched.
  if (!signal_held(*m_, request, s_.now, f_, tuning_.signal_hold_normal_s)) {
    m_->cap_reason = std::string(cap_reasons::kSignalling);
    s_.check_lane = true;
    return std::nullopt;
  }
  start_maneuver(*m_, truck_lane(), offset, kind, s_.now, f_.game_process_id, f_.session_id);
  m_->maneuver_lane = lane_address();
  // The origin has to be taken now: once the move runs, the step may track the target lane as the
  // truck's lane, and its lateral offset would no longer be that of the lane left behind.
  if (kind == maneuver_kinds::kPass) {
    PassOrigin origin;
    origin.origin_offset_m = truck_lane().geometry.lateral_offset;
    origin.start_position = std::pair{f_.pos_x, f_.pos_z};
    origin.passed_note = m_->obstacle_note;
    origin.passed_distance_m = m_->obstacle_distance_m;
    m_->pass_origin = std::move(origin);
  }
  m_->cap_reason = maneuver_started_reason(kind);
  s_.path = stretch;
  s_.lateral_target = offset;
  // Only a pass gets this far without room, so it starts with a stop before the junction already
  // in force.
  if (!room && junction_ahead) s_.cap = std::min(s_.cap, stop_before_end(stretch_m));
  return std::nullopt;
}

std::optional<NativeError> LaneChangeDecision::native_branch() {
  const auto branch = next_native_branch(s_.path);
  if (!branch) return std::nullopt;
  // When manoeuvres() was shut out by missing permission or a junction walk, the trailer chain is
  // read afresh here and stored. Otherwise the chain already in memory is used.
  if (!(allowed_ && !s_.walk_ran)) {
    const std::uint64_t rva = game_.build.relative_addresses[native::build_index::kTrailerProxyClass];
    // A zero relative address means the class is not known. It stays 0, because adding the module
    // base would turn it into an address that looks real.
    const std::uint64_t trailer_class = rva == 0 ? 0 : game_.module_base + rva;
    const auto chain = native::awareness::read_trailer_chain(game_.reader, s_.player->vehicle_address,
                                                             s_.player->record, trailer_class != 0, trailer_class);
    if (!chain) return NativeError(chain.error());
    const auto length = native::awareness::measure_trailer_chain(chain->units, chain->complete);
    if (!length) return NativeError(length.error());
    m_->chain_complete = chain->complete;
    m_->chain_length_m = *length;
  }
  // The room is what lies before the branch: with the branch at index 2, t = 0.5 and lanes of 80 m
  // and 30 m it is 40 + 30 = 70 m.
  const double room = *branch == 0 ? 0.0 : lanes_length(std::span<const LaneCurve>(s_.path).first(*branch), s_.t);
  // An incomplete chain counts as not clear, so the wait applies even if no traffic is near.
  if (m_->chain_complete && lane_maneuvers::route_is_clear(m_->traffic, s_.path, s_.t, f_, m_->chain_length_m))
    return std::nullopt;
  // Taking the minimum keeps a stricter cap from an earlier stage. The lateral target is left
  // alone, so a move under way is slowed and not broken off.
  s_.cap = std::min(s_.cap, branch_gap_cap(room, v_, nav_limit(), has_company_entry(s_.path)));
  m_->cap_reason = std::string(cap_reasons::kTrafficGapAtNativeBranch);
  s_.check_lane = true;
  return std::nullopt;
}

}  // namespace lane_change_detail

// The decision object lives for this one call; whatever must last is written to the step or to its
// memory.
std::optional<native::NativeError> decide_lane_changes(LaneChangeStep& step) {
  lane_change_detail::LaneChangeDecision decision(step);
  return decision.run();
}

}  // namespace drovara::gps::gps_drive
