/*
 * Turns a rig path error into text, looking it up by kind in a fixed table except for two geometry
 * kinds, whose text comes from what the error carries.
 */
#include "collision/path/rig_path_error.hpp"

#include <array>
#include <string_view>

namespace drovara::collision::path {

std::string no_curve_label() { return "NO CURVE"; }

std::string rig_path_error_text(const RigPathError& error) {
  // Each text sits at the numeric value of its kind, so value 4 reads "rig configuration changed";
  // adding or reordering kinds means changing this table in step.
  static constexpr std::array<std::string_view, 25> kTexts = {
      "",
      "nonfinite rig geometry",
      "sweep horizon or shift budget",
      "rig metadata unavailable or wrong scope",
      "rig configuration changed",
      "incomplete physical rig",
      "incomplete rig configuration",
      "invalid rig order",
      "invalid physical bounds",
      "missing wheel group",
      "wheel outside measured width",
      "invalid measured hook-to-axle distance",
      "missing hook position",
      "invalid selected path",
      "selected path ground is unknown",
      "invalid selected curve",
      "selected path has a gap",
      "selected height has a gap",
      "path sample budget",
      "selected path is exhausted",
      "actual tractor is outside selected path",
      "rig support orientation unknown",
      "incoherent measured coupler",
      "articulation exceeds prediction bound",
      "rig sweep segment budget",
  };
  // Both geometry kinds must return before the lookup, which does no range check and needs a value
  // below 25.
  if (error.kind == RigPathErrorKind::Geometry) return math::describe_geometry_error(error.geometry);
  if (error.kind == RigPathErrorKind::CurveGeometry) return "curve geometry error: " + error.carried;
  return std::string(kTexts[static_cast<std::size_t>(error.kind)]);
}

}  // namespace drovara::collision::path
