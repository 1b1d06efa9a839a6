// The traffic vehicles read from the registry's lists, their places against the truck's lane and
// path, and the AI vehicles' routes, junction refs and predicted paths.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "native/follow_lead.hpp"
#include "native/game_traffic_picture.hpp"
#include "native/traffic_read.hpp"
#include "native/unit_chain.hpp"
#include "native/vehicle_path.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::native::awareness {
namespace {

using drovara::test::kBase;
using drovara::test::kNaN;
using testing::ImageBuilder;
using testing::VehicleRecord;

constexpr std::uint64_t kNowhere = drovara::test::kUnmapped;

const GameBuild& eut2() { return compiled_eut2_build(); }

TrafficRequest follow_request() {
  TrafficRequest r;
  r.follow = true;
  return r;
}

class VehicleRead : public ::testing::Test {
 public:
  VehicleRead() {
    b.pe_header(eut2());
    t = testing::traffic_fixture(b, eut2());
  }

  TrafficSnapshot read() {
    memory = b.memory();
    return read_traffic(*memory, t.lane.frame, follow_request());
  }

  const TrafficVehicle* find(const TrafficSnapshot& s, std::uint64_t address, const char* prefix = "") const {
    const std::string id = fmt::format("{}{:x}", prefix, address);
    for (const TrafficVehicle& v : *s.vehicles)
      if (v.id == id) return &v;
    return nullptr;
  }

  std::vector<std::string> ids(const TrafficSnapshot& s) const {
    std::vector<std::string> out;
    for (const TrafficVehicle& v : *s.vehicles) out.push_back(v.id);
    return out;
  }

  // An AI vehicle standing at (x, z) facing -z, off every lane.
  std::uint64_t ai_at(double x, double z, std::optional<float> speed = 5.0f) {
    VehicleRecord r;
    r.x = x;
    r.z = z;
    return testing::ai_vehicle(b, eut2(), r, speed);
  }
  std::uint64_t parked_at(double x, double z, bool complete = true) {
    VehicleRecord r;
    r.x = x;
    r.z = z;
    if (!complete) {
      VehicleRecord stray;  // a trailer that names another unit in front
      stray.x = x;
      stray.z = z + 8;
      stray.back_link = 0x1234;
      r.next_trailer = testing::unit_record(b, stray);
    }
    return testing::parked_vehicle(b, eut2(), r);
  }
  std::uint64_t proxy_at(double x, double z) {
    VehicleRecord r;
    r.x = x;
    r.z = z;
    return testing::vehicle_proxy(b, eut2(), r);
  }

  ImageBuilder b;
  testing::TrafficFixture t;
  std::unique_ptr<testing::FakeGameMemory> memory;
};

TEST_F(VehicleRead, FixtureAListsItsTraffic) {
  const TrafficSnapshot s = read();
  EXPECT_EQ(s.status, "available");
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.partial);
  ASSERT_TRUE(s.vehicles && s.parked);
  EXPECT_EQ(ids(s), (std::vector<std::string>{fmt::format("parked:{:x}", t.parked), fmt::format("{:x}", t.ai),
                                              fmt::format("player:{:x}", t.second_proxy)}));
  ASSERT_EQ(s.parked->size(), 1u);
  EXPECT_EQ(s.parked->front().id, s.vehicles->front().id);

  const TrafficVehicle& parked = (*s.vehicles)[0];
  EXPECT_EQ(parked.distance_m, 16.0);
  EXPECT_TRUE(parked.parked && parked.speed_known && parked.chain_complete);
  EXPECT_FALSE(parked.in_path || parked.same_lane);
  EXPECT_FALSE(parked.path_distance || parked.ahead_m || parked.along_speed);
  EXPECT_EQ(parked.vertical_speed, 0.0);  // beside the corridor but near it: kept in the list

  const TrafficVehicle& ai = (*s.vehicles)[1];
  EXPECT_EQ(ai.distance_m, 40.0);
  EXPECT_TRUE(ai.same_lane && ai.in_path && ai.speed_known && ai.chain_complete);
  EXPECT_EQ(ai.ahead_m, 40.0);
  EXPECT_EQ(ai.path_distance, 40.0);
  EXPECT_NEAR(*ai.chain_extent, 3.0, 1e-6);
  EXPECT_EQ(ai.speed, 8.0);
  EXPECT_EQ(ai.along_speed, 8.0);
  EXPECT_EQ(ai.vertical_speed, 0.0);
  EXPECT_NEAR(ai.vz, -8.0, 1e-9);
  EXPECT_EQ(ai.footprints.size(), 1u);
  EXPECT_FALSE(ai.predicted_path);  // a road lane: no junction to predict through
  EXPECT_EQ(ai.junction_flag, 0);
  EXPECT_FALSE(ai.merge_lane);
  EXPECT_FALSE(ai.parked);

  const TrafficVehicle& proxy = (*s.vehicles)[2];
  EXPECT_EQ(proxy.distance_m, 90.0);
  EXPECT_EQ(proxy.path_distance, 90.0);  // 10 m into the route's next lane
  EXPECT_FALSE(proxy.ahead_m);
  EXPECT_FALSE(proxy.in_path || proxy.same_lane || proxy.speed_known);
  EXPECT_FALSE(proxy.along_speed || proxy.vertical_speed || proxy.predicted_path);
  EXPECT_EQ(proxy.speed, 0.0);
}

TEST_F(VehicleRead, FollowAndStopCapOnFixtureA) {
  const TrafficSnapshot s = read();
  const FollowGaps gaps{4, 2, 15, 37};
  // The AI vehicle is the lead: 40 - 3 (its extent) - 3 (own front) - 4 (queue) = 30 m at 8 m/s,
  // 14 m beyond its time gap: the approach speed 8 + sqrt(2 * 0.6 * 14).
  const FollowResult r = follow_lead_vehicle(s, gaps, 20.0);
  EXPECT_NEAR(r.target_speed, 8 + std::sqrt(1.2 * 14), 1e-9);
  EXPECT_NEAR(r.brake, 0.48, 1e-9);
  EXPECT_FALSE(r.slow_lead);
  // The stop cap sees it only when the follower did not run.
  EXPECT_NEAR(compute_stop_speed_cap(s, follow_request(), gaps, false), 9.5, 1e-9);
  EXPECT_EQ(compute_stop_speed_cap(s, follow_request(), gaps, true), drovara::test::kInf);
}

TEST_F(VehicleRead, TheDriverAssistBrakeFollowsTheLeadVehicle) {
  memory = b.memory();
  testing::VirtualClock clock;
  GameTrafficPicture picture(clock, testing::opener_over(memory.get()));
  EXPECT_NEAR(picture.lead_vehicle_brake(t.lane.frame, LeadFollowRequest{4, 2, 15, 37, 20}), 0.48, 1e-9);
  EXPECT_EQ(picture.lead_vehicle_brake(t.lane.frame, LeadFollowRequest{4, 2, 15, 37, 8}), 0.0);
  // Without its vehicles the same road asks for no brake.
  testing::registry_ai_list(b, t.lane.registry, {});
  memory = b.memory();
  GameTrafficPicture empty_road(clock, testing::opener_over(memory.get()));
  EXPECT_EQ(empty_road.lead_vehicle_brake(t.lane.frame, LeadFollowRequest{4, 2, 15, 37, 20}), 0.0);
}

TEST_F(VehicleRead, EmptySlotsAreSkippedWithoutAReadOrAMessage) {
  constexpr std::uint64_t kEmptySlot = 0x10000;
  testing::registry_ai_list(b, t.lane.registry, {0, kEmptySlot, t.ai});
  testing::registry_parked_list(b, t.lane.registry, {0, kEmptySlot, t.parked});
  testing::registry_proxy_list(b, t.lane.registry, {0, kEmptySlot, t.lane.proxy, t.second_proxy});
  const TrafficSnapshot s = read();
  ASSERT_TRUE(s.vehicles);
  EXPECT_EQ(s.vehicles->size(), 3u);
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.partial);
  for (const auto& r : memory->reads()) EXPECT_NE(r.address, kEmptySlot);
}

TEST_F(VehicleRead, AnUnreadableRecordStillGivesItsMessage) {
  testing::registry_ai_list(b, t.lane.registry, {0x10001, t.ai});
  const TrafficSnapshot s = read();
  EXPECT_EQ(s.message, "NPC read: MemoryError");
  EXPECT_TRUE(s.partial);
  EXPECT_EQ(s.vehicles->size(), 3u);
}

TEST_F(VehicleRead, MessagesOfSkippedVehicles) {
  struct Case {
    const char* name;
    void (*add)(VehicleRead&, std::vector<std::uint64_t>& ai, std::vector<std::uint64_t>& parked);
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"an unreadable AI record",
       [](VehicleRead&, std::vector<std::uint64_t>& ai, std::vector<std::uint64_t>&) { ai.push_back(kNowhere); },
       "NPC read: MemoryError"},
      {"an AI vehicle of another class",
       [](VehicleRead& v, std::vector<std::uint64_t>& ai, std::vector<std::uint64_t>&) {
         const std::uint64_t other = v.ai_at(0.3, -30);
         v.b.u64(other, kBase + eut2().relative_addresses[build_index::kVehicleProxyClass]);
         ai.push_back(other);
       },
       std::nullopt},
      {"an AI vehicle at a NaN position",
       [](VehicleRead& v, std::vector<std::uint64_t>& ai, std::vector<std::uint64_t>&) { ai.push_back(v.ai_at(kNaN, -30)); },
       "nonfinite NPC position"},
      {"an AI vehicle with a NaN lane position",
       [](VehicleRead& v, std::vector<std::uint64_t>& ai, std::vector<std::uint64_t>&) {
         VehicleRecord r;
         r.z = -30;
         r.lane_position = static_cast<float>(kNaN);
         ai.push_back(testing::ai_vehicle(v.b, eut2(), r, 5.0f));
       },
       "nonfinite NPC lane position"},
      {"an AI trailer that cannot be read",
       [](VehicleRead& v, std::vector<std::uint64_t>& ai, std::vector<std::uint64_t>&) {
         VehicleRecord r;
         r.z = -30;
         r.next_trailer = kNowhere;
         ai.push_back(testing::ai_vehicle(v.b, eut2(), r, 5.0f));
       },
       "NPC read: MemoryError"},
      {"an unreadable parked record",
       [](VehicleRead&, std::vector<std::uint64_t>&, std::vector<std::uint64_t>& parked) { parked.push_back(kNowhere); },
       "parked read: MemoryError"},
      {"a parked vehicle at a NaN position",
       [](VehicleRead& v, std::vector<std::uint64_t>&, std::vector<std::uint64_t>& parked) {
         parked.push_back(v.parked_at(0.3, kNaN));
       },
       "nonfinite parked vehicle position"},
      {"the last message wins",
       [](VehicleRead& v, std::vector<std::uint64_t>& ai, std::vector<std::uint64_t>& parked) {
         ai.push_back(v.ai_at(kNaN, -30));
         parked.push_back(kNowhere);
       },
       "parked read: MemoryError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b = ImageBuilder{};
    b.pe_header(eut2());
    t = testing::traffic_fixture(b, eut2());
    std::vector<std::uint64_t> ai{t.ai}, parked{t.parked};
    c.add(*this, ai, parked);
    testing::registry_ai_list(b, t.lane.registry, ai);
    testing::registry_parked_list(b, t.lane.registry, parked);
    const TrafficSnapshot s = read();
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.partial, c.message.has_value());
    ASSERT_TRUE(s.vehicles);
    EXPECT_EQ(s.vehicles->size(), 3u);
  }
}

TEST_F(VehicleRead, AListThatCannotBeReadFailsTheRead) {
  b.raw_header(t.lane.registry + 248, kNowhere, 1, 1);
  const TrafficSnapshot s = read();
  EXPECT_EQ(s.message, "traffic registry: MemoryError");
  EXPECT_TRUE(s.partial);
  EXPECT_TRUE(s.vehicles && s.vehicles->empty());
  // An unreadable proxy list is only left out... of the vehicle read; the lane reader needs it.
  b = ImageBuilder{};
  b.pe_header(eut2());
  t = testing::traffic_fixture(b, eut2());
  b.raw_header(t.lane.registry + 496, kNowhere, 1, 1);
  EXPECT_EQ(read().message, "traffic registry: MemoryError");
}

TEST_F(VehicleRead, DistanceLimits) {
  // The truck stands at (0.3, 0, -20) facing -z.
  const std::uint64_t near_ai = ai_at(0.3, -169.9);                // 149.9 m
  const std::uint64_t far_ai = ai_at(0.3, -170);                   // 150 m
  const std::uint64_t unsure_near = parked_at(0.3, 24.9, false);   // 44.9 m behind, chain incomplete
  const std::uint64_t unsure_far = parked_at(0.3, 25, false);      // 45 m
  const std::uint64_t sure_near = parked_at(0.3, 10, true);        // 30 m, chain complete
  testing::registry_ai_list(b, t.lane.registry, {t.ai, near_ai, far_ai});
  testing::registry_parked_list(b, t.lane.registry, {t.parked, unsure_near, unsure_far, sure_near});
  const TrafficSnapshot s = read();
  EXPECT_FALSE(s.message);
  EXPECT_TRUE(find(s, near_ai));
  EXPECT_FALSE(find(s, far_ai));
  const TrafficVehicle* kept = find(s, unsure_near, "parked:");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->chain_complete);
  EXPECT_FALSE(find(s, unsure_far, "parked:"));
  EXPECT_FALSE(find(s, sure_near, "parked:"));
  // The parked vector holds every parked vehicle within range, in registry order.
  ASSERT_EQ(s.parked->size(), 4u);
  EXPECT_EQ((*s.parked)[2].id, fmt::format("parked:{:x}", unsure_far));
}

// At speed the vehicles are read as far as one standing in the lane must be seen: at 25 m/s a
// stop of 137.5 m, 20 m more and a lane change of 150 m.
TEST_F(VehicleRead, TheRangeGrowsWithTheTrucksSpeed) {
  const std::uint64_t within = ai_at(0.3, -20 - 307);
  const std::uint64_t beyond = ai_at(0.3, -20 - 308);
  testing::registry_ai_list(b, t.lane.registry, {t.ai, within, beyond});
  t.lane.frame.speed_ms = 25.0f;
  const TrafficSnapshot s = read();
  EXPECT_TRUE(find(s, within));
  EXPECT_FALSE(find(s, beyond));
}

// A vehicle on a lane of its own that runs along the truck's way, beside it or coming the other
// way, is never on the truck's path, even where its box brushes the corridor (a wide lorry in a
// bend); its lane decides. Across the road, or on no known lane, the box still does.
TEST_F(VehicleRead, ALaneBesideTheTrucksAndItsDirectionDecideNotTheCorridor) {
  struct Case {
    const char* name;
    bool own_lane;
    std::array<float, 4> rotation;  // w, x, y, z
    bool on_path;
  };
  const float half = static_cast<float>(std::sqrt(0.5));
  const Case cases[] = {
      {"coming the other way in its lane", true, {0, 0, 1, 0}, false},
      {"running the truck's way in the lane beside", true, {1, 0, 0, 0}, false},
      {"standing across the road", true, {half, 0, half, 0}, true},
      {"coming the other way on no known lane", false, {0, 0, 1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VehicleRecord r;
    // 15 m ahead, 1.9 m beside the truck: its box (2.4 m wide) reaches 0.7 m into the corridor.
    r.x = 0.3 + 1.9;
    r.z = -35;
    r.rotation = c.rotation;
    if (c.own_lane) r.lane = testing::game_lane(b, eut2(), 200);
    const std::uint64_t v = testing::ai_vehicle(b, eut2(), r, 14.0f);
    testing::registry_ai_list(b, t.lane.registry, {v});
    const TrafficSnapshot s = read();
    const TrafficVehicle* seen = find(s, v);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path_distance.has_value(), c.on_path);
    EXPECT_EQ(follow_lead_vehicle(s, FollowGaps{4, 2, 15, 37}, 15.0).brake > 0, c.on_path);
  }
}

TEST_F(VehicleRead, SpeedsAndTheTrucksOwnProxy) {
  const std::uint64_t too_fast = ai_at(10.3, -40, 100.0f);
  const std::uint64_t no_motion = ai_at(-9.7, -40, std::nullopt);
  const std::uint64_t beside = proxy_at(2.3, -20);  // 2 m away, but the truck's own is nearer
  testing::registry_ai_list(b, t.lane.registry, {t.ai, too_fast, no_motion});
  testing::registry_proxy_list(b, t.lane.registry, {beside, t.lane.proxy, t.second_proxy});
  const TrafficSnapshot s = read();
  for (const std::uint64_t a : {too_fast, no_motion}) {
    const TrafficVehicle* v = find(s, a);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->speed_known);
    EXPECT_FALSE(v->vertical_speed);
    EXPECT_EQ(v->speed, 0.0);
  }
  EXPECT_FALSE(find(s, t.lane.proxy, "player:"));
  const TrafficVehicle* kept = find(s, beside, "player:");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->distance_m, 2.0);
}

// The game moves the player's proxy on while the lists are read: the lane read found it at the
// truck, the vehicle read finds it 4.5 m ahead, in the truck's lane. It is still the truck's own
// rig, not a lead 4.5 m ahead to brake for.
TEST_F(VehicleRead, TheTrucksOwnProxyMovedOnDuringTheReadIsStillItsOwn) {
  memory = b.memory();
  auto moved = *memory->read_bytes(t.lane.proxy, 264);
  float z = 0;
  std::memcpy(&z, moved.data() + 48, 4);
  z -= 4.5f;  // forward is -z
  std::memcpy(moved.data() + 48, &z, 4);
  memory = b.memory();
  memory->on_read(t.lane.proxy, 1, {moved.begin(), moved.begin() + 56});
  memory->on_read(t.lane.proxy, 1, moved);
  const TrafficSnapshot s = read_traffic(*memory, t.lane.frame, follow_request());
  ASSERT_TRUE(s.lane_view);
  ASSERT_TRUE(s.vehicles);
  EXPECT_FALSE(find(s, t.lane.proxy, "player:"));
  EXPECT_TRUE(find(s, t.second_proxy, "player:"));
}

TEST_F(VehicleRead, EqualDistancesKeepTheReadingOrder) {
  // All 40 m from the truck, as the fixture's AI vehicle.
  const std::uint64_t ai = ai_at(40.3, -20);
  const std::uint64_t proxy = proxy_at(-39.7, -20);
  const std::uint64_t parked = parked_at(0.3, 20, false);
  testing::registry_ai_list(b, t.lane.registry, {t.ai, ai});
  testing::registry_proxy_list(b, t.lane.registry, {t.lane.proxy, t.second_proxy, proxy});
  testing::registry_parked_list(b, t.lane.registry, {t.parked, parked});
  const TrafficSnapshot s = read();
  EXPECT_EQ(ids(s), (std::vector<std::string>{
                        fmt::format("parked:{:x}", t.parked), fmt::format("{:x}", t.ai), fmt::format("{:x}", ai),
                        fmt::format("player:{:x}", proxy), fmt::format("parked:{:x}", parked),
                        fmt::format("player:{:x}", t.second_proxy)}));
}

// Three 20 m junction lanes heading -z from the origin, each leading to the next.
class FixedJunctions final : public JunctionLaneSource {
 public:
  NativeResult<JunctionLanes> read_junction_lanes(const NativeRead&, std::uint64_t item) const override {
    const auto found = by_item.find(item);
    if (found == by_item.end()) return native_failure(NativeErrorKind::NoJunction);
    return found->second;
  }
  std::map<std::uint64_t, JunctionLanes> by_item;
};

constexpr std::uint64_t kJunction = 0x20'0000'0000;
constexpr std::uint64_t kOtherJunction = 0x20'0000'1000;

// An AI vehicle 6 m into junction lane 0 at 10 m/s, its route going on into lane 2.
struct JunctionWorld {
  JunctionWorld() {
    b.pe_header(eut2());
    JunctionLanes j;
    j.lanes = {testing::straight_lane_curve(0, 0, 0, -20), testing::straight_lane_curve(0, -20, 0, -40),
               testing::straight_lane_curve(0, -40, 0, -60)};
    j.successors = {{1}, {2}, {}};
    j.lanes[0].junction = true;
    junctions.by_item[kJunction] = j;
    current = testing::junction_lane(b, eut2(), 20, {1, 2, kJunction, 0, 1});
    b.u64(current.table + 8, 0xBAD);  // what an 8-byte stride would find at slot 1
    next = testing::junction_lane(b, eut2(), 20, {0, 1, kJunction, 2, 2});
    VehicleRecord r;
    r.z = -6;
    r.lane = current.lane;
    r.lane_position = 6;
    testing::set_straight_lane(r, 0, 0, 0, 0.0f, -20.0f);
    vehicle = testing::ai_vehicle(b, eut2(), r, 10.0f);
    testing::lane_vehicles(b, current.lane, {vehicle});
    nodes = testing::route_nodes(b, vehicle, {current.lane, next.lane});
  }

  void open() {
    memory = b.memory();
    record = *memory->read_bytes(vehicle, 576);
  }

  std::optional<std::vector<PredictedPoint>> predict(double speed = 10, double hx = 0, double hz = -1) {
    if (!memory) open();
    return predict_vehicle_path(*memory, kBase, eut2(), &junctions, vehicle, record, speed, hx, hz);
  }

  ImageBuilder b;
  FixedJunctions junctions;
  testing::JunctionLaneObjects current, next;
  std::uint64_t vehicle = 0;
  std::vector<std::uint64_t> nodes;
  std::unique_ptr<testing::FakeGameMemory> memory;
  Bytes record;
};

class JunctionVehicle : public ::testing::Test, public JunctionWorld {};

TEST_F(JunctionVehicle, ThePathThroughTheJunction) {
  const auto points = predict();
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 22u);  // 54 m to the junction's end at 2.5 m a point
  EXPECT_NEAR(points->front().z, -6, 0.01);
  EXPECT_NEAR(points->back().z, -58.5, 0.01);
  EXPECT_DOUBLE_EQ(points->back().time_s, 5.25);
  EXPECT_EQ(read_junction_flag(*memory, kBase, eut2(), &junctions, vehicle, record), 1);
}

TEST_F(JunctionVehicle, SpeedHeadingAndLaneList) {
  EXPECT_FALSE(predict(0.49));
  EXPECT_TRUE(predict(0.5));
  const double s = std::sqrt(1 - 0.969 * 0.969);
  EXPECT_FALSE(predict(10, s, -0.969));
  EXPECT_TRUE(predict(10, std::sqrt(1 - 0.971 * 0.971), -0.971));
  EXPECT_FALSE(predict_vehicle_path(*memory, kBase, eut2(), nullptr, vehicle, record, 10, 0, -1));
  testing::lane_vehicles(b, current.lane, {});
  open();
  EXPECT_FALSE(predict());
  EXPECT_EQ(read_junction_flag(*memory, kBase, eut2(), &junctions, vehicle, record), 0);
}

TEST_F(JunctionVehicle, TheSlotIndexesTheOwnersTableBelowItsCount) {
  open();
  const auto ref = read_junction_lane_ref(*memory, kBase, eut2(), current.lane);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->item, kJunction);  // slot 1 at the 24-byte stride
  EXPECT_EQ(ref->first_curve, 0u);
  EXPECT_EQ(ref->last_curve, 1u);
  // Slot 2 of a table of 2: the entry past its end holds a junction, and is not read.
  b.u8(current.lane + 119, 2);
  b.u64(current.table + 48, kJunction);
  open();
  EXPECT_FALSE(read_junction_lane_ref(*memory, kBase, eut2(), current.lane));
  EXPECT_FALSE(predict());
  EXPECT_EQ(read_junction_flag(*memory, kBase, eut2(), &junctions, vehicle, record), 0);
  // A road lane has no ref at all.
  const std::uint64_t road = testing::game_lane(b, eut2(), 20);
  open();
  EXPECT_FALSE(read_junction_lane_ref(*memory, kBase, eut2(), road));
}

TEST_F(JunctionVehicle, ARecordThatChangesDuringTheReadDropsThePrediction) {
  struct Case {
    const char* name;
    std::uint64_t offset, len;
    std::size_t changed_byte;  // within the re-read range
  };
  const std::vector<Case> cases = {
      {"the lane pointer", 136, 12, 0},
      {"the lane position", 136, 12, 8},
      {"the route count", 248, 16, 0},
      {"the route head", 248, 16, 8},
  };
  open();
  ASSERT_TRUE(predict());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    std::vector<std::uint8_t> changed(record.begin() + c.offset, record.begin() + c.offset + c.len);
    changed[c.changed_byte] ^= 0x40;
    // Both re-reads (the route walk's and the prediction's own) see the game move on.
    memory->on_read(vehicle + c.offset, 1, changed);
    memory->on_read(vehicle + c.offset, 2, changed);
    EXPECT_FALSE(predict());
  }
  // A lane that changed gives junction flag 0.
  open();
  std::vector<std::uint8_t> other(8, 0);
  std::memcpy(other.data(), &next.lane, 8);
  memory->on_read(vehicle + 136, 1, other);
  EXPECT_EQ(read_junction_flag(*memory, kBase, eut2(), &junctions, vehicle, record), 0);
}

TEST_F(JunctionVehicle, TheVehicleReadPredictsSingleUnitsOnly) {
  const std::uint64_t registry = b.alloc(576);
  testing::registry_ai_list(b, registry, {vehicle});
  shm::TelemetrySnapshot frame;
  frame.pos_z = 10;
  const auto vehicles = [&] {
    open();
    return read_npc_vehicles(*memory, kBase, registry, frame, 0, 0, eut2(), {}, 1.6, {}, nullptr, &junctions);
  };
  auto read = vehicles();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->vehicles.size(), 1u);
  EXPECT_TRUE(read->vehicles.front().predicted_path);
  EXPECT_EQ(read->vehicles.front().junction_flag, 1);
  // A trailer with a footprint of its own: two footprints, no prediction.
  VehicleRecord trailer;
  trailer.z = 2;
  trailer.back_link = vehicle;
  b.u64(vehicle + 104, testing::unit_record(b, trailer));
  read = vehicles();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->vehicles.front().footprints.size(), 2u);
  EXPECT_FALSE(read->vehicles.front().predicted_path);
}

TEST_F(JunctionVehicle, TheRouteAhead) {
  struct Case {
    const char* name;
    void (*change)(JunctionWorld&);
    std::size_t max_lanes;
    std::size_t lanes;  // of the route ahead
  };
  const std::vector<Case> cases = {
      {"current then next", [](JunctionWorld&) {}, 4, 1},
      {"129 nodes", [](JunctionWorld& j) { j.b.u64(j.vehicle + 248, 129); }, 4, 0},
      {"one node", [](JunctionWorld& j) { j.b.u64(j.vehicle + 248, 1); }, 4, 0},
      {"a zero node", [](JunctionWorld& j) { j.b.u64(j.vehicle + 248, 3); }, 4, 0},
      {"a cycle", [](JunctionWorld& j) {
         j.b.u64(j.nodes[1], j.nodes[0]);
         j.b.u64(j.vehicle + 248, 3);
       }, 4, 0},
      {"a zero lane", [](JunctionWorld& j) { j.b.u64(j.nodes[1] + 16, 0); }, 4, 0},
      {"the current lane last", [](JunctionWorld& j) {
         j.nodes = testing::route_nodes(j.b, j.vehicle, {j.next.lane, j.current.lane});
       }, 4, 0},
      {"the current lane missing", [](JunctionWorld& j) {
         j.nodes = testing::route_nodes(j.b, j.vehicle, {j.next.lane, j.next.lane});
       }, 4, 0},
      {"at most one", [](JunctionWorld& j) {
         j.nodes = testing::route_nodes(j.b, j.vehicle, {j.current.lane, j.next.lane, j.next.lane});
       }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JunctionWorld j;
    c.change(j);
    j.open();
    EXPECT_EQ(read_vehicle_route(*j.memory, j.vehicle, j.record, c.max_lanes).size(), c.lanes);
  }
  // Without a route the prediction follows the current lane's ref alone: 34 m.
  JunctionWorld j;
  j.b.u64(j.vehicle + 248, 129);
  ASSERT_TRUE(j.predict());
  EXPECT_EQ(j.predict()->size(), 14u);
  // A route lane of another junction ends the refs there.
  JunctionWorld other;
  other.b.u64(other.next.table, kOtherJunction);
  ASSERT_TRUE(other.predict());
  EXPECT_EQ(other.predict()->size(), 14u);
}

}  // namespace
}  // namespace drovara::native::awareness

namespace drovara::native::awareness {
namespace {

// A vehicle 5 m along a road lane heading -z whose route goes next into the truck's junction lane.
struct MergeWorld {
  MergeWorld() {
    b.pe_header(eut2());
    truck_lane = testing::junction_lane(b, eut2(), 20, {0, 1, kJunction, 0, 0}).lane;
    road = testing::game_lane(b, eut2(), 20);
    VehicleRecord r;
    r.z = -5;
    r.lane = road;
    r.lane_position = 5;
    testing::set_straight_lane(r, 0, 0, 0, 0.0f, -20.0f);
    vehicle = testing::ai_vehicle(b, eut2(), r, 10.0f);
    testing::lane_vehicles(b, road, {vehicle});
    testing::route_nodes(b, vehicle, {road, truck_lane});
  }
  std::optional<std::string> merge(double heading = 0.0) {
    memory = b.memory();
    const Bytes record = *memory->read_bytes(vehicle, 576);
    return find_merge_lane(*memory, kBase, eut2(), vehicle, record, truck_lane, heading);
  }
  ImageBuilder b;
  std::uint64_t truck_lane = 0, road = 0, vehicle = 0;
  std::unique_ptr<testing::FakeGameMemory> memory;
};

TEST(FindMergeLane, TheTrucksLaneWhenItIsTheVehiclesNext) {
  MergeWorld w;
  EXPECT_EQ(w.merge(), fmt::format("{:x}", w.truck_lane));
  EXPECT_FALSE(w.merge(0.5));  // the truck faces the other way
  EXPECT_FALSE(w.merge(drovara::test::kNaN));
  struct Case {
    const char* name;
    void (*change)(MergeWorld&);
  };
  const std::vector<Case> cases = {
      {"the route goes elsewhere", [](MergeWorld& m) { testing::route_nodes(m.b, m.vehicle, {m.road, m.road + 8}); }},
      {"not on its lane's list", [](MergeWorld& m) { testing::lane_vehicles(m.b, m.road, {}); }},
      {"the truck on a road lane", [](MergeWorld& m) { m.truck_lane = testing::game_lane(m.b, eut2(), 20); }},
      {"1 m beside its lane", [](MergeWorld& m) { m.b.f32(m.vehicle + 40, 1.0f); }},
      {"beyond its lane's length", [](MergeWorld& m) { m.b.f32(m.vehicle + 144, 21.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeWorld m;
    c.change(m);
    EXPECT_FALSE(m.merge());
  }
}

}  // namespace
}  // namespace drovara::native::awareness
