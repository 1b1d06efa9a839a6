// The service-stop step on scripted game-memory readers, on loop time the test moves: the scan
// interval, the route's absence, detours planned, tracked, abandoned and ended, the choice
// between fuel and rest, and the on-route stop that beats a detour.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/fake_game_link.hpp"
#include "world/service_stops.hpp"

namespace drovara::world {
namespace {

using Mode = ServiceStopMode;
using native::itinerary::RouteItem;
using native::itinerary::ServiceStopCandidates;

// Ticks are given as offsets in seconds from this loop time.
constexpr double kStart = 1000.0;
// The same id stands in the map index, in the planned detour and later in the refused stops, which
// lets a test follow one stop through all three.
constexpr std::uint64_t kDetourStop = 901;

// Answers the scan with the stops the test sets, and the detour planner with its plan unless the
// plan's stop is excluded. Records what it was asked.
class ScriptedStopReaders final : public ServiceStopReaders {
 public:
  ServiceStopCandidates stops;
  // Stays set after it is handed out, so the same detour can be planned again; a test that must
  // see a detour stay gone resets it first.
  std::optional<native::itinerary::ServiceDetour> plan;
  int finds = 0;
  int plans = 0;
  std::uint32_t last_mask = 0;
  bool last_for_rest = false;
  std::vector<std::uint64_t> last_excluded;

  ServiceStopCandidates find_stops(const shm::TelemetrySnapshot&, const std::shared_ptr<const ServiceStopIndex>&) override {
    ++finds;
    return stops;
  }
  std::optional<native::itinerary::ServiceDetour> plan_detour(const shm::TelemetrySnapshot&, shm::Vec2,
                                                              const std::shared_ptr<const ServiceStopIndex>& index,
                                                              bool for_rest,
                                                              const std::unordered_set<std::uint64_t>* excluded,
                                                              std::uint32_t access_mask) override {
    // The step may ask for a detour only once an index is ready, so a null index here fails the
    // test that caused it.
    EXPECT_TRUE(index);
    ++plans;
    last_mask = access_mask;
    last_for_rest = for_rest;
    // Cleared before the copy, so a call with no exclusions, whether null or an empty set, leaves
    // an empty list and not the ids of an earlier call.
    last_excluded.clear();
    if (excluded) last_excluded.assign(excluded->begin(), excluded->end());
    // Refusing an excluded stop is what keeps an abandoned detour from starting again at once. The
    // step gets no plan and must go on without a detour.
    if (!plan || (excluded && excluded->contains(plan->candidate.item))) return std::nullopt;
    return plan;
  }
};

// One map with one stop, built at once.
class OneStopMap final : public ServiceStopMap {
 public:
  std::optional<MapItemIdentity> locate_map_items(std::string_view, std::uint32_t) const override {
    return MapItemIdentity{0x1000, 1};
  }
  std::optional<ServiceStopIndex> build_index(std::string_view, std::uint32_t) const override {
    ServiceStopIndex index;
    index.identity = MapItemIdentity{0x1000, 1};
    index.stops.push_back(ServiceStop{"gas_station", kDetourStop, 0, -1000, false, true, false});
    return index;
  }
  // The index stays current once built, so no rebuild can swap it in the middle of a test.
  bool index_needs_rebuild(const ServiceStopIndex&) const override { return false; }
};

// Distances are taken as given and not worked out from the position. A test can therefore place a
// stop at x = 0 and still call it 20 m aside.
ServiceStopCandidate candidate(std::uint64_t item, double x, double z, double route_m, double lateral_m,
                               std::string kind = "gas_station") {
  ServiceStopCandidate c;
  c.kind = std::move(kind);
  c.item = item;
  c.world_x = x;
  c.world_z = z;
  c.route_dist_m = route_m;
  c.lateral_m = lateral_m;
  return c;
}

// A detour straight down the z axis to a stop 1000 m ahead.
native::itinerary::ServiceDetour detour_south(bool rest_kind = false) {
  native::itinerary::ServiceDetour d;
  d.candidate = candidate(kDetourStop, 0, -1000, 1000, 0, rest_kind ? "parking" : "gas_station");
  d.candidate.is_detour = true;
  // Two steps of 500 m that meet at (0, -500); together they make the detour length of 1000 m and
  // end at the stop.
  d.lanes = {RouteItem{{0, 0}, {0, -500}, 1, 0, 0}, RouteItem{{0, -500}, {0, -1000}, 2, 0, 0}};
  d.detour_length = 1000;
  return d;
}

// The planners and the scan state live here from one tick to the next, as they would in the
// running loop. Tests change the frame between ticks and read the state back afterwards.
class ServiceStopsTest : public ::testing::Test {
 protected:
  RestStopPlanner rest;
  FuelStopPlanner fuel;
  ServiceStopScan scan;
  ServiceStopIndexer indexer{std::make_shared<OneStopMap>()};
  ScriptedStopReaders readers;
  std::vector<std::string> lines;
  bool car = false;
  shm::TelemetrySnapshot frame = plain_frame();

  // A truck at the origin on a 50 km route with plenty of fuel and time.
  static shm::TelemetrySnapshot plain_frame() {
    shm::TelemetrySnapshot t = testing::live_frame();
    t.pos_x = 0;
    t.pos_z = 0;
    t.heading = 0;
    t.speed_ms = 20;
    // 800 of 1000 litres, 3000 km of range and 600 minutes until rest leave both planners with
    // nothing to do, so a test makes due just the need it is about.
    t.fuel_l = 800;
    t.fuel_capacity_l = 1000;
    t.fuel_range_km = 3000;
    t.nav_distance_m = 50000;
    t.nav_time_s = 0;
    t.rest_stop_min = 600;
    return t;
  }

  ServiceStopDirectives tick(double now) {
    // The context is built anew for each tick, but the planners and scan it works on are the
    // fixture's, so what one tick decides is there for the next. Log lines are collected in the
    // order they are written.
    ServiceStopContext context{rest,    fuel, scan, indexer, readers,
                               car, [this](std::string_view line) { lines.emplace_back(line); }};
    return update_service_stops(context, frame, now);
  }

  void wait_for_index() {
    indexer.refresh_service_stop_index(frame);
    // The index is not ready as soon as it is asked for, so the helper polls until the slot has
    // one. Tests that expect a detour must call this first, since none is planned without an
    // index.
    ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != nullptr; }));
  }

  bool logged(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  // 5 % of the tank and 60 km of range; the low-fuel line repeats the 60 km.
  void make_fuel_urgent() {
    frame.fuel_l = 50;
    frame.fuel_range_km = 60;
  }
  // 30 minutes left counts as urgent, 100 as due but not urgent.
  void make_rest_due(bool urgent) { frame.rest_stop_min = urgent ? 30 : 100; }
};

TEST_F(ServiceStopsTest, ScansEvery2_5SecondsAndEverySecondWhileRestApproaches) {
  // Scans fall at 0, 2.5 and 5.0. The ticks at 2.4 and 4.9 come 0.1 s too early, and one at
  // exactly 2.5 s is late enough.
  for (double t : {0.0, 1.0, 2.4, 2.5, 4.9, 5.0}) tick(kStart + t);
  EXPECT_EQ(readers.finds, 3);

  // The rest planner approaches a stop 1.5 km ahead: a scan every second.
  make_rest_due(false);
  readers.stops.rest = {candidate(5, 1500, 0, 1500, 0, "parking")};
  // 2.5 s after the scan at 5.0, so this tick scans again and finds the new rest stop. Only then
  // does the shorter interval apply.
  tick(kStart + 7.5);
  ASSERT_EQ(rest.mode, Mode::approaching);
  const int before = readers.finds;
  // Counted from the scan at 7.5: 8.0 is too early, 8.5 scans, 9.4 is 0.9 s later and too early,
  // 9.5 scans, and 10.0 is again too early.
  for (double t : {8.0, 8.5, 9.4, 9.5, 10.0}) tick(kStart + t);
  EXPECT_EQ(readers.finds - before, 2);  // at 8.5 and 9.5
}

TEST_F(ServiceStopsTest, ScanStoresTheNearestOfEachList) {
  // Both lists come with the closest stop first. The fuel stop at 700 m is nearer than either rest
  // stop but must not end up as the rest planner's choice.
  readers.stops.rest = {candidate(1, 0, -800, 800, 0, "parking"), candidate(2, 0, -900, 900, 0, "hotel")};
  readers.stops.fuel = {candidate(3, 0, -700, 700, 0)};
  tick(kStart);
  ASSERT_TRUE(rest.nearest && fuel.nearest);
  EXPECT_EQ(rest.nearest->item, 1u);
  EXPECT_EQ(fuel.nearest->item, 3u);
}

TEST_F(ServiceStopsTest, NoRouteClearsCandidatesAndDetour) {
  wait_for_index();
  make_fuel_urgent();
  readers.plan = detour_south();
  // Sets up a running detour and a fuel candidate, so there is something for the loss of the route
  // to clear.
  tick(kStart);
  ASSERT_TRUE(scan.detour);
  ASSERT_TRUE(fuel.nearest);

  // A remaining distance of 10 m counts as no route just as 0 does.
  for (float nav : {10.0f, 0.0f}) {
    SCOPED_TRACE(nav);
    frame.nav_distance_m = nav;
    const int finds = readers.finds;
    const int plans = readers.plans;
    // Puts the last scan far in the past, so one would be due. The unchanged counts below then
    // come from the missing route and not from the interval.
    scan.last_stop_scan = -1e9;
    tick(kStart + 10);
    EXPECT_EQ(readers.finds, finds);
    EXPECT_EQ(readers.plans, plans);
    EXPECT_FALSE(rest.nearest);
    EXPECT_FALSE(fuel.nearest);
    EXPECT_FALSE(scan.detour);
    EXPECT_FALSE(scan.detour_route);
  }
}

TEST_F(ServiceStopsTest, DetourStartsWithTheTruckAccessAndSteersThePlanner) {
  wait_for_index();
  make_fuel_urgent();
  readers.plan = detour_south();
  // A single tick scans, plans the detour and already answers with the directive for it. The scan
  // lists are empty, so the nearest fuel stop can come only from the detour.
  const auto d = tick(kStart);
  ASSERT_EQ(readers.plans, 1);
  EXPECT_EQ(readers.last_mask, kTruckAccessMask);
  EXPECT_FALSE(readers.last_for_rest);
  ASSERT_TRUE(scan.detour);
  EXPECT_FALSE(scan.detour->for_rest);
  EXPECT_EQ(scan.detour_route->size(), 2u);
  EXPECT_EQ(d.fuel.mode, Mode::approaching);
  ASSERT_TRUE(fuel.nearest);
  EXPECT_TRUE(fuel.nearest->is_detour);
  // The first step's line is not lost to the second step of the same tick.
  const std::vector<std::string> want = {
      "Low fuel (60 km) — scanning route for nearest tankstation",
      "DETOUR: Kører af ruten mod gas_station i nærliggende by (1.0 km) for tankning",
      "Fuel station (gas_station) ahead in 1.0 km — moving to right lane",
  };
  // The whole list is compared, so an extra line or another order fails too: low fuel is noticed
  // first, then the detour begins, then the planner approaches its stop.
  EXPECT_EQ(lines, want);
}

TEST_F(ServiceStopsTest, CarDetoursUseTheCarAccess) {
  wait_for_index();
  car = true;
  make_fuel_urgent();
  readers.plan = detour_south();
  tick(kStart);
  EXPECT_EQ(readers.last_mask, kCarAccessMask);
}

TEST_F(ServiceStopsTest, NoDetourWithoutAReadyIndex) {
  frame.game_id = "ats";  // no index is built for this game
  make_fuel_urgent();
  readers.plan = detour_south();
  tick(kStart);
  // Fuel is urgent and a plan lies ready, so the absent index is all that holds the detour back.
  EXPECT_EQ(readers.plans, 0);
  EXPECT_FALSE(scan.detour);
}

TEST_F(ServiceStopsTest, DetourTargetDistanceFollowsTheRemainingPath) {
  wait_for_index();
  make_fuel_urgent();
  readers.plan = detour_south();
  tick(kStart);
  ASSERT_TRUE(scan.detour);

  // 30 m beside the first step, 300 m down it: 200 m to its end, 500 m more; straight 702.6 m.
  frame.pos_x = 30;
  frame.pos_z = -300;
  tick(kStart + 2.5);
  ASSERT_TRUE(fuel.nearest);
  const double straight = std::hypot(30.0, 700.0);
  // The distance along the steps is held between the straight distance and 150 m more than it.
  // Here the straight line is about 700.64 m and the path hypot(30, 200) + 500, about 702.24 m,
  // which lies under the ceiling of 850.64 m and is therefore the result.
  EXPECT_NEAR(fuel.nearest->route_dist_m, std::max(straight, std::min(std::hypot(30.0, 200.0) + 500.0, straight + 150)),
              1e-9);
  // The planner's stop and the detour's own target must carry the same distance after each update.
  EXPECT_EQ(fuel.nearest->route_dist_m, scan.detour->target.route_dist_m);
}

TEST_F(ServiceStopsTest, DetourAbandonedBeyond120MetresAndItsStopRefusedFor60Seconds) {
  wait_for_index();
  make_fuel_urgent();
  readers.plan = detour_south();
  tick(kStart);
  ASSERT_TRUE(scan.detour);

  // The steps run along x = 0, so pos_x is the distance from the detour: 120 m is kept and 121 m
  // is given up.
  frame.pos_x = 120;
  frame.pos_z = -300;
  tick(kStart + 2.5);
  EXPECT_TRUE(scan.detour) << "120 m is still on the detour";

  frame.pos_x = 121;
  // A value other than zero, so the check below proves that abandoning the detour resets it.
  scan.detour_blocked_s = 3;
  tick(kStart + 5);
  EXPECT_FALSE(scan.detour);
  EXPECT_FALSE(scan.detour_route);
  EXPECT_EQ(scan.detour_blocked_s, 0.0);
  EXPECT_EQ(scan.rejected_stops.at(kDetourStop), kStart + 65);
  // The tick that gives up the detour asks for a new plan straight away, already with the stop
  // excluded. Without that the same detour would start again at once.
  EXPECT_EQ(readers.last_excluded, std::vector<std::uint64_t>{kDetourStop});

  tick(kStart + 62);
  EXPECT_FALSE(scan.detour) << "still refused";
  // The refusal made at 5 s runs out at exactly 65 s. The stop is then no longer passed as
  // excluded, and the same plan is accepted again.
  tick(kStart + 65);
  EXPECT_TRUE(scan.detour) << "eligible again after 60 s";
  EXPECT_TRUE(readers.last_excluded.empty());
}

TEST_F(ServiceStopsTest, DetourWithoutRouteStepsIsDropped) {
  wait_for_index();
  make_fuel_urgent();
  readers.plan = detour_south();
  tick(kStart);
  ASSERT_TRUE(scan.detour);
  // Without a plan no new detour can take the place of the dropped one and hide that it was
  // dropped.
  readers.plan.reset();
  scan.detour_route->clear();
  scan.detour_blocked_s = 2;
  tick(kStart + 2.5);
  EXPECT_FALSE(scan.detour);
  EXPECT_EQ(scan.detour_blocked_s, 0.0);
}

struct ChoiceCase {
  const char* name;
  // rest_urgent matters only when rest_due is set; fuel_due_urgent makes fuel both due and urgent.
  bool rest_due, rest_urgent, fuel_due_urgent;
  bool want_rest;
};

TEST_F(ServiceStopsTest, FuelAgainstRestByUrgency) {
  const std::vector<ChoiceCase> cases = {
      {"urgent fuel beats a due rest", true, false, true, false},
      {"both urgent: rest", true, true, true, true},
      {"rest alone", true, false, false, true},
      {"fuel alone", false, false, true, false},
  };
  wait_for_index();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts at the same loop time, so the state must be fresh: a kept scan time or
    // detour from the case before would stop the planning. The index is kept.
    rest = {};
    fuel = {};
    scan = {};
    frame = plain_frame();
    if (c.rest_due) make_rest_due(c.rest_urgent);
    if (c.fuel_due_urgent) make_fuel_urgent();
    readers.plan = detour_south(c.want_rest);
    tick(kStart);
    ASSERT_TRUE(scan.detour);
    EXPECT_EQ(readers.last_for_rest, c.want_rest);
    EXPECT_EQ(scan.detour->for_rest, c.want_rest);
  }
}

struct OnRouteCase {
  const char* name;
  double route_m, lateral_m;
  // Whether a detour must be under way after the tick.
  bool detour;
};

TEST_F(ServiceStopsTest, OnRouteStopWithinDetourPlus500MetresWins) {
  // The fuel stop is urgent, so an on-route stop beyond 3.5 km wants a detour of 1 km.
  const std::vector<OnRouteCase> cases = {
      {"1.5 km on route: no detour wanted", 1500, 0, false},
      {"3.5 km is not beyond the urgent limit", 3500, 0, false},
      {"3.6 km on route loses to a 1 km detour", 3600, 0, true},
      {"on route 20 m aside is unusable", 1400, 20, true},
  };
  wait_for_index();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fuel = {};
    scan = {};
    frame = plain_frame();
    make_fuel_urgent();
    // In the last case 1400 m would beat the detour's 1000 + 500 m, so it is the 20 m aside alone
    // that rules the stop out. At 3600 m the stop is usable but farther than those 1500 m.
    readers.stops.fuel = {candidate(7, 0, -c.route_m, c.route_m, c.lateral_m)};
    readers.plan = detour_south();
    tick(kStart);
    EXPECT_EQ(scan.detour.has_value(), c.detour);
  }
  // Planned but beaten: a 3.2 km detour loses to the on-route stop up to 3.7 km along.
  fuel = {};
  scan = {};
  // 3200 + 500 gives 3700 m: a stop at exactly 3700 m still wins, one at 3701 m loses. Both lie
  // beyond 3.5 km, so a detour is planned in either case.
  readers.plan->detour_length = 3200;
  readers.stops.fuel = {candidate(7, 0, -3700, 3700, 0)};
  const int plans = readers.plans;
  tick(kStart);
  // One more plan shows that the detour was worked out and then beaten, not left unasked.
  EXPECT_EQ(readers.plans, plans + 1);
  EXPECT_FALSE(scan.detour);
  fuel = {};
  scan = {};
  readers.stops.fuel = {candidate(7, 0, -3701, 3701, 0)};
  tick(kStart);
  EXPECT_TRUE(scan.detour);
}

TEST_F(ServiceStopsTest, DetourEndsWhenItsPlannerIsNoLongerActive) {
  wait_for_index();
  make_fuel_urgent();
  readers.plan = detour_south();
  tick(kStart);
  ASSERT_TRUE(scan.detour);
  lines.clear();
  readers.plan.reset();
  // Switching the planner off makes it inactive, which must end the detour made for it.
  fuel.auto_enabled = false;
  // Only 0.5 s after the scan, so the end of a detour does not wait for the next one.
  const auto d = tick(kStart + 0.5);
  EXPECT_FALSE(d.fuel.active);
  EXPECT_FALSE(scan.detour);
  EXPECT_FALSE(scan.detour_route);
  EXPECT_EQ(lines, std::vector<std::string>{"Service detour afsluttet — vender tilbage til hovedruten"});
  // A further tick adds no line: the end is reported once.
  tick(kStart + 1);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ServiceStopsTest, DirectivesComeRestFirstWithTheirLines) {
  make_rest_due(false);
  make_fuel_urgent();
  readers.stops.rest = {candidate(1, 0, -800, 800, 0, "parking")};
  readers.stops.fuel = {candidate(3, 0, -1200, 1200, 0)};
  // No index is awaited here, since stops on the route come from the scan alone. Each planner
  // approaches its own stop, and rest logs first even though fuel is the urgent one.
  const auto d = tick(kStart);
  EXPECT_EQ(d.rest.mode, Mode::approaching);
  EXPECT_EQ(d.fuel.mode, Mode::approaching);
  EXPECT_TRUE(d.fuel.urgent);
  const std::vector<std::string> want = {
      "Rest stop (parking) ahead in 0.8 km — moving to right lane",
      "Fuel station (gas_station) ahead in 1.2 km — moving to right lane",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace drovara::world
