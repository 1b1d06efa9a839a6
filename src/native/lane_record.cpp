/*
 * Turns raw record bytes into lane curves, world positions and sizes, and gives failures their
 * tags, words and messages. The decoders read fields at fixed offsets through bounds-checked
 * helpers; the lane and position decoders stop at the first field that is missing, while the size
 * reader puts a fallback in its place. Positions are stored as a float within a 512 m sector and
 * are widened to double when the two are added. The lane comparison at the end works on decoded
 * lanes.
 */
#include "native/lane_record.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "native/native_read.hpp"

namespace drovara::native {

NativeError::NativeError(MemoryError error) : kind_(NativeErrorKind::Memory), memory_(std::move(error)) {}

NativeError::NativeError(NativeErrorKind kind) : kind_(kind) {}

// Keeps the distance both as a number and as text with three decimals, so 12.3456 is also held as
// "12.346".
NativeError NativeError::recheck_player(double distance_m) {
  NativeError e(NativeErrorKind::RecheckPlayer);
  e.distance_m_ = distance_m;
  e.distance_text_ = fmt::format("{:.3f}", distance_m);
  return e;
}

// A memory error reports which alternative its variant holds, not the value of the Memory kind.
// Reordering those alternatives therefore changes the tags.
std::uint8_t NativeError::tag() const {
  if (memory_) return static_cast<std::uint8_t>(memory_->index());
  return static_cast<std::uint8_t>(kind_);
}

// LaneCursorChanged and Recheck share one word, and only the tag or the message tells them apart.
// The switch has no default, so a compiler can warn about a kind that lacks a word; the return
// after it covers values outside the enum.
std::string_view NativeError::word() const {
  switch (kind_) {
    case NativeErrorKind::Memory: return "NO DATA";
    case NativeErrorKind::LaneCursorChanged: return "RECHECK";
    case NativeErrorKind::RecheckPlayer: return "RECHECK PLAYER";
    case NativeErrorKind::NoCurve: return "NO CURVE";
    case NativeErrorKind::NoLane: return "NO LANE";
    case NativeErrorKind::NoRoute: return "NO ROUTE";
    case NativeErrorKind::NoPlayer: return "NO PLAYER";
    case NativeErrorKind::NoJunction: return "NO JUNCTION";
    case NativeErrorKind::NoMatch: return "NO MATCH";
    case NativeErrorKind::Recheck: return "RECHECK";
    case NativeErrorKind::Rerouting: return "REROUTING";
    case NativeErrorKind::OffRoute: return "OFF ROUTE";
    case NativeErrorKind::TakeWheel: return "TAKE WHEEL";
    case NativeErrorKind::CompanyEntry: return "COMPANY ENTRY";
    case NativeErrorKind::ChangeLane: return "CHANGE LANE";
    case NativeErrorKind::CheckLane: return "CHECK LANE";
    case NativeErrorKind::LaneDeparture: return "LANE DEPARTURE";
  }
  return "NO DATA";
}

std::string NativeError::message() const {
  if (memory_) return describe_memory_error(*memory_);
  if (kind_ == NativeErrorKind::LaneCursorChanged) return "lane cursor changed";
  return std::string(word());
}

namespace awareness {

namespace {

// Holds the fields at their stored widths, so that widening and the sector sum happen in one
// place, after the limits have been checked.
struct LaneFields {
  float x = 0, y = 0, z = 0;
  std::int16_t sector_x = 0, sector_z = 0;
  float dx = 0, dy = 0, dz = 0;
  float sh_x = 0, sh_y = 0, sh_z = 0;
  float eh_x = 0, eh_y = 0, eh_z = 0;
  float length = 0, offset = 0;
};

// The bounds are tested field by field, so the first missing one is the one named.
MemoryResult<std::int16_t> field_i16(std::span<const std::uint8_t> b, std::uint64_t at) {
  const auto v = field_u16(b, at);
  if (!v) return memory_failure(v.error());
  std::int16_t s;
  // Copies the bits instead of converting the value, so 0xFFFF reads as sector -1.
  std::memcpy(&s, &*v, sizeof s);
  return s;
}

}  // namespace

// The order of the checks decides which error the caller sees: a missing field gives a memory
// error, a length or offset out of range NoLane, and an unsupported shape NoCurve. The curve is
// filled in only after all of them have passed, so no half-decoded lane is returned.
NativeResult<LaneCurve> decode_lane_curve(std::span<const std::uint8_t> record) {
  LaneFields f;
  struct F32 {
    std::uint64_t at;
    float* into;
  };
  // Fields 152 to 211 first: the length and offset limits come before the later fields' bounds.
  const F32 head[] = {{152, &f.x}, {156, &f.y}, {160, &f.z}};
  for (const F32& g : head) {
    const auto v = field_f32(record, g.at);
    if (!v) return native_failure(v.error());
    *g.into = *v;
  }
  for (auto [at, into] : {std::pair{std::uint64_t{164}, &f.sector_x}, std::pair{std::uint64_t{166}, &f.sector_z}}) {
    const auto v = field_i16(record, at);
    if (!v) return native_failure(v.error());
    *into = *v;
  }
  const F32 body[] = {{168, &f.dx},   {172, &f.dy},   {176, &f.dz},   {180, &f.sh_x},   {184, &f.sh_y},
                      {188, &f.sh_z}, {192, &f.eh_x}, {196, &f.eh_y}, {200, &f.eh_z},   {204, &f.length},
                      {208, &f.offset}};
  for (const F32& g : body) {
    const auto v = field_f32(record, g.at);
    if (!v) return native_failure(v.error());
    *g.into = *v;
  }
  // The lower limit on the widened length, so the f32 nearest 0.15 passes; NaN fails both.
  const double length = f.length;
  const double offset = f.offset;
  // Tested before the tail is read, so a record with a bad length is NoLane even if it stops at
  // byte 212.
  if (!(length > 0.15 && f.length < 15000.0f) || !(std::fabs(offset) < 40.0)) return native_failure(NativeErrorKind::NoLane);

  float param_a = 0, change = 0, param_b = 0;
  const F32 tail[] = {{212, &param_a}, {216, &change}, {220, &param_b}};
  for (const F32& g : tail) {
    const auto v = field_f32(record, g.at);
    if (!v) return native_failure(v.error());
    *g.into = *v;
  }
  // The offset at the far end has the same limit as at the start: 30 m with a change of 15 m
  // passes the first test but fails here at 45 m.
  if (!std::isfinite(param_a) || !std::isfinite(change) || !std::isfinite(param_b) ||
      !(std::fabs(offset + static_cast<double>(change)) < 40.0)) {
    return native_failure(NativeErrorKind::NoCurve);
  }
  // Neither parameter is carried into the curve. Without an offset change they are dropped;
  // together with one, the lane is refused.
  if (change != 0.0f && (param_a != 0.0f || param_b != 0.0f)) return native_failure(NativeErrorKind::NoCurve);

  LaneCurve lane;
  shm::LaneCurve& g = lane.geometry;
  g.height = shm::LaneHeight{f.y, static_cast<double>(f.y) + f.dy, f.sh_y, f.eh_y};
  // Multiplying by 512.0 makes the sum a double: x = 100.5 in sector -3 gives -1435.5.
  g.start = {f.x + f.sector_x * 512.0, f.z + f.sector_z * 512.0};
  // The end is stored relative to the start, so the sector is already included and must not be
  // added again.
  g.end = {g.start.x + f.dx, g.start.z + f.dz};
  g.start_handle = {f.sh_x, f.sh_z};
  g.end_handle = {f.eh_x, f.eh_z};
  g.lateral_offset = offset;
  g.offset_change = change;
  lane.length = length;
  // hand_over_to_next_lane does not hand over from a lane without this flag.
  lane.vehicle_lane = true;
  return lane;
}

// Uses the same sector rule as the lane records, for x and z only: z = 10 in sector 2 gives 1034.
// The height has no sector and is just widened.
MemoryResult<WorldPosition> decode_world_position(std::span<const std::uint8_t> record) {
  const auto x = field_f32(record, 40);
  if (!x) return memory_failure(x.error());
  const auto y = field_f32(record, 44);
  if (!y) return memory_failure(y.error());
  const auto z = field_f32(record, 48);
  if (!z) return memory_failure(z.error());
  const auto sx = field_i16(record, 52);
  if (!sx) return memory_failure(sx.error());
  const auto sz = field_i16(record, 54);
  if (!sz) return memory_failure(sz.error());
  return WorldPosition{*x + *sx * 512.0, *y, *z + *sz * 512.0};
}

// Each size is judged alone, so one bad value does not spoil the others: 2.5, 0 and 60 with a
// fallback of 4 give 2.5, 4 and 4. A field outside the record also takes the fallback, which is
// itself not checked against the 1 to 50 range.
std::array<double, 3> read_size_triplet(const std::array<std::uint64_t, 3>& offsets,
                                        std::span<const std::uint8_t> record, double fallback) {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = field_f32(record, offsets[i]);
    const bool ok = v && std::isfinite(*v) && *v >= 1.0f && *v <= 50.0f;
    out[i] = ok ? static_cast<double>(*v) : fallback;
  }
  return out;
}

}  // namespace awareness

namespace itinerary {

namespace {

bool same_point(const shm::Vec2& a, const shm::Vec2& b) { return a.x == b.x && a.z == b.z; }

// Two absent heights are equal, while an absent one never equals a present one. The early returns
// also ensure that both hold a value before they are dereferenced.
bool same_height(const std::optional<shm::LaneHeight>& a, const std::optional<shm::LaneHeight>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->start_y == b->start_y && a->end_y == b->end_y && a->start_handle_y == b->start_handle_y &&
         a->end_handle_y == b->end_handle_y;
}

}  // namespace

// Compares exactly, without tolerance, so a lane with a NaN in a compared number does not even
// equal itself. A field added to LaneCurve must be added here by hand, or lanes that differ only
// in it will count as equal.
bool lane_curve_equals(const LaneCurve& a, const LaneCurve& b) {
  const shm::LaneCurve& g = a.geometry;
  const shm::LaneCurve& h = b.geometry;
  return a.length == b.length && g.lateral_offset == h.lateral_offset && g.offset_change == h.offset_change &&
         same_point(g.start, h.start) && same_point(g.end, h.end) && same_point(g.start_handle, h.start_handle) &&
         same_point(g.end_handle, h.end_handle) && a.tag == b.tag && same_height(g.height, h.height) &&
         a.nav_id == b.nav_id && a.nav_class == b.nav_class && a.access_mask == b.access_mask &&
         a.curve_cap_exempt == b.curve_cap_exempt && a.company_lane == b.company_lane &&
         a.company_entry == b.company_entry && a.cross_check == b.cross_check && a.nav_bit15 == b.nav_bit15 &&
         a.junction_run == b.junction_run && a.run_stop == b.run_stop && a.vehicle_lane == b.vehicle_lane &&
         a.junction == b.junction && a.prefab_lane == b.prefab_lane;
}

}  // namespace itinerary
}  // namespace drovara::native
