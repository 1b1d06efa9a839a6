/*
 * Answers both lane-change questions by handing them to the vehicle readers, with the verified
 * build split into module base and game build. Results and errors come back unchanged. Both calls
 * dereference `build.build`, so it must be set before either is made.
 */
#include "native/item_lane_checks.hpp"

#include "native/lane_vehicles.hpp"

namespace drovara::native::itinerary {

NativeResult<bool> find_lane_in_item(const NativeRead& reader, std::uint64_t registry, const VerifiedBuild& build,
                                     const LaneCurve& lane, double offset) {
  return find_vehicle_on_lane(reader, registry, build.module_base, *build.build, lane, offset);
}

NativeResult<bool> check_item_traffic_on_lane(const NativeRead& reader, std::uint64_t registry,
                                              const VerifiedBuild& build, const shm::TelemetrySnapshot& telemetry,
                                              const LaneCurve& lane, double offset) {
  return is_traffic_clear(reader, registry, build.module_base, *build.build, telemetry, lane, offset);
}

}  // namespace drovara::native::itinerary
