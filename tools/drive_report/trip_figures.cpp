/*
 * Pairs each service stop of the trip with the event at the same position in the list and judges
 * it by kind and distance, so events must come in the order of the stops. An event of the wrong
 * kind counts as missed even at the right place.
 */
#include "trip_figures.hpp"

#include <cmath>

#include <fmt/format.h>

namespace drovara::tools {

std::vector<Figure> trip_figures(const RouteWorld& world, const std::vector<DriveJudge::TripEvent>& events) {
  std::vector<Figure> out;
  const auto& stops = world.service_stops();
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const auto& stop = stops[i];
    const char* wanted = stop.fuel ? "refuelled" : "rested";
    Figure f{fmt::format("{} stop at {:.0f} m", stop.fuel ? "fuel" : "rest", stop.along), std::nullopt, "m",
             fmt::format("{} within {:.0f} m", wanted, kStopServedWithinM), Verdict::missed, "never served"};
    // With fewer events than stops, the later stops keep the empty value and "never served" set
    // above.
    if (i < events.size()) {
      const auto& e = events[i];
      const double d = std::hypot(e.x - stop.x, e.z - stop.z);
      f.value = d;
      // An offset of 15 m and 20 m gives 25 m, which still meets the limit.
      f.verdict = e.event == wanted && d <= kStopServedWithinM ? Verdict::met : Verdict::missed;
      f.note = fmt::format("{} at {:.0f} s, the rear axle from the stop's place", e.event, e.t);
    }
    out.push_back(std::move(f));
  }
  // A stop served that the trip did not want is a pull-in nobody asked for.
  if (events.size() > stops.size()) {
    out.push_back({"unwanted service stops", static_cast<double>(events.size() - stops.size()), "", "0",
                   Verdict::missed, "served beyond the trip's stops"});
  }
  return out;
}

}  // namespace drovara::tools
