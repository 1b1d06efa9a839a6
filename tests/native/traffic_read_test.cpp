/*
 * Exercises the reading of a traffic snapshot from a synthetic game memory image, first directly,
 * then through the cache and the picture above it. The TrafficRead fixture writes game structures
 * into a builder, and the tests open the built image, so edits to the builder come before the
 * open. Counters of opens and reads, with a virtual clock, show whether an answer came from the
 * cache. The Motion tests need no image: they pass hand-made vehicles through the motion history
 * and move the clock between samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "native/follow_lead.hpp"
#include "native/game_traffic_picture.hpp"
#include "native/traffic_read.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::awareness {
namespace {

using namespace std::chrono_literals;
using testing::FakeGameMemory;
using testing::ImageBuilder;

using drovara::test::kBase;
// An address the images leave unmapped: put into a list header or a global, it makes the read that
// follows it fail with a MemoryError.
constexpr std::uint64_t kUnmapped = 0x30'0000'0000;

TrafficRequest only(bool TrafficRequest::*flag) {
  TrafficRequest r;
  r.*flag = true;
  return r;
}

// The inverse of mask(): bit i sets flag i, so the array must keep the order that mask() packs.
// For example 0b10100 has bits 2 and 4 and sets gps_route and red_light. Bits from 7 up are
// ignored.
TrafficRequest from_mask(std::uint32_t mask) {
  bool TrafficRequest::*const flags[] = {&TrafficRequest::lanes,     &TrafficRequest::all_traffic,
                                         &TrafficRequest::gps_route, &TrafficRequest::follow,
                                         &TrafficRequest::red_light, &TrafficRequest::arrival,
                                         &TrafficRequest::gps_traffic};
  TrafficRequest r;
  for (std::uint32_t i = 0; i < 7; ++i)
    if (mask & (1u << i)) r.*flags[i] = true;
  return r;
}

// Holds one game image under construction together with the frame that is read against it. The
// members are public because the case tables use captureless lambdas that get the fixture as
// TrafficRead& and change it; protected members could not be reached through that reference.
class TrafficRead : public ::testing::Test {
 public:
  TrafficRead() {
    b.pe_header(build);
    f = testing::lane_fixture(b, build);
    navigation = testing::navigation_object(b);
  }

  // Builds the memory from the builder's present state. read() keeps using it until it is reset or
  // opened again, so a test that edits the builder after a read has to do one of the two first.
  void open_image() { memory = b.memory(); }

  // The opener gets the raw pointer that memory holds at this moment, so the image has to be
  // opened before the cache is made and not replaced while the cache is in use. Without an image
  // the pointer is null and the opens fail, which one test relies on. The cache also points to the
  // fixture's list of builds.
  AwarenessCache cache_over_memory() {
    return AwarenessCache(clock, testing::opener_over(memory.get(), &opens), &compiled_game_builds_);
  }

  // Opens the image only if there is none yet, so that a test can first call open_image() and
  // plant changed reads in it, or simply edit the builder and read.
  TrafficSnapshot read(const TrafficRequest& request) {
    if (!memory) open_image();
    return read_traffic(*memory, f.frame, request, compiled_game_builds_);
  }

  const GameBuild& build = compiled_eut2_build();
  const GameBuilds compiled_game_builds_ = compiled_game_builds();
  ImageBuilder b;
  testing::LaneFixture f;
  std::uint64_t navigation = 0;
  std::unique_ptr<FakeGameMemory> memory;
  testing::VirtualClock clock;
  // Counts the runs of the cache's opener, failed ones included. An unchanged count after a
  // request means that the cache answered it or that no memory was needed.
  int opens = 0;
};

TEST_F(TrafficRead, RedLightRequestSeesTheLaneAndItsLight) {
  const TrafficSnapshot s = read(only(&TrafficRequest::red_light));
  EXPECT_EQ(s.status, "available");
  EXPECT_FALSE(s.message);
  ASSERT_TRUE(s.lane_view && s.lane_view->light_ahead);
  EXPECT_EQ(s.lane_view->light_ahead->state, "red");
  EXPECT_EQ(s.lane_view->light_ahead->distance_m, 30.0);
  // The vehicle read is not there yet: present and empty, nothing partial.
  ASSERT_TRUE(s.vehicles && s.parked);
  EXPECT_TRUE(s.vehicles->empty() && s.parked->empty());
  EXPECT_FALSE(s.partial);
  EXPECT_FALSE(s.destination);
}

TEST_F(TrafficRead, StatusWordsAndMessages) {
  struct Case {
    const char* name;
    void (*change)(TrafficRead&);
    TrafficRequest request;
    const char* status;
    std::optional<std::string> message;
    bool lane_view;
    bool vehicles;
  };
  // Two kinds of trouble are kept apart. A truck at x = 10 only loses its lane: the status stays
  // "available" with a message and the vehicle lists are still present. An unreadable proxy list
  // or navigation global fails the whole scene: in the destination case the mask 0b10100 also asks
  // for red_light, yet no lane view comes back.
  const std::vector<Case> cases = {
      {"no flag", [](TrafficRead&) {}, TrafficRequest{}, "off", std::nullopt, false, false},
      {"other game", [](TrafficRead& t) { t.f.frame.game_id = "ets2"; }, only(&TrafficRequest::follow), "unsupported",
       std::nullopt, false, false},
      {"build not verified", [](TrafficRead& t) { t.f.frame.game_id = "ats"; }, only(&TrafficRequest::follow),
       "unavailable", std::nullopt, false, false},
      {"lanes only", [](TrafficRead&) {}, only(&TrafficRequest::lanes), "available", std::nullopt, true, false},
      {"truck off its lane", [](TrafficRead& t) { t.f.frame.pos_x = 10; }, only(&TrafficRequest::gps_traffic),
       "available", "player lane unavailable", false, true},
      {"proxy list unreadable", [](TrafficRead& t) { t.b.raw_header(t.f.registry + 536, kUnmapped, 1, 1); },
       only(&TrafficRequest::follow), "unavailable", "scene read: MemoryError", false, false},
      {"destination unreadable", [](TrafficRead& t) { t.b.global(build_index::kMapNavigation, kUnmapped); },
       from_mask(0b10100), "unavailable", "scene read: MemoryError", false, false},
      {"route only", [](TrafficRead&) {}, only(&TrafficRequest::gps_route), "available", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficRead& t = *this;
    // Each case starts from a fresh image and frame, as a change made by an earlier case would
    // otherwise stay in them. The change comes after the rebuild and before the reset, so that
    // read() opens the changed image.
    t.b = ImageBuilder{};
    t.b.pe_header(build);
    t.f = testing::lane_fixture(t.b, build);
    t.navigation = testing::navigation_object(t.b);
    c.change(t);
    t.memory.reset();
    const TrafficSnapshot s = read(c.request);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.lane_view.has_value(), c.lane_view);
    EXPECT_EQ(s.vehicles.has_value(), c.vehicles);
    EXPECT_EQ(s.parked.has_value(), c.vehicles);
    // No case writes a route into the image, so even the requests with gps_route find no
    // destination.
    EXPECT_FALSE(s.destination);
    if (std::string(c.status) != "available") {
      EXPECT_EQ(s.g_meter.source, 2);
    }
  }
}

// The truck crosses a seam while its route list is walked: the first read keeps only its old
// lane, which would leave a lead on the next lane unplaced for the tick. The snapshot reads again
// and places the lead 10 m into that lane, 90 m along the truck's route.
TEST_F(TrafficRead, ALeadOnTheNextLaneStaysPlacedWhenTheTruckMovesOnDuringTheRead) {
  // The record agrees with itself: the lane starts at z = -100 and runs towards -z, so z = -110
  // lies 10 m into it, the same as lane_position.
  testing::VehicleRecord ahead;
  ahead.z = -110;
  ahead.lane = f.next_lane;
  ahead.lane_position = 10;
  set_straight_lane(ahead, 0, 0, -100, 0.0f, -80.0f);
  const std::uint64_t lead = testing::ai_vehicle(b, build, ahead, 8.0f);
  testing::lane_vehicles(b, f.next_lane, {lead});
  testing::registry_ai_list(b, f.registry, {lead});
  // The undisturbed pass is the control: both passes must place the lead at the same 90 m.
  for (const bool raced : {false, true}) {
    SCOPED_TRACE(raced);
    // A new image for each pass, with no planted read left over from the one before.
    open_image();
    if (raced) {
      std::vector<std::uint8_t> moved(8);
      std::memcpy(moved.data(), &f.next_lane, 8);
      memory->on_read(f.proxy + 136, 1, moved);  // the walk's re-check sees the truck on its next lane
    }
    const TrafficSnapshot s = read(only(&TrafficRequest::follow));
    ASSERT_TRUE(s.vehicles);
    // The id of an AI vehicle is its address in hex without a prefix.
    const auto placed = std::find_if(s.vehicles->begin(), s.vehicles->end(),
                                     [&](const TrafficVehicle& v) { return v.id == fmt::format("{:x}", lead); });
    ASSERT_NE(placed, s.vehicles->end());
    ASSERT_TRUE(placed->path_distance);
    EXPECT_NEAR(*placed->path_distance, 90.0, 1e-3);
    const FollowResult follow = follow_lead_vehicle(s, FollowGaps{4.0, 2.0, 5.0, 60.0}, 20.0);
    EXPECT_LT(follow.target_speed, 20.0) << "the truck closes in on the slower lead";
  }
}

TEST_F(TrafficRead, ARouteRequestAloneReadsNoRegistry) {
  testing::route_destination(b, navigation, 3, 100, 5, -200, 255);
  open_image();
  const TrafficSnapshot s = read(only(&TrafficRequest::gps_route));
  ASSERT_TRUE(s.destination);
  // The memory logs its reads. The header at registry + 536 belongs to the proxy list, which a
  // lane request cannot do without; a route request must not depend on it.
  for (const auto& r : memory->reads()) EXPECT_NE(r.address, f.registry + 536);
  EXPECT_FALSE(s.lane_view || s.vehicles || s.message);
}

TEST_F(TrafficRead, RouteDestination) {
  // Three entries ending at (100, 5, -200), with 255 as the id, which comes back as 16 hex digits
  // padded with zeros. The truck is put at z = -170 on the same x and y, so the straight distance
  // is 30 m.
  const auto route = testing::route_destination(b, navigation, 3, 100, 5, -200, 255);
  f.frame.nav_distance_m = 321.5f;
  f.frame.pos_x = 100;
  f.frame.pos_y = 5;
  f.frame.pos_z = -170;
  const TrafficSnapshot s = read(only(&TrafficRequest::arrival));
  ASSERT_TRUE(s.destination);
  const RouteDestination& d = *s.destination;
  EXPECT_EQ(d.id, "00000000000000ff");
  EXPECT_EQ(d.route_entries, 3u);
  EXPECT_EQ(d.x, 100);
  EXPECT_EQ(d.y, 5);
  EXPECT_EQ(d.z, -200);
  EXPECT_EQ(d.straight_m, 30);
  EXPECT_EQ(d.nav_distance_m, 321.5);
  EXPECT_FALSE(d.destination_distance_m);

  struct Case {
    const char* name;
    std::uint64_t count, capacity;
    float remaining;
  };
  // Each case breaks one condition for a destination. The last entry must have no distance
  // remaining, and the count must be above zero, within the capacity and at most 100000. The last
  // case has a capacity of 200000 so that only the limit on the count can refuse it.
  const Case none[] = {{"remaining distance", 3, 3, 0.5f},
                       {"no entries", 0, 3, 0.0f},
                       {"count above capacity", 4, 3, 0.0f},
                       {"count above 100000", 100001, 200000, 0.0f}};
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    // Entry 2 is the last of three at 32 bytes each, and its remaining distance is at byte 20.
    // Writing it in every pass takes away the 0.5 of the first case, which would otherwise hide
    // what the later cases test.
    b.f32(route.entries + 2 * 32 + 20, c.remaining);
    b.raw_header(route.route + 88, route.entries, c.count, c.capacity);
    memory.reset();
    const TrafficSnapshot n = read(only(&TrafficRequest::gps_route));
    // Having no usable route is a normal answer, not a failed read.
    EXPECT_EQ(n.status, "available");
    EXPECT_FALSE(n.destination);
  }
}

TEST_F(TrafficRead, ARouteReplacedDuringTheReadGivesNoDestination) {
  testing::route_destination(b, navigation, 3, 100, 5, -200, 255);
  open_image();
  // A later read of navigation + 16720 returns eight bytes of 0x11 in place of the value stored
  // there. The route found before may be gone by then, so its destination is dropped, but the
  // status does not turn into an error.
  std::vector<std::uint8_t> other(8, 0x11);
  memory->on_read(navigation + 16720, 2, other);
  const TrafficSnapshot s = read(only(&TrafficRequest::gps_route));
  EXPECT_EQ(s.status, "available");
  EXPECT_FALSE(s.destination);
}

// The last entry at pointer + count * 32 - 32 would wrap past 2^64: an overflow, not a read of
// the wrapped address.
TEST_F(TrafficRead, AnOverflowingRouteArrayIsAnError) {
  const auto route = testing::route_destination(b, navigation, 3, 100, 5, -200, 255);
  // The array starts 4096 bytes below 2^64 and 200 entries take 6400 bytes, so the end address
  // does not fit. Count and capacity are equal and below the limit, so the header itself passes
  // and the address arithmetic has to catch it.
  b.raw_header(route.route + 88, 0xFFFF'FFFF'FFFF'F000ull, 200, 200);
  open_image();
  const auto d = read_route_destination(*memory, kBase, build);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), MemoryError(ArithmeticOverflow{}));
  // The direct call keeps the exact error; the snapshot reduces it to the general message.
  const TrafficSnapshot s = read(only(&TrafficRequest::gps_route));
  EXPECT_EQ(s.status, "unavailable");
  EXPECT_EQ(s.message, "scene read: MemoryError");
}

TEST_F(TrafficRead, GMeterSources) {
  {
    // The blocks share one builder and add to it, so this one has to run before an acceleration or
    // a meter is written. Source 2 means that neither was found.
    SCOPED_TRACE("nothing valid");
    open_image();
    EXPECT_EQ(read_g_meter(*memory, kBase, build).source, 2);
  }
  {
    SCOPED_TRACE("acceleration only");
    testing::vehicle_acceleration(b, navigation, {3.0f, 0.0f, -1.5f});
    open_image();
    const GMeterReading g = read_g_meter(*memory, kBase, build);
    EXPECT_EQ(g.source, 0);
    // The acceleration also serves as the meter's present value. The peak takes magnitudes, so
    // -1.5 becomes 1.5, and the ratio is that of the largest axis against the default limit: 3 / 6
    // = 0.5.
    EXPECT_EQ(g.accel, (std::array<double, 3>{3, 0, -1.5}));
    EXPECT_EQ(g.meter_now, g.accel);
    EXPECT_EQ(g.meter_peak, (std::array<double, 3>{3, 0, 1.5}));
    EXPECT_EQ(g.limits, (std::array<double, 3>{6, 6, 6}));
    EXPECT_EQ(g.ratio, 0.5);
    EXPECT_EQ(g.peak_ratio, 0.5);
    EXPECT_EQ(g.zone, 1);
    EXPECT_FALSE(g.comfort_known);
  }
  {
    SCOPED_TRACE("the game's meter");
    testing::vehicle_acceleration(b, navigation, {2.0f, 0.0f, 0.0f});
    testing::GMeterRecord meter;
    meter.comfort = 2;  // the default limit becomes 4.8
    meter.now = {1, 2, 3};
    meter.peak = {-4, 0, 1};
    // The limit of 0.5 is too small to be accepted and gives way to the default 4.8, while 20 is
    // kept. Zone 5 comes out as 2.
    meter.limits = {0.5f, 20, 6};
    meter.zone = 5;
    testing::g_meter(b, meter);
    open_image();
    const GMeterReading g = read_g_meter(*memory, kBase, build);
    EXPECT_EQ(g.source, 1);
    EXPECT_EQ(g.meter_now, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(g.meter_peak, (std::array<double, 3>{4, 0, 1}));
    EXPECT_EQ(g.accel, (std::array<double, 3>{2, 0, 0}));
    EXPECT_DOUBLE_EQ(g.limits[0], 4.8);
    EXPECT_EQ(g.limits[1], 20);
    // The ratio uses the acceleration, 2 / 4.8 = 0.417, and not the meter's present values, whose
    // 3 against a limit of 6 would give 0.5. The peak ratio does use the meter: 4 / 4.8 = 0.833.
    EXPECT_DOUBLE_EQ(g.ratio, 2 / 4.8);
    EXPECT_DOUBLE_EQ(g.peak_ratio, 4 / 4.8);
    EXPECT_EQ(g.zone, 2);
    EXPECT_TRUE(g.comfort_known);
    EXPECT_EQ(g.comfort_level, 2);
    // Without vectors the meter's values come from the acceleration.
    meter.has_vectors = false;
    testing::g_meter(b, meter);
    open_image();
    const GMeterReading v = read_g_meter(*memory, kBase, build);
    EXPECT_EQ(v.source, 1);
    EXPECT_EQ(v.meter_now, (std::array<double, 3>{2, 0, 0}));
    EXPECT_EQ(v.meter_peak, (std::array<double, 3>{2, 0, 0}));
  }
}

// No meter of the game is used for this build, so the source is 0, and 7 against the default limit
// of 6 gives a ratio above 1 and zone 2. The snapshot is "available" because the image has the
// header of the ATS build; the same game id over the eut2 header is "unavailable" in
// StatusWordsAndMessages.
TEST(TrafficReadAts, TheGMeterOfAnAtsBuildIsTheAcceleration) {
  const GameBuild& ats = compiled_ats_build();
  ImageBuilder b;
  b.pe_header(ats);
  const std::uint64_t navigation = testing::navigation_object(b);
  testing::vehicle_acceleration(b, navigation, {0.0f, 7.0f, 0.0f});
  const auto memory = b.memory();
  const GMeterReading g = read_g_meter(*memory, kBase, ats);
  EXPECT_EQ(g.source, 0);
  EXPECT_EQ(g.zone, 2);
  shm::TelemetrySnapshot frame;
  frame.game_id = "ats";
  frame.game_process_id = 1;
  const TrafficSnapshot s = read_traffic(*memory, frame, only(&TrafficRequest::gps_route), compiled_game_builds());
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(s.g_meter.source, 0);
}

TEST_F(TrafficRead, TheCacheKeepsASnapshotFor150ms) {
  open_image();
  AwarenessCache cache = cache_over_memory();
  const TrafficRequest red = only(&TrafficRequest::red_light);
  const TrafficSnapshot first = get_traffic_snapshot(cache, f.frame, red);
  ASSERT_EQ(first.status, "available");
  // The cost of one full read, against which the hit and the second read are measured.
  const std::uint64_t reads = memory->read_count();
  EXPECT_GT(reads, 0u);

  clock.advance(149ms);
  const TrafficSnapshot hit = get_traffic_snapshot(cache, f.frame, red);
  EXPECT_EQ(memory->read_count(), reads);
  EXPECT_EQ(opens, 1);
  ASSERT_TRUE(hit.lane_view && hit.lane_view->light_ahead);
  EXPECT_EQ(hit.lane_view->light_ahead->id, first.lane_view->light_ahead->id);

  clock.advance(1ms);  // exactly at the expiry
  get_traffic_snapshot(cache, f.frame, red);
  EXPECT_EQ(opens, 2);
  // The image has not changed, so the second read repeats the first one's reads exactly.
  EXPECT_EQ(memory->read_count(), 2 * reads);

  // One more flag is another key.
  TrafficRequest more = red;
  // The clock stands still from here on, so the entry for red is still valid and only the
  // different key can cause the next open.
  more.gps_route = true;
  get_traffic_snapshot(cache, f.frame, more);
  EXPECT_EQ(opens, 3);
  // So is another session.
  shm::TelemetrySnapshot other = f.frame;
  other.session_id += 1;
  get_traffic_snapshot(cache, other, red);
  EXPECT_EQ(opens, 4);
}

TEST_F(TrafficRead, SixteenKeysEmptyTheCache) {
  open_image();
  AwarenessCache cache = cache_over_memory();
  // Masks 1 to 16 give sixteen different keys. Mask 0 is left out because an "off" answer is not
  // cached. The clock does not move, so no entry expires during the test.
  for (std::uint32_t mask = 1; mask <= 16; ++mask) get_traffic_snapshot(cache, f.frame, from_mask(mask));
  EXPECT_EQ(cache.snapshots.size(), 16u);
  get_traffic_snapshot(cache, f.frame, from_mask(17));
  // The seventeenth key finds the cache full: everything is dropped and only the new entry is
  // stored. That makes 16 + 1 = 17 opens so far.
  EXPECT_EQ(cache.snapshots.size(), 1u);
  EXPECT_EQ(opens, 17);
  get_traffic_snapshot(cache, f.frame, from_mask(1));  // flushed: read again
  EXPECT_EQ(opens, 18);
  get_traffic_snapshot(cache, f.frame, from_mask(17));  // kept
  EXPECT_EQ(opens, 18);
}

TEST_F(TrafficRead, AFailedOpenIsCachedAndTheUndecidedAreNot) {
  AwarenessCache cache = cache_over_memory();  // no memory: every open fails
  const TrafficRequest follow = only(&TrafficRequest::follow);
  TrafficSnapshot s = get_traffic_snapshot(cache, f.frame, follow);
  EXPECT_EQ(s.status, "unavailable");
  EXPECT_FALSE(s.message);
  // The failure is kept for the same 150 ms as a good snapshot, so a game that cannot be opened is
  // not tried again at each call.
  get_traffic_snapshot(cache, f.frame, follow);
  EXPECT_EQ(opens, 1);
  clock.advance(150ms);
  get_traffic_snapshot(cache, f.frame, follow);
  EXPECT_EQ(opens, 2);

  // Emptied so that the check below proves that none of the next three answers is stored. They are
  // settled from the request and the frame alone, which is why the number of opens stays at 2 as
  // well.
  cache.snapshots.clear();
  EXPECT_EQ(get_traffic_snapshot(cache, f.frame, TrafficRequest{}).status, "off");
  shm::TelemetrySnapshot other = f.frame;
  other.game_id = "ets2";
  EXPECT_EQ(get_traffic_snapshot(cache, other, follow).status, "unsupported");
  other = f.frame;
  other.game_process_id = 0;
  EXPECT_EQ(get_traffic_snapshot(cache, other, follow).status, "unavailable");
  EXPECT_TRUE(cache.snapshots.empty());
  EXPECT_EQ(opens, 2);
}

TEST_F(TrafficRead, ThePictureGivesTheLightAheadAndLightsById) {
  open_image();
  GameTrafficPicture picture(clock, testing::opener_over(memory.get()));
  const auto light = picture.light_ahead(f.frame);
  ASSERT_TRUE(light);
  EXPECT_EQ(light->state, "red");
  // The id given by light_ahead() can be passed back to find the same light later; an id that
  // matches no light gives no state, not an error.
  EXPECT_EQ(picture.light_state_by_id(f.frame, light->id), "red");
  EXPECT_EQ(picture.light_state_by_id(f.frame, "1/2"), std::nullopt);
}

// ---- motion history ----

class Motion : public ::testing::Test {
 protected:
  // Game, process and session belong to the key of a sample, so they stay the same throughout a
  // test; otherwise two updates would not meet in the history.
  Motion() : cache(clock) {
    frame.game_id = "eut2";
    frame.game_process_id = 9;
    frame.session_id = 3;
    frame.heading = 0;  // forward (0, -1)
  }

  // A vehicle without a known speed, the kind the history works on. The array holds forward x,
  // forward z and height for a single footprint; when it is left out the vehicle has no
  // footprints, hence no heading or height of its own.
  TrafficVehicle seen(double x, double z, std::optional<std::array<double, 3>> forward_height = std::nullopt,
                      bool chain_complete = true) {
    TrafficVehicle v;
    v.id = "player:abc";
    v.x = x;
    v.z = z;
    v.chain_complete = chain_complete;
    if (forward_height) {
      UnitFootprint fp;
      fp.forward_x = (*forward_height)[0];
      fp.forward_z = (*forward_height)[1];
      fp.height = (*forward_height)[2];
      v.footprints.push_back(fp);
    }
    return v;
  }

  // Runs one vehicle through the history at the clock's present time and returns it as changed in
  // the snapshot. The first call for an id can only store a sample; a speed takes a second call
  // after the clock has been advanced.
  TrafficVehicle update(TrafficVehicle v) {
    TrafficSnapshot s;
    s.status = "available";
    s.vehicles.emplace().push_back(std::move(v));
    update_motion_history(cache, frame, clock.steady_now(), s);
    return s.vehicles->front();
  }

  // Declared before the cache, which is constructed from it.
  testing::VirtualClock clock;
  AwarenessCache cache;
  shm::TelemetrySnapshot frame;
};

TEST_F(Motion, SpeedFromTwoSamples) {
  EXPECT_FALSE(update(seen(0, 0)).speed_known);
  clock.advance(500ms);
  // 1 m towards -z in 0.5 s is 2 m/s.
  const TrafficVehicle v = update(seen(0, -1));
  EXPECT_TRUE(v.speed_known);
  EXPECT_DOUBLE_EQ(v.vx, 0);
  EXPECT_DOUBLE_EQ(v.vz, -2);
  EXPECT_EQ(v.speed, 2.0);
  EXPECT_EQ(v.along_speed, 2.0);  // no footprint: the truck's own heading stands in
  EXPECT_FALSE(v.vertical_speed);
}

TEST_F(Motion, TimeBands) {
  update(seen(0, 0));
  clock.advance(10ms);
  EXPECT_FALSE(update(seen(0, -0.1)).speed_known);  // below 0.02 s
  clock.advance(3s);
  EXPECT_FALSE(update(seen(0, -6)).speed_known);  // beyond 2 s, but the sample is replaced
  clock.advance(2s);
  // Measured from the replaced sample at z = -6, so 4 m in exactly 2 s gives 2 m/s. Both ends of
  // the band from 0.02 s to 2 s still count.
  const TrafficVehicle v = update(seen(0, -10));
  EXPECT_TRUE(v.speed_known);
  EXPECT_EQ(v.speed, 2.0);
  clock.advance(20ms);
  EXPECT_TRUE(update(seen(0, -10.02)).speed_known);  // exactly 0.02 s
}

TEST_F(Motion, DirectionRules) {
  struct Case {
    const char* name;
    std::array<double, 3> forward_height;  // the first footprint's forward x, z and height
    double dz, dx;                         // moved in 1 s
    bool chain_complete;
    double speed;
    std::optional<double> along;
  };
  // A heading of unit length whose part along the truck's forward direction is 0.95; the sideways
  // part is then about 0.312.
  const double u95 = 0.95, s95 = std::sqrt(1 - u95 * u95);
  // The speed is the part of the motion along the truck's heading, never below zero: 5 m/s on the
  // turned heading counts as 5 * 0.95 = 4.75, and 5 m/s straight across as 0. A creep of 0.07 m/s
  // is also taken as 0. The along speed is withheld when the chain is incomplete or the vehicle is
  // turned away.
  const std::vector<Case> cases = {
      {"aligned", {0, -1, 0}, -5, 0, true, 5, 5},
      {"aligned, chain incomplete", {0, -1, 0}, -5, 0, false, 5, std::nullopt},
      {"creeping", {0, -1, 0}, -0.07, 0, true, 0, 0},
      {"backwards along its heading", {0, -1, 0}, 5, 0, true, 0, 0},
      {"turned by U = 0.95", {s95, -u95, 0}, -5 * u95, 5 * s95, true, std::round(5 * u95 * 100) / 100, 5 * u95},
      {"turned away", {1, 0, 0}, 0, 5, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first update of a case would be measured against the last sample of the
    // case before.
    cache.motion.clear();
    update(seen(0, 0, c.forward_height, c.chain_complete));
    clock.advance(1s);
    const TrafficVehicle v = update(seen(c.dx, c.dz, c.forward_height, c.chain_complete));
    ASSERT_TRUE(v.speed_known);
    EXPECT_NEAR(v.speed, c.speed, 1e-9);
    EXPECT_EQ(v.along_speed.has_value(), c.along.has_value());
    if (c.along && v.along_speed) {
      EXPECT_NEAR(*v.along_speed, *c.along, 1e-9);
    }
  }
}

TEST_F(Motion, VerticalSpeedAndBounds) {
  update(seen(0, 0, std::array<double, 3>{0, -1, 10}));
  clock.advance(500ms);
  // The footprint rises from 10 to 11 in 0.5 s, hence 2 m/s.
  TrafficVehicle v = update(seen(0, -1, std::array<double, 3>{0, -1, 11}));
  ASSERT_TRUE(v.vertical_speed);
  EXPECT_DOUBLE_EQ(*v.vertical_speed, 2.0);
  clock.advance(500ms);
  v = update(seen(0, -100, std::array<double, 3>{0, -1, 11}));  // 198 m/s: not a speed
  EXPECT_FALSE(v.speed_known);
  // A vehicle whose speed the game gave is left alone and not sampled.
  TrafficVehicle known = seen(5, 5);
  known.id = "1234";
  known.speed_known = true;
  known.speed = 3;
  EXPECT_EQ(update(known).speed, 3);
  // The one entry is that of "player:abc" from the updates above; "1234" added none.
  EXPECT_EQ(cache.motion.size(), 1u);
}

TEST_F(Motion, FiveHundredTwelveSamplesEmptyTheHistory) {
  for (int i = 0; i < 512; ++i) {
    // The numeric ids all differ from "player:abc", so the update below brings a new key to a full
    // history. The history is emptied first and then holds just the new sample.
    cache.motion[SnapshotKey{"eut2", 3, 9, 0, std::to_string(i)}] = MotionSample{clock.steady_now(), 0, 0, false, 0};
  }
  update(seen(0, 0));
  EXPECT_EQ(cache.motion.size(), 1u);
}

}  // namespace
}  // namespace drovara::native::awareness
