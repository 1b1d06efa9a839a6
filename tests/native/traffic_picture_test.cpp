/*
 * Checks how a traffic request turns into a bit mask and how NoTrafficPicture answers. Requests
 * with one flag set have their masks compared with bit positions, then similar requests go with
 * telemetry frames into the picture. Its status word depends on the request and the game id, while
 * lists, lights and brake stay empty or zero.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/traffic_picture.hpp"

namespace drovara::native {
namespace {

TrafficRequest only(bool TrafficRequest::*flag) {
  TrafficRequest r;
  r.*flag = true;
  return r;
}

// The cache key packs the flags in their declared order, bit i = flag i.
TEST(TrafficRequest, MaskFollowsTheFlagOrder) {
  // The index in this array is the expected bit: red_light at index 4 must give 1 << 4 = 16.
  bool TrafficRequest::*const flags[] = {&TrafficRequest::lanes,     &TrafficRequest::all_traffic,
                                         &TrafficRequest::gps_route, &TrafficRequest::follow,
                                         &TrafficRequest::red_light, &TrafficRequest::arrival,
                                         &TrafficRequest::gps_traffic};
  EXPECT_EQ(TrafficRequest{}.mask(), 0u);
  for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(only(flags[i]).mask(), 1u << i);
}

shm::TelemetrySnapshot frame(const char* game, std::uint32_t pid) {
  shm::TelemetrySnapshot f;
  f.game_id = game;
  f.game_process_id = pid;
  return f;
}

TEST(NoTrafficPicture, KnowsNothing) {
  struct Case {
    shm::TelemetrySnapshot frame;
    TrafficRequest request;
    const char* status;
  };
  // The request is judged before the game: an empty request is "off" even for an empty game id.
  // With a flag set, the game id decides, and process id 0 still gives "unavailable" for ats.
  const std::vector<Case> cases = {
      {frame("eut2", 4242), TrafficRequest{}, "off"},
      {frame("eut2", 4242), only(&TrafficRequest::red_light), "unavailable"},
      {frame("ats", 0), only(&TrafficRequest::gps_route), "unavailable"},
      {frame("ets2", 4242), only(&TrafficRequest::follow), "unsupported"},
      {frame("", 0), only(&TrafficRequest::all_traffic), "unsupported"},
      {frame("", 0), TrafficRequest{}, "off"},
  };
  NoTrafficPicture traffic;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.game_id + " mask " + std::to_string(c.request.mask()));
    const TrafficSnapshot s = traffic.traffic_snapshot(c.frame, c.request);
    EXPECT_EQ(s.status, c.status);
    EXPECT_FALSE(s.destination || s.lane_view || s.vehicles || s.parked || s.message);
    EXPECT_FALSE(s.partial);
    EXPECT_EQ(s.g_meter.source, 2);
    EXPECT_FALSE(traffic.light_ahead(c.frame).has_value());
    EXPECT_FALSE(traffic.light_state_by_id(c.frame, "1a/2b/3c").has_value());
    EXPECT_EQ(traffic.lead_vehicle_brake(c.frame, LeadFollowRequest{4, 2, 15, 37, 10}), 0.0);
  }
}

}  // namespace
}  // namespace drovara::native
