#pragma once
// What a scan is made for (the path, the rig session and the shift) and the tolerant tests that
// decide whether a finished scan still speaks for the path the truck is on now.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collision/telemetry_scope.hpp"
#include "native/lane_record.hpp"

namespace drovara::collision::guard {

// The geometry of one lane curve as far as a scan depends on it (no tag, no flags).
struct CurveGeometry {
  std::optional<std::array<double, 4>> height;  // start, end, start slope, end slope
  shm::Vec2 start, end, start_handle, end_handle;
  double length = 0;
  double lateral_offset = 0;
  double offset_change = 0;
};
CurveGeometry curve_geometry(const native::LaneCurve& lane);

struct ScanKey {
  std::string game_id;
  std::vector<CurveGeometry> curves;
  std::optional<std::uint32_t> rig_metadata_seq;
  std::uint64_t session_id = 0;
  std::uint64_t shift_key = 0;  // bits of shift + 0.0: -0 and +0 give one key
  double shift = 0;
  std::uint32_t game_process_id = 0;
};

ScanKey scan_key(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, double shift);
inline ScanKey clone_scan_key(const ScanKey& key) { return key; }

// Every field equal; numbers by floating-point equality, so a NaN never matches.
bool curve_geometry_equal(const CurveGeometry& a, const CurveGeometry& b);
bool scan_keys_equal(const ScanKey& a, const ScanKey& b);

// Equal, or the same curve within the read noise of the game's lane data.
bool curve_geometry_close(const CurveGeometry& a, const CurveGeometry& b);

// The first advance k of 1 or 2 such that the scanned curves k .. n-1 are close to the current
// curves 0 .. n-k-1; none when neither fits.
std::optional<std::size_t> find_path_advance(std::span<const CurveGeometry> current,
                                             std::span<const CurveGeometry> scanned, std::uint64_t n);

// Wrapped difference of two headings in turns, in [-0.5, 0.5).
double heading_difference(double a, double b);
// Within tolerance (turns) when both are present and closer than it, or when either is absent.
bool heading_within(const std::optional<double>& a, const std::optional<double>& b, double tolerance);
using Position = std::optional<std::array<double, 3>>;
// The scope's position when all three coordinates are present.
Position position_of(const RigTelemetryScope& s);
// Whether the truck moved between two positions no further than `speed_ms` over `age_s` allows
// (1.5 times that, plus 0.75 m): true when either position is absent.
bool moved_within(const Position& a, const Position& b, double speed_ms, double age_s);

}  // namespace drovara::collision::guard
