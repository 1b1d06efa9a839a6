// The fuel-stop and rest-stop status objects: one decimal, null for what is unknown or not
// finite, and the nearest stop's members.

#include <gtest/gtest.h>

#include <limits>

#include "drive/service_stop_status.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

TEST(ServiceStopStatus, FuelNumbersRoundToOneDecimalAndUnknownsAreNull) {
  FuelStopPlanner p;
  p.fuel_l = 123.456;
  p.fuel_pct = 12.36;
  // Infinity here and NaN in the candidate's route distance are the two non-finite values; both
  // must come out as null, while the finite members beside them keep their numbers.
  p.fuel_range_km = std::numeric_limits<double>::infinity();
  p.fuel_warning = true;
  p.urgent = true;
  p.mode = ServiceStopMode::pulling_in;
  ServiceStopCandidate c;
  c.kind = "truck_stop";
  c.world_x = -1234.56;
  // Small enough to round to 0.0, which must stay a number and not turn into null.
  c.world_z = 0.04;
  c.route_dist_m = std::numeric_limits<double>::quiet_NaN();
  // Exactly representable in binary, so this is a true tie: the expected -6.3 shows that halves
  // round away from zero.
  c.lateral_m = -6.25;
  c.is_trigger = true;
  c.is_detour = true;
  p.nearest = c;
  const util::Json j = fuel_stop::status_json(p);
  EXPECT_EQ(j, util::Json::parse(R"({"auto_enabled": true, "manual_armed": false, "mode": "pulling_in",
      "fuel_l": 123.5, "fuel_pct": 12.4, "fuel_range_km": null, "fuel_warning": true, "urgent": true,
      "nearest": {"kind": "truck_stop", "route_dist_m": null, "lateral_m": -6.3, "world_x": -1234.6,
                  "world_z": 0.0, "is_trigger": true, "is_detour": true}})"));
}

TEST(ServiceStopStatus, RestMinutesStayWholeAndEtaRounds) {
  RestStopPlanner p;
  p.rest_stop_min = 95;
  p.eta_min = 61.25;
  EXPECT_EQ(rest_stop::status_json(p), util::Json::parse(R"({"auto_enabled": true, "manual_armed": false,
      "mode": "idle", "rest_stop_min": 95, "eta_min": 61.3, "urgent": false, "nearest": null})"));
  // A default planner holds neither rest minutes nor an ETA, and both must read as null and not as
  // 0.
  p = {};
  const util::Json empty = rest_stop::status_json(p);
  EXPECT_TRUE(empty["rest_stop_min"].is_null());
  EXPECT_TRUE(empty["eta_min"].is_null());
}

}  // namespace
}  // namespace drovara::drive
