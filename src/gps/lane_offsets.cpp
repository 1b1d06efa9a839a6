/*
 * Finds the signed sideways distance to the lane a manoeuvre or route change moves into,
 * preferring what the game's memory shows over an assumed width. Both probes can ask for a
 * parallel junction entry lane, or for the neighbouring lane record and then for another vehicle's
 * curve on that lane, which measure_lane_spacing compares with the truck's own. The manoeuvre
 * probe stores what it measures in memory.lane_width_m and falls back on it in later calls; the
 * route change probe receives its width as an argument and stores nothing. A record that cannot be
 * read or decoded is skipped, not treated as an error.
 */
#include "gps/lane_offsets.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gps/lane_maneuvers.hpp"
#include "native/checked_address.hpp"
#include "native/junction_paths_to_point.hpp"
#include "native/route_connect.hpp"
#include "util/plane_math.hpp"

namespace drovara::gps::gps_drive {

namespace {

constexpr std::uint64_t kLiveRecordBytes = 240;
constexpr double kSpacingEndsM = 0.6;
constexpr double kSpacingChangeM = 0.1;
// The band is open at both ends for a measured spacing: 2.7 and 5.1 themselves are refused. It
// matches the range in which find_neighbour_lane answers.
constexpr double kSpacingLow = 2.7, kSpacingHigh = 5.1;
// Route changes into a junction accept a nearer lane than the road probes do.
constexpr double kRouteChangeLow = 1.4;
// The widths assumed when nothing was measured differ on purpose: a manoeuvre on the road aims
// wide and is refined while it runs, a route change into a junction aims at a standard lane.
constexpr double kManeuverDefaultWidthM = 4.5;
constexpr double kRouteChangeDefaultWidthM = 3.75;

// Zero gives -1, so the result is never 0 and a width multiplied by it keeps its size.
double offset_sign(double x) { return x > 0 ? 1.0 : -1.0; }

// The record's bytes, as much of its 240 as the memory gives; none below the first 144.
std::optional<native::Bytes> read_live_record(const native::NativeRead& reader, std::uint64_t address) {
  // Refuses an address so high that adding 240 would wrap around, before anything is read.
  if (!native::checked_add(address, kLiveRecordBytes)) return std::nullopt;
  native::Bytes bytes(kLiveRecordBytes, 0);
  const platform::MemoryCopy copy = reader.read_raw(address, bytes);
  // A short copy is still usable: 200 copied bytes give a 200-byte record, 143 give none. The
  // resize below drops the zero filling, so the field readers and the decoder see the real length.
  if (copy.failed || copy.copied < kLiveRecordMinBytes) return std::nullopt;
  bytes.resize(std::min<std::uint64_t>(copy.copied, kLiveRecordBytes));
  return bytes;
}

}  // namespace

// Walks the item's record list and returns the first match, not the nearest or an average. Failing
// to read the list itself gives none; a bad entry only moves the search on.
std::optional<double> measure_lane_spacing(const native::NativeRead& reader, std::uint64_t item,
                                           std::uint64_t module_base, std::uint64_t record_class_offset,
                                           std::uint64_t neighbour_lane, const native::LaneCurve& reference,
                                           double side) {
  const auto list_at = native::checked_add(item, native::itinerary::kRegistryLaneRecordsOffset);
  const auto record_class = native::checked_add(module_base, record_class_offset);
  if (!list_at || !record_class) return std::nullopt;
  const auto list = reader.read_array(*list_at, native::itinerary::kRegistryLaneRecordBytes, kMaxLiveLaneRecords);
  if (!list) return std::nullopt;
  const auto records = native::itinerary::entry_addresses(*list, native::itinerary::kRegistryLaneRecordBytes);
  if (!records) return std::nullopt;
  const shm::LaneCurve& r = reference.geometry;
  for (const std::uint64_t address : *records) {
    if (native::is_absent_address(address)) continue;
    const auto bytes = read_live_record(reader, address);
    if (!bytes) continue;
    const auto on_lane = native::field_u64(*bytes, native::itinerary::kLaneRecordLaneOffset);
    const auto class_word = native::field_u64(*bytes, 0);
    // The first eight bytes must be the expected class address, module base plus offset. Without
    // that test, an entry of another kind could be decoded as a lane curve.
    if (!on_lane || *on_lane != neighbour_lane || !class_word || *class_word != *record_class) continue;
    const auto decoded = native::awareness::decode_lane_curve(*bytes);
    if (!decoded) continue;
    const shm::LaneCurve& d = decoded->geometry;
    // Start, end and offset change must all agree, which shows that both curves are drawn from the
    // same line; only then is the difference of their lateral offsets a lane spacing. The negated
    // form also rejects a NaN distance.
    if (!(util::planar_distance(d.start, r.start) < kSpacingEndsM && util::planar_distance(d.end, r.end) < kSpacingEndsM &&
          std::fabs(d.offset_change - r.offset_change) < kSpacingChangeM))
      continue;
    const double spacing = d.lateral_offset - r.lateral_offset;
    // With a reference offset of 1.75 and a record at 5.5 the spacing is 3.75: returned for a
    // positive side, passed over for a negative one because the product is below zero.
    if (std::fabs(spacing) > kSpacingLow && std::fabs(spacing) < kSpacingHigh && spacing * side > 0) return spacing;
  }
  return std::nullopt;
}

LaneOffsetAnswer maneuver_target_offset(const GameLaneAccess& game, std::uint64_t item, std::uint64_t lane_address,
                                        const native::LaneCurve& reference,
                                        std::span<const native::LaneCurve> lane_path,
                                        std::span<const native::itinerary::RouteItem> route, std::size_t route_index,
                                        const ManeuverPlace& place, std::uint32_t access_mask, GpsDriveMemory& memory,
                                        double x, std::string_view kind) {
  const LaneOffsetAnswer requested{false, x};
  // The junction case is final: when it finds nothing the request comes back unchanged, and the
  // road sources below are not tried.
  if (place.at_junction) {
    if (lane_path.empty() || !place.route_ahead || route_index + 1 >= route.size()) return requested;
    const LaneOffsetAnswer parallel = find_parallel_junction_lane(game, lane_address, lane_path.back(),
                                                                  route[route_index + 1].item, x, access_mask);
    if (!parallel.ok) return requested;
    memory.lane_width_m = std::fabs(parallel.offset_m);
    return parallel;
  }
  if (!place.on_road) return requested;
  const auto neighbour = lane_maneuvers::find_neighbour_lane(game.reader, game.module_base, game.build, lane_address, x);
  if (!neighbour) return requested;
  // A lane found only by its reverse numbering may be the oncoming side: a pass or keep-right
  // keeps to the offset asked for rather than measuring it.
  if ((kind == maneuver_kinds::kKeepRight || kind == maneuver_kinds::kPass) &&
      neighbour->match == lane_maneuvers::NeighbourMatch::Reverse)
    return requested;
  // A return whose requested offset already lies in the lane band is accepted as it is, without
  // scanning records and without changing the remembered width.
  if (kind == maneuver_kinds::kReturn && std::fabs(x) > kSpacingLow && std::fabs(x) < kSpacingHigh)
    return {true, x};
  const auto measured =
      measure_lane_spacing(game.reader, item, game.module_base,
                           game.build.relative_addresses[native::build_index::kTrafficVehicleClass],
                           neighbour->address, reference, x);
  if (measured) {
    memory.lane_width_m = std::fabs(*measured);
    return {true, *measured};
  }
  // A neighbour exists but no vehicle shows its spacing. A request of -4 with a remembered width
  // of 3.6 gives -3.6, and with none gives -4.5.
  return {true, offset_sign(x) * memory.lane_width_m.value_or(kManeuverDefaultWidthM)};
}

native::NativeResult<std::optional<double>> route_change_offset(
    const GameLaneAccess& game, std::uint64_t item, std::uint64_t lane_address, const native::LaneCurve& reference,
    const native::LaneCurve& entry_lane, std::uint64_t junction_item, const JunctionSearchInputs& search, double side,
    std::uint32_t access_mask, std::optional<double> lane_width_m) {
  using Answer = std::optional<double>;
  const auto found = native::itinerary::find_junction_paths_to_point(
      game.reader, junction_item, entry_lane, search.target_x, search.target_z, search.next, access_mask);
  if (!found) return native::native_failure(found.error());
  // Wider than the measuring band: above 1.4, and 5.1 itself still counts.
  const auto in_band = [](double x) { return std::fabs(x) > kRouteChangeLow && std::fabs(x) <= kSpacingHigh; };
  if (*found && **found * side > 0 && in_band(**found)) return Answer{**found};
  const double s = offset_sign(side);
  const LaneOffsetAnswer parallel =
      find_parallel_junction_lane(game, lane_address, entry_lane, junction_item, s, access_mask);
  if (parallel.ok && in_band(parallel.offset_m)) return Answer{parallel.offset_m};
  // The factor 4 only places the request inside the 2.7 to 5.1 range that find_neighbour_lane
  // needs; a bare sign of 1 would be refused. It does not enter the answer.
  const auto neighbour =
      lane_maneuvers::find_neighbour_lane(game.reader, game.module_base, game.build, lane_address, 4 * s);
  if (!neighbour) return Answer{};
  const auto measured =
      measure_lane_spacing(game.reader, item, game.module_base,
                           game.build.relative_addresses[native::build_index::kTrafficVehicleClass],
                           neighbour->address, reference, s);
  if (measured) return Answer{*measured};
  return Answer{lane_width_m.value_or(kRouteChangeDefaultWidthM) * s};
}

}  // namespace drovara::gps::gps_drive
