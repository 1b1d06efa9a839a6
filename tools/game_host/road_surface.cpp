#include "road_surface.hpp"

#include <algorithm>
#include <cmath>

namespace drovara::tools {
namespace {

// Half the span the grade is taken over, m: short against any piece, long against rounding.
constexpr double kGradeHalfSpan = 2.0;

}  // namespace

RoadSurface::RoadSurface(const Scenario& scenario) {
  // A road's lanes all lie at its reference line's height.
  for (const auto& road : scenario.roads)
    for (const auto& c : road.curves) curves_.push_back(&c);
  for (const auto& j : scenario.junctions)
    for (const auto& lane : j.lanes)
      for (const auto& c : lane.curves) curves_.push_back(&c);
}

std::optional<RoadUnder> RoadSurface::under(double x, double z, double heading) const {
  const ScenarioCurve* best = nullptr;
  CurvePlace place;
  for (const ScenarioCurve* c : curves_) {
    const auto p = nearest_on_curve(c->curve, x, z);
    if (p && (best == nullptr || p->distance < place.distance)) {
      best = c;
      place = *p;
    }
  }
  if (best == nullptr) return std::nullopt;
  const ScenarioPose at = pose_on_curve(*best, place.along);
  const double a = std::max(0.0, place.along - kGradeHalfSpan), b = std::min(best->length, place.along + kGradeHalfSpan);
  RoadUnder out{at.y, 0.0};
  if (b > a) {
    const double rise = (pose_on_curve(*best, b).y - pose_on_curve(*best, a).y) / (b - a);
    // The lane's grade as the truck meets it: climbing a lane it drives up, falling one it drives
    // down, the lane's way or against it.
    out.grade = rise * std::cos(heading - at.heading);
  }
  return out;
}

}  // namespace drovara::tools
