#pragma once
// The road under the stand-in game's truck: the height and the grade of the nearest road or
// junction lane of its world, so the truck rides up and down the roads the file lays out and
// feels their grades.

#include <optional>
#include <vector>

#include "scenario.hpp"

namespace drovara::tools {

struct RoadUnder {
  double y = 0;      // m, the road's height
  double grade = 0;  // rise per metre along the truck's heading
};

class RoadSurface {
 public:
  // `scenario` must outlive the surface.
  explicit RoadSurface(const Scenario& scenario);
  // Under the point (x, z), heading `heading` rad; none in a world without roads.
  std::optional<RoadUnder> under(double x, double z, double heading) const;

 private:
  std::vector<const ScenarioCurve*> curves_;
};

}  // namespace drovara::tools
