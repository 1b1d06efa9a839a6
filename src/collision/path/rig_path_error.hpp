/*
 * Gives path sampling and the rig sweep one failure value: a kind, plus two payloads that stay
 * empty unless the kind uses them. The helpers return it already wrapped as an Unexpected, so a
 * function with a RigPathResult return type can return their result directly.
 */
#pragma once
// The one error of path sampling and the rig sweep, with its fixed texts.

#include <cstdint>
#include <string>

#include "collision/math/geometry.hpp"

namespace drovara::collision::path {

using math::Vec3;

enum class RigPathErrorKind : std::uint8_t {
  Geometry = 0,
  NonfiniteRigGeometry,
  HorizonOrShiftBudget,
  MetadataUnavailable,
  ConfigurationChanged,
  IncompletePhysicalRig,
  IncompleteConfiguration,
  InvalidRigOrder,
  InvalidPhysicalBounds,
  MissingWheelGroup,
  WheelOutsideWidth,
  InvalidHookToAxle,
  MissingHookPosition,
  InvalidSelectedPath,
  GroundUnknown,
  InvalidSelectedCurve,
  PathGap,
  HeightGap,
  SampleBudget,
  PathExhausted,
  TractorOutsidePath,
  SupportOrientationUnknown,
  IncoherentCoupler,
  ArticulationBound,
  SegmentBudget,
  // SegmentBudget already counts up to 24, so 25 is the value this would get anyway. A kind
  // inserted above it would share a value with this one unless the number moves too.
  CurveGeometry = 25,
};

struct RigPathError {
  RigPathErrorKind kind = RigPathErrorKind::Geometry;
  math::GeometryError geometry;  // Geometry only
  std::string carried;           // CurveGeometry only
  friend bool operator==(const RigPathError&, const RigPathError&) = default;
};

std::string rig_path_error_text(const RigPathError& error);

template <class T>
using RigPathResult = util::Result<T, RigPathError>;

// Fills neither payload, so it suits the kinds other than Geometry and CurveGeometry.
inline util::Unexpected<RigPathError> rig_path_error(RigPathErrorKind kind) { return {RigPathError{kind, {}, {}}}; }
inline util::Unexpected<RigPathError> rig_geometry_error(math::GeometryErrorKind kind) {
  return {RigPathError{RigPathErrorKind::Geometry, math::GeometryError{kind, {}}, {}}};
}

// The only text a curve geometry error carries.
std::string no_curve_label();
inline util::Unexpected<RigPathError> no_curve_error() {
  return {RigPathError{RigPathErrorKind::CurveGeometry, {}, no_curve_label()}};
}

}  // namespace drovara::collision::path
