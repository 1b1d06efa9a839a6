// A hosting program's stop gives the game's switches back before it lets go of the link: the
// release clean-up runs its passes to the end, bounded by its own rules.

#include <gmock/gmock.h>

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
      config::interventions::record_applied(s.journal, "cruise", config::ControlValue{false},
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
    EXPECT_TRUE(s.journal.pending.empty());
    EXPECT_TRUE(s.journal.owned.empty());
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
