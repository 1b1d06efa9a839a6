/*
 * Builds the identity of a scan from telemetry and lane curves, and compares such identities
 * exactly or within tolerances. A telemetry frame becomes a scope, and the scope, lanes and shift
 * become a key that owns copies of the curve geometry. Exact key equality is the strict test; the
 * close comparison and the path advance built on it serve a path that was read again or partly
 * driven. The pose tests work on scopes and let an absent value pass, so a caller that needs a
 * pose must check for it first.
 */
#include "collision/guard/scan_key.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "util/plane_math.hpp"

namespace drovara::collision::guard {

namespace {

bool vec2_equal(shm::Vec2 a, shm::Vec2 b) { return a.x == b.x && a.z == b.z; }

bool vec2_near(shm::Vec2 a, shm::Vec2 b, double tolerance) {
  return util::planar_distance(a, b) <= tolerance;
}

// Heights must be present on both sides or absent on both; NaN fails the negated comparison.
bool heights_near(const std::optional<std::array<double, 4>>& a, const std::optional<std::array<double, 4>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!(std::fabs((*a)[i] - (*b)[i]) <= 0.08)) return false;
  }
  return true;
}

}  // namespace

// Position and heading are copied only when the frame offers them, so an unavailable field stays
// absent and is not mistaken for a real zero.
RigTelemetryScope telemetry_scope(const shm::TelemetrySnapshot& frame) {
  RigTelemetryScope s;
  s.game_id = frame.game_id;
  s.truck_id = frame.truck_id;
  s.game_process_id = frame.game_process_id;
  s.session_id = frame.session_id;
  s.capabilities = frame.capabilities;
  s.rig_metadata_seq = frame.rig_metadata_seq;
  if (shm::telemetry_field_available(frame, "pos_x")) s.pos_x = frame.pos_x;
  if (shm::telemetry_field_available(frame, "pos_y")) s.pos_y = frame.pos_y;
  if (shm::telemetry_field_available(frame, "pos_z")) s.pos_z = frame.pos_z;
  if (shm::telemetry_field_available(frame, "heading")) s.heading = frame.heading;
  s.speed_ms = frame.speed_ms;
  s.nav_distance_m = frame.nav_distance_m;
  s.frame = frame.frame;
  s.trailer_connected = shm::truck_flag(frame, "trailer_connected");
  return s;
}

CurveGeometry curve_geometry(const native::LaneCurve& lane) {
  CurveGeometry g;
  const shm::LaneCurve& c = lane.geometry;
  // The order of these four values must stay the same for every key, since the comparisons go
  // index by index.
  if (c.height) g.height = std::array<double, 4>{c.height->start_y, c.height->end_y, c.height->start_handle_y,
                                                 c.height->end_handle_y};
  g.start = c.start;
  g.end = c.end;
  g.start_handle = c.start_handle;
  g.end_handle = c.end_handle;
  // The length comes from the lane record, while the other values come from its nested geometry.
  g.length = lane.length;
  g.lateral_offset = c.lateral_offset;
  g.offset_change = c.offset_change;
  return g;
}

ScanKey scan_key(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, double shift) {
  ScanKey k;
  k.game_id = scope.game_id;
  k.curves.reserve(lanes.size());
  for (const native::LaneCurve& lane : lanes) k.curves.push_back(curve_geometry(lane));
  k.rig_metadata_seq = scope.rig_metadata_seq;
  k.session_id = scope.session_id;
  // Adding +0.0 turns -0.0 into +0.0 and leaves other numbers alone, so the bits can be compared
  // directly.
  k.shift_key = std::bit_cast<std::uint64_t>(shift + 0.0);
  k.shift = shift;
  k.game_process_id = scope.game_process_id;
  return k;
}

bool curve_geometry_equal(const CurveGeometry& a, const CurveGeometry& b) {
  if (a.height.has_value() != b.height.has_value()) return false;
  if (a.height) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (!((*a.height)[i] == (*b.height)[i])) return false;
    }
  }
  return vec2_equal(a.start, b.start) && vec2_equal(a.end, b.end) && vec2_equal(a.start_handle, b.start_handle) &&
         vec2_equal(a.end_handle, b.end_handle) && a.length == b.length && a.lateral_offset == b.lateral_offset &&
         a.offset_change == b.offset_change;
}

bool scan_keys_equal(const ScanKey& a, const ScanKey& b) {
  // The cheap fields are compared before the curves, and the equal sizes make the shared index
  // below valid.
  if (a.game_id != b.game_id || a.rig_metadata_seq != b.rig_metadata_seq || a.session_id != b.session_id ||
      a.shift_key != b.shift_key || !(a.shift == b.shift) || a.game_process_id != b.game_process_id ||
      a.curves.size() != b.curves.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.curves.size(); ++i) {
    if (!curve_geometry_equal(a.curves[i], b.curves[i])) return false;
  }
  return true;
}

// Closeness does not carry over from one pair to the next: two steps of 0.04 m each pass but their
// sum of 0.08 m does not. Compare with the key the scan was made for, not with a later close one.
bool curve_geometry_close(const CurveGeometry& a, const CurveGeometry& b) {
  if (curve_geometry_equal(a, b)) return true;
  return vec2_near(a.start, b.start, 0.05) && vec2_near(a.end, b.end, 0.05) &&
         vec2_near(a.start_handle, b.start_handle, 0.05) && vec2_near(a.end_handle, b.end_handle, 0.05) &&
         std::fabs(a.length - b.length) <= 0.1 && std::fabs(a.lateral_offset - b.lateral_offset) <= 0.02 &&
         std::fabs(a.offset_change - b.offset_change) <= 0.02 && heights_near(a.height, b.height);
}

// With n = 3, k = 1 compares scanned curves 1 and 2 with current 0 and 1; k = 2 compares scanned 2
// with current 0. The smaller advance wins when both fit, and n = 1 gives none.
std::optional<std::size_t> find_path_advance(std::span<const CurveGeometry> current,
                                             std::span<const CurveGeometry> scanned, std::uint64_t n) {
  for (std::size_t k = 1; k <= 2; ++k) {
    // Testing k >= n first keeps the unsigned n - k from wrapping around.
    if (k >= n || scanned.size() < n || current.size() < n - k) continue;
    bool fits = true;
    for (std::size_t i = k; i < n && fits; ++i) fits = curve_geometry_close(scanned[i], current[i - k]);
    if (fits) return k;
  }
  return std::nullopt;
}

double heading_difference(double a, double b) {
  // For 0.98 and 0.02 this gives fmod(1.46, 1) = 0.46 and a result of -0.04, the short way round
  // across zero.
  double m = std::fmod(a - b + 0.5, 1.0);
  // fmod keeps the sign of its first argument, so a negative remainder is lifted into [0, 1)
  // before the half turn comes off.
  if (m < 0) m += 1.0;
  return m - 0.5;
}

bool heading_within(const std::optional<double>& a, const std::optional<double>& b, double tolerance) {
  if (!a || !b) return true;
  return std::fabs(heading_difference(*a, *b)) < tolerance;
}

// One missing coordinate makes the whole position absent, and moved_within then accepts it.
Position position_of(const RigTelemetryScope& s) {
  if (!s.pos_x || !s.pos_y || !s.pos_z) return std::nullopt;
  return std::array<double, 3>{*s.pos_x, *s.pos_y, *s.pos_z};
}

// The distance includes height. At 20 m/s and 0.2 s the limit is 20 * 0.2 * 1.5 + 0.75 = 6.75 m; a
// negative age leaves just the 0.75 m.
bool moved_within(const Position& a, const Position& b, double speed_ms, double age_s) {
  if (!a || !b) return true;
  const double dx = (*a)[0] - (*b)[0], dy = (*a)[1] - (*b)[1], dz = (*a)[2] - (*b)[2];
  // A NaN anywhere fails the test: a pose that cannot be compared is not within tolerance.
  return std::sqrt(dx * dx + dy * dy + dz * dz) <= speed_ms * std::max(age_s, 0.0) * 1.5 + 0.75;
}

}  // namespace drovara::collision::guard
