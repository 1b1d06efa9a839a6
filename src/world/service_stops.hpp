#pragma once
// The per-tick service-stop step: keeps the world index fresh, rescans the route ahead for the
// nearest fuel and rest stops, keeps or abandons a detour in progress, steps both planners and,
// when a planner needs a stop the route does not offer well enough, plans a detour off the route
// to a stop in a nearby place.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "native/gps_route.hpp"
#include "native/service_detour.hpp"
#include "native/service_stop_search.hpp"
#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"
#include "world/service_stop_index.hpp"
#include "world/service_stop_planners.hpp"

namespace drovara::world {

// A detour in progress: the planner it serves and the stop it leads to.
struct ServiceDetour {
  bool for_rest = false;
  ServiceStopCandidate target;  // its route_dist_m is refreshed at every scan
};

// The step's memory in the controller state; all times in loop time.
struct ServiceStopScan {
  double last_stop_scan = -std::numeric_limits<double>::infinity();  // the first tick scans
  std::optional<ServiceDetour> detour;
  // The detour's route steps, which the control step drives along.
  std::optional<std::vector<native::itinerary::RouteItem>> detour_route;
  // The control step's accumulator; zeroed here when a detour starts, is abandoned or loses its
  // route steps.
  double detour_blocked_s = 0;
  std::map<std::uint64_t, double> rejected_stops;  // map item id -> expiry
};

// The game-memory readers of the step. Each opens the game process the frame names and verifies
// its build first; the real one keeps the route and junction caches of its readers.
class ServiceStopReaders {
 public:
  virtual ~ServiceStopReaders() = default;
  // The rest and fuel stops along the route, nearest first; both lists empty when the process
  // cannot be opened, its build differs or the search fails.
  virtual native::itinerary::ServiceStopCandidates find_stops(const shm::TelemetrySnapshot& telemetry,
                                                             const std::shared_ptr<const ServiceStopIndex>& index) = 0;
  // A detour from the truck to a stop of the index, or none. access_mask is the vehicle's
  // (0x40 truck, 0x20 car); excluded may be null.
  virtual std::optional<native::itinerary::ServiceDetour> plan_detour(
      const shm::TelemetrySnapshot& telemetry, shm::Vec2 forward, const std::shared_ptr<const ServiceStopIndex>& index,
      bool for_rest, const std::unordered_set<std::uint64_t>* excluded, std::uint32_t access_mask) = 0;
};

inline constexpr double kStopSearchDistanceM = 500000.0;  // along the route
inline constexpr double kDetourSearchRadiusM = 8000.0;
inline constexpr std::uint32_t kTruckAccessMask = 0x40;
inline constexpr std::uint32_t kCarAccessMask = 0x20;

// Everything one call works on.
struct ServiceStopContext {
  RestStopPlanner& rest_planner;
  FuelStopPlanner& fuel_planner;
  ServiceStopScan& scan;
  ServiceStopIndexer& indexer;
  ServiceStopReaders& readers;
  bool vehicle_is_car = false;
  // Appends a line to the event log and writes it to the file log at info level.
  std::function<void(std::string_view)> push_event;
  // The index was refreshed for this tick already; else the step refreshes it first.
  bool index_refreshed = false;
};

// One tick of the step at loop time `now`; the directives of both planners, rest first.
ServiceStopDirectives update_service_stops(ServiceStopContext& context, const shm::TelemetrySnapshot& telemetry,
                                           double now);

}  // namespace drovara::world
