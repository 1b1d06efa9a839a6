#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <future>
#include <thread>
#include <utility>

#include "config/interventions.hpp"
#include "config/store.hpp"
#include "config/tuning_file.hpp"
#include "controller_fixture.hpp"
#include "drive/collision_json.hpp"
#include "drive/shared_status.hpp"
#include "platform/thread_cpu_time.hpp"
#include "support/log_capture.hpp"
#include "util/json.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace drovara::drive::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

shm::ShmError seqlock() { return {shm::ShmErrorKind::SeqlockTimeout, shm::msg::kSeqlockNeverSettled}; }

TEST_F(ControllerTest, EngagedAutopilotStaysEngagedWhileTheGameIsAway) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  // The loop thread the engage started first waits out a period on the test's clock. Once it
  // waits, the game going away cannot turn that wait into the no-game wait that the engage's
  // wake-up ends, so the looks counted below are the test's own cycles, however slow the start.
  ASSERT_TRUE(clock.wait_for_waiters(1, std::chrono::minutes(1)));
  link->set_connected(false);
  cycle(ap, 1001.0);
  cycle(ap, 1001.05);
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(state_id(ap), "disconnected");
  EXPECT_EQ(link->connect_calls(), 2);  // one look a cycle
  ap.stop();
}

// While no game is attached the loop thread runs at its slowest rate, one look a cycle; an engage
// that finds the game, a wait for the game and a stop each end that wait at once.
TEST_F(ControllerTest, WithoutAGameTheLoopWaitsItsLongestPeriodUntilAnOperationNeedsACycle) {
  link->set_connected(false);
  auto ap = make();
  ap.start();
  const auto next_wait_begins = [&](std::uint64_t cycles) {
    return eventually([&] { return ap.cycles() == cycles; }) && clock.wait_for_waiters(1);
  };
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(50ms);  // the first wait is one period of the setting (20 Hz)
  ASSERT_TRUE(next_wait_begins(1));
  EXPECT_EQ(link->connect_calls(), 1);
  clock.advance(150ms);
  std::this_thread::sleep_for(50ms);  // real time for a cycle that should not come
  EXPECT_EQ(ap.cycles(), 1u);
  clock.advance(50ms);
  ASSERT_TRUE(next_wait_begins(2));
  EXPECT_EQ(link->connect_calls(), 2);
  EXPECT_EQ(state_id(ap), "disconnected");

  // A caller asking whether there is a game has the loop look now, without the clock moving.
  EXPECT_FALSE(ap.wait_for_game_link(std::chrono::seconds(10)));
  ASSERT_TRUE(next_wait_begins(3));
  EXPECT_EQ(link->connect_calls(), 3);

  // The game is there and engaged: the next cycle comes at once, and then at the setting's rate.
  link->set_connected(true);
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(next_wait_begins(4));
  EXPECT_EQ(step->steps, 1);
  clock.advance(50ms);
  ASSERT_TRUE(next_wait_begins(5));
  EXPECT_EQ(step->steps, 2);

  // The game goes: the cycle that finds it gone waits the long period again, which a stop ends.
  link->set_connected(false);
  clock.advance(50ms);
  ASSERT_TRUE(next_wait_begins(6));
  ap.stop();
  EXPECT_FALSE(ap.loop_running());
  EXPECT_EQ(ap.cycles(), 6u);
}

TEST_F(ControllerTest, ReadFrameRetriesThroughTwelveSeqlockTimeouts) {
  auto ap = make();
  for (int i = 0; i < 12; ++i) link->queue_read(util::unexpected(seqlock()));
  auto frame = ap.with_state([](AutopilotState& s) { return s.read_frame(); });
  EXPECT_TRUE(frame.has_value());
  EXPECT_EQ(link->read_calls(), 13);

  for (int i = 0; i < 13; ++i) link->queue_read(util::unexpected(seqlock()));
  frame = ap.with_state([](AutopilotState& s) { return s.read_frame(); });
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind, shm::ShmErrorKind::SeqlockTimeout);
  EXPECT_EQ(link->read_calls(), 26);
}

TEST_F(ControllerTest, ReadFrameReturnsOtherErrorsAtOnce) {
  auto ap = make();
  link->queue_read(util::unexpected(shm::ShmError{shm::ShmErrorKind::SessionChanged, shm::msg::kSessionChanged}));
  auto frame = ap.with_state([](AutopilotState& s) { return s.read_frame(); });
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(link->read_calls(), 1);
}

TEST_F(ControllerTest, SeqlockTimeoutPassesOnlyRightAfterAControlOutput) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  cycle(ap, 1001.0);  // drives: the step publishes at 1001.0
  ASSERT_EQ(state_id(ap), "ready");
  const int steps = step->steps;
  link->set_read_error(seqlock());
  cycle(ap, 1001.1);
  EXPECT_EQ(state_id(ap), "ready");
  EXPECT_EQ(step->steps, steps);
  cycle(ap, 1001.3);
  EXPECT_EQ(state_id(ap), "error");
  EXPECT_TRUE(ap.engaged());
  ap.with_state([](AutopilotState& s) { EXPECT_EQ(s.last_error, shm::msg::kSeqlockNeverSettled); });
  ap.stop();
}

TEST_F(ControllerTest, SeqlockTimeoutWhileIdleIsAnError) {
  auto ap = make();
  link->set_read_error(seqlock());
  cycle(ap, 1001.0);
  EXPECT_EQ(state_id(ap), "error");
  EXPECT_FALSE(ap.engaged());
}

TEST_F(ControllerTest, TickErrorBecomesTheLastError) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  step->step_error = "control step failed";
  cycle(ap, 1001.0);
  EXPECT_EQ(state_id(ap), "error");
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(ap.assistance().message.find("Connection error — pedals released, steering held: control step failed"),
            0u);
  ap.stop();
}

TEST_F(ControllerTest, EditedTuningFileIsPickedUp) {
  auto ap = make();
  cycle(ap, 1001.0);
  config::TuningConfig edited;
  edited.steer_tau_s = 0.2;
  edited.support_slope_cos2 = 0.9;
  ASSERT_TRUE(config::write_tuning_file(dir.path() / "tuning.json", edited));
  std::filesystem::last_write_time(dir.path() / "tuning.json",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  cycle(ap, 1001.3);
  bool found = false;
  for (const auto& line : ap.log()) found = found || line.find("Live tuning reloaded: ") == 9;
  EXPECT_TRUE(found);
  ap.with_state([](AutopilotState& s) {
    EXPECT_DOUBLE_EQ(s.tuning.steer_tau_s, 0.2);
    EXPECT_DOUBLE_EQ(s.neighbours.guard_tuning->load().support_slope_cos2, 0.9);
  });
}

// The cycle only asks for the look at tuning.json; the file is read when the loop serves the
// ask with the state lock released, and its values go live when the reply is handed in.
TEST_F(ControllerTest, EditedTuningFileIsReadOutsideTheCycle) {
  auto ap = make();
  cycle(ap, 1001.0);
  const auto edit = [&](double steer_tau_s, int seconds_ahead) {
    config::TuningConfig edited;
    edited.steer_tau_s = steer_tau_s;
    ASSERT_TRUE(config::write_tuning_file(dir.path() / "tuning.json", edited));
    std::filesystem::last_write_time(dir.path() / "tuning.json", std::filesystem::file_time_type::clock::now() +
                                                                      std::chrono::seconds(seconds_ahead));
  };
  edit(0.2, 5);
  AutopilotShared& sh = *ap.shared();
  autopilot::StepFileWork work;
  {
    std::lock_guard lock(sh.state_mu);
    AutopilotWorker::cycle(sh, 1001.3);
    work = autopilot::take_file_work(sh.state);
    EXPECT_DOUBLE_EQ(sh.state.tuning.steer_tau_s, config::TuningConfig{}.steer_tau_s) << "read under the lock";
  }
  ASSERT_TRUE(work.tuning_poll);
  edit(0.3, 10);  // saved again before the loop looks
  auto replies = autopilot::serve_file_work(work);
  std::lock_guard lock(sh.state_mu);
  autopilot::hand_in_replies(sh.state, std::move(replies));
  EXPECT_DOUBLE_EQ(sh.state.tuning.steer_tau_s, 0.3);
}

// The journal and the configuration are only asked for under the state lock; the loop writes
// them with the lock released, each with the newest snapshot asked for.
TEST_F(ControllerTest, JournalAndConfigurationSavesAreWrittenOutsideTheCycle) {
  auto ap = make();
  cycle(ap, 1001.0);
  const auto journal_file = dir.path() / "config.interventions.json";
  const auto config_file = dir.path() / "config.json";
  std::filesystem::remove(config_file);
  AutopilotShared& sh = *ap.shared();
  autopilot::StepFileWork work;
  config::GameId game{};
  {
    std::lock_guard lock(sh.state_mu);
    AutopilotState& s = sh.state;
    ASSERT_TRUE(s.game_input.journal.scope);
    config::interventions::record_applied(s.game_input.journal, "hazards", config::ControlValue{false},
                                          config::ControlValue{true});
    config::interventions::record_applied(s.game_input.journal, "cruise", config::ControlValue{false},
                                          config::ControlValue{true});
    ASSERT_TRUE(s.identification.game);
    game = *s.identification.game;
    config::set_feature_value(s.features, "auto_blinkers", true);
    s.ask_config_save();
    work = autopilot::take_file_work(s);
    EXPECT_FALSE(std::filesystem::exists(journal_file)) << "written under the lock";
    EXPECT_FALSE(std::filesystem::exists(config_file)) << "written under the lock";
  }
  ASSERT_TRUE(work.journal_save);
  ASSERT_TRUE(work.config_save);
  (void)autopilot::serve_file_work(work);
  const auto journal = util::parse_json(dt::read_file(journal_file));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->at("owned").size(), 2u);
  EXPECT_TRUE(config::load_config(game, config::VehicleProfile::truck).features.auto_blinkers);
  ap.stop();
}

TEST_F(ControllerTest, CrashInsideATickReleasesControlAndEndsTheLoop) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(ap.loop_running());
  step->throw_in_step = true;
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const int released_before = link->release_calls();
  clock.advance(50ms);
  ASSERT_TRUE(eventually([&] { return !ap.loop_running(); }));
  EXPECT_FALSE(ap.engaged());
  EXPECT_GT(link->release_calls(), released_before);
  ap.with_state([&](AutopilotState& s) {
    EXPECT_EQ(s.state_id, "error");
    EXPECT_EQ(s.last_error, "autopilot loop crashed - control released");
    EXPECT_TRUE(s.engagement.red_rearm_required);
    EXPECT_NEAR(s.engagement.auto_disengage_alert_until, 1000.05 + 5.0, 1e-9);
    EXPECT_TRUE(s.game_input.held_inputs.empty());
    EXPECT_EQ(s.decisions.speed_source, "off");
  });
  EXPECT_TRUE(log_has(ap, "autopilot loop crashed - control released"));

  // The next engage starts a new loop thread.
  step->throw_in_step = false;
  ASSERT_TRUE(ap.engage());
  EXPECT_TRUE(ap.loop_running());
  ap.stop();
}


TEST_F(ControllerTest, IdleControllerWithoutGameIsDisconnected) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_EQ(state_id(ap), "ready");
  link->set_connected(false);
  cycle(ap, 1000.1);
  EXPECT_EQ(state_id(ap), "disconnected");
  EXPECT_EQ(ap.assistance().message.find("Waiting for game — controls released"), 0u);
}

// A game whose section cannot be used (something else stands under its name, another layout, both
// games at once) is said with the link's reason, not waited for as if no game ran.
TEST_F(ControllerTest, ASectionThatCannotBeUsedIsSaidNotWaitedFor) {
  const std::string refusal = "shared memory /dev/shm/Tarvossa.eut2.u1000 is a symbolic link of user x (uid 1001), "
                              "not a shared-memory object; remove it";
  struct Case {
    std::optional<shm::ShmError> error;
    const char* state;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "disconnected", "Waiting for game — controls released"},
      {shm::ShmError{shm::ShmErrorKind::Os, refusal}, "error", "Connection error — controls released: OS error: " + refusal},
      {shm::ShmError{shm::ShmErrorKind::BothGamesActive, shm::msg::kBothGames}, "error",
       std::string("Connection error — controls released: ") + shm::msg::kBothGames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto ap = make();
    link->set_connected(false);
    link->set_connect_error(c.error);
    cycle(ap, 1000.0);
    EXPECT_EQ(state_id(ap), c.state);
    EXPECT_EQ(ap.assistance().message.rfind(c.message, 0), 0u) << ap.assistance().message;
    if (c.error) {
      EXPECT_TRUE(log_has(ap, ap.assistance().message));  // "disconnected" is where it starts
    }
    ap.stop();
  }
}

TEST_F(ControllerTest, EngageOnAnUnavailableLinkFailsWithItsText) {
  auto ap = make(std::make_shared<shm::UnavailableLink>("no section here"));
  auto engaged = ap.engage();
  ASSERT_FALSE(engaged);
  EXPECT_EQ(engaged.error().message, "no section here");
  EXPECT_FALSE(ap.engaged());
}


TEST_F(ControllerTest, MarkedIncidentIsFlushedThreeSecondsLater) {
  auto ap = make();
  cycle(ap, 1000.0);
  ASSERT_TRUE(ap.with_state([](AutopilotState& s) { return s.tick_state.incidents->mark_incident(1000.05); }));
  link->set_connected(false);  // the flush does not depend on the game
  cycle(ap, 1003.0);
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.tick_state.incidents->marked(); }));
  cycle(ap, 1003.06);
  EXPECT_FALSE(ap.with_state([](AutopilotState& s) { return s.tick_state.incidents->marked(); }));
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.tick_state.incidents->wait_for_writer(std::chrono::seconds(5)); }));
}

// A tick's trace sample holds the values of that tick: a report written later shows them, with
// every member, and a value that is not finite as null.
TEST_F(ControllerTest, AnIncidentReportShowsEachTicksValuesAsTheyWereWhenRecorded) {
  auto ap = make();
  auto frame = dt::live_frame(7);
  frame.speed_ms = 12.5f;
  frame.pos_x = std::numeric_limits<float>::quiet_NaN();
  // The sample is taken as the tick begins, from what the last tick left.
  ap.with_state([](AutopilotState& s) {
    s.decisions.speed_target_ms = 50.0 / 3.6;
    s.decisions.target_reason = "road_limit";
    s.gps.status = "LANE KEEP";
  });
  ASSERT_TRUE(tick(ap, frame, 1000.0));
  ap.with_state([](AutopilotState& s) {
    s.decisions.speed_target_ms = 80.0 / 3.6;
    s.decisions.target_reason = "npc_follow";
    s.gps.status = "GPS STEER";
    s.engagement.engaged = true;
    ASSERT_TRUE(s.tick_state.incidents->mark_incident(1000.05));
    s.tick_state.incidents->flush_incident();
    ASSERT_TRUE(s.tick_state.incidents->wait_for_writer(std::chrono::seconds(10)));
  });
  const auto report = util::parse_json(dt::read_file(dir.path() / "tarvossa" / "latest-incident.json"));
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["before"].size(), 1u);
  const util::Json& sample = (*report)["before"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "coach_gmeter", "ctl_brake", "ctl_steering", "ctl_throttle", "eff_brake", "eff_steering",
                      "eff_throttle", "engaged", "frame", "heading", "input_brake", "input_steering",
                      "input_throttle", "lacc_x", "lacc_y", "lacc_z", "nav_distance_m", "obstacle", "pos_x",
                      "pos_y", "pos_z", "roll", "speed_ms", "state", "steering", "target_kmh", "target_reason",
                      "time", "vehicle"}));
  EXPECT_EQ(sample["time"], 1000.0);
  EXPECT_EQ(sample["frame"], 7);
  EXPECT_EQ(sample["speed_ms"], 12.5);
  EXPECT_TRUE(sample["pos_x"].is_null());
  EXPECT_EQ(sample["engaged"], false);
  EXPECT_EQ(sample["state"], "LANE KEEP");
  EXPECT_EQ(sample["vehicle"], "truck");
  EXPECT_EQ(sample["target_kmh"], 50.0);
  EXPECT_EQ(sample["target_reason"], "road_limit");
  EXPECT_TRUE(sample["steering"].is_null());
  EXPECT_EQ(sample["obstacle"], guard::verdict_json(std::nullopt));
}

// A loop that went longer than the plug-in's liveness window without completing a cycle lets go
// and drives again only when engaged again.
class StalledLoopTest : public ControllerTest {
 protected:
  // Lets the loop complete one cycle `after` its wait began, on a fresh frame.
  void next_cycle(LocalAutopilot& ap, platform::Clock::Duration after = 50ms) {
    const auto done = ap.cycles();
    ASSERT_TRUE(clock.wait_for_waiters(1));
    auto frame = dt::live_frame(++frame_no);
    frame.speed_ms = speed_ms;
    link->set_frame(frame);
    clock.advance(after);
    ASSERT_TRUE(eventually([&] { return ap.cycles() > done; }));
  }
  static int stall_lines(LocalAutopilot& ap) {
    int n = 0;
    for (const auto& line : ap.log()) {
      n += line.find("Autopilot stalled — controls released; engage again") != std::string::npos ? 1 : 0;
    }
    return n;
  }
  void expect_released_until_engaged(LocalAutopilot& ap) {
    EXPECT_FALSE(ap.engaged());
    EXPECT_FALSE(link->has_control());
    EXPECT_EQ(stall_lines(ap), 1);
    EXPECT_TRUE(ap.assistance().requires_engage);
    // It stays let go: later cycles neither drive nor announce it again.
    const int steps = step->steps;
    for (int i = 0; i < 3; ++i) next_cycle(ap);
    EXPECT_FALSE(ap.engaged());
    EXPECT_EQ(step->steps, steps);
    EXPECT_EQ(stall_lines(ap), 1);
    const AssistanceStatus shown = ap.assistance();
    EXPECT_TRUE(shown.requires_engage);
    EXPECT_EQ(shown.message.find("Ready — engage again to resume assistance"), 0u) << shown.message;
    ASSERT_TRUE(ap.engage());
    next_cycle(ap);
    EXPECT_EQ(step->steps, steps + 1);
    EXPECT_TRUE(link->has_control());
  }

  std::uint32_t frame_no = 0;
  bool held_up = false;
  float speed_ms = 20.0f;  // of the frames next_cycle shows
};

TEST_F(StalledLoopTest, AGapBetweenCyclesBeyondTheWindowReleasesUntilEngagedAgain) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  for (int i = 0; i < 3; ++i) next_cycle(ap);
  ASSERT_TRUE(ap.engaged());
  const int steps = step->steps;

  // Just inside the window is still alive.
  next_cycle(ap, 1950ms);
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(step->steps, steps + 1);
  EXPECT_EQ(stall_lines(ap), 0);

  // Stopped for 2.5 s (the process was frozen): the first cycle after it does not drive.
  next_cycle(ap, 2500ms);
  EXPECT_EQ(step->steps, steps + 1);
  EXPECT_EQ(state_id(ap), "ready");
  expect_released_until_engaged(ap);
  ap.stop();
}

// A stall while the truck creeps up to a vehicle standing ahead that it was stopping for: let
// go, it would coast into it. The cycles after the stall brake it, the wheel held, and release it
// only once it stands, its parking brake set; the control step does not drive meanwhile.
TEST_F(StalledLoopTest, AStallWhileStoppingBehindAStandingVehicleBrakesToAStandstillBeforeTheRelease) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  speed_ms = 1.5f;
  for (int i = 0; i < 3; ++i) next_cycle(ap);
  ap.with_state([](AutopilotState& s) {
    s.step.stop_sources.stopped_vehicle_id = "car";
    s.step.outputs.last_steering_cmd = 0.05;
  });
  const int steps = step->steps;

  next_cycle(ap, 2500ms);
  EXPECT_TRUE(ap.engaged());
  EXPECT_TRUE(link->has_control());
  EXPECT_EQ(step->steps, steps);
  ASSERT_FALSE(link->axes_written().empty());
  const auto braking = link->axes_written().back();
  EXPECT_EQ(braking.brake, 0.6);
  EXPECT_EQ(braking.throttle, 0.0);
  EXPECT_EQ(braking.steer, 0.05);
  next_cycle(ap);
  EXPECT_TRUE(link->has_control()) << "still rolling";
  EXPECT_EQ(stall_lines(ap), 0);

  speed_ms = 0.0f;
  next_cycle(ap);
  EXPECT_EQ(step->steps, steps);
  EXPECT_EQ(link->button_downs("parkingbrake"), 1);
  expect_released_until_engaged(ap);
  ap.stop();
}

TEST_F(StalledLoopTest, ACycleHeldUpBeyondTheWindowReleasesAtItsEnd) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  next_cycle(ap);
  // The next step blocks for 2.1 s (a save on a hung disk).
  ap.with_state([&](AutopilotState&) {
    step->during_step = [this] {
      if (std::exchange(held_up, true)) return;
      clock.advance(2100ms);
    };
  });
  next_cycle(ap);
  expect_released_until_engaged(ap);
  ap.stop();
}

// The hand-back says why the late cycle was late: its wall time against the loop thread's own
// processor time tells a loop that was kept waiting (by a busy machine, or a call that blocked)
// from one that was working.
class StallCauseTest : public StalledLoopTest {
 protected:
  // The stall's line of times, for a cycle held up 2.1 s idle or working.
  std::string stall_times_line(bool working) {
    testing::LogCapture logs;
    auto ap = make();
    EXPECT_TRUE(ap.engage());
    next_cycle(ap);
    ap.with_state([&](AutopilotState&) {
      step->during_step = [this, working] {
        if (std::exchange(held_up, true)) return;
        if (working) {
          // Over half of the 2.1 s to come, on the loop thread's own clock.
          const platform::ThreadCpuClock own = platform::ThreadCpuClock::of_current_thread();
          const double start = own.seconds().value_or(0);
          volatile double sink = 0;
          while (own.seconds().value_or(0) - start < 1.2) {
            for (int i = 0; i < 100000; ++i) sink = sink + i * 0.5;
          }
        }
        clock.advance(2100ms);
      };
    });
    next_cycle(ap);
    EXPECT_EQ(stall_lines(ap), 1);
    ap.stop();
    std::vector<std::string> lines;
    for (const auto& m : logs.messages(config::LogLevel::warn)) {
      if (m.find("the late cycle took") != std::string::npos) lines.push_back(m);
    }
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0];
  }
};

TEST_F(StallCauseTest, ALoopKeptOffTheProcessorIsSaidToHaveBeenKeptWaiting) {
  const std::string line = stall_times_line(false);
  EXPECT_EQ(line.find("the late cycle took 2.1"), 0u) << line;
  EXPECT_THAT(line, HasSubstr(" s of wall time and 0."));
  EXPECT_THAT(line, HasSubstr(" s of the loop thread's processor time: it was kept waiting"));
}

TEST_F(StallCauseTest, ALoopThatWasWorkingIsSaidToHaveBeenWorking) {
  EXPECT_THAT(stall_times_line(true), HasSubstr("processor time: it was working for most of it"));
}

TEST_F(StalledLoopTest, AnIdleControllerHasNothingToReleaseAfterAGap) {
  auto ap = make();
  ap.start();
  next_cycle(ap);
  next_cycle(ap, 5000ms);
  EXPECT_EQ(stall_lines(ap), 0);
  EXPECT_FALSE(ap.assistance().requires_engage);
  ap.stop();
}

// The loop blocks in its own file work (a save to a hung network folder), so it never gets to
// check for a stall itself: the watcher outside it lets go, says so, and the status shows it,
// while the loop is still blocked.
TEST_F(StalledLoopTest, ALoopBlockedInItsFileWorkIsReleasedFromOutside) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  for (int i = 0; i < 3; ++i) next_cycle(ap);
  ASSERT_TRUE(ap.engaged());
  std::promise<void> unblock;
  std::shared_future<void> hung = unblock.get_future().share();
  std::atomic<bool> in_save{false};
  AutopilotShared& sh = *ap.shared();
  ap.with_state([&](AutopilotState&) {
    step->during_step = [&, hung] {
      if (std::exchange(held_up, true)) return;
      // Served by the loop after this cycle, with the state lock released.
      sh.state.game_input.journal.files->ask([&in_save, hung] {
        in_save.store(true);
        hung.wait();
        return util::Status{};
      });
    };
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  link->set_frame(dt::live_frame(++frame_no));
  clock.advance(50ms);
  ASSERT_TRUE(eventually([&] { return in_save.load(); }));
  const auto blocked_cycles = ap.cycles();
  const auto blocked_at = std::chrono::steady_clock::now();
  clock.advance(2100ms);
  ASSERT_TRUE(eventually([&] { return stall_lines(ap) == 1; }, 2500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - blocked_at, 2500ms);
  EXPECT_FALSE(ap.engaged());
  EXPECT_FALSE(link->has_control());
  const AssistanceStatus shown = ap.assistance();
  EXPECT_TRUE(shown.requires_engage);
  EXPECT_EQ(shown.message.find("Autopilot stalled — controls released; engage again"), 0u) << shown.message;
  EXPECT_EQ(ap.cycles(), blocked_cycles) << "released from inside the loop";

  unblock.set_value();
  ASSERT_TRUE(eventually([&] { return ap.cycles() > blocked_cycles; }));
  EXPECT_FALSE(ap.engaged());
  EXPECT_EQ(stall_lines(ap), 1);
  ap.stop();
}

// The step blocks inside its cycle, so the loop holds the state lock the whole time: the watcher
// lets go and says so without that lock, and the status says it to readers that cannot take the
// lock either. Once the cycle ends, the state follows without a second announcement.
TEST_F(StalledLoopTest, ALoopBlockedWhileHoldingTheStateLockIsReleasedAndSaid) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  for (int i = 0; i < 3; ++i) next_cycle(ap);
  ASSERT_TRUE(ap.engaged());
  ASSERT_TRUE(link->has_control());
  std::promise<void> unblock;
  std::shared_future<void> hung = unblock.get_future().share();
  // A failed assertion below still lets the cycle go, so the stop at the end can join the loop.
  std::atomic<bool> unblocked{false};
  const auto let_go = [&] {
    if (!unblocked.exchange(true)) unblock.set_value();
  };
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } on_exit{let_go};
  std::atomic<bool> in_step{false};
  ap.with_state([&](AutopilotState&) {
    step->during_step = [&, hung] {
      if (std::exchange(held_up, true)) return;
      in_step.store(true);
      hung.wait();
    };
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  link->set_frame(dt::live_frame(++frame_no));
  clock.advance(50ms);
  ASSERT_TRUE(eventually([&] { return in_step.load(); }));
  AutopilotShared& sh = *ap.shared();
  {
    std::unique_lock probe(sh.state_mu, std::try_to_lock);
    ASSERT_FALSE(probe.owns_lock()) << "the blocked cycle holds the state lock";
  }
  const auto blocked_cycles = ap.cycles();
  const auto blocked_at = std::chrono::steady_clock::now();
  clock.advance(2100ms);
  const std::string said = "Autopilot stalled — controls released; engage again";
  // Every reader of the status gets it without the lock: the service's, the in-process one and
  // the one-line message.
  const auto status_says = [&] {
    if (stall_lines(ap) != 1) return false;
    const util::Json served = ap.shared_status()->json;
    return served["log"].back().get<std::string>().find(said) != std::string::npos;
  };
  ASSERT_TRUE(eventually(status_says, 2500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - blocked_at, 2500ms);
  EXPECT_FALSE(ap.engaged());
  EXPECT_FALSE(link->has_control());
  const util::Json served = ap.shared_status()->json;
  EXPECT_EQ(served["engaged"], false);
  EXPECT_EQ(served["assistance"]["state"], "loop_stalled");
  EXPECT_EQ(served["assistance"]["message"].get<std::string>().find(said), 0u) << served["assistance"];
  EXPECT_EQ(served["assistance"]["requires_engage"], true);
  EXPECT_EQ(ap.status(), served);
  EXPECT_EQ(ap.assistance().message.find(said), 0u);
  EXPECT_EQ(ap.cycles(), blocked_cycles) << "released from inside the loop";

  let_go();
  ASSERT_TRUE(eventually([&] { return ap.cycles() > blocked_cycles; }));
  EXPECT_EQ(state_id(ap), "loop_stalled");
  expect_released_until_engaged(ap);
  ap.stop();
}

// The loop thread, seen through the event lines of its cycles.
using LoopEventLinesTest = StalledLoopTest;

// A cycle's event lines are in the event log, and so in the status the cycle publishes, as soon
// as they are pushed; they reach the log file only once the cycle has released the state lock,
// in the order they were pushed.
TEST_F(LoopEventLinesTest, ACyclesLinesReachTheLogFileAfterTheStateLockIsReleasedAndInOrder) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  next_cycle(ap);
  AutopilotShared& sh = *ap.shared();
  // The lock's change count moves on when a holder releases it: a line written while the cycle
  // still holds the lock sees the count the cycle saw.
  std::atomic<std::uint64_t> changes_in_cycle{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint64_t>> written;  // message, change count then
  const auto observer = config::add_log_observer([&](config::LogLevel, std::string_view target, std::string_view message) {
    if (target != autopilot::kLogTarget || message.rfind("cycle line", 0) != 0) return;
    std::lock_guard lock(mu);
    written.emplace_back(std::string(message), sh.state_mu.changes());
  });
  struct RemoveObserver {
    std::uint64_t id;
    ~RemoveObserver() { config::remove_log_observer(id); }
  } remove_observer{observer};
  ap.with_state([&](AutopilotState& s) {
    step->during_step = [&] {
      if (std::exchange(held_up, true)) return;
      changes_in_cycle.store(sh.state_mu.changes());
      autopilot::push_event(s.event_log, "cycle line 1");
      autopilot::push_event(s.event_log, "cycle line 2");
      std::lock_guard lock(mu);
      EXPECT_TRUE(written.empty()) << "written while the cycle holds the state lock";
    };
  });
  next_cycle(ap);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return written.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(written[0].first, "cycle line 1");
  EXPECT_EQ(written[1].first, "cycle line 2");
  for (const auto& [message, changes] : written) EXPECT_GT(changes, changes_in_cycle.load()) << message;
  EXPECT_TRUE(log_has(ap, "cycle line 1"));
  const util::Json served = ap.shared_status()->json;
  const auto& shown = served["log"];
  ASSERT_GE(shown.size(), 2u);
  EXPECT_NE(shown[shown.size() - 2].get<std::string>().find("cycle line 1"), std::string::npos) << shown;
  EXPECT_NE(shown.back().get<std::string>().find("cycle line 2"), std::string::npos) << shown;
  ap.stop();
}

#ifndef _WIN32
// An update_settings whose save of config.json hangs (a named pipe where the save writes its
// temporary file stands in for a network home that stopped answering): the update waits, and
// only it. The status is answered and the loop drives on meanwhile; once the file system answers,
// the update reports the failed save.
TEST_F(StalledLoopTest, ASettingsSaveThatHangsHoldsUpOnlyItsCaller) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  for (int i = 0; i < 3; ++i) next_cycle(ap);
  const auto temporary = dir.path() / "config.json.tmp";
  ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
  auto update = std::async(std::launch::async, [&] {
    return ap.update_settings(util::Json{{"max_speed_kmh", 70.0}}, true);
  });
  // The new settings are live while the save waits at the pipe for a reader; each read here
  // is bounded, so a read that waits for the save fails the test instead of hanging it.
  const auto settings_read = [&] {
    auto read = std::async(std::launch::async, [&] { return ap.settings(); });
    EXPECT_EQ(read.wait_for(10s), std::future_status::ready) << "the settings waited for the hung save";
    return read.wait_for(0s) == std::future_status::ready && read.get().max_speed_kmh == 70.0;
  };
  ASSERT_TRUE(eventually(settings_read, 10s));
  auto status = std::async(std::launch::async, [&] { return ap.shared_status(); });
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << "the status waited for the hung save";
  EXPECT_EQ(status.get()->json["engaged"], true);
  next_cycle(ap);
  next_cycle(ap);
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(update.wait_for(0s), std::future_status::timeout) << "the save did not hang";

  {
    std::ifstream reader(temporary);  // the file system answers: the writer gets its reader
    std::string drained((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  const auto saved = update.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message.find(kAppliedButNotSaved), 0u) << saved.error().message;
  std::filesystem::remove(temporary);
  ap.stop();
}

// A named pipe at tuning.json with the controller engaged: the look at it is refused at once
// with the file's own message, and the loop drives on with the tuning it has.
TEST_F(StalledLoopTest, ANamedPipeAtTuningJsonNeitherBlocksNorStallsTheLoop) {
  testing::LogCapture log;
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  next_cycle(ap);
  const auto tuning = dir.path() / "tuning.json";
  std::filesystem::remove(tuning);
  ASSERT_EQ(::mkfifo(tuning.c_str(), 0600), 0);
  for (int i = 0; i < 4; ++i) next_cycle(ap, 300ms);  // each cycle is due a look
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(stall_lines(ap), 0);
  bool said = false;
  for (const auto& m : log.messages(config::LogLevel::warn)) {
    said = said || m == "Failed reading tuning.json (keeping active tuning): not a regular file";
  }
  EXPECT_TRUE(said);
  ap.stop();
}
#endif

}  // namespace
}  // namespace drovara::drive::test
