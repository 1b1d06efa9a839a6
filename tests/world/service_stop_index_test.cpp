// The world service-stop index over a fake map: one builder per identity, publishing, rebuilds,
// and the builder thread kept and joined by its owner.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/virtual_clock.hpp"
#include "world/service_stop_index.hpp"

namespace drovara::world {
namespace {

using namespace std::chrono_literals;

// A map whose identity, stops and build speed the test sets; builds wait while the latch is shut.
class FakeStopMap final : public ServiceStopMap {
 public:
  std::optional<MapItemIdentity> locate_map_items(std::string_view, std::uint32_t) const override {
    // Guarded by mu_ because the indexer's builder thread may be inside build_index while the
    // test's thread calls in here.
    std::lock_guard lock(mu_);
    ++locates;
    return identity;
  }
  std::optional<ServiceStopIndex> build_index(std::string_view, std::uint32_t) const override {
    std::unique_lock lock(mu_);
    ++builds;
    // Copied before the wait and under the same lock as the build count, so a test that sees
    // build_count() reach 1 knows this build already holds the old identity, and a later
    // set_identity no longer alters its result.
    const MapItemIdentity at_start = *identity;
    // Waiting releases mu_, which lets the setters and counters run while a build is held. The
    // stops are read only after the wait, so set_stops on a shut latch still reaches the build in
    // progress.
    cv_.wait(lock, [&] { return open; });
    ++finished;
    return ServiceStopIndex{at_start, stops};
  }
  bool index_needs_rebuild(const ServiceStopIndex& index) const override {
    std::lock_guard lock(mu_);
    // With wanted_stops at 0 the unsigned comparison is never true, so an index counts as
    // complete. One stop with 2 wanted gives 1 < 2 and asks for a rebuild.
    return index.stops.size() < wanted_stops;
  }
  void set_identity(MapItemIdentity id) {
    std::lock_guard lock(mu_);
    identity = id;
  }
  void set_open(bool o) {
    std::lock_guard lock(mu_);
    open = o;
    cv_.notify_all();
  }
  // Leaving out wanted sets it back to 0, which also ends an earlier request for rebuilds.
  void set_stops(std::vector<ServiceStop> s, std::size_t wanted = 0) {
    std::lock_guard lock(mu_);
    stops = std::move(s);
    wanted_stops = wanted;
  }
  int build_count() const {
    std::lock_guard lock(mu_);
    return builds;
  }
  int finished_count() const {
    std::lock_guard lock(mu_);
    return finished;
  }

  mutable int locates = 0;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<MapItemIdentity> identity = MapItemIdentity{0x5000, 120};
  // The kinds overlap on purpose: the truck stop has all three flags set, so each flag is true for
  // two of the three stops. That is why the ready line reports 2 triggers and 2 fuel prefabs among
  // 3 entries.
  std::vector<ServiceStop> stops{{"gas_station", 1, 10, 20, false, true, false},
                                 {"parking", 2, 30, 40, true, false, true},
                                 {"truck_stop", 3, 50, 60, true, true, true}};
  std::size_t wanted_stops = 0;
  bool open = true;
  mutable int builds = 0;
  mutable int finished = 0;
};

shm::TelemetrySnapshot game_frame(const char* game = "eut2") {
  shm::TelemetrySnapshot f;
  f.game_id = game;
  f.game_process_id = 777;
  return f;
}

// A zero locate count shows that both frames are turned away before the map is asked at all, so no
// process is touched for them.
TEST(ServiceStopIndexing, AtsAndAnUnknownProcessBuildNothing) {
  auto map = std::make_shared<FakeStopMap>();
  ServiceStopIndexer indexer(map);
  indexer.refresh_service_stop_index(game_frame("ats"));
  auto no_pid = game_frame();
  no_pid.game_process_id = 0;
  indexer.refresh_service_stop_index(no_pid);
  EXPECT_EQ(map->locates, 0);
  EXPECT_EQ(indexer.builder_threads(), 0u);
  EXPECT_EQ(indexer.slot()->ready(), nullptr);
}

TEST(ServiceStopIndexing, OneBuilderPerIdentityAndItsLogLine) {
  testing::LogCapture log;
  auto map = std::make_shared<FakeStopMap>();
  // The shut latch keeps the first build running, so the second refresh meets a build of the same
  // identity under way and must not start another.
  map->set_open(false);
  ServiceStopIndexer indexer(map);
  indexer.refresh_service_stop_index(game_frame());
  indexer.refresh_service_stop_index(game_frame());
  EXPECT_EQ(indexer.builder_threads(), 1u);
  // Read without waiting: refresh marks the identity as being built before it returns, whenever
  // the builder thread gets to run.
  EXPECT_EQ(indexer.slot()->building(), (MapItemIdentity{0x5000, 120}));
  map->set_open(true);
  ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != nullptr; }));
  EXPECT_EQ(indexer.slot()->ready()->stops.size(), 3u);
  EXPECT_FALSE(indexer.slot()->building().has_value());
  indexer.refresh_service_stop_index(game_frame());  // builds nothing
  EXPECT_EQ(indexer.builder_threads(), 1u) << "the builder is kept, not ended and joined";
  EXPECT_EQ(map->build_count(), 1);
  const auto infos = log.messages(config::LogLevel::info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], "World service-stop index ready: 3 entries (2 hud_parking triggers, 2 fuel prefabs)");
}

TEST(ServiceStopIndexing, AnOldIdentitysBuildStillPublishesAndTheNextRefreshRebuilds) {
  auto map = std::make_shared<FakeStopMap>();
  map->set_open(false);
  ServiceStopIndexer indexer(map);
  indexer.refresh_service_stop_index(game_frame());
  // Without this wait the identity could change before the build has copied it, and the build
  // would then carry the new one from the start.
  ASSERT_TRUE(testing::eventually([&] { return map->build_count() == 1; }));
  map->set_identity({0x9000, 80});  // another profile loaded while the build runs
  map->set_open(true);
  ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != nullptr; }));
  EXPECT_EQ(indexer.slot()->ready()->identity, (MapItemIdentity{0x5000, 120}));
  indexer.refresh_service_stop_index(game_frame());
  EXPECT_EQ(indexer.slot()->ready(), nullptr) << "the old map's index is released";
  ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != nullptr; }));
  EXPECT_EQ(indexer.slot()->ready()->identity, (MapItemIdentity{0x9000, 80}));
  EXPECT_EQ(map->build_count(), 2);
}

TEST(ServiceStopIndexing, AMapWithoutStopsLeavesTheSlotEmptyAndIsTriedAgainOnceTheSpacingHasPassed) {
  testing::VirtualClock clock;
  auto map = std::make_shared<FakeStopMap>();
  map->set_stops({});
  ServiceStopIndexer indexer(map, clock);
  indexer.refresh_service_stop_index(game_frame());
  // The finished count alone is not enough, since it goes up inside build_index, before the
  // indexer has taken the empty result and cleared its building mark.
  ASSERT_TRUE(testing::eventually([&] { return map->finished_count() == 1 && !indexer.slot()->building(); }));
  EXPECT_EQ(indexer.slot()->ready(), nullptr);
  // One millisecond short of the spacing nothing starts, and the next millisecond reaches it
  // exactly, so the limit itself already allows the retry. The virtual clock moves only here,
  // which keeps real build time out of the sum.
  clock.advance(kServiceStopRebuildSpacing - 1ms);
  indexer.refresh_service_stop_index(game_frame());
  EXPECT_FALSE(indexer.slot()->building().has_value()) << "not read again on every tick";
  clock.advance(1ms);
  indexer.refresh_service_stop_index(game_frame());
  ASSERT_TRUE(testing::eventually([&] { return map->finished_count() == 2; }));
  EXPECT_EQ(map->build_count(), 2);
  EXPECT_EQ(indexer.builder_threads(), 1u) << "the retry runs on the kept builder";

  // The slot has to be idle before the identity changes, or the next refresh would meet the retry
  // still in progress instead of starting the new map's build.
  ASSERT_TRUE(testing::eventually([&] { return !indexer.slot()->building(); }));
  map->set_identity({0x9000, 80});  // another map is built at once, whatever the spacing
  map->set_stops({{"parking", 2, 30, 40, true, false, true}});
  indexer.refresh_service_stop_index(game_frame());
  ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != nullptr; }));
  EXPECT_EQ(indexer.slot()->ready()->identity, (MapItemIdentity{0x9000, 80}));
}

TEST(ServiceStopIndexing, APartialIndexStaysPublishedWhileItIsRebuiltOnceTheSpacingHasPassed) {
  testing::VirtualClock clock;
  auto map = std::make_shared<FakeStopMap>();
  // One stop with two wanted makes index_needs_rebuild answer yes, although the index has
  // something to publish.
  map->set_stops({{"parking", 2, 30, 40, true, false, true}}, 2);
  ServiceStopIndexer indexer(map, clock);
  indexer.refresh_service_stop_index(game_frame());
  ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != nullptr && !indexer.slot()->building(); }));
  const auto partial = indexer.slot()->ready();
  indexer.refresh_service_stop_index(game_frame());
  EXPECT_FALSE(indexer.slot()->building().has_value()) << "too soon after the last build";

  // Shut before the refresh so that the rebuild stays in progress long enough to see the building
  // mark and the old index side by side.
  map->set_open(false);
  map->set_stops({{"parking", 2, 30, 40, true, false, true}, {"gas_station", 1, 10, 20, false, true, false}}, 2);
  clock.advance(kServiceStopRebuildSpacing);
  indexer.refresh_service_stop_index(game_frame());
  EXPECT_TRUE(indexer.slot()->building().has_value());
  EXPECT_EQ(indexer.slot()->ready(), partial) << "still published during the rebuild";
  map->set_open(true);
  ASSERT_TRUE(testing::eventually([&] { return indexer.slot()->ready() != partial; }));
  EXPECT_EQ(indexer.slot()->ready()->stops.size(), 2u);
  ASSERT_TRUE(testing::eventually([&] { return !indexer.slot()->building(); }));
  indexer.refresh_service_stop_index(game_frame());
  EXPECT_EQ(map->build_count(), 2) << "complete now";
}

TEST(ServiceStopIndexing, DroppingTheOwnerJoinsARunningBuild) {
  auto map = std::make_shared<FakeStopMap>();
  map->set_open(false);
  auto indexer = std::make_unique<ServiceStopIndexer>(map);
  // Weak, so that the test itself does not keep the slot alive: it expires only when the indexer
  // and its builder thread have both let go of it.
  const std::weak_ptr<ServiceStopIndexSlot> slot = indexer->slot();
  indexer->refresh_service_stop_index(game_frame());
  // Makes sure the builder is held inside build_index; otherwise the owner could be dropped before
  // there is a running build to wait for.
  ASSERT_TRUE(testing::eventually([&] { return map->build_count() == 1; }));
  // Dropping the indexer blocks until the build ends, so it runs on a thread of its own while this
  // one opens the latch. The indexer must not be touched here until get() has returned.
  auto dropped = std::async(std::launch::async, [&] { indexer.reset(); });
  EXPECT_EQ(dropped.wait_for(50ms), std::future_status::timeout) << "waits for the builder";
  // This has to come before get(): the drop waits for the builder and the builder waits for the
  // latch, so the other order would hang.
  map->set_open(true);
  dropped.get();
  EXPECT_EQ(map->finished_count(), 1);
  EXPECT_TRUE(slot.expired()) << "nothing of the builder is left behind";
}

}  // namespace
}  // namespace drovara::world
