// Control ownership and output: lock files between links and processes, the control block as the
// plug-in reads it, the keepalive on virtual time, the controller liveness lapse, and releases.
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include "link_fixture.hpp"
#include "platform/env.hpp"
#include "platform/program_path.hpp"
#include "shm/control_lock.hpp"
#include "shm/shm_error.hpp"
#include "util/digest.hpp"

namespace drovara::shm::test {
namespace {

namespace fs = std::filesystem;

// Tests that end with a link still in control declare the clock and the plug-in side before that
// link, so the link is destroyed first and its release still finds both. Where such a test runs on
// a virtual clock, it has to pause the game before it ends.
class Control : public LinkTest {
 protected:
  // A paused game is not waited for by a graceful release, so links on a virtual clock can be
  // torn down without anyone advancing time.
  static void pause_game(dt::PluginSide& p) {
    p.set<std::uint8_t>(off::paused, 1);
    p.publish();
  }
  // An unpaused game must show two of these steps before a graceful release can finish ahead of
  // its time limit.
  static void next_frame(dt::PluginSide& p) {
    p.next_frame();
    p.publish();
  }
};

TEST_F(Control, AcquireWritesTheBlockThePluginApplies) {
  // The session id differs from the fixture's default 0x1111, so a block carrying a fixed id would
  // fail the check below.
  auto p = plugin("eut2", 0xABCD);
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  const auto h = heartbeat(*p);
  ASSERT_TRUE(link.acquire_control(false));
  EXPECT_TRUE(link.has_control());
  const auto read = p->read_control();
  ASSERT_TRUE(read.consistent);
  // One acquire publishes one block, so the heartbeat rises by exactly 1.
  EXPECT_EQ(read.heartbeat, h + 1);
  EXPECT_EQ(read.block.flags, kControlActive);
  EXPECT_EQ(read.block.session_id, 0xABCDu);
  // The block must also pass the plug-in side's own acceptance, not just look right field by
  // field.
  EXPECT_TRUE(p->apply_controls(1000).applied);

  // SetUp points LOCALAPPDATA at dir, so the lock lands in this test's own folder. The file name
  // is the hex SHA-256 of the full section name: a name with a backslash, such as base, becomes a
  // valid file name, and another game suffix gives another lock.
  const fs::path lock_file = dir.path() / "tarvossa" / "control-locks" / (util::to_hex(util::sha256(base + ".eut2")) + ".lock");
  EXPECT_EQ(control_lock_path(base + ".eut2"), lock_file);
  EXPECT_TRUE(fs::exists(lock_file));
  // No owner is recorded in the file: it is empty even while the lock is held.
  EXPECT_EQ(fs::file_size(lock_file), 0u);
}

TEST_F(Control, AcquireNeedsAFreshSession) {
  dt::VirtualClock clock;
  auto link = make_link(std::nullopt, &clock);
  // Before connect there is no session at all, and the refusal is the same as for a stale one.
  auto unconnected = link.acquire_control(false);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error(), (ShmError{ShmErrorKind::Unavailable, "game session is unavailable or telemetry is stale"}));

  auto p = plugin();
  // Paused so that release_control below returns at once. Otherwise it would sleep on a clock that
  // only this blocked thread could advance.
  pause_game(*p);
  ASSERT_TRUE(link.connect(false));
  clock.advance(2000ms);  // exactly 2 s without a new frame still counts as fresh
  ASSERT_TRUE(link.acquire_control(false));
  link.release_control();
  // The frame is now 2001 ms old, one past the limit. The acquire and release in between do not
  // refresh the session: the age of the game's frame decides.
  clock.advance(1ms);
  auto stale = link.acquire_control(false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, msg::kSessionUnavailable);
  EXPECT_FALSE(link.has_control());
}

TEST_F(Control, SecondLinkInTheSameProcessIsRefused) {
  auto p = plugin();
  auto first = make_link();
  auto second = make_link();
  ASSERT_TRUE(first.connect(false));
  ASSERT_TRUE(second.connect(false));
  // Both links are connected, so the lock alone separates them. It has to work between links of
  // one process too; a lock granted per process would let the second one in.
  ASSERT_TRUE(first.acquire_control(false));
  auto refused = second.acquire_control(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ShmError{ShmErrorKind::ControlOwnership,
                                       "Another controller owns this game's controls; use the shared Drovara service"}));
  EXPECT_FALSE(second.has_control());
  // Nothing moves this unpaused game's frames, so the release runs to its limit of about 120 ms
  // before the second link gets its turn.
  first.release_control();
  EXPECT_TRUE(second.acquire_control(false));
}

// The second process of SecondProcessIsRefusedUntilTheOwnerReleases: started by it with the
// environment below, it reports what its own acquire gave into a file.
TEST(LockContentionChild, Run) {
  // In an ordinary run of the test program the variable is not set and the test skips, since there
  // would be no game section for it to connect to.
  const auto report = platform::env_var("DROVARA_LOCK_CHILD_REPORT");
  if (!report) GTEST_SKIP() << "runs only as the second process of the lock contention test";
  // No options are passed, so the section name comes from TARVOSSA_SHM. It is inherited from the
  // parent, as is LOCALAPPDATA, which makes both processes meet at the same lock file.
  auto link = ShmLink::create(std::nullopt);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->connect(false));
  auto r = link->acquire_control(false);
  // An error is written as the number of its kind, a colon and the message. The parent compares
  // the whole string, so a change of this format needs the same change there.
  dt::write_file(*report, r ? "acquired" : std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().message);
  if (r) link->release_control();
}

TEST_F(Control, SecondProcessIsRefusedUntilTheOwnerReleases) {
  const std::string name = "Local\\" + dt::unique_name("two-processes");
  // The variable takes the place of base for the parent's link as well: the plug-in side below
  // sits at exactly this name, without a ".eut2" suffix, and nothing is created under base.
  env.set("TARVOSSA_SHM", name);
  dt::PluginSide p(name, live());
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.acquire_control(false));

  auto run_child = [&](const std::string& tag) {
    const fs::path report = dir.path() / (tag + ".txt");
    // Set before the spawn, because the child gets its environment at start. Each tag has its own
    // file, so the second run cannot pick up the first one's report.
    env.set("DROVARA_LOCK_CHILD_REPORT", report.string());
    platform::OsError err;
    const auto self = platform::current_executable_path();
    EXPECT_TRUE(self);
    // The empty string matches neither expected report, so a failed start fails the comparison as
    // well.
    if (!self) return std::string();
    auto child = platform::ChildProcess::spawn(*self,
                                               {"--gtest_filter=LockContentionChild.Run"}, err);
    EXPECT_TRUE(child) << err.message;
    if (!child) return std::string();
    // The wait comes before the read, so the report is complete by then. Exit code 0 also tells
    // that the child's own assertions held.
    EXPECT_EQ(child->wait(), 0);
    return dt::read_file(report);
  };
  // The leading 4 is the numeric value of ShmErrorKind::ControlOwnership, so reordering that enum
  // changes this text.
  EXPECT_EQ(run_child("while-owned"), "4: Another controller owns this game's controls; use the shared Drovara service");
  link.release_control();
  EXPECT_EQ(run_child("after-release"), "acquired");
}

TEST_F(Control, LockFolderAndFileFailuresSayWhatFailed) {
  auto p = plugin();
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));

  // The local app-data folder is a plain file: no folder can be made below it.
  dt::write_file(dir / "not-a-folder", "x");
  // The lock folder is looked up at each acquire, not when the link is made, so changing the
  // variable on a connected link takes effect.
  env.set("LOCALAPPDATA", (dir / "not-a-folder").string());
  auto no_dir = link.acquire_control(false);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, ShmErrorKind::ControlOwnership);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is left open and printed on failure.
  EXPECT_EQ(no_dir.error().message.rfind("cannot create lock dir: ", 0), 0u) << no_dir.error().message;

  // The lock file cannot be opened (here: a folder stands in its place). That is not another owner.
  env.set("LOCALAPPDATA", dir.path().string());
  // The path is computed after LOCALAPPDATA points at dir again; before that it would lie below
  // the plain file and could not be created.
  fs::create_directories(control_lock_path(base + ".eut2"));
  auto no_file = link.acquire_control(false);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().kind, ShmErrorKind::ControlOwnership);
  EXPECT_EQ(no_file.error().message.rfind("cannot open control lock: ", 0), 0u) << no_file.error().message;
  EXPECT_EQ(no_file.error().message.find("Another controller"), std::string::npos);
  EXPECT_FALSE(link.has_control());
}

TEST_F(Control, AcquiringTwicePublishesTwiceWithOneKeepalive) {
  dt::VirtualClock clock;
  auto p = plugin();
  pause_game(*p);
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  const auto h = heartbeat(*p);
  ASSERT_TRUE(link.acquire_control(true));
  // Acquiring as the current owner succeeds and publishes again, so the heartbeat goes from h + 1
  // to h + 2, but it must not start a second keepalive.
  ASSERT_TRUE(link.acquire_control(true));
  EXPECT_EQ(heartbeat(*p), h + 2);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The 100 ms are real time, given to a second keepalive to show up before its absence counts.
  EXPECT_FALSE(clock.wait_for_waiters(2, 100ms));
}

TEST_F(Control, SetControlsClampsAndRefusesNonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An empty optional leaves that axis as it was. In the second row, steer -7.0 becomes -1,
  // throttle -0.2 becomes 0, brake 1.5 becomes 1, and the clutch keeps its 0.4. In the fifth row
  // both steer and throttle are bad and the message names steer, the first in argument order.
  struct Case {
    std::optional<double> steer, throttle, brake, clutch;
    std::optional<std::string> error;
    float want_steer, want_throttle, want_brake, want_clutch;
  };
  // Each case starts from steer 0.1, throttle 0.2, brake 0.3, clutch 0.4.
  const Case cases[] = {
      {2.5, {}, {}, {}, {}, 1.0f, 0.2f, 0.3f, 0.4f},
      {-7.0, -0.2, 1.5, {}, {}, -1.0f, 0.0f, 1.0f, 0.4f},
      {{}, {}, {}, {}, {}, 0.1f, 0.2f, 0.3f, 0.4f},
      {0.3, {}, nan, {}, "brake must be a finite number", 0.1f, 0.2f, 0.3f, 0.4f},
      {nan, inf, {}, {}, "steer must be a finite number", 0.1f, 0.2f, 0.3f, 0.4f},
      {{}, {}, {}, -inf, "clutch must be a finite number", 0.1f, 0.2f, 0.3f, 0.4f},
  };
  auto p = plugin();
  pause_game(*p);
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  for (const auto& c : cases) {
    // Puts all four axes back to the starting values, so no row depends on the one before it.
    ASSERT_TRUE(link.set_controls(0.1, 0.2, 0.3, 0.4));
    const auto h = heartbeat(*p);
    auto r = link.set_controls(c.steer, c.throttle, c.brake, c.clutch);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (ShmError{ShmErrorKind::InvalidArgument, *c.error}));
      EXPECT_EQ(heartbeat(*p), h);  // nothing written
      // A write with four empty values publishes what the link has stored. This shows that a
      // refused call changed nothing there either: in the fourth row steer 0.3 is valid, and if it
      // had been stored before the NaN brake was found, it would appear here instead of 0.1.
      ASSERT_TRUE(link.set_controls({}, {}, {}, {}));
    } else {
      ASSERT_TRUE(r);
    }
    const auto block = p->read_control().block;
    EXPECT_EQ(block.steering, c.want_steer);
    EXPECT_EQ(block.throttle, c.want_throttle);
    EXPECT_EQ(block.brake, c.want_brake);
    EXPECT_EQ(block.clutch, c.want_clutch);
  }
}

TEST_F(Control, WritingOnAnInactiveLinkAcquiresWithKeepalive) {
  dt::VirtualClock clock;
  auto p = plugin();
  pause_game(*p);
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.set_controls({}, 0.5, {}, {}));
  EXPECT_TRUE(link.has_control());
  // The one waiter is the keepalive, so a plain write takes control as acquire_control(true) does.
  EXPECT_TRUE(clock.wait_for_waiters(1));
  link.release_control();
  ASSERT_TRUE(link.set_button("horn", true));
  EXPECT_TRUE(link.has_control());
  EXPECT_TRUE(p->read_control().block.button(*button_index("horn")));
}

TEST_F(Control, ButtonsByName) {
  auto p = plugin();
  pause_game(*p);
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.set_button("parkingbrake", true));
  ASSERT_TRUE(link.set_button("menustereo", true));
  auto unknown = link.set_button("PARKINGBRAKE", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (ShmError{ShmErrorKind::UnknownButton, "PARKINGBRAKE"}));
  const auto block = p->read_control().block;
  EXPECT_EQ(block.buttons[0], 1u);
  // Button n is bit n % 32 of word n / 32. "menustereo" is button 253, so it lands in word 7 as
  // bit 29; "parkingbrake" is button 0.
  EXPECT_EQ(block.buttons[7], 1u << (253 % 32));
  // The words between stay zero, so the refused upper-case name pressed nothing here.
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(block.buttons[i], 0u);

  // With buttons still down the call returns false and keeps control; it releases and returns true
  // once both are up.
  EXPECT_FALSE(link.release_if_no_buttons());
  EXPECT_TRUE(link.has_control());
  ASSERT_TRUE(link.set_button("parkingbrake", false));
  ASSERT_TRUE(link.set_button("menustereo", false));
  EXPECT_TRUE(link.release_if_no_buttons());
  EXPECT_FALSE(link.has_control());
  EXPECT_EQ(p->read_control().block.flags, 0u);
}

TEST_F(Control, CameraPresetTapsItsButton) {
  dt::VirtualClock clock;
  auto p = plugin();
  pause_game(*p);
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  auto bad = link.set_camera(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (ShmError{ShmErrorKind::InvalidArgument, "camera preset must be 1 (interior) or 5 (hood)"}));

  // set_camera blocks while the button is held, so it needs its own thread and this one moves the
  // clock. The hold counts as a sleeper; the keepalive's beat is counted apart, as a waiter.
  auto pending = std::async(std::launch::async, [&] { return link.set_camera(1); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(p->read_control().block.button(29));  // "cam1"
  clock.advance(99ms);
  // At 99 of 100 ms the call must still be pending. The 20 ms are real time, for a hold that ended
  // too early to show itself.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_FALSE(p->read_control().block.button(29));
}

TEST_F(Control, TapOnAStaleSessionNeverReleases) {
  dt::VirtualClock clock;
  auto p = plugin();
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  clock.advance(2001ms);
  // Read after the session went stale: an unchanged count shows that neither a press nor a release
  // was written.
  const auto h = heartbeat(*p);
  auto r = link.tap_button("horn", 50ms);  // a release after the hold would sleep on the clock
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, msg::kSessionUnavailable);
  EXPECT_EQ(heartbeat(*p), h);
}

TEST_F(Control, KeepaliveBeatsEvery500msOfVirtualTime) {
  dt::VirtualClock clock;
  auto p = plugin();
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.set_controls(0.25, {}, {}, {}));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const auto h = heartbeat(*p);
  clock.advance(499ms);
  // Real time for the keepalive thread to write a beat at 499 ms if it wrongly did so.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(heartbeat(*p), h);
  // Taken before the advance; read afterwards, it could already include the wake-up and the check
  // would wait for one more.
  const long before = clock.completed_waits();
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return clock.completed_waits() > before; }));
  EXPECT_TRUE(eventually([&] { return heartbeat(*p) == h + 1; }));
  // Six beats make 3000 ms of virtual time, beyond the 2000 ms after which an unmoving session is
  // stale, hence a new frame before each. note_alive is never called here and the values still
  // stay: the liveness lapse applies only to a controller that has signalled at least once.
  for (std::uint32_t beat = 2; beat <= 6; ++beat) {  // with the game's frames moving, for ever
    next_frame(*p);
    wake_waiter(clock, 500ms);
    EXPECT_TRUE(eventually([&] { return heartbeat(*p) == h + beat; })) << beat;
  }
  const auto read = p->read_control();
  EXPECT_EQ(read.block.flags, kControlActive);
  EXPECT_EQ(read.block.steering, 0.25f);
  pause_game(*p);
}

TEST_F(Control, LapsedControllerIsNeutralisedAndNotKeptAlive) {
  dt::VirtualClock clock;
  auto p = plugin();
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  // This first signal at time 0 switches the liveness check on; the beats at 500 and 1000 ms are
  // measured against it.
  link.note_alive();
  ASSERT_TRUE(link.set_controls(0.4, 0.6, {}, {}));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const auto h = heartbeat(*p);

  // 500 ms after the last signal: still alive, refreshed as usual.
  next_frame(*p);
  wake_waiter(clock, 500ms);
  ASSERT_TRUE(eventually([&] { return heartbeat(*p) == h + 1; }));
  EXPECT_EQ(p->read_control().block.steering, 0.4f);

  // 1000 ms: the controller loop has hung. One neutral block, still addressed to the game.
  next_frame(*p);
  wake_waiter(clock, 500ms);
  ASSERT_TRUE(eventually([&] { return heartbeat(*p) == h + 2; }));
  auto read = p->read_control();
  EXPECT_EQ(read.block.flags, kControlActive);
  EXPECT_EQ(read.block.steering, 0.0f);
  EXPECT_EQ(read.block.throttle, 0.0f);
  const std::uint64_t lapse_ms = 10'000;
  // The plug-in side's time is passed in by hand and has nothing to do with the virtual clock.
  // This call sees heartbeat h + 2 at 10000 ms, the starting point for the watchdog check below.
  EXPECT_TRUE(p->apply_controls(lapse_ms).applied);
  EXPECT_EQ(p->apply_controls(lapse_ms).inputs, GameInputs{});

  // After that the heartbeat stalls, so the plug-in's watchdog neutralises whatever comes.
  for (int beat = 0; beat < 4; ++beat) {
    next_frame(*p);
    wake_waiter(clock, 500ms);
    ASSERT_TRUE(clock.wait_for_waiters(1));  // the beat is over once the thread waits again
    EXPECT_EQ(heartbeat(*p), h + 2);
  }
  // 2001 ms after the plug-in side first saw h + 2, with no newer beat, it stops applying the
  // block.
  EXPECT_FALSE(p->apply_controls(lapse_ms + 2001).applied);
  // A lapse does not give up ownership, so the same controller can resume without acquiring again.
  EXPECT_TRUE(link.has_control());

  // The controller comes back: refreshing resumes, with nothing stale left to replay.
  link.note_alive();
  next_frame(*p);
  wake_waiter(clock, 500ms);
  ASSERT_TRUE(eventually([&] { return heartbeat(*p) == h + 3; }));
  // The lapse also cleared the stored values; otherwise the old steering of 0.4 would come back
  // with the first refreshed beat.
  EXPECT_EQ(p->read_control().block.steering, 0.0f);
  pause_game(*p);
}

TEST_F(Control, PluginRestartDropsControlWithoutWriting) {
  dt::VirtualClock clock;
  auto p = plugin("eut2", 100);
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.acquire_control(true));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Opened under the same section name while p is still alive, so both see the same memory, now
  // with session 200. The link still belongs to session 100.
  dt::PluginSide restarted(base + ".eut2", live("eut2", 200));
  const auto h = heartbeat(restarted);
  wake_waiter(clock, 500ms);
  ASSERT_TRUE(eventually([&] { return !link.has_control(); }));
  const auto read = restarted.read_control();
  EXPECT_EQ(read.heartbeat, h);
  // The old id is still in the block: neither the restart nor the keepalive has touched it.
  EXPECT_EQ(read.block.session_id, 100u);
  // Ownership ended with it: another link may take the controls of the new session.
  auto other = make_link();
  ASSERT_TRUE(other.connect(false));
  EXPECT_TRUE(other.acquire_control(false));
  pause_game(restarted);
}

TEST_F(Control, EndedGameGetsOneNeutralInactiveBlock) {
  dt::VirtualClock clock;
  auto p = plugin();
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.set_controls(-0.5, 1.0, {}, {}));
  ASSERT_TRUE(link.set_button("horn", true));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The session's process id now names a child that has already ended, which is how the keepalive
  // finds the game gone.
  p->set<std::uint32_t>(off::game_process_id, dead_pid());
  p->publish();
  const auto h = heartbeat(*p);
  wake_waiter(clock, 500ms);
  ASSERT_TRUE(eventually([&] { return !link.has_control(); }));
  const auto read = p->read_control();
  // One write, neutral and inactive together. A graceful release first publishes a neutral block
  // that is still active, but here no game is left to apply it.
  EXPECT_EQ(read.heartbeat, h + 1);
  EXPECT_EQ(read.block.flags, 0u);
  EXPECT_EQ(read.block.steering, 0.0f);
  EXPECT_EQ(read.block.throttle, 0.0f);
  EXPECT_EQ(read.block.buttons, (std::array<std::uint32_t, 8>{}));
}

TEST_F(Control, GracefulReleaseWaitsForTwoGameFrames) {
  dt::VirtualClock clock;
  auto p = plugin();
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.set_controls(0.5, 0.3, {}, {}));
  const auto start = clock.steady_now();
  // The release blocks until the frames have moved, so it runs on its own thread while this one
  // plays the game.
  auto pending = std::async(std::launch::async, [&] { link.release_control(); });

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto read = p->read_control();
  EXPECT_EQ(read.block.flags, kControlActive);  // neutral, still applied
  EXPECT_EQ(read.block.steering, 0.0f);
  EXPECT_EQ(read.block.throttle, 0.0f);

  next_frame(*p);
  wake_sleeper(clock, 2ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // one frame is not enough
  EXPECT_EQ(p->read_control().block.flags, kControlActive);

  next_frame(*p);
  // The wait above already made sure that the release sleeps again, so a plain advance to its next
  // deadline is enough.
  clock.advance(2ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(p->read_control().block.flags, 0u);
  EXPECT_FALSE(link.has_control());
  // Two polls of 2 ms, one per frame.
  EXPECT_EQ(clock.steady_now() - start, 4ms);
}

TEST_F(Control, GracefulReleaseGivesUpAfter120ms) {
  dt::VirtualClock clock;
  auto p = plugin();
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.acquire_control(false));
  const auto start = clock.steady_now();
  auto pending = std::async(std::launch::async, [&] { link.release_control(); });
  // Plays the clock for a release that sees no new frame: every sleep of 2 ms is answered with an
  // advance of 2 ms, about 60 rounds to the limit.
  while (pending.wait_for(0ms) != std::future_status::ready) {
    // No sleeper within 5 ms of real time may mean that the release is just finishing, so the
    // future is looked at again instead of failing.
    if (!clock.wait_for_sleepers(1, 5ms)) continue;
    const long before = clock.completed_sleeps();
    clock.advance(2ms);
    // The sleeper must have woken before the next round, or it would be counted twice and the
    // clock would run ahead of the release, spoiling the upper bound of 122 ms.
    ASSERT_TRUE(eventually([&] { return clock.completed_sleeps() > before; }));
  }
  const auto waited = clock.steady_now() - start;
  EXPECT_GE(waited, 120ms);
  EXPECT_LE(waited, 122ms);
  EXPECT_EQ(p->read_control().block.flags, 0u);
}

TEST_F(Control, ReleaseWhilePausedDoesNotWait) {
  dt::VirtualClock clock;  // a wait would sleep on it and hang the test
  auto p = plugin();
  pause_game(*p);
  auto link = make_link(std::nullopt, &clock);
  ASSERT_TRUE(link.connect(false));
  ASSERT_TRUE(link.acquire_control(true));
  link.release_control();
  EXPECT_EQ(p->read_control().block.flags, 0u);
  EXPECT_TRUE(eventually([&] { return clock.waiters() == 0; }));  // the keepalive has ended
}

TEST_F(Control, LastHandleReleasesTheControls) {
  auto p = plugin();
  pause_game(*p);
  // Held in an optional so that the last handle can be destroyed in mid-test.
  std::optional<ShmLink> link = make_link();
  ASSERT_TRUE(link->connect(false));
  // The keepalive is running, and it must not count as a handle: if it kept the link alive, the
  // reset below would release nothing.
  ASSERT_TRUE(link->acquire_control(true));
  {
    // Copies share one ownership. The end of this one must leave the controls alone, as the first
    // handle still exists.
    ShmLink copy = *link;
  }
  EXPECT_TRUE(link->has_control());
  EXPECT_EQ(p->read_control().block.flags, kControlActive);
  link.reset();
  EXPECT_EQ(p->read_control().block.flags, 0u);
  auto next = make_link();
  ASSERT_TRUE(next.connect(false));
  EXPECT_TRUE(next.acquire_control(false));  // the lock file was given up
}

}  // namespace
}  // namespace drovara::shm::test
