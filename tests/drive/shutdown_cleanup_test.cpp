// A hosting program's stop gives the game's switches back before it lets go of the link: the
// release clean-up runs its passes to the end, bounded by its own rules.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

#include "config/interventions.hpp"
#include "controller_fixture.hpp"
#include "util/json.hpp"

namespace drovara::drive::test {
namespace {

using Shape = std::function<void(shm::TelemetrySnapshot&)>;

constexpr float kCruiseOnMs = 16.0f;

class ShutdownCleanupTest : public ControllerTest {
 protected:
  LocalAutopilot make_settling() {
    LocalAutopilot::Options o;
    o.clock = &clock;
    o.link = link;
    o.neighbours.control_step = step;
    o.settle_cleanup_on_stop = true;
    return LocalAutopilot::create(std::move(o));
  }

  void show(const Shape& shape) {
    auto frame = dt::live_frame(++frame_no);
    frame.cruise_control_ms = kCruiseOnMs;
    if (shape) shape(frame);
    link->set_frame(frame);
  }

  // Engaged on the game's cruise control, which the journal records as the autopilot's.
  LocalAutopilot engaged_on_cruise() {
    auto ap = make_settling();
    show({});
    EXPECT_TRUE(tick(ap, *link->read_telemetry(), 1000.0));
    EXPECT_TRUE(ap.engage());
    ap.with_state([](AutopilotState& s) {
      config::interventions::record_applied(s.game_input.journal, "cruise", config::ControlValue{false},
                                            config::ControlValue{true});
    });
    show({});
    EXPECT_TRUE(tick(ap, *link->read_telemetry(), 1000.05));
    return ap;
  }

  // Runs stop on a thread of its own; each time it sleeps, shows a new frame and moves the
  // clock 50 ms. Returns the loop time the stop took.
  double stop_on_virtual_time(LocalAutopilot& ap, const Shape& shape) {
    std::atomic<bool> done{false};
    const double began = ap.now();
    std::thread stopper([&] {
      ap.stop();
      done = true;
    });
    for (int i = 0; i < 400 && !done; ++i) {
      if (!clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;
      show(shape);
      const long sleeps = clock.completed_sleeps();
      clock.advance(std::chrono::milliseconds(50));
      eventually([&] { return done || clock.completed_sleeps() > sleeps; });
    }
    stopper.join();
    return ap.now() - began;
  }

  bool journal_clean_on_disk() const {
    const auto doc = util::parse_json(dt::read_file(dir.path() / "config.interventions.json"));
    return doc && doc->value("cleanup", util::Json::object()).empty() && doc->value("owned", util::Json::object()).empty();
  }

  std::uint32_t frame_no = 0;
};

TEST_F(ShutdownCleanupTest, StopSwitchesTheCruiseControlOffAndWaitsForTheGameToShowIt) {
  auto ap = engaged_on_cruise();
  // The game switches its cruise control off once the restoring press has reached it.
  const double took = stop_on_virtual_time(ap, [this](shm::TelemetrySnapshot& f) {
    if (link->button_downs("cruiectrl") > 0) f.cruise_control_ms = 0.0f;
  });
  EXPECT_TRUE(log_has(ap, "Cruise control: game confirmed OFF"));
  EXPECT_EQ(link->button_downs("cruiectrl"), 1);
  EXPECT_EQ(link->button_ups("cruiectrl"), 1);
  EXPECT_LT(took, 1.0);
  ap.with_state([](AutopilotState& s) {
    EXPECT_TRUE(s.game_input.journal.pending.empty());
    EXPECT_TRUE(s.game_input.journal.owned.empty());
  });
  EXPECT_TRUE(journal_clean_on_disk());
  EXPECT_FALSE(link->has_control());
}

struct UnsettledCase {
  const char* name;
  Shape shape;
  double least_s, most_s;  // loop time the stop takes
  int presses;
  friend void PrintTo(const UnsettledCase& c, std::ostream* os) { *os << c.name; }
};

class UnsettledStop : public ShutdownCleanupTest, public ::testing::WithParamInterface<UnsettledCase> {};

TEST_P(UnsettledStop, GivesUpOnARestoreTheGameNeverShows) {
  const UnsettledCase& c = GetParam();
  auto ap = engaged_on_cruise();
  const double took = stop_on_virtual_time(ap, c.shape);
  EXPECT_GE(took, c.least_s);
  EXPECT_LE(took, c.most_s);
  EXPECT_EQ(link->button_downs("cruiectrl"), c.presses);
  EXPECT_EQ(link->button_ups("cruiectrl"), link->button_downs("cruiectrl")) << "no input is left pressed";
  EXPECT_FALSE(link->has_control());
}

INSTANTIATE_TEST_SUITE_P(
    Restores, UnsettledStop,
    ::testing::Values(
        // Pressed every 0.5 s until the entry gives up after its fifth press.
        UnsettledCase{"cruise_stays_on", {}, 2.0, 4.5, 5},
        // A paused game stops the entries' clocks: the stop's own bound ends the wait.
        UnsettledCase{"game_paused", [](shm::TelemetrySnapshot& f) { f.paused = true; }, 5.0, 5.2, 0}),
    [](const ::testing::TestParamInfo<UnsettledCase>& info) { return std::string(info.param.name); });

// A stop while the truck still rolls toward something standing that it was stopping for: it is
// braked to a standstill with the wheel where it was, its parking brake set, and only then are
// the controls given back. A faster truck, or one that was stopping for nothing, goes back at
// once, as before.
struct RollingCase {
  const char* name;
  float speed_ms;
  bool stopping_for_a_vehicle;
  bool stops_first;
  friend void PrintTo(const RollingCase& c, std::ostream* os) { *os << c.name; }
};

class RollingStop : public ShutdownCleanupTest, public ::testing::WithParamInterface<RollingCase> {};

TEST_P(RollingStop, StopsTheTruckBeforeTheReleaseOnlyWhenItOwesAStop) {
  const RollingCase& c = GetParam();
  auto ap = make_settling();
  const auto rolling = [&](shm::TelemetrySnapshot& f) {
    f.cruise_control_ms = 0.0f;
    f.speed_ms = c.speed_ms;
  };
  show(rolling);
  ASSERT_TRUE(tick(ap, *link->read_telemetry(), 1000.0));
  ASSERT_TRUE(ap.engage());
  show(rolling);
  ASSERT_TRUE(tick(ap, *link->read_telemetry(), 1000.05));
  ap.with_state([&](AutopilotState& s) {
    if (c.stopping_for_a_vehicle) s.step.stop_sources.stopped_vehicle_id = "car";
    s.step.outputs.last_steering_cmd = 0.1;
  });
  const std::size_t before = link->axes_written().size();
  // The truck stands once a brake has reached it; the release is watched on every frame.
  bool released_while_rolling = false;
  stop_on_virtual_time(ap, [&](shm::TelemetrySnapshot& f) {
    rolling(f);
    const auto axes = link->axes_written();
    const bool braked = std::any_of(axes.begin() + static_cast<std::ptrdiff_t>(before), axes.end(),
                                    [](const dt::FakeGameLink::Axes& a) { return a.brake && *a.brake >= 0.5; });
    if (braked) f.speed_ms = 0.0f;
    if (!link->has_control() && f.speed_ms > 0.05f) released_while_rolling = true;
  });
  const auto axes = link->axes_written();
  const auto stop_brake = std::find_if(axes.begin() + static_cast<std::ptrdiff_t>(before), axes.end(),
                                       [](const dt::FakeGameLink::Axes& a) { return a.brake && *a.brake >= 0.5; });
  EXPECT_EQ(stop_brake != axes.end(), c.stops_first);
  if (stop_brake != axes.end()) {
    EXPECT_EQ(stop_brake->throttle, 0.0);
    EXPECT_EQ(stop_brake->steer, 0.1) << "the wheel held where the last tick left it";
  }
  if (c.stops_first) {
    EXPECT_FALSE(released_while_rolling) << "the controls went back before the truck stood";
  }
  EXPECT_EQ(link->button_downs("parkingbrake"), c.stops_first ? 1 : 0);
  EXPECT_FALSE(link->has_control());
}

INSTANTIATE_TEST_SUITE_P(
    Rolling, RollingStop,
    ::testing::Values(RollingCase{"creeping_toward_a_standing_car", 1.5f, true, true},
                      RollingCase{"rolling_with_nothing_to_stop_for", 1.5f, false, false},
                      RollingCase{"too_fast_to_stop_with_a_held_wheel", 20.0f, true, false}),
    [](const ::testing::TestParamInfo<RollingCase>& info) { return std::string(info.param.name); });

TEST_F(ShutdownCleanupTest, StopDoesNotWaitForAGameThatHasGone) {
  auto ap = engaged_on_cruise();
  link->set_read_error(shm::ShmError{shm::ShmErrorKind::SessionChanged, shm::msg::kSessionChanged});
  EXPECT_LT(stop_on_virtual_time(ap, {}), 0.1);
  EXPECT_EQ(link->button_downs("cruiectrl"), 0);
}

TEST_F(ShutdownCleanupTest, WithNothingToGiveBackStopDoesNotWait) {
  auto ap = make_settling();
  show({});
  ASSERT_TRUE(tick(ap, *link->read_telemetry(), 1000.0));
  ASSERT_TRUE(ap.engage());
  EXPECT_EQ(stop_on_virtual_time(ap, {}), 0.0);
  EXPECT_FALSE(link->has_control());
}

}  // namespace
}  // namespace drovara::drive::test
