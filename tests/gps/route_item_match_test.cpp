#include "gps/route_item_match.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace drovara::gps::gps_drive {
namespace {

using native::itinerary::RouteItem;

RouteItem item_at(double sx, double ex, double start_y, double end_y) {
  RouteItem item;
  item.start = {sx, 0};
  item.end = {ex, 0};
  item.item = 0x100000;
  item.start_y = start_y;
  item.end_y = end_y;
  return item;
}

TEST(MatchingRouteItems, EndsWithin4mAndTheHeightAtTWithin12m) {
  const std::vector<RouteItem> items = {
      item_at(0, 100, 0, 0),      // 0: matches
      item_at(4.5, 100, 0, 0),    // 1: start 4.5 m away
      item_at(0, 96.5, 0, 0),     // 2: end 3.5 m away, matches
      item_at(0, 100, 0, 40),     // 3: 20 m high at t = 0.5
      item_at(0, 100, 0, 20),     // 4: 10 m high at t = 0.5, matches
      item_at(-4, 104, 0, 0),     // 5: both ends exactly 4 m away, matches
  };
  shm::TelemetrySnapshot telemetry;
  telemetry.pos_y = 0;
  EXPECT_EQ(matching_route_items(items, {0, 0}, {100, 0}, telemetry, 0.5), (std::vector<std::size_t>{0, 2, 4, 5}));
}

TEST(MatchingRouteItems, ANonNumberHeightNeverMatches) {
  const std::vector<RouteItem> items = {item_at(0, 100, std::nan(""), 0)};
  shm::TelemetrySnapshot telemetry;
  EXPECT_TRUE(matching_route_items(items, {0, 0}, {100, 0}, telemetry, 0.5).empty());
}

}  // namespace
}  // namespace drovara::gps::gps_drive
