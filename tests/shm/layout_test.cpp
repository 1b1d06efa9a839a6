/*
 * Checks the shared memory block between plug-in and controller, from its byte layout up to the
 * decision whether control input reaches the game. Telemetry goes from the plug-in side to a
 * reader that accepts only consistent copies, guarded by a sequence counter. Control goes the
 * other way: a published block is read back, its axes are turned into game inputs, and a gate
 * applies them only while session, flag, running game and heartbeat all agree.
 */
#include "shm/layout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "support/plugin_side.hpp"
#include "support/temp_env.hpp"

namespace drovara::shm {
namespace {

// Each field must start where the one before it ended, so a gap, an overlap or a field out of
// order fails at the first offset that differs.
TEST(Layout, FieldsTileTheUsedBytesExactly) {
  std::size_t next = 0;
  std::set<std::string_view> names;
  for (const auto& f : kLayoutFields) {
    EXPECT_EQ(f.offset, next) << f.name;
    next = f.offset + f.width;
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate " << f.name;
  }
  EXPECT_EQ(next, kLayoutSize);
  EXPECT_EQ(kLayoutFields.size(), 113u);
  EXPECT_EQ(kLayoutFields.front().name, "magic");
  EXPECT_EQ(kLayoutFields.back().name, "ctl_reserved");
}

TEST(Layout, BlockBoundariesAndUnalignedEightByteFields) {
  EXPECT_EQ(off::frame, kTelemetryBegin);
  EXPECT_EQ(off::reserved + width::reserved, kTelemetryEnd);
  EXPECT_EQ(off::control_seq, kControlBegin);
  EXPECT_EQ(off::ctl_reserved + width::ctl_reserved, kLayoutSize);
  // These fields sit on a multiple of 4 but not of 8, for example session_id at 924. Code must not
  // reach them through a pointer that assumes 8-byte alignment.
  for (std::size_t o : {off::job_income, off::session_id, off::ctl_session_id}) {
    EXPECT_EQ(o % 4, 0u);
    EXPECT_NE(o % 8, 0u);
  }
  EXPECT_EQ(off::speed_ms, 84u);
  EXPECT_EQ(off::game_id, 904u);
  EXPECT_EQ(off::ctl_buttons, 1052u);
}

TEST(Layout, NameLookupTakesExactBytes) {
  EXPECT_EQ(find_layout_field("session_id")->offset, 924u);
  EXPECT_FALSE(find_layout_field("Session_id"));
  EXPECT_FALSE(find_layout_field("speed"));
}

class SectionTest : public ::testing::Test {
 protected:
  // A new fixture is built for each test, so each one gets a section name of its own and tests do
  // not meet in the same shared memory.
  std::string name_ = "Local\\" + testing::unique_name("drovara-shm");
};

TEST_F(SectionTest, ConsistentReadOfPublishedBlock) {
  testing::PluginSide plugin(name_);
  plugin.set_channel(off::speed_ms, 10.0f);
  plugin.publish();
  std::array<std::uint8_t, kLayoutSize> copy{};
  ASSERT_TRUE(read_telemetry_copy(plugin.section(), copy));
  EXPECT_EQ(load<std::uint32_t>(copy.data(), off::magic), kMagic);
  EXPECT_EQ(load<std::uint32_t>(copy.data(), off::telemetry_seq), 4u);  // open wrote 1,2; this 3,4
  EXPECT_EQ(load<float>(copy.data(), off::speed_ms), 10.0f);
}

// A read must give up and return false when the writer never finishes, rather than spin forever or
// hand out the bytes it has.
TEST_F(SectionTest, WedgedWriterFailsEveryRead) {
  testing::PluginSide plugin(name_);
  plugin.wedge();
  std::array<std::uint8_t, kLayoutSize> copy{};
  EXPECT_FALSE(read_telemetry_copy(plugin.section(), copy));
}

// A writer publishing as fast as it can: every publication carries one number in `frame`,
// `speed_ms` and `odometer_km` alike, so a reader that mixes two publications sees them differ.
TEST_F(SectionTest, TornCopiesAreNeverAccepted) {
  testing::PluginSide plugin(name_);
  std::atomic<bool> stop{false};
  std::atomic<bool> publishing{false};
  std::thread writer([&] {
    for (std::uint32_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      plugin.set<std::uint32_t>(off::frame, n);
      // A float holds whole numbers exactly only up to 2^24. The remainder keeps the value small
      // enough to compare for equality: n = 100001 is stored as 1.
      plugin.set<float>(off::speed_ms, static_cast<float>(n % 100000));
      plugin.set<std::uint64_t>(off::session_id, n);
      plugin.set<float>(off::odometer_km, static_cast<float>(n % 100000));
      plugin.publish();
      publishing.store(true, std::memory_order_relaxed);
    }
  });
  while (!publishing.load()) std::this_thread::yield();
  // Reads go on until enough of them overlapped the writer, however loaded the machine is; the
  // real-time bound only keeps a broken writer from hanging the test.
  int consistent = 0, torn = 0;
  std::array<std::uint8_t, kLayoutSize> copy{};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (consistent < 2000 && std::chrono::steady_clock::now() < give_up) {
    // A refused copy is a correct outcome under a racing writer, so it is retried and counts
    // neither as consistent nor as torn.
    if (!read_telemetry_copy(plugin.section(), copy)) continue;
    const auto frame = load<std::uint32_t>(copy.data(), off::frame);
    ++consistent;
    const float expected = static_cast<float>(frame % 100000);
    if (load<std::uint64_t>(copy.data(), off::session_id) != frame ||
        load<float>(copy.data(), off::speed_ms) != expected ||
        load<float>(copy.data(), off::odometer_km) != expected ||
        load<std::uint32_t>(copy.data(), off::telemetry_seq) % 2 != 0)
      ++torn;
  }
  stop = true;
  // The thread uses plugin and the flags by reference, so it must be joined before they go out of
  // scope.
  writer.join();
  EXPECT_EQ(torn, 0);
  // Fewer than 2000 means the time limit ended the loop, and the check for torn copies proved less
  // than intended.
  EXPECT_EQ(consistent, 2000);
}

TEST_F(SectionTest, ControlPublishRoundsOddCounterAndBumpsHeartbeat) {
  testing::PluginSide plugin(name_);
  // An odd counter looks like a write in progress. Publishing first brings 7 up to 8 and then adds
  // two for its own write, which gives the 10 expected below.
  store<std::uint32_t>(plugin.section(), off::control_seq, 7);
  store<std::uint32_t>(plugin.section(), off::control_heartbeat, 0xFFFFFFFFu);
  ControlBlock block;
  block.flags = kControlActive;
  block.session_id = plugin.session_id();
  block.steering = 0.25f;
  block.set_button(0, true);
  block.set_button(253, true);
  block.set_button(254, true);  // not a button: ignored
  EXPECT_EQ(publish_control(plugin.section(), block), 0u);  // the heartbeat wraps
  EXPECT_EQ(load<std::uint32_t>(plugin.section(), off::control_seq), 10u);
  const ControlRead r = plugin.read_control();
  ASSERT_TRUE(r.consistent);
  EXPECT_EQ(r.heartbeat, 0u);
  EXPECT_EQ(r.block.session_id, plugin.session_id());
  EXPECT_EQ(r.block.steering, 0.25f);
  EXPECT_TRUE(r.block.button(0));
  EXPECT_TRUE(r.block.button(253));
  EXPECT_FALSE(r.block.button(254));
  // Setting button 254 must not spill into the reserved bytes either.
  for (std::size_t i = 0; i < width::ctl_reserved; ++i) EXPECT_EQ(plugin.section()[off::ctl_reserved + i], 0);
}

TEST_F(SectionTest, OddControlCounterReadsAsNeutral) {
  testing::PluginSide plugin(name_);
  ControlBlock block;
  block.flags = kControlActive;
  block.throttle = 1.0f;
  publish_control(plugin.section(), block);
  // The section still holds an active flag and full throttle, but an odd counter means the block
  // may be half written. The reader must return a neutral block, so that a caller who overlooks
  // consistent still gets no throttle.
  store<std::uint32_t>(plugin.section(), off::control_seq, 11);  // a writer died mid-write
  const ControlRead r = plugin.read_control();
  EXPECT_FALSE(r.consistent);
  EXPECT_EQ(r.block.flags, 0u);
  EXPECT_EQ(r.block.throttle, 0.0f);
}

// The first four values go into the control block, the last four are the inputs the game should
// get.
struct AxisCase {
  float steering, throttle, brake, clutch;
  float want_steering, want_forward, want_backward, want_clutch;
};

class AxisRules : public ::testing::TestWithParam<AxisCase> {};

// Steering is limited to -1..1 and changes sign, so 2.0 becomes -1.0 and -3.0 becomes 1.0. The
// pedals are limited to 0..1 and keep their sign, so a clutch of 7.0 becomes 1.0 and a brake of
// -1.0 becomes 0.
TEST_P(AxisRules, ClampNegateAndNeutraliseNonFinite) {
  const AxisCase& c = GetParam();
  ControlBlock b;
  b.steering = c.steering;
  b.throttle = c.throttle;
  b.brake = c.brake;
  b.clutch = c.clutch;
  const GameInputs in = game_inputs_from(b);
  EXPECT_EQ(in.steering, c.want_steering);
  EXPECT_EQ(in.aforward, c.want_forward);
  EXPECT_EQ(in.abackward, c.want_backward);
  EXPECT_EQ(in.clutch, c.want_clutch);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Cases, AxisRules,
                         ::testing::Values(AxisCase{0.5f, 0.3f, 0.2f, 0.1f, -0.5f, 0.3f, 0.2f, 0.1f},
                                           AxisCase{2.0f, 1.5f, -1.0f, 7.0f, -1.0f, 1.0f, 0.0f, 1.0f},
                                           AxisCase{-3.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f},
                                           // Non-finite demands are neutral, never full lock.
                                           AxisCase{kNaN, kNaN, kNaN, kNaN, 0.0f, 0.0f, 0.0f, 0.0f},
                                           AxisCase{kInf, kInf, -kInf, kInf, 0.0f, 0.0f, 0.0f, 0.0f},
                                           AxisCase{-kInf, 0.5f, 0.5f, 0.5f, 0.0f, 0.5f, 0.5f, 0.5f}));

// Builds a read that passes the gate when the heartbeat is new and the session matches, so each
// test spoils one condition at a time.
ControlRead active_read(std::uint32_t heartbeat, std::uint64_t session) {
  ControlRead r;
  r.consistent = true;
  r.heartbeat = heartbeat;
  r.block.flags = kControlActive;
  r.block.session_id = session;
  r.block.throttle = 0.75f;
  return r;
}

TEST(ControlGate, HeartbeatFreshForExactly2000Ms) {
  ControlGate gate;
  gate.reset(5);
  // Heartbeat 6 differs from the 5 given to reset, so it counts as new at 1000 ms. At 3000 its age
  // is exactly 2000 and still fresh; at 3001 it is stale.
  EXPECT_TRUE(gate.evaluate(active_read(6, 9), 9, true, 1000).applied);
  EXPECT_TRUE(gate.evaluate(active_read(6, 9), 9, true, 3000).applied);
  const auto stale = gate.evaluate(active_read(6, 9), 9, true, 3001);
  EXPECT_FALSE(stale.applied);
  EXPECT_TRUE(stale.log_stale);
  EXPECT_EQ(stale.inputs, GameInputs{});
  // Logged once until it is fresh again.
  EXPECT_FALSE(gate.evaluate(active_read(6, 9), 9, true, 3500).log_stale);
  EXPECT_TRUE(gate.evaluate(active_read(7, 9), 9, true, 3600).applied);
  // Heartbeat 7 was first seen at 3600, so at 6000 it is 2400 ms old. Its return to fresh re-armed
  // the log, so staleness is reported once more.
  EXPECT_TRUE(gate.evaluate(active_read(7, 9), 9, true, 6000).log_stale);
}

TEST(ControlGate, ReopenedPluginWaitsForANewHeartbeat) {
  ControlGate gate;
  gate.reset(41);  // the controller's last heartbeat before the plug-in reopened
  // Without the value given to reset, this first read would look like a new heartbeat and a
  // leftover block would drive the game.
  EXPECT_FALSE(gate.evaluate(active_read(41, 9), 9, true, 10).applied);
  EXPECT_FALSE(gate.evaluate(active_read(41, 9), 9, true, 100).applied);
  EXPECT_TRUE(gate.evaluate(active_read(42, 9), 9, true, 200).applied);
}

TEST(ControlGate, SessionFlagAndRunningGameAllRequired) {
  ControlGate gate;
  gate.reset(0);
  // The heartbeat changes with each read in this test, so a refusal comes from the condition under
  // test and not from staleness.
  EXPECT_FALSE(gate.evaluate(active_read(1, 8), 9, true, 0).applied);   // other session
  EXPECT_FALSE(gate.evaluate(active_read(2, 0), 0, true, 0).applied);   // session 0 never matches
  EXPECT_FALSE(gate.evaluate(active_read(3, 9), 9, false, 0).applied);  // paused
  ControlRead idle = active_read(4, 9);
  idle.block.flags = 0;
  const auto d = gate.evaluate(idle, 9, true, 0);
  EXPECT_FALSE(d.applied);
  // An inactive controller with a new heartbeat is not stale, so nothing is logged.
  EXPECT_FALSE(d.log_stale);
  const auto ok = gate.evaluate(active_read(5, 9), 9, true, 0);
  EXPECT_TRUE(ok.applied);
  EXPECT_EQ(ok.inputs.aforward, 0.75f);
}

}  // namespace
}  // namespace drovara::shm
