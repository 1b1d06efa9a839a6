// The sign cap: the braking envelope of one lane on plain lanes, and the whole cap on a game
// memory image (the truck among 512 vehicle records, its lane, the GPS route, road lanes from a
// stand-in of the road-lane readers).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "drive/speed_sign_neighbour.hpp"
#include "native/game_build.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"
#include "world/speed_sign_cap.hpp"

namespace drovara::world::speed_signs {
namespace {

using testing::ImageBuilder;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kWorkedExample = std::sqrt(std::pow(50 / 3.6, 2) + 1.7 * 60);  // about 17.17
// The nearest-point search places a sign to within about 0.15 m on a 200 m lane.
constexpr double kSignTolerance = 0.01;

// Takes one or more rows separated by commas and adds the outer brackets. In a row the third
// number is the sign's z, the sixth and seventh are the car and truck limits, and the last four
// are the x and z of its lane's start and end.
SpeedSignCache cache_of(const std::string& signs) { return SpeedSignCache::parse("[" + signs + "]", "eut2"); }

// ---- One lane -----------------------------------------------------------------------------

struct EnvelopeCase {
  const char* what;
  std::string signs;  // on the lane (0, 0) -> (0, -200)
  double t0 = 0;
  std::string kind = "truck";
  std::string game = "eut2";
  double offset_ms = 0;
  double expected;
};

TEST(SignBrakeEnvelope, Table) {
  const native::LaneCurve lane = testing::straight_lane_curve(0, 0, 0, -200);
  // The limits are passed as text so that a row can hold null, meaning no limit for that kind of
  // vehicle, as well as a number.
  const auto sign = [](double z, const char* car, const char* truck) {
    return "[0, 0, " + std::to_string(z) + ", 0, 0, " + car + ", " + truck + ", 0, 0, 0, -200]";
  };
  // The road limit passed below is 22.2 m/s. 79.75 km/h is 22.153 m/s and is dropped, while 79.7
  // km/h is 22.139 m/s and counts, so the two rows pin the threshold just under the road limit. On
  // this 200 m lane t0 = 0.25 stands for 50 m: the sign at 40 m is passed, the one at 50 m is not.
  const std::vector<EnvelopeCase> cases = {
      {"the worked example: 50 km/h 100 m ahead", sign(-100, "null", "50"), 0, "truck", "eut2", 0, kWorkedExample},
      {"a sign at the road limit or above is no sign", sign(-100, "null", "79.75"), 0, "truck", "eut2", 0, kInf},
      {"one just below counts", sign(-100, "null", "79.7"), 0, "truck", "eut2", 0,
       std::sqrt(std::pow(79.7 * 0.2777777777777778, 2) + 1.7 * 60)},
      {"a car ignores truck-only signs", sign(-100, "null", "50"), 0, "car", "eut2", 0, kInf},
      {"a truck ignores car-only signs", sign(-100, "50", "null"), 0, "truck", "eut2", 0, kInf},
      {"any other kind reads truck limits", sign(-100, "70", "50"), 0, "bus", "eut2", 0, kWorkedExample},
      {"ats limits are mph", sign(-100, "null", "30"), 0, "truck", "ats", 0,
       std::sqrt(std::pow(30 * 0.44704, 2) + 1.7 * 60)},
      {"a limit of 0 is no limit", sign(-100, "null", "0"), 0, "truck", "eut2", 0, kInf},
      {"a sign behind t0 is ignored", sign(-40, "null", "50"), 0.25, "truck", "eut2", 0, kInf},
      {"a sign at t0 counts at its limit", sign(-50, "null", "50"), 0.25, "truck", "eut2", 0, 50 / 3.6},
      {"inside the margin: the limit plus the offset", sign(-5, "null", "50"), 0, "truck", "eut2", 1.0, 50 / 3.6 + 1},
      {"the lowest of several signs", sign(-100, "null", "50") + "," + sign(-30, "null", "30"), 0, "truck", "eut2", 0,
       30 / 3.6},
      {"an offset never takes a sign below half its limit", sign(-5, "null", "20"), 0, "truck", "eut2", -20 / 3.6,
       10 / 3.6},
  };
  for (const EnvelopeCase& c : cases) {
    const SpeedSignCache cache = cache_of(c.signs);
    // Without this check the rows that expect no cap would also pass when their sign text failed
    // to parse, since an empty cache has no sign to brake for.
    ASSERT_FALSE(cache.empty()) << c.what;
    const double cap = sign_brake_envelope(cache, lane, c.t0, 0, c.kind, c.game, 22.2f, c.offset_ms, 20.0);
    // Infinity needs its own branch: the difference of two infinities is NaN, which EXPECT_NEAR
    // would reject even though both sides agree.
    if (std::isinf(c.expected)) {
      EXPECT_EQ(cap, kInf) << c.what;
    } else {
      EXPECT_NEAR(cap, c.expected, kSignTolerance) << c.what;
    }
  }
  // The sign's row names a lane ending at z = -200 while the lane asked about ends at z = -100. A
  // shared start is not enough for a match, although the sign's position lies on both.
  EXPECT_EQ(sign_brake_envelope(cache_of(sign(-100, "null", "50")), testing::straight_lane_curve(0, 0, 0, -100), 0, 0,
                                "truck", "eut2", 22.2f, 0, 20),
            kInf)
      << "another lane";
}

TEST(SignBrakeEnvelope, TheDistanceBeforeT0IsAdded) {
  const native::LaneCurve lane = testing::straight_lane_curve(0, 0, 0, -200);
  const SpeedSignCache cache = cache_of("[0, 0, -60, 0, 0, null, 50, 0, 0, 0, -200]");
  // The sign is 60 m into the lane and 40 m are passed as the distance before it, so the braking
  // distance is again 100 m and the result equals the worked example.
  EXPECT_NEAR(sign_brake_envelope(cache, lane, 0, 40, "truck", "eut2", 22.2f, 0, 20), kWorkedExample, kSignTolerance);
}

// The count is one sample per started 8 m between t0 and t, and at least one: 100 m gives 12.5,
// rounded up to 13, and exactly 8 · 4095 m gives 4095. NaN, negative and huge lengths matter
// because converting an out-of-range double to an integer is undefined in C++, so they have to be
// bounded before the conversion.
TEST(SignSampleCount, IsSaturatedAndBounded) {
  struct Case {
    double length, t, t0;
    std::uint64_t expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : std::vector<Case>{{100, 1, 0, 13},
                                         {100, 0.5, 0.5, 1},
                                         {-100, 1, 0, 1},
                                         {nan, 1, 0, 1},
                                         {1e9, 1, 0, kMaxSignSamples},
                                         {kInf, 1, 0, kMaxSignSamples},
                                         {8.0 * 4096, 1, 0, 4096},
                                         {8.0 * 4095, 1, 0, 4095}}) {
    EXPECT_EQ(sign_sample_count(c.length, c.t, c.t0), c.expected) << c.length;
  }
}

TEST(SignBrakeEnvelope, AbsurdLaneLengthsDoBoundedWork) {
  const SpeedSignCache cache = cache_of("[0, 0, -100, 0, 0, null, 50, 0, 0, 0, -200]");
  native::LaneCurve lane = testing::straight_lane_curve(0, 0, 0, -200);

  lane.length = 1e9;  // the game's claim; the geometry stays 200 m
  std::uint64_t evaluations = 0;
  const double cap = sign_brake_envelope(cache, lane, 0, 0, "truck", "eut2", 22.2f, 0, 20, &evaluations);
  // The sign is at half the lane. Were its distance taken from the claimed length it would be 5e8
  // m away and the cap enormous, so 17.17 m/s shows that the distance follows the geometry.
  EXPECT_NEAR(cap, kWorkedExample, kSignTolerance);
  EXPECT_LE(evaluations, kMaxSignSamples + 1);

  // sign_sample_count alone would answer 1 for NaN and the maximum for infinity, so zero
  // evaluations show that the envelope turns such lanes away before it samples them.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), kInf}) {
    lane.length = bad;
    // Cleared because the counter still holds the evaluations of the call above.
    evaluations = 0;
    EXPECT_EQ(sign_brake_envelope(cache, lane, 0, 0, "truck", "eut2", 22.2f, 0, 20, &evaluations), kInf);
    EXPECT_EQ(evaluations, 0u);
  }
}

// ---- The whole cap on a game image ----------------------------------------------------------

// Road lanes as the road-lane readers give them for straight roads: the chord from the item's
// start to its end.
class StraightRoadLanes final : public RoadLanes {
 public:
  std::optional<shm::Vec2> travel_direction(const native::NativeRead&,
                                            const native::itinerary::RouteItem& item) const override {
    const double len = std::hypot(item.end.x - item.start.x, item.end.z - item.start.z);
    // Written as a negated comparison so that a NaN length is refused along with zero, before the
    // divisions below.
    if (!(len > 0)) return std::nullopt;
    return shm::Vec2{(item.end.x - item.start.x) / len, (item.end.z - item.start.z) / len};
  }
  std::optional<native::LaneCurve> road_lane(const native::NativeRead&, const native::itinerary::RouteItem& item,
                                             const native::LaneCurve& approach) const override {
    // The tests read this counter to see how many lanes were asked for, which is why it is mutable
    // in a const method.
    ++synthesised;
    // The approach lane handed in has to end exactly where the item begins. The check runs inside
    // the reader, so a wrong pairing of lane and item fails in whichever test causes it.
    EXPECT_EQ(approach.geometry.end.x, item.start.x);
    EXPECT_EQ(approach.geometry.end.z, item.start.z);
    return testing::straight_lane_curve(item.start.x, item.start.z, item.end.x, item.end.z);
  }
  mutable int synthesised = 0;
};

// The route A (0, 0) -> B (0, -100) -> C (0, -130) | C' -> D (0, -230), the truck's proxy at
// (1.75, 0, -50) on the lane A -> B (offset 1.75 m, 50 m along). Between C and C' lies `gap` m
// without a map item joining them (node positions are kept in 1/256 m); the truck's proxy is one of 512 vehicle records.
struct SignWorld {
  ImageBuilder b;
  shm::TelemetrySnapshot frame;
  std::uint64_t proxy = 0;
};

// Writes the code header, the map nodes, the route, the vehicles and the registry into one image,
// then fills a telemetry frame that agrees with it. Position, process id and game have to match
// between frame and image, or the cap would be missing for a reason the test did not intend.
void build_sign_world(SignWorld& w, const native::GameBuild& build, double gap) {
  ImageBuilder& b = w.b;
  b.pe_header(build);
  // These blocks serve as map items and are told apart by address. r1 is shared by A and B, j1 by
  // B and C, and r2 by C' and D. C and C' share none, so that step of the route can be bridged by
  // distance alone.
  const std::uint64_t r1 = b.alloc(64), j1 = b.alloc(64), r2 = b.alloc(64);
  const double cz = -130 - gap;
  std::vector<std::uint64_t> nodes{
      testing::map_node(b, {0, 0, 0, {1, 0, 0, 0}, r1, 0}),
      testing::map_node(b, {0, 0, -100, {1, 0, 0, 0}, r1, j1}),
      testing::map_node(b, {0, 0, -130, {1, 0, 0, 0}, j1, 0}),
      testing::map_node(b, {0, 0, cz, {1, 0, 0, 0}, 0, r2}),
      testing::map_node(b, {0, 0, cz - 100, {1, 0, 0, 0}, r2, 0}),
  };
  // The distance left at each node along the route. With gap = 0.25 it runs 230.25, 130.25,
  // 100.25, 100 and 0; these values are exact in a float, so the gap is not lost in rounding.
  const float to_go = static_cast<float>(230 + gap);
  testing::navigation_chain(b, {{nodes[0], to_go},
                                {nodes[1], to_go - 100},
                                {nodes[2], to_go - 130},
                                {nodes[3], 100},
                                {nodes[4], 0}});

  // The record agrees with the frame: the truck is 50 m along the lane A -> B and 1.75 m beside
  // it. The signs ahead on its own lane are measured from that place.
  testing::VehicleRecord own;
  own.x = 1.75;
  own.z = -50;
  testing::set_straight_lane(own, 0, 0, 0, 0, -100);
  own.lane_offset = 1.75f;
  own.travelled = 50;
  w.proxy = testing::vehicle_proxy(b, build, own);

  std::vector<std::uint64_t> records;
  // Nearer than 3 m but farther than the truck's own record, and listed first: its lane lies
  // elsewhere, so choosing it would give no cap.
  testing::VehicleRecord decoy;
  decoy.x = 1.75 + 2.0;
  decoy.z = -50;
  testing::set_straight_lane(decoy, 500, 0, 0, 0, -100);
  records.push_back(testing::vehicle_proxy(b, build, decoy));
  // A record of another class right at the truck.
  const std::uint64_t other_class = testing::vehicle_proxy(b, build, decoy);
  // Overwriting the first eight bytes changes the class the record claims. Its x is then moved
  // onto the truck, so at distance 0 and ahead of the truck's own record in the list it would win
  // if the class were not checked, and its lane lies at x = 500.
  b.u64(other_class, ImageBuilder::kModuleBase + 8);
  b.f32(other_class + 40, 1.75f);
  records.push_back(other_class);
  // Two records are in already, so the loop adds 509 more from x = 1002 on. The truck's own then
  // comes 512th and last, and a search that stops early misses it.
  while (records.size() < 511) {
    testing::VehicleRecord far;
    far.x = 1000.0 + static_cast<double>(records.size());
    far.z = -50;
    testing::set_straight_lane(far, far.x, 0, 0, 0, -100);
    records.push_back(testing::vehicle_proxy(b, build, far));
  }
  records.push_back(w.proxy);
  testing::traffic_registry(b, records);

  w.frame.game_id = build.game;
  w.frame.game_process_id = testing::FakeGameMemory::kPid;
  w.frame.session_id = 7;
  w.frame.pos_x = 1.75;
  w.frame.pos_y = 0;
  w.frame.pos_z = -50;
  w.frame.speed_ms = 20;
  w.frame.nav_speed_limit_ms = 22.2f;
  // From the truck at z = -50 to D at z = -230, with the gap left out.
  w.frame.nav_distance_m = 180;
}

class SignCapOnImage : public ::testing::Test {
 protected:
  double cap(const SignWorld& w, const SpeedSignCache& cache, const std::string& kind = "truck",
             double offset = 0) {
    // The image has to stay alive through the call, so it is held in a local here. Tests that
    // count reads make their own instead, because this one is gone when the helper returns.
    const auto memory = w.b.memory();
    return speed_sign_cap(*memory, w.frame, kind, offset, cache, builds_, lanes_);
  }
  const native::GameBuilds builds_ = native::compiled_game_builds();
  StraightRoadLanes lanes_;
};

// 50 km/h 20 m into D's road (0, -130) -> (0, -230): 100 m ahead of the truck along the route.
const SpeedSignCache kRouteSign = cache_of("[0, 0, -150, 0, 0, 60, 50, 0, -130, 0, -230]");

TEST_F(SignCapOnImage, TheWorkedExampleOnTheRoute) {
  SignWorld w;
  build_sign_world(w, native::compiled_eut2_build(), 0);
  EXPECT_NEAR(cap(w, kRouteSign), kWorkedExample, kSignTolerance);
  EXPECT_EQ(lanes_.synthesised, 1);  // only the item with signs gets a lane
  // A car reads 60 km/h from the same row: 16.67² + 102 = 379.8, so about 19.49 m/s. The lane
  // count is checked before this call because the counter runs on across calls.
  EXPECT_NEAR(cap(w, kRouteSign, "car"), std::sqrt(std::pow(60 / 3.6, 2) + 1.7 * 60), kSignTolerance);
}

TEST_F(SignCapOnImage, SignsOnTheTrucksOwnLane) {
  SignWorld w;
  build_sign_world(w, native::compiled_eut2_build(), 0);
  w.frame.nav_distance_m = 0;  // no route: only the own lane counts
  EXPECT_EQ(cap(w, kRouteSign), kInf);
  // 30 km/h 40 m ahead on the own lane, one behind the truck.
  const SpeedSignCache own = cache_of(
      "[2, 0, -90, 0, 0, null, 30, 0, 0, 0, -100], [2, 0, -10, 0, 0, null, 20, 0, 0, 0, -100]");
  // The sign is 40 m ahead and the margin at 20 m/s is 40 m, so no braking distance is left and
  // the cap is the limit itself, 8.33 m/s. The sign at z = -10 is 40 m behind; counted by mistake,
  // it would give 5.56 m/s.
  EXPECT_NEAR(cap(w, own), std::sqrt(std::pow(30 / 3.6, 2) + 1.7 * 0), kSignTolerance);
  // The truck's own lane comes from its vehicle record, so the road-lane reader is not needed for
  // it.
  EXPECT_EQ(lanes_.synthesised, 0);
}

TEST_F(SignCapOnImage, AtsLimitsAreMph) {
  SignWorld w;
  build_sign_world(w, native::compiled_ats_build(), 0);
  // 50 mph is 22.35 m/s, just over the 22.2 m/s in the frame. Read as km/h the same number would
  // give the cap of the worked example.
  EXPECT_EQ(cap(w, kRouteSign), kInf) << "50 mph lies above the road limit of 80 km/h";
  const SpeedSignCache thirty = cache_of("[0, 0, -150, 0, 0, null, 30, 0, -130, 0, -230]");
  EXPECT_NEAR(cap(w, thirty), std::sqrt(std::pow(30 * 0.44704, 2) + 1.7 * 60), kSignTolerance);
}

// Both horizons fit v²/1.7 + 2·v + 20: at 8 m/s that is 37.6 + 16 + 20, at 9 m/s 47.6 + 18 + 20.
// The start of the road decides, not the sign, which at 100 m lies beyond both.
TEST_F(SignCapOnImage, TheHorizonEndsTheRouteLookahead) {
  SignWorld w;
  build_sign_world(w, native::compiled_eut2_build(), 0);
  // D's road starts 80 m ahead: outside the horizon at 8 m/s (73.6 m), inside at 9 m/s (85.6 m).
  w.frame.speed_ms = 8;
  EXPECT_EQ(cap(w, kRouteSign), kInf);
  w.frame.speed_ms = 9;
  EXPECT_LT(cap(w, kRouteSign), kInf);
}

TEST_F(SignCapOnImage, AGapOfMoreThanTwentyCentimetresEndsTheRoute) {
  // Both gaps are whole multiples of 1/256 m, 32 and 64 of them, so the node positions hold them
  // exactly and the cases fall cleanly on either side of 0.2 m.
  for (const auto& [gap, counts] : std::vector<std::pair<double, bool>>{{0.125, true}, {0.25, false}}) {
    SignWorld w;
    build_sign_world(w, native::compiled_eut2_build(), gap);
    // The lane named in the sign's row moves with the gap. Left at -130 it would match no lane,
    // and both cases would give no cap whatever the gap rule did.
    const SpeedSignCache shifted = cache_of("[0, 0, -150, 0, 0, 60, 50, 0, " + std::to_string(-130 - gap) + ", 0, " +
                                            std::to_string(-230 - gap) + "]");
    EXPECT_EQ(cap(w, shifted) < kInf, counts) << gap;
  }
}

TEST_F(SignCapOnImage, NoCapWithoutTheTrucksRecordOrBelowOneMetrePerSecond) {
  SignWorld w;
  build_sign_world(w, native::compiled_eut2_build(), 0);
  w.frame.pos_x = 1.75 - 3.01;  // no record within 3 m (the decoy is 5.01 m away)
  EXPECT_EQ(cap(w, kRouteSign), kInf);
  w.frame.pos_x = 1.75;
  w.frame.speed_ms = 0.9f;
  const auto memory = w.b.memory();
  EXPECT_EQ(speed_sign_cap(*memory, w.frame, "truck", 0, kRouteSign, builds_, lanes_), kInf);
  // Zero reads show that speed and road limit are checked before the game's memory is touched. One
  // memory object serves both calls so that the count covers the second as well.
  EXPECT_EQ(memory->read_count(), 0u);
  w.frame.speed_ms = 20;
  w.frame.nav_speed_limit_ms = 0;
  EXPECT_EQ(speed_sign_cap(*memory, w.frame, "truck", 0, kRouteSign, builds_, lanes_), kInf);
  EXPECT_EQ(memory->read_count(), 0u);
}

// The whole way: a cache file in $APPDATA/tarvossa naming the installed archives, the game's
// memory, the worker, and the control step's request through its SpeedSigns neighbour.
TEST(SignCapsFlow, FromTheCacheFileAndTheGameToTheControlStepsRequest) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("APPDATA", dir.path().string());
  const auto root = dir.path() / "game";
  std::filesystem::create_directories(root / "bin/win_x64");
  std::string archives = "[";
  for (const char* name : {"def.scs", "base_map.scs"}) {
    // Each archive holds its own name as content, so its size is the length of that name: 7 bytes
    // for def.scs and 12 for base_map.scs. The modification time is fixed too, and the cache file
    // repeats it in nanoseconds, because name, size and time are what tie the cache to the
    // installed archives.
    std::ofstream(root / name) << name;
    std::filesystem::last_write_time(root / name, std::chrono::file_clock::from_sys(
                                                      std::chrono::sys_seconds(std::chrono::seconds(1'650'000'000))));
    archives += std::string(archives.size() > 1 ? "," : "") + "[\"" + name + "\"," +
                std::to_string(std::string(name).size()) + ",1650000000000000000]";
  }
  archives += "]";
  std::filesystem::create_directories(dir.path() / "tarvossa");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the worker can look for it.
  std::ofstream(dir.path() / "tarvossa/eut2-bound-signs.json")
      << R"({"schema":1,"game":"eut2","archives":)" << archives
      << R"(,"signs":[[0, 0, -150, 0, 0, 60, 50, 0, -130, 0, -230]]})";

  SignWorld w;
  build_sign_world(w, native::compiled_eut2_build(), 0);
  const auto memory = w.b.memory();
  SpeedSignJobParts parts;
  parts.open_process = testing::opener_over(memory.get());
  // The executable sits two folders below the folder with the archives, and this path is what
  // leads the job to them. Another process id gets no path.
  parts.image_path = [&](std::uint32_t pid) -> std::optional<std::filesystem::path> {
    if (pid != testing::FakeGameMemory::kPid) return std::nullopt;
    return root / "bin/win_x64/eurotrucks2.exe";
  };
  parts.builds = std::make_shared<const native::GameBuilds>(native::compiled_game_builds());
  parts.road_lanes = std::make_shared<const StraightRoadLanes>();
  // The worker behind this object uses the memory and the root path through a pointer and a
  // reference. It is declared after both and so destroyed before them.
  drive::SpeedSignNeighbour signs(speed_sign_job(std::move(parts)));
  drive::SpeedSigns& neighbour = signs;

  // The first request can only post a job; its answer comes from results already there, and there
  // are none.
  EXPECT_EQ(neighbour.request_cap(w.frame, "truck", 0, 0.0), kInf);
  double t = 0;
  double cap = kInf;
  ASSERT_TRUE(testing::eventually([&] {
    // Tick time moves on by the posting interval with each attempt, so a new job may be posted
    // each time. With a fixed time the loop would depend on the first job alone.
    t += 0.2;
    cap = neighbour.request_cap(w.frame, "truck", 0, t);
    return cap < kInf;
  }));
  EXPECT_NEAR(cap, kWorkedExample, kSignTolerance);
}

}  // namespace
}  // namespace drovara::world::speed_signs
