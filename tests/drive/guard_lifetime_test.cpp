// The real collision guard in a controller: dropping the controller while the guard's scan and
// pre-warm threads are held joins both once they are let go, and the guard goes with it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "collision/guard_fixture.hpp"
#include "controller_fixture.hpp"

namespace drovara::drive::test {
namespace {

namespace cg = collision::guard;

TEST_F(ControllerTest, DroppingTheControllerJoinsTheGuardsHeldThreadsOnceReleased) {
  auto runner = std::make_shared<cg::fixture::GatedRunner>();
  runner->set_open(false);
  std::weak_ptr<CollisionGuard> watched;
  std::optional<LocalAutopilot> ap;
  {
    DriveNeighbours n;
    auto guard = std::make_shared<cg::CollisionGuard>(GuardSwitches{}, runner);
    watched = guard;
    n.guard = std::move(guard);
    ap.emplace(make_with(std::move(n)));
  }
  ap->with_state([](AutopilotState& s) {
    const auto road = cg::fixture::guard_road();
    s.neighbours.guard->physical_scan_step(cg::fixture::guard_scope(0), road, 0, 100, 0);
    s.neighbours.guard->start_prewarm(cg::fixture::guard_scope(0), 100);
  });
  runner->wait_scans_started(1);
  runner->wait_prewarms_started(1);

  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    ap.reset();
    dropped = true;
  });
  EXPECT_FALSE(dropped.load());  // the held bodies keep the guard's destruction waiting
  runner->set_open(true);
  dropper.join();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(runner->prewarms_ended(), 1);
}

}  // namespace
}  // namespace drovara::drive::test
