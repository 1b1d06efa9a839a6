/*
 * Computes one steering and speed-cap step for a truck following its GPS route lane by lane. A
 * LanePathStep locates the truck on its lane, reads or reuses the route, chains lanes ahead, lets
 * the lane-change code alter that chain, and steers along the result. Its phases run in a fixed
 * order because each reads members set by the earlier ones, and the first error ends the step.
 * Only the drive memory and the itinerary cache outlive a step. A path that is too short is not an
 * error: it lowers the cap so that the truck creeps or stops.
 */
#include "gps/lane_path_drive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "gps/lane_changes.hpp"
#include "gps/lane_maneuvers.hpp"
#include "gps/maneuver_memory.hpp"
#include "gps/lane_walk.hpp"
#include "gps/route_item_match.hpp"
#include "gps/route_preview.hpp"
#include "gps/steering_law.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/junction_paths.hpp"
#include "native/junction_paths_to_point.hpp"
#include "native/junction_plans.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_geometry.hpp"
#include "native/lane_handover.hpp"
#include "native/lookahead_walk.hpp"
#include "native/road_continuation.hpp"
#include "native/road_items.hpp"
#include "native/route_connect.hpp"
#include "native/route_lanes.hpp"
#include "native/unit_chain.hpp"
#include "shm/lane_curve.hpp"
#include "util/plane_math.hpp"

namespace drovara::gps {

namespace gps_drive {

// Grows with the square of the speed and never drops below 650 m. At 25 m/s it is 347 + 1125 + 50,
// about 1522 m; at 10 m/s the sum is only 556, so 650 applies.
double route_horizon_m(double vmax) { return std::max(vmax * vmax / 1.8 + 45 * vmax + 50, 650.0); }

// The length of known lanes wanted ahead before the cap is lifted. At 20 m/s it is 100 + 30 + 12 =
// 142 m; at 10 m/s the sum of 52 is raised to 120.
double lane_horizon_m(double v) { return std::clamp(0.25 * v * v + 1.5 * v + 12, 120.0, 550.0); }

// The speed from which a constant 2 m/s² braking stops within d, after setting aside 6 m and 0.9 s
// of travel. For d = 50 and v = 10 that leaves 35 m and gives about 11.8 m/s; when nothing is left
// it gives 0.
double stop_within(double d, double v) { return std::sqrt(4 * std::max(d - 6 - 0.9 * v, 0.0)); }

// The same braking curve without the 0.9 s of travel, so it does not depend on the current speed:
// 15 m of path allow 6 m/s.
double creep_ceiling(double d) { return std::sqrt(4 * std::max(d - 6, 0.0)); }

namespace {

// The parameter of p's projection on the segment a-b, clamped to [0, 1] (0 on a segment of
// squared length at most 1e-6), and the distance from p to that place.
struct SegmentPlace {
  double s = 0;
  double distance = 0;
};
SegmentPlace place_on_segment(shm::Vec2 p, shm::Vec2 a, shm::Vec2 b) {
  const double dx = b.x - a.x, dz = b.z - a.z;
  const double len2 = dx * dx + dz * dz;
  // Avoids dividing by a squared length near zero; such a segment is treated as its start point.
  if (len2 <= 1e-6) return {0, std::hypot(p.x - a.x, p.z - a.z)};
  const double s = std::clamp(((p.x - a.x) * dx + (p.z - a.z) * dz) / len2, 0.0, 1.0);
  return {s, std::hypot(p.x - (a.x + s * dx), p.z - (a.z + s * dz))};
}

constexpr double kRouteReuseReach = 60.0;  // m from the cached route's nearest item

}  // namespace

// Decides whether cached route items still serve the truck. It returns the index of the nearest
// item, from which the caller keeps the rest, or none when a fresh read is needed: no items, more
// than 60 m away, or too little route left.
std::optional<std::size_t> reusable_route_window(std::span<const native::itinerary::RouteItem> items, shm::Vec2 truck,
                                                 double horizon, bool reaches_end) {
  // The first of equally near items wins.
  std::optional<std::size_t> nearest;
  SegmentPlace best{0, std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SegmentPlace p = place_on_segment(truck, items[i].start, items[i].end);
    if (p.distance < best.distance) {
      best = p;
      nearest = i;
    }
  }
  if (!nearest || best.distance > kRouteReuseReach) return std::nullopt;
  // Items that already run to the route's end need no minimum length, since a new read could not
  // bring more.
  if (reaches_end) return nearest;
  const auto length = [&](std::size_t i) { return std::hypot(items[i].end.x - items[i].start.x, items[i].end.z - items[i].start.z); };
  // Only the part of the nearest item still in front of the truck counts: at parameter 0.3 on a
  // 100 m item, 70 m. Gaps between items are not added.
  double ahead = (1 - best.s) * length(*nearest);
  for (std::size_t i = *nearest + 1; i < items.size() && ahead < horizon; ++i) ahead += length(i);
  if (ahead < horizon) return std::nullopt;
  return nearest;
}

// Not found is reported as items.size(), not as an error. Callers must compare or pass it to
// route_from, which turns it into an empty span.
std::size_t find_route_item_index(std::span<const native::itinerary::RouteItem> items,
                                  const native::itinerary::RouteItem& walk_item) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == walk_item) return i;
  return items.size();
}

namespace {

// A failed read counts as "not this type", so for one item both is_prefab_item and is_road_item
// can be false. Neither may be used as the negation of the other.
bool item_type_is(const native::NativeRead& reader, std::uint64_t item, std::uint8_t type) {
  const auto byte = reader.read_u8(item + native::itinerary::kItemKindOffset);
  return byte && *byte == type;
}

}  // namespace

// Tells whether one lane runs on into the next without a sideways step. Matching offsets settle it
// at once; otherwise the real centre points are compared.
bool offsets_continue(const native::LaneCurve& prev, const native::LaneCurve& next) {
  constexpr double kTolerance = 0.1;
  // The offset at the far end is the starting offset plus its change. With 1.75 and a change of
  // 0.5, the next lane must start between 2.15 and 2.35.
  const double end = prev.geometry.lateral_offset + prev.geometry.offset_change;
  if (std::abs(next.geometry.lateral_offset - end) <= kTolerance) return true;
  // The same lane may be drawn from another line: one piece as the road's reference line with
  // the lane's offset, the next as the lane's own centre with none. The lane runs on when the
  // centres meet side by side, whatever their offsets say.
  const auto a = shm::lane_curve_point(prev.geometry, 1.0, 0.0);
  const auto b = shm::lane_curve_point(next.geometry, 0.0, 0.0);
  if (!a || !b) return false;
  const double dx = b->x - a->x, dz = b->z - a->z;
  // Splits the gap between the two centres into a part across the first lane's end direction and a
  // part along it. Across, 0.1 m is allowed and along it 1.5 m; the directions must agree to a
  // cosine of 0.94, about 20 degrees.
  const double lateral = dz * a->tx - dx * a->tz;
  const double along = dx * a->tx + dz * a->tz;
  return std::abs(lateral) <= kTolerance && std::abs(along) <= 1.5 && a->tx * b->tx + a->tz * b->tz >= 0.94;
}

bool is_prefab_item(const native::NativeRead& reader, std::uint64_t item) {
  return item_type_is(reader, item, native::itinerary::kPrefabItemKind);
}

bool is_road_item(const native::NativeRead& reader, std::uint64_t item) {
  return item_type_is(reader, item, native::itinerary::kRoadItemKind);
}

// Counts unbroken joins, not lanes: three lanes in a row give 2, and a single lane or none gives
// 0. It is therefore also the index of the last lane reached without a break.
std::size_t count_offset_continuous_lanes(std::span<const native::LaneCurve> lanes) {
  std::size_t n = 0;
  while (n + 1 < lanes.size() && offsets_continue(lanes[n], lanes[n + 1])) ++n;
  return n;
}

bool offset_continuity_breaks(std::span<const native::LaneCurve> lanes) {
  // With four lanes and a break at the second join the count is 1, and 1 + 1 < 4 reports it.
  // Without a break the count is 3 and 4 < 4 is false. The size test keeps an empty span from
  // looking like a break.
  return lanes.size() > 1 && count_offset_continuous_lanes(lanes) + 1 < lanes.size();
}

}  // namespace gps_drive

namespace lane_path_detail {

using native::LaneCurve;
using native::NativeError;
using native::NativeErrorKind;
using native::NativeResult;
// A phase's answer: went through, or the error that ends the step.
struct Status {
  // Default construction and nullopt both mean success, so a phase may end with either `return {}`
  // or `return std::nullopt`. The conversions are implicit to let `return fail_with(...)` work as
  // well.
  Status() = default;
  Status(std::nullopt_t) {}  // NOLINT implicit
  Status(util::Unexpected<NativeError> failure) : error(std::move(failure.error)) {}  // NOLINT implicit
  explicit operator bool() const { return !error; }
  std::optional<NativeError> error;
};

// Returns the bare failure, which converts both to Status and to any NativeResult, so phases of
// either return type share it.
util::Unexpected<NativeError> fail_with(NativeError error) { return native::native_failure(std::move(error)); }
using native::itinerary::RouteItem;
namespace build_index = native::build_index;

// Infinity lets a later std::min take any real cap without a special case for "none yet".
constexpr double kNoCap = std::numeric_limits<double>::infinity();
// The route is read this far beyond the horizon, so that the cached items serve the next ticks
// until the truck has driven half a horizon on; without it every tick would read again.
constexpr double kRouteReadAhead = 1.5;
constexpr double kItemJoin = 0.2;             // m between consecutive route items
constexpr double kTakeWheelOffset = 3.5;      // m off the lane line
constexpr double kTakeWheelHeadingDot = 0.55;  // ~56.6°
constexpr double kRecenterOffset = 0.85;      // m
constexpr double kOpenRoadNavDistance = 45.0;  // m: closer to the destination no creep
constexpr double kCreepMinDistance = 15.0;    // m of path below which no creep
constexpr double kPathEndSlack = 0.75;        // m of path left: the end of the lanes
// The route is dropped when the navigation distance grew by more than this since the read.
constexpr double kRouteGrowthShare = 0.03;
constexpr double kRouteGrowthFloor = 5.0;  // m

using gps_drive::has_company_entry;
using gps_drive::has_path_end;
using gps_drive::lanes_length;

// The wait cap at the end of d metres of path: the stop speed, or the creep floor when higher,
// but never a floor the truck could not stop from within d.
double wait_cap(double creep, double d, double v) {
  // With d = 16, v = 10 and a creep of 5.5, the stop speed is 2 and the ceiling about 6.3, so the
  // cap is 5.5. With d = 20 and v = 5 the stop speed of about 6.2 is the higher one and wins.
  return std::max(std::min(creep, gps_drive::creep_ceiling(d)), gps_drive::stop_within(d, v));
}

// No memory and no destination both give an empty value, which compares equal to an empty value
// stored with the cached route.
std::optional<std::string> destination_id(const GpsDriveMemory* memory) {
  if (!memory || !memory->traffic.destination) return std::nullopt;
  return memory->traffic.destination->id;
}

// The step's working values and its phases, in the order the step runs them.
class LanePathStep {
 public:
  // Holds references to nearly everything it is given, so the arguments must outlive the object.
  // One object serves one step; its members start from their defaults and are not reset by run().
  LanePathStep(const native::NativeRead& reader, const native::VerifiedBuild& build, const shm::TelemetrySnapshot& f,
               const GpsStepInputs& inputs, GpsDriveMemory* memory, native::ItineraryCache& cache, double now,
               const std::function<void()>& race_hook)
      : reader_(reader), build_(build), f_(f), inputs_(inputs), memory_(memory), cache_(cache), now_(now),
        race_hook_(race_hook) {}

  NativeResult<GpsStepOutput> run();

 private:
  const native::GameBuild& game() const { return *build_.build; }
  // Gives 0 when the build lists no address for the class. Callers must test for 0 themselves, or
  // an object whose class word is 0 would seem to match.
  std::uint64_t class_word(std::size_t index) const {
    const std::uint64_t rva = game().relative_addresses[index];
    return rva == 0 ? 0 : build_.module_base + rva;
  }
  double path_length() const { return lanes_length(path_, t_); }
  // The path length that counts toward L: lanes of an unverified junction plan, and what follows
  // them, do not.
  double counted_length() const {
    // The index is clamped because the lane-change code may have shortened path_ since it was set.
    if (!unverified_from_) return path_length();
    return lanes_length(std::span<const LaneCurve>(path_).first(std::min(*unverified_from_, path_.size())), t_);
  }
  bool connected() const { return native::itinerary::check_chain_connected(path_); }
  bool open_road() const { return nav_ > kOpenRoadNavDistance; }
  // At 3 m/s the inner value is 5.5 and at 9 m/s it is 9; the tuning value then limits it from
  // above.
  double open_road_floor() const { return std::min(tuning_.open_road_wait_floor_min_ms, std::max(v_, 5.5)); }
  gps_drive::LaneExtendContext extend_context() const {
    return {&reader_, build_.module_base, build_.build, &player_, vehicle_mask_};
  }
  // Grows path_ itself, so a length measured before the call is out of date afterwards. Callers
  // measure again before they derive a cap.
  bool extend(double limit, bool junction_first, std::uint64_t junction, std::span<const RouteItem> route) {
    double walked = path_length();
    return gps_drive::extend_lane_path(extend_context(), path_, walked, limit, junction_first, junction, route,
                                       flagged_);
  }
  std::span<const RouteItem> route_after_path() const {
    return gps_drive::route_after_lane(path_, path_.size(), route_.items);
  }
  // An index at or past the end gives an empty span. Callers rely on this, because both "not
  // found" and the item after the last one arrive here as such an index.
  std::span<const RouteItem> route_from(std::size_t index) const {
    const std::span<const RouteItem> all(route_.items);
    return index < all.size() ? all.subspan(index) : std::span<const RouteItem>{};
  }

  Status read_player();
  Status keep_maneuver_books();
  Status read_trailer_chain();
  Status read_route();
  Status track_lane();
  Status walk_junction_lanes();
  Status path_on_junction_lanes();
  Status path_on_road_lanes();
  void wait_for_a_short_path();
  NativeResult<bool> plan_junction(std::size_t junction_index);
  void wait_after_junction_failure(std::uint64_t junction, std::size_t after);
  Status lane_changes();
  void trade_working_values(LaneChangeStep& s);
  void cut_at_company_entry();
  Status holds_and_recentre();
  Status recheck_cursor();
  NativeResult<GpsStepOutput> finish();
  std::string chosen_word(const std::string& steering_word) const;

  const native::NativeRead& reader_;
  const native::VerifiedBuild& build_;
  const shm::TelemetrySnapshot& f_;
  const GpsStepInputs& inputs_;
  GpsDriveMemory* memory_;
  native::ItineraryCache& cache_;
  const double now_;
  const std::function<void()>& race_hook_;

  config::TuningConfig tuning_;
  std::uint8_t tier_ = 2;
  std::uint32_t vehicle_mask_ = 64;
  double v_ = 0, vmax_ = 0, nav_ = 0, horizon_h_ = 0, horizon_l_ = 0;

  native::itinerary::PlayerLane player_;
  std::uint64_t registry_ = 0;
  LaneCurve truck_lane_;
  // How far the tracked lane lies beside the lane the running manoeuvre started from: its offset
  // once its target lane stands in for the truck's lane, else 0.
  double lane_shift_ = 0;
  double along_ = 0;
  bool road_lane_ = false, junction_lane_ = false;

  native::itinerary::GpsRoute route_;

  // Set as soon as the junction walk is tried, even if it finds nothing. It selects the junction
  // path builder in run() and prolongs the turn hold, so it does not mean that walk_ has a value.
  bool walk_ran_ = false;
  std::optional<native::itinerary::LanesAhead> walk_;
  // The walk's tolerated error. The step goes on along the truck's lane, and the error later
  // decides the wait word and marks the junction as unresolved.
  std::optional<NativeError> kept_error_;
  bool located_by_walk_ = false;
  std::size_t located_index_ = 0;  // of the truck's lane among the walk's lanes

  double t_ = 0;
  double x_ = 0;  // off the lane line, positive right

  std::vector<LaneCurve> path_;
  std::vector<LaneCurve> route_lanes_;
  // Index into path_ of the first lane from an unverified junction plan; everything from there on
  // is left out of counted_length.
  std::optional<std::size_t> unverified_from_;
  // Index into route_.items of the last item the path covers. Extensions continue from the item
  // after it.
  std::optional<std::size_t> last_walked_;
  double cap_ = kNoCap;
  bool wait_route_ = false, wait_match_ = false, check_lane_ = false, company_ = false;
  bool flagged_ = false;
  bool recenter_ = false;
  bool route_change_pending_ = false;
  // Empty means the truck just follows its lanes; a value is the sideways target handed to the
  // steering law and turns off recentring.
  std::optional<double> lateral_target_;
  // Set by plan_junction when the truck must change lanes before the junction, and consumed by the
  // lane-change decisions.
  std::optional<RouteMergeNeed> route_merge_;
  bool turn_hold_ = false, recenter_hold_ = false;
};

// Fixes the vehicle, its lane and its lane class for the whole step. recheck_cursor later compares
// the game's current lane with the address stored here.
Status LanePathStep::read_player() {
  const auto registry = reader_.read_address(build_.module_base + game().relative_addresses[build_index::kTrafficRegistry]);
  if (!registry) return fail_with(registry.error());
  registry_ = *registry;
  // The player's lane starts from the registry word just read.
  auto player =
      native::itinerary::read_player_lane(reader_, build_.module_base, game(), registry, f_.pos_x, f_.pos_y, f_.pos_z);
  if (!player) return fail_with(player.error());
  player_ = std::move(*player);
  truck_lane_ = player_.lane;
  along_ = player_.distance_along_lane;
  // The test against 0 matters: class_word gives 0 for a class the build does not list, and a lane
  // class of 0 would otherwise equal it. When neither flag is set, the lane gets no handover and
  // no junction walk.
  road_lane_ = player_.lane_class == class_word(build_index::kRoadLaneClass) && player_.lane_class != 0;
  junction_lane_ = player_.lane_class == class_word(build_index::kJunctionLaneClass) && player_.lane_class != 0;
  return std::nullopt;
}

// Needs memory_, which keep_maneuver_books has checked before it calls this. The length stored
// here feeds the look-ahead of the junction walk and the junction plan.
Status LanePathStep::read_trailer_chain() {
  const std::uint64_t trailer_class = class_word(build_index::kTrailerProxyClass);
  const auto chain = native::awareness::read_trailer_chain(reader_, player_.vehicle_address, player_.record,
                                                           trailer_class != 0, trailer_class);
  if (!chain) return fail_with(chain.error());
  const auto length = native::awareness::measure_trailer_chain(chain->units, chain->complete);
  if (!length) return fail_with(length.error());
  memory_->chain_complete = chain->complete;
  memory_->chain_length_m = *length;
  return std::nullopt;
}

// Brings the stored manoeuvre in line with the lane the truck is on now, and may replace
// truck_lane_ with the manoeuvre's target lane. It must follow read_player and precede the
// tracking, which projects the truck onto whichever lane is left here. Without memory there is
// nothing to keep.
Status LanePathStep::keep_maneuver_books() {
  if (!memory_) return {};
  GpsDriveMemory& m = *memory_;
  m.signal_side.reset();
  // With lane changes switched off, any running manoeuvre is dropped at once. This return and the
  // one for a lane off the road also skip the trailer read, so the stored chain length is not
  // refreshed by it.
  if (!inputs_.lane_changes_allowed) {
    m.soft_reset();
    return std::nullopt;
  }
  if (!road_lane_) {
    if (m.maneuver_active) {
      m.soft_reset();
    } else if (m.pass_origin) {
      gps_drive::clear_pass(m);
    }
    return std::nullopt;
  }
  // A manoeuvre recorded by another game process or session is neither advanced nor checked
  // against this session's lane addresses.
  const bool owned = m.maneuver_owner && m.maneuver_owner->game_process_id == f_.game_process_id &&
                     m.maneuver_owner->session_id == f_.session_id;
  if (m.maneuver_active && owned) {
    if (m.maneuver_reference_lane) {
      const shm::LaneCurve& ref = m.maneuver_reference_lane->geometry;
      const shm::LaneCurve& own = truck_lane_.geometry;
      // The truck has driven onto the next road piece when its lane no longer starts where the
      // reference lane does, but starts where that lane ends, within 0.3 m. The stored lanes are
      // then moved forward before the neighbour is looked up.
      if (util::planar_distance(own.start, ref.start) > 0.3 && util::planar_distance(ref.end, own.start) <= 0.3) {
        const auto advanced = gps_drive::advance_maneuver_lane(
            m, gps_drive::GameLaneAccess{reader_, build_.module_base, *build_.build}, player_.lane_address,
            truck_lane_);
        if (advanced) return fail_with(*advanced);
      }
    }
    const auto target = lane_maneuvers::find_neighbour_lane(reader_, build_.module_base, *build_.build,
                                                            m.maneuver_lane, m.maneuver_offset_m);
    // During a move the truck may be on the lane it started from or on the target beside it. Any
    // other lane, or no target at all, ends the step with CheckLane.
    if (!target || (target->address != player_.lane_address && player_.lane_address != m.maneuver_lane))
      return fail_with(NativeErrorKind::CheckLane);
    if (target->address == player_.lane_address)
      gps_drive::refine_maneuver_offset(m, truck_lane_.geometry.lateral_offset);
  }
  if (auto substitute = gps_drive::maneuver_target(m, truck_lane_, f_, now_, f_.game_process_id, f_.session_id)) {
    // Must be taken before the move on the next line empties the substitute. A reference lane at
    // 1.75 and a target lane at 5.5 give a shift of 3.75.
    lane_shift_ = substitute->geometry.lateral_offset - m.maneuver_reference_lane->geometry.lateral_offset;
    truck_lane_ = std::move(*substitute);
  }
  // With no move running, the lane a pass began on is forgotten once it lies more than 5.2 m to
  // the side or 45 s have gone by since the manoeuvre started.
  if (!m.maneuver_active && m.pass_origin &&
      (std::abs(m.pass_origin->origin_offset_m - truck_lane_.geometry.lateral_offset) > 5.2 ||
       now_ - m.maneuver_started_at > 45))
    gps_drive::clear_pass(m);
  return read_trailer_chain();
}

// Fills route_ from the cached items when they still fit, else from the game. It leaves route_
// empty, without an error, while the game is rerouting.
Status LanePathStep::read_route() {
  const shm::Vec2 truck{f_.pos_x, f_.pos_z};
  const std::optional<std::string> destination = destination_id(memory_);
  if (cache_.cached_route_items) {
    // A route read for a destination nearer than now, or for another destination, is not this
    // route any more, however close the truck still is to its items.
    const double read_at = cache_.cached_route_nav_distance_m;
    // Driving along the route shrinks the navigation distance, so growth hints at a new route. A
    // read at 100 m tolerates 5 m of growth, one at 1000 m tolerates 30 m.
    const bool grown = nav_ - read_at > std::max(kRouteGrowthShare * read_at, kRouteGrowthFloor);
    if (grown || destination != cache_.cached_route_destination) cache_.cached_route_items.reset();
  }
  if (cache_.cached_route_items) {
    const std::vector<RouteItem>& items = *cache_.cached_route_items;
    if (const auto from = gps_drive::reusable_route_window(items, truck, horizon_h_, cache_.cached_route_reaches_end)) {
      route_.items.assign(items.begin() + static_cast<std::ptrdiff_t>(*from), items.end());
      // The place is an index into the items as they were read. After cutting the front off it
      // would point at the wrong one, so the match is left to path_on_road_lanes.
      route_.place.reset();
      // The reused items still run on to the route's end when the read ones did.
      route_.reaches_end = cache_.cached_route_reaches_end;
      return std::nullopt;
    }
  }
  auto read = native::itinerary::read_gps_route(reader_, build_.module_base, game(), nav_,
                                                horizon_h_ * kRouteReadAhead, truck,
                                                memory_ ? &memory_->route_reader : nullptr);
  if (!read) {
    // Rerouting is a passing state: the old items are dropped, since they belong to the route
    // being replaced, and the step continues with an empty route.
    if (read.error().kind() != NativeErrorKind::Rerouting) return fail_with(read.error());
    route_ = {};
    cache_.cached_route_items.reset();
    return std::nullopt;
  }
  route_ = std::move(*read);
  // The complete read is cached, not a window cut from it. The distance and destination stored
  // with it stay unchanged while the items are reused, so growth is measured from the moment of
  // the read.
  cache_.cached_route_items = route_.items;
  cache_.cached_route_reaches_end = route_.reaches_end;
  cache_.cached_route_nav_distance_m = nav_;
  cache_.cached_route_destination = destination;
  return std::nullopt;
}

Status LanePathStep::walk_junction_lanes() {
  walk_ran_ = true;
  const double chain = memory_ ? memory_->chain_length_m : 15.0;
  // At 20 m/s with a 15 m chain the walk looks 70 + 15 = 85 m ahead; below about 4.3 m/s the speed
  // part stays at 15 m.
  const double horizon = std::max(3.5 * vmax_, 15.0) + chain;
  native::itinerary::TruckMotion motion;
  motion.x = f_.pos_x;
  motion.z = f_.pos_z;
  motion.heading = f_.heading;
  motion.speed = v_;
  motion.yaw_known = inputs_.yaw_rate.has_value();
  motion.yaw_rate = inputs_.yaw_rate.value_or(0);
  motion.steering_input = f_.input_steering;
  auto walk = native::itinerary::walk_lanes_ahead(reader_, player_.lane_address, truck_lane_, route_, motion, horizon,
                                                  vehicle_mask_);
  if (!walk) {
    const NativeErrorKind kind = walk.error().kind();
    // Only these three answers, and only when no memory read failed, mean that the walk found no
    // fitting way. Anything else ends the step.
    if (walk.error().memory() ||
        (kind != NativeErrorKind::NoMatch && kind != NativeErrorKind::OffRoute && kind != NativeErrorKind::TakeWheel))
      return fail_with(walk.error());
    kept_error_ = walk.error();
    return std::nullopt;
  }
  if (walk->lanes.empty()) return {};
  walk_ = std::move(*walk);
  // The walk has already placed the truck on its first lane. Taking over both lane and parameter
  // lets track_lane skip its own projection, which would start from the lane the game reported.
  if (walk_->param) {
    truck_lane_ = walk_->lanes[0];
    t_ = *walk_->param;
    located_by_walk_ = true;
  }
  return std::nullopt;
}

// Settles which lane the truck is on, its parameter t_ and its sideways distance x_, then checks
// that the truck is close enough and points the right way. A truck outside those limits gets
// TakeWheel instead of a steering value.
Status LanePathStep::track_lane() {
  const bool maneuver = memory_ && memory_->maneuver_active;
  // No handover during a manoeuvre, because truck_lane_ may then be the target lane and not the
  // one at player_.lane_address.
  if (road_lane_ && !maneuver) {
    const auto handed = native::itinerary::hand_over_to_next_lane(reader_, build_.module_base, game(),
                                                                  player_.lane_address, truck_lane_, along_, f_,
                                                                  route_.items, &cache_.road_items);
    if (handed) {
      truck_lane_ = handed->lane;
      along_ = handed->along;
    }
  } else if (junction_lane_) {
    Status walked = walk_junction_lanes();
    if (!walked) return walked;
  }
  if (!located_by_walk_) {
    // A running move widens the search so that a truck part of the way across is still found: an
    // offset of 4.5 gives 5 m, while 3 stays at 4 m.
    const double window = maneuver ? std::max(std::abs(memory_->maneuver_offset_m) + 0.5, 4.0) : 4.0;
    const auto t = native::itinerary::project_point_near(truck_lane_, f_.pos_x, f_.pos_z, along_, window);
    if (t) {
      t_ = *t;
    } else if (walk_ && !walk_->param) {
      const auto place = native::itinerary::locate_on_lane_start(walk_->lanes, walk_->after_stub_lane, f_.pos_x,
                                                                 f_.pos_z, f_.heading);
      if (!place) return fail_with(place.error());
      located_index_ = place->lane;
      truck_lane_ = walk_->lanes[place->lane];
      t_ = place->t;
    } else {
      return fail_with(t.error());
    }
  }
  const auto p = shm::lane_curve_point(truck_lane_.geometry, t_, 0.0);
  if (!p) return fail_with(NativeErrorKind::NoCurve);
  // The cross product of the lane's unit direction and the truck's offset from the lane point. On
  // a lane running towards -z, direction (0, -1), a truck 1 m towards +x gets 0 - 1 * -1 = 1, to
  // the right.
  x_ = (f_.pos_z - p->z) * p->tx - (f_.pos_x - p->x) * p->tz;
  // The manoeuvre's window is measured from the lane it started from, not from its target lane
  // that the step may be tracking instead.
  const double x_from_start = x_ + lane_shift_;
  const bool in_window = maneuver && gps_drive::in_maneuver_window(x_from_start, *memory_);
  if (std::abs(maneuver ? x_from_start : x_) > kTakeWheelOffset && !in_window)
    return fail_with(NativeErrorKind::TakeWheel);
  // Heading is a fraction of a full turn, and heading 0 faces -z. The dot product is the cosine of
  // the angle to the lane; written as !(dot >= limit), the test also refuses NaN.
  const double h = 2 * std::numbers::pi * static_cast<double>(f_.heading);
  const double dot = -std::sin(h) * p->tx - std::cos(h) * p->tz;
  if (!(dot >= kTakeWheelHeadingDot)) return fail_with(NativeErrorKind::TakeWheel);
  return std::nullopt;
}

// Builds the path for a truck inside a junction. With a walk it follows the walk's lanes and then
// the route; without one it has only the truck's own lane and tries to extend that. Both ways end
// in either no cap or a wait.
Status LanePathStep::path_on_junction_lanes() {
  if (walk_) {
    const std::vector<LaneCurve> run = native::itinerary::find_straight_run(walk_->lanes);
    // The straight run may hold fewer lanes than the walk, so the located index is clamped to its
    // last lane. Lanes behind the truck are dropped, which keeps t_ a parameter of path_[0].
    path_.assign(run.begin() + static_cast<std::ptrdiff_t>(std::min(located_index_, run.size() - 1)), run.end());
    // No step after the junction: the route ends in it and the walk's lanes run to its end, where
    // the truck is to stop; nothing lies beyond to extend the path with.
    const bool route_ends = !walk_->next_item;
    // When the route ends here, the index past the last item switches off the route building
    // below.
    const std::size_t from =
        route_ends ? route_.items.size() : gps_drive::find_route_item_index(route_.items, *walk_->next_item);
    bool appended = false;
    if (path_length() < horizon_h_ && from < route_.items.size()) {
      const auto grew = native::itinerary::build_route_lanes(reader_, path_, route_, from, path_length(), horizon_h_,
                                                             game(), build_.module_base, &cache_.road_items,
                                                             vehicle_mask_);
      if (!grew) return fail_with(grew.error());
      appended = *grew;
    }
    if (path_length() < horizon_l_ && !appended && !route_ends && !has_path_end(path_) && open_road())
      extend(horizon_l_, false, 0, route_from(from));
    const double d = path_length();
    // Lanes added from the route lift the cap even when the path is still shorter than the wanted
    // length; a path that was not added to must reach that length. Either way the chain has to be
    // connected.
    if ((appended || d >= horizon_l_) && connected()) {
      cap_ = kNoCap;
      return std::nullopt;
    }
    wait_route_ = true;
    double creep = 0;
    if (!has_company_entry(path_) && open_road() && d > kCreepMinDistance && !flagged_) creep = open_road_floor();
    cap_ = wait_cap(creep, d, v_);
    return std::nullopt;
  }
  // Only a walk that was off the route is shown as a missing match; the other kept errors are
  // shown as waiting for the route.
  wait_match_ = kept_error_ && kept_error_->kind() == NativeErrorKind::OffRoute;
  if (open_road()) extend(horizon_l_, false, 0, route_after_path());
  const double d = path_length();
  if (d >= horizon_l_ && connected() && !has_path_end(path_)) {
    cap_ = kNoCap;
    return std::nullopt;
  }
  wait_route_ = true;
  const double creep = open_road() && d > kCreepMinDistance && !flagged_ ? open_road_floor() : 0;
  cap_ = wait_cap(creep, d, v_);
  return std::nullopt;
}

// Handles a junction with no usable plan: it extends the path by other means, junction first, and
// otherwise lets the truck creep up to the end of what is known.
void LanePathStep::wait_after_junction_failure(std::uint64_t junction, std::size_t after) {
  cap_ = kNoCap;
  if (counted_length() < horizon_l_ && open_road()) extend(horizon_l_, true, junction, route_from(after));
  const double d = counted_length();
  if (d >= horizon_l_ && connected() && !has_path_end(path_)) return;
  wait_route_ = true;
  // A narrower creep than on the open road: 3 m/s gives 5.5 and 9 m/s gives 6.5. Near the
  // destination, on a short path or at a company entry it is 0.
  const double creep =
      open_road() && d > kCreepMinDistance && !has_company_entry(path_) ? std::clamp(v_, 5.5, 6.5) : 0.0;
  cap_ = wait_cap(creep, d, v_);
}

// Plans the lanes through route item j, which follows the last lane of path_. It returns true when
// lanes were appended and followed, false when the path stops here or a merge is needed first. The
// road walk ends after it either way and looks only at the error.
NativeResult<bool> LanePathStep::plan_junction(std::size_t j) {
  const RouteItem& junction = route_.items[j];
  // During a lane manoeuvre no junction is planned, because the lane at the end of the path may
  // not be the one the truck arrives on.
  if (memory_ && memory_->has_lane_maneuver()) return false;
  // The route's last step: the route ends in this junction when the items reach its end; when
  // only the read's horizon cut them there, what follows is unknown and the path ends before it.
  const bool route_ends = j + 1 >= route_.items.size();
  if (route_ends) {
    const auto company = native::itinerary::is_company_item(reader_, junction.item);
    if (!company) return fail_with(company.error());
    // The mark is set on the lane before the junction; cut_at_company_entry later ends the path
    // there and lowers the cap to match.
    if (*company) path_.back().company_entry = true;
    if (*company || !native::itinerary::route_ends_in_item(route_, junction.item)) return false;
  }
  // At 20 m/s with a 15 m chain this looks 15 + 36 = 51 m past the junction; up to 10 m/s the
  // speed part stays at 18.
  const double look = (memory_ ? memory_->chain_length_m : 15.0) + std::max(1.8 * vmax_, 18.0);
  const auto plan =
      route_ends ? native::itinerary::plan_lanes_to_route_end(reader_, path_.back(), route_, vehicle_mask_, tier_)
                 : native::itinerary::plan_lanes_through_junction_any_mode(reader_, junction.item, path_.back(),
                                                                           junction.end.x, junction.end.z,
                                                                           route_.items[j + 1], route_, j + 1, look,
                                                                           vehicle_mask_, tier_);
  if (!plan) {
    const NativeErrorKind kind = plan.error().kind();
    if (kind == NativeErrorKind::CompanyEntry && !plan.error().memory()) {
      path_.back().company_entry = true;
      cap_ = kNoCap;
      return false;
    }
    const bool lane_change_error = !plan.error().memory() && (kind == NativeErrorKind::NoMatch ||
                                                              kind == NativeErrorKind::OffRoute ||
                                                              kind == NativeErrorKind::TakeWheel);
    // The lane leads nowhere useful, but a neighbouring one might. The search tells how far to the
    // side such an entry lies. A junction that ends the route is left out, since there is no
    // items[j + 1] to aim at.
    if (lane_change_error && memory_ && inputs_.lane_changes_allowed && !route_ends) {
      const auto offset = native::itinerary::find_junction_paths_to_point(
          reader_, junction.item, path_.back(), junction.end.x, junction.end.z, route_.items[j + 1], vehicle_mask_);
      if (!offset) return fail_with(offset.error());
      if (*offset) {
        route_merge_ = RouteMergeNeed{junction.item, j + 1, {}, **offset, true};
        return false;
      }
    }
    wait_after_junction_failure(junction.item, j + 1);
    return false;
  }
  // A plan that touches a company lane is not followed at all, not even the lanes before it; the
  // path ends at the entry.
  if (std::any_of(plan->lanes.begin(), plan->lanes.end(), [](const LaneCurve& l) { return l.company_lane; })) {
    path_.back().company_entry = true;
    return false;
  }
  // The plan starts too far beside the truck's lane to be joined directly. Its lanes are handed on
  // with the merge need instead of being appended, which would put a sideways jump into the path.
  if (std::abs(plan->entry_offset) > gps_drive::kMergeOffsetThreshold) {
    route_merge_ = RouteMergeNeed{junction.item, j + 1, plan->lanes, plan->entry_offset, false};
    return false;
  }
  // An unverified plan is followed as the best there is, but nothing from it on counts as known
  // road: the truck nears the junction as at the end of its lanes.
  if (!plan->verified && !unverified_from_) unverified_from_ = path_.size();
  if (lateral_target_) {
    path_.insert(path_.end(), plan->lanes.begin(), plan->lanes.end());
    return false;
  }
  // Route lanes beyond the junction are built only if the junction's lanes join up with the path;
  // otherwise the path ends with them.
  const std::vector<LaneCurve> run = native::itinerary::find_straight_run(plan->lanes);
  path_.insert(path_.end(), run.begin(), run.end());
  if (connected()) {
    const auto grew = native::itinerary::build_route_lanes(reader_, path_, route_, j + 1, path_length(), horizon_h_,
                                                           game(), build_.module_base, &cache_.road_items,
                                                           vehicle_mask_);
    if (!grew) return fail_with(grew.error());
  }
  return true;
}

// Builds the path for a truck on a road: it finds the route item the truck's lane belongs to, then
// joins road after road up to the horizon. The first junction is handed to plan_junction and ends
// the walk, as does a join that cannot be made.
Status LanePathStep::path_on_road_lanes() {
  std::vector<RouteItem>& items = route_.items;
  const std::vector<std::size_t> candidates = gps_drive::matching_route_items(
      items, truck_lane_.geometry.start, truck_lane_.geometry.end, f_, t_);
  std::optional<std::size_t> matched;
  if (!candidates.empty()) {
    // Several items can fit the same lane, for instance where a route passes a road twice. The
    // place found by the route read decides if it is among them, else the first fit.
    matched = candidates.front();
    if (route_.place && std::find(candidates.begin(), candidates.end(), *route_.place) != candidates.end())
      matched = route_.place;
  }
  if (!matched) {
    // With no route at all (the game reroutes) there is nothing to match: the wait is for the
    // route, not for a match.
    wait_match_ = !items.empty();
    cap_ = kNoCap;
    // The truck may be just before the route's first item. Either a connecting road or the truck's
    // own lane is then put in front of the items. This shifts all indices by one, which is
    // harmless only because no place is set.
    if (!items.empty() && !route_.place) {
      const auto next = native::itinerary::continue_onto_next_road(
          reader_, game(), build_.module_base, {player_.vehicle_address, player_.lane_address}, truck_lane_, items,
          &cache_.road_items);
      if (!next) return fail_with(next.error());
      if (*next) {
        items.insert(items.begin(), (*next)->item);
        matched = 0;
      } else if (items.size() >= 2 && util::planar_distance(items[0].start, truck_lane_.geometry.end) <= kItemJoin) {
        const auto h0 = shm::lane_curve_height(truck_lane_.geometry, 0.0);
        const auto h1 = shm::lane_curve_height(truck_lane_.geometry, 1.0);
        // Meeting in plan view is not enough: a road on a bridge could end above the junction. The
        // heights must agree within 0.5 m too.
        if (h0 && h1 && std::abs(*h1 - items[0].start_y) <= 0.5 && gps_drive::is_prefab_item(reader_, items[0].item)) {
          const auto way = native::itinerary::route_through_junction(reader_, items[0].item, truck_lane_,
                                                                     items[0].end, items[1], vehicle_mask_,
                                                                     native::itinerary::JunctionMode::Tight);
          if (way && !way->lanes.empty()) {
            // Stands for the truck's own lane and carries item address 0, so the caching below,
            // which needs a real item, skips it. The route found is only proof that the junction
            // can be entered; plan_junction plans it again.
            items.insert(items.begin(),
                         RouteItem{truck_lane_.geometry.start, truck_lane_.geometry.end, 0, *h0, *h1});
            matched = 0;
          }
        }
      }
    }
  }
  if (matched) {
    const RouteItem& item = items[*matched];
    const shm::LaneCurve& g = truck_lane_.geometry;
    const auto h0 = shm::lane_curve_height(g, 0.0);
    const auto h1 = shm::lane_curve_height(g, 1.0);
    // The road's data is cached only when lane and item coincide at both ends in plan view and in
    // height. A looser match could store the data under the wrong road.
    if (item.item != 0 && truck_lane_.vehicle_lane && g.offset_change != 0 && util::planar_distance(g.start, item.start) <= 0.05 &&
        util::planar_distance(g.end, item.end) <= 0.05 && h0 && h1 && std::abs(*h0 - item.start_y) <= 0.1 &&
        std::abs(*h1 - item.end_y) <= 0.1) {
      const auto bits = reader_.read_u32(player_.lane_address + native::itinerary::kGameLaneBitsOffset);
      if (!bits) return fail_with(bits.error());
      const auto info =
          native::itinerary::read_road_item_info(reader_, game(), static_cast<std::uint16_t>(*bits & 0xFFFF), item);
      if (!info) return fail_with(info.error());
      if (*info) {
        // The lane bits and road data were read after the lane address. Reading the address again
        // makes sure they belong to the lane the vehicle is still on; if not, nothing is cached
        // and the step goes on.
        const auto still = reader_.read_address(player_.vehicle_address + native::itinerary::kLaneRecordLaneOffset);
        if (!still) return fail_with(still.error());
        if (*still == player_.lane_address) native::itinerary::cache_road_item(cache_.road_items, **info, truck_lane_);
      }
    }
    std::size_t cur = *matched;
    last_walked_ = cur;
    // The roads ahead joined in earlier cycles, their words read again in one copy.
    native::itinerary::KeptRoadJoins& kept = cache_.road_joins;
    // Must come before the first find below, so that a join kept from an earlier step is used only
    // after its source words were looked at again in this process.
    kept.confirm(reader_, f_.game_process_id, std::span(items).subspan(cur));
    while (path_length() < horizon_h_ && cur + 1 < items.size()) {
      const std::size_t next = cur + 1;
      // Items more than 0.2 m apart are not continuous, so the path ends here and the missing
      // length is dealt with as a wait.
      if (util::planar_distance(items[next].start, items[cur].end) > kItemJoin) break;
      // Beyond the truck's own lane a join rests on the two roads alone (no game lane).
      const bool keepable = path_.size() > 1;
      // A kept join skips the type check and all reading for this pair. That works because joins
      // are stored only below the junction branch, so a kept pair has no junction as its second
      // item.
      if (const LaneCurve* again = keepable ? kept.find(items[cur], items[next], path_.back()) : nullptr) {
        path_.push_back(*again);
        route_lanes_.push_back(*again);
        cur = next;
        last_walked_ = cur;
        continue;
      }
      if (gps_drive::is_prefab_item(reader_, items[next].item)) {
        const auto planned = plan_junction(next);
        if (!planned) return fail_with(planned.error());
        break;
      }
      // Read before the join: a change after it shows in the next cycle's look.
      auto words = keepable ? native::itinerary::read_road_join_words(reader_, items[cur], items[next]) : std::nullopt;
      auto lane = native::itinerary::connect_route_items(reader_, game(), build_.module_base, true,
                                                         player_.vehicle_address, path_.size() == 1,
                                                         player_.lane_address, path_.back(), items[cur], items[next],
                                                         false, &cache_.road_items);
      if (!lane) return fail_with(lane.error());
      std::optional<LaneCurve> joined = std::move(*lane);
      // Stored before the fallback below runs, so only joins read from the game are kept; fallback
      // joins are built anew each step. It must also come before joined is moved into the path.
      if (joined && words) kept.keep(items[cur], items[next], path_.back(), *joined, std::move(*words));
      if (!joined && tuning_.road_seam_fallback) {
        joined = native::itinerary::join_split_road_lane(path_.back(), items[cur], items[next]);
        if (!joined && gps_drive::is_road_item(reader_, items[cur].item) && gps_drive::is_road_item(reader_, items[next].item)) {
          const auto look_a = reader_.read_u8(items[cur].item + native::itinerary::kRoadFlagsHighOffset);
          const auto look_b = reader_.read_u8(items[next].item + native::itinerary::kRoadFlagsHighOffset);
          // The exclusive or leaves a 1 where the bytes differ, and only the top bit is looked at.
          // 0x81 and 0x93 differ by 0x12 and pass; 0x81 and 0x13 differ by 0x92 and do not.
          if (look_a && look_b && ((*look_a ^ *look_b) & 0x80) == 0) {
            const auto made = native::itinerary::make_road_lane_curve(reader_, items[next], path_.back(),
                                                                      native::itinerary::JunctionMode::Loose);
            if (!made) return fail_with(made.error());
            if (*made) {
              // The made curve is tried on a separate pair first, so path_ stays untouched if it
              // does not connect.
              const std::vector<LaneCurve> pair{path_.back(), **made};
              if (native::itinerary::check_chain_connected(pair)) joined = std::move(**made);
            }
          }
        }
      }
      // A join that cannot be made is not an error; the path ends with the current item.
      if (!joined) break;
      path_.push_back(*joined);
      route_lanes_.push_back(std::move(*joined));
      cur = next;
      last_walked_ = cur;
    }
  }
  // A pending merge holds the wait back, because the lane-change decisions may still replace the
  // path. lane_changes catches up on it if they do not.
  if (!route_merge_ && !check_lane_) wait_for_a_short_path();
  return std::nullopt;
}

// After the road walk: a path shorter than L is extended, or the truck waits for the route at its
// end.
void LanePathStep::wait_for_a_short_path() {
  if (counted_length() >= horizon_l_) return;
  const std::vector<RouteItem>& items = route_.items;
  // Continues after the last item walked. If none was matched, all items are offered.
  if (!has_company_entry(path_) && open_road())
    extend(horizon_l_, false, 0, last_walked_ ? route_from(*last_walked_ + 1) : std::span<const RouteItem>(items));
  const double d = counted_length();
  if (d >= horizon_l_ && connected() && !has_path_end(path_)) {
    wait_route_ = false;
    cap_ = kNoCap;
  } else {
    wait_route_ = true;
    double creep = 0;
    if (!has_company_entry(path_) && open_road() && d > kCreepMinDistance && !flagged_) creep = open_road_floor();
    // Takes the lower value, because a junction failure earlier in the same step may already have
    // set a cap.
    cap_ = std::min(cap_, wait_cap(creep, d, v_));
  }
}

// Hands the values the lateral decisions may change over to them, and (called again) takes them
// back.
void LanePathStep::trade_working_values(LaneChangeStep& s) {
  // Swapping makes the second call undo the first. Between the two calls the members hold the
  // LaneChangeStep's initial values and must not be used. A new value the decisions may change
  // needs its own pair here, or the change is lost.
  std::swap(path_, s.path);
  std::swap(route_lanes_, s.route_lanes);
  std::swap(cap_, s.cap);
  std::swap(wait_route_, s.wait_route);
  std::swap(wait_match_, s.wait_match);
  std::swap(check_lane_, s.check_lane);
  std::swap(company_, s.company);
  std::swap(lateral_target_, s.lateral_target);
  std::swap(route_merge_, s.route_merge);
  std::swap(route_change_pending_, s.route_change_pending);
}

Status LanePathStep::lane_changes() {
  LaneChangeStep s;
  s.reader = &reader_;
  s.build = build_;
  s.telemetry = &f_;
  s.inputs = &inputs_;
  s.memory = memory_;
  s.player = &player_;
  s.truck_lane = &truck_lane_;
  s.route = &route_;
  s.registry = registry_;
  s.road_lane = road_lane_;
  s.last_walked_item = last_walked_;
  s.vehicle_mask = vehicle_mask_;
  s.now = now_;
  s.t = t_;
  s.lane_horizon_m = horizon_l_;
  s.walk_ran = walk_ran_;
  s.flagged_road_ahead = flagged_;
  // Read before the swap, which empties route_merge_ on this side.
  const bool merge_handed_over = route_merge_.has_value();
  trade_working_values(s);
  const std::optional<NativeError> decided = gps_drive::decide_lane_changes(s);
  trade_working_values(s);
  // The decisions may have cut or replaced the path. An index at or past its end no longer marks a
  // lane, so the whole path counts again.
  if (unverified_from_ && *unverified_from_ >= path_.size()) unverified_from_.reset();
  if (decided) return fail_with(*decided);
  // A merge need that came to nothing this step (none needed after all, or none possible on this
  // path) leaves the path as the walk built it: it gets the wait the walk held back for the
  // merge, so the truck does not run on to the end of its lanes uncapped. Never a higher cap.
  if (merge_handed_over && !route_change_pending_ && !check_lane_) {
    const double cap = cap_;
    wait_for_a_short_path();
    cap_ = std::min(cap_, cap);
  }
  return {};
}

// Ends the path with the first lane marked as a company entry and caps the speed for a stop before
// its end.
void LanePathStep::cut_at_company_entry() {
  const auto it = std::find_if(path_.begin(), path_.end(), [](const LaneCurve& l) { return l.company_entry; });
  if (it == path_.end()) return;
  path_.erase(it + 1, path_.end());
  const double e = path_length();
  // Ten metres are taken off on top of the 6 m inside stop_within, so the speed reaches 0 about 16
  // m before the end. With 60 m left at 10 m/s the cap is about 11.8 m/s.
  cap_ = std::min(cap_, gps_drive::stop_within(std::max(e - 10, 0.0), v_));
  company_ = true;
}

// Updates the turn hold, which tells the departure check that the truck is still settling, and
// then decides whether a truck far off its line needs the recentring turn.
Status LanePathStep::holds_and_recentre() {
  const double wheelbase = memory_ && memory_->wheelbase_m > 0 ? memory_->wheelbase_m : 4.0;
  const bool long_truck = inputs_.vehicle_kind == "truck" && wheelbase > 4.8;
  if (memory_) {
    if (!route_change_pending_ && !walk_ran_) {
      turn_hold_ = memory_->turn_hold_until >= now_;
    } else {
      // While a route change is pending or a junction walk ran, each step pushes the end of the
      // hold out by 2 s, or 4 s for a long truck. The maximum keeps a later end that was already
      // set.
      memory_->turn_hold_until = std::max(memory_->turn_hold_until, now_ + (long_truck ? 4.0 : 2.0));
      turn_hold_ = true;
    }
    recenter_hold_ = now_ <= memory_->recenter_hold_until;
  }
  // No recentring during a sideways move, where distance from the line is intended, nor within
  // 0.85 m. The negated comparison also leaves a NaN distance alone.
  if (lateral_target_ || !(std::abs(x_) > kRecenterOffset)) return {};
  gps_drive::LaneDepartureInput in;
  in.x = f_.pos_x;
  in.z = f_.pos_z;
  in.heading = f_.heading;
  in.speed = v_;
  in.yaw_rate = inputs_.yaw_rate;
  in.steering_input = f_.input_steering;
  in.lateral_m = x_;
  in.recovering = turn_hold_ || route_change_pending_ || walk_ran_;
  in.second_hold = recenter_hold_;
  in.long_truck = long_truck;
  in.check_pending = check_lane_ || wait_match_;
  in.lat_limit_m = tuning_.lane_departure_lat_m;
  in.long_wb_lat_limit_m = tuning_.lane_departure_long_wb_lat_m;
  in.coach_turn_limit_m = tuning_.lane_departure_coach_turn_m;
  const auto recentre = gps_drive::check_lane_departure(path_, t_, in);
  if (!recentre) return fail_with(recentre.error());
  recenter_ = *recentre;
  return std::nullopt;
}

// The step's reads happen one after another while the game runs on. If the vehicle has changed
// lanes since read_player, the path belongs to the old lane and the step fails instead of steering
// by it.
Status LanePathStep::recheck_cursor() {
  // Runs right before the second read, so a caller can change the lane at exactly this point.
  if (race_hook_) race_hook_();
  const auto cursor = reader_.read_address(player_.vehicle_address + native::itinerary::kLaneRecordLaneOffset);
  if (!cursor) return fail_with(cursor.error());
  if (*cursor != player_.lane_address) return fail_with(NativeErrorKind::LaneCursorChanged);
  // Cleared only after the lane check has passed and when no lane check is pending, so a step that
  // fails leaves the merge timer running.
  if (memory_ && !check_lane_) {
    memory_->merge_need_since.reset();
    memory_->merge_need_key.reset();
  }
  return std::nullopt;
}

// Picks one word by rank: the recentring turn first, then company entry, lane check, missing match
// and missing route. The steering law's own word shows only when none of these applies.
std::string LanePathStep::chosen_word(const std::string& steering_word) const {
  if (recenter_) return "RECENTER TURN";
  if (!company_ && !wait_match_ && !wait_route_) return check_lane_ ? "CHECK LANE" : steering_word;
  if (company_) return "COMPANY ENTRY";
  if (check_lane_) return "CHECK LANE";
  if (wait_match_) return "WAIT MATCH";
  return "WAIT ROUTE";
}

NativeResult<GpsStepOutput> LanePathStep::finish() {
  const bool waiting = check_lane_ || wait_route_ || wait_match_;
  double d = path_length();
  // A waiting truck at the very end of its path gets one more try at an extension, as long as it
  // is not close to the destination or at a company entry.
  if (waiting && !company_ && d < kPathEndSlack && open_road()) {
    if (extend(horizon_l_, false, 0, route_after_path())) {
      d = path_length();
      // Only a full stop is lifted, and only with at least 15 m of new path; at 15 m the ceiling
      // is 6 m/s. A cap above zero is left as it was.
      if (d >= kCreepMinDistance && cap_ == 0 && !flagged_)
        cap_ = std::min(open_road_floor(), gps_drive::creep_ceiling(d));
    }
  }
  GpsStepOutput out;
  out.lanes = path_;
  out.lane_t = t_;
  out.junction_unresolved = walk_ran_ && (!walk_ || kept_error_);
  out.flagged_road_ahead = flagged_;
  if (waiting && d < kPathEndSlack) {
    // The end of the known lanes: stop here, whatever the speed. Rolling on with the wheel centred
    // would leave the road; the control step bridges a gap with its remembered route if it can.
    out.steer = 0.0;
    out.state = company_ ? "COMPANY ENTRY" : check_lane_ ? "CHECK LANE" : wait_match_ ? "WAIT MATCH" : "WAIT ROUTE";
    out.speed_cap_ms = 0;
    return out;
  }

  SteerContext context;
  context.yaw_rate = inputs_.yaw_rate;
  context.swing_length_m = 0;  // the traffic snapshot's player view carries no swing length
  context.wheelbase_m = memory_ && memory_->wheelbase_m > 0 ? memory_->wheelbase_m : 4.0;
  context.trailer_axle_m = memory_ ? memory_->trailer_axle_m : 0.0;
  context.car_mode = f_.game_id == "ats" && inputs_.vehicle_kind == "car";
  // The length needed grows with speed between 5 and 19 m: at 20 m/s it is 11.2 + 4 = 15.2 m.
  context.path_complete = walk_ran_ && d >= std::clamp(0.56 * std::max(v_, 0.0) + 4, 5.0, 19.0) && connected();
  context.fh_2024_mode =
      f_.game_id == "eut2" && inputs_.vehicle_kind == "truck" && f_.truck_id == "vehicle.volvo.fh_2024";
  const LaneCurve& first = path_[0];
  if (first.junction) {
    if (memory_) memory_->junction_hold_until = std::max(memory_->junction_hold_until, now_ + 3.5);
    context.junction_hold = true;
  } else if (path_.size() > 1 && path_[1].junction) {
    if (memory_) memory_->junction_hold_until = std::max(memory_->junction_hold_until, now_ + 3.5);
    if (!first.tag.empty()) {
      context.junction_hold = true;
    } else {
      context.junction_hold = (1 - t_) * first.length < 12 || (memory_ && now_ <= memory_->junction_hold_until);
    }
  } else {
    if (memory_ && !walk_ran_ && first.tag.empty()) memory_->junction_hold_until = GpsDriveMemory::kNever;
    context.junction_hold = memory_ && now_ <= memory_->junction_hold_until;
  }
  // A running move whose target lane the step now tracks is steered as the lane change it is:
  // from the lane it started from, by its whole offset, rather than as a lane-following law
  // suddenly a lane width off its line.
  std::vector<LaneCurve> from_start;
  double target = lateral_target_.value_or(0);
  // With a shift of 3.75, a lane at offset 5.5 becomes 1.75 and a target of 0 becomes 3.75, so the
  // line steered to is the same. Only the copy is shifted; out.lanes keeps the tracked lanes.
  if (lane_shift_ != 0 && lateral_target_) {
    from_start = path_;
    for (LaneCurve& lane : from_start) lane.geometry.lateral_offset -= lane_shift_;
    target += lane_shift_;
  }
  const auto steer = gps_drive::steer_along_lanes(from_start.empty() ? path_ : from_start, t_, f_.pos_x, f_.pos_z,
                                                  f_.heading, v_, target, context, tuning_);
  if (!steer) return fail_with(steer.error());
  out.steer = steer->steer;
  out.speed_cap_ms = cap_;
  out.state = chosen_word(steer->status);
  return out;
}

// Sets the speeds and horizons first, since each phase uses them, and then runs the phases in
// their required order.
NativeResult<GpsStepOutput> LanePathStep::run() {
  tuning_ = memory_ ? memory_->tuning : config::TuningConfig{};
  // Tuning can lower the tier but not raise it above 2.
  tier_ = std::min<std::uint8_t>(tuning_.max_relaxation_tier, 2);
  vehicle_mask_ = gps_drive::vehicle_kind_mask(inputs_.vehicle_kind);
  v_ = static_cast<double>(f_.speed_ms);
  nav_ = static_cast<double>(f_.nav_distance_m);
  // The highest of current speed, speed limit and reference speed, so a slow truck on a fast road
  // still reads far enough ahead. The 0 keeps a negative speed from shrinking the horizon.
  vmax_ = std::max({v_, 0.0, static_cast<double>(f_.nav_speed_limit_ms), memory_ ? memory_->reference_speed_ms : 0.0});
  horizon_h_ = gps_drive::route_horizon_m(vmax_);
  horizon_l_ = gps_drive::lane_horizon_m(v_);

  for (const auto phase : {&LanePathStep::read_player, &LanePathStep::keep_maneuver_books,
                           &LanePathStep::read_route, &LanePathStep::track_lane}) {
    const Status done = (this->*phase)();
    if (!done) return fail_with(*done.error);
  }
  // Only now is truck_lane_ final, as the phases above may have replaced it. From here on path_[0]
  // is the truck's lane and t_ its parameter, which length, recentring and steering all rely on.
  path_ = {truck_lane_};
  route_lanes_ = {truck_lane_};
  cap_ = kNoCap;
  const auto built = walk_ran_ ? path_on_junction_lanes() : path_on_road_lanes();
  if (!built) return fail_with(*built.error);
  const Status decided = lane_changes();
  if (!decided) return fail_with(*decided.error);
  // After the lane changes, because they can replace the path and with it the lanes that carry the
  // company mark.
  cut_at_company_entry();
  for (const auto phase : {&LanePathStep::holds_and_recentre, &LanePathStep::recheck_cursor}) {
    const Status done = (this->*phase)();
    if (!done) return fail_with(*done.error);
  }
  return finish();
}

}  // namespace lane_path_detail

native::NativeResult<GpsStepOutput> LanePathDrive::step(const native::NativeRead& reader,
                                                        const native::VerifiedBuild& build,
                                                        const shm::TelemetrySnapshot& telemetry,
                                                        const GpsStepInputs& inputs, GpsDriveMemory* memory,
                                                        native::ItineraryCache& cache, double now) {
  // Each call gets a fresh step object, so nothing passes from one call to the next except through
  // memory and cache.
  lane_path_detail::LanePathStep step(reader, build, telemetry, inputs, memory, cache, now, before_cursor_recheck);
  return step.run();
}

}  // namespace drovara::gps
