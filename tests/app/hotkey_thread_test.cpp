// The global-hotkey thread over the in-process hotkey registry: registration, rebinding, the
// codes it forwards, and that a stop always ends it, whenever it comes.

#include <gtest/gtest.h>

#include "app/control_center/hotkey_thread.hpp"
#include "support/eventually.hpp"
#include "support/latch.hpp"

namespace drovara::app {
namespace {

using platform::kHotkeyModAlt;
using platform::kHotkeyModControl;
// The modifiers of the four default combinations; press() and holds() take them apart from the
// key.
constexpr std::uint32_t kCtrlAlt = kHotkeyModControl | kHotkeyModAlt;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on. A thread id of 0 means the platform has no
// thread messages, and without those no key press can reach the hotkey thread.
#define SKIP_WITHOUT_THREAD_MESSAGES()                                                   \
  do {                                                                                   \
    if (platform::current_message_thread_id() == 0) GTEST_SKIP() << "no thread messages"; \
  } while (0)

class HotkeyThreadTest : public ::testing::Test {
 protected:
  HotkeyThreadTest() {
    // The texts are in place before any start(), so the thread registers them on its first pass.
    // Their order fixes the codes: the first text sends 0, the last one 3.
    handle_.bindings->texts = overlay::HotkeyTexts{"ctrl+alt+a", "ctrl+alt+r", "ctrl+alt+l", "ctrl+alt+c"};
  }
  // Stops the thread while registry_ is still alive, because the default opener reaches it through
  // this. A test may have stopped or joined the thread already; join is then empty and there is
  // nothing left to wait for.
  ~HotkeyThreadTest() override { overlay::stop_hotkey_thread(handle_); }

  void start(HotkeysOpener open = {}) {
    if (!open) open = [this] { return registry_.open(); };
    start_hotkey_thread(handle_, events_, system_thread_spawner(), std::move(open));
  }
  // Registration happens on the other thread, so the count is polled until it fits instead of
  // being read once.
  bool registered(std::size_t n) {
    return testing::eventually([&] { return registry_.registered() == n; });
  }
  // Waits up to five seconds. If nothing arrives the result is empty, which fails the comparison
  // instead of hanging the test.
  std::optional<std::uint8_t> next_code() { return events_->recv_for(std::chrono::seconds(5)); }

  platform::HotkeyRegistry registry_;
  overlay::HotkeyThreadHandle handle_;
  std::shared_ptr<HotkeyEventChannel> events_ = std::make_shared<HotkeyEventChannel>(kHotkeyChannelCapacity);
};

TEST_F(HotkeyThreadTest, TheFourDefaultsSendTheirCodes) {
  SKIP_WITHOUT_THREAD_MESSAGES();
  start();
  ASSERT_TRUE(registered(4));
  const std::pair<char, std::uint8_t> keys[] = {{'A', 0}, {'R', 1}, {'L', 2}, {'C', 3}};
  for (const auto& [key, code] : keys) {
    ASSERT_TRUE(registry_.press(kCtrlAlt, static_cast<std::uint32_t>(key))) << key;
    EXPECT_EQ(next_code(), code) << key;
  }
  EXPECT_FALSE(registry_.press(kCtrlAlt, 'X'));
}

TEST_F(HotkeyThreadTest, HoldingACombinationDownGivesOnePress) {
  SKIP_WITHOUT_THREAD_MESSAGES();
  start();
  ASSERT_TRUE(registered(4));
  ASSERT_TRUE(registry_.press(kCtrlAlt, 'A'));
  // The last argument marks a repeat from a key held down; those are refused and send nothing. The
  // L press that follows proves it: its code 2 comes straight after the single 0.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(registry_.press(kCtrlAlt, 'A', true));
  ASSERT_TRUE(registry_.press(kCtrlAlt, 'L'));
  EXPECT_EQ(next_code(), 0);
  EXPECT_EQ(next_code(), 2);
}

TEST_F(HotkeyThreadTest, AChangedTextRegistersAllFourAgainAndTheOldCombinationGoesQuiet) {
  SKIP_WITHOUT_THREAD_MESSAGES();
  start();
  ASSERT_TRUE(registered(4));
  overlay::update_hotkey_bindings(handle_, {"ctrl+alt+a", "ctrl+alt+r", "ctrl+alt+l", "shift+f9"});
  // Waits for the combinations themselves, because the count is 4 both before and after the change
  // and could not tell the old set from the new. 0x78 is the key code of F9.
  ASSERT_TRUE(testing::eventually([&] {
    return !registry_.holds(kCtrlAlt, 'C') && registry_.holds(platform::kHotkeyModShift, 0x78);
  }));
  ASSERT_TRUE(registered(4));
  EXPECT_FALSE(registry_.press(kCtrlAlt, 'C'));
  ASSERT_TRUE(registry_.press(platform::kHotkeyModShift, 0x78));
  EXPECT_EQ(next_code(), 3);
  ASSERT_TRUE(registry_.press(kCtrlAlt, 'R'));
  EXPECT_EQ(next_code(), 1);
  // A text that does not parse leaves its id unregistered; the others stay.
  overlay::update_hotkey_bindings(handle_, {"ctrl+alt", "ctrl+alt+r", "ctrl+alt+l", "shift+f9"});
  ASSERT_TRUE(registered(3));
  EXPECT_FALSE(registry_.press(kCtrlAlt, 'A'));
}

TEST_F(HotkeyThreadTest, ACombinationOwnedElsewhereLeavesOnlyItsIdUnregistered) {
  SKIP_WITHOUT_THREAD_MESSAGES();
  // Has to come before start(), so that the combination is already taken when the thread tries to
  // register it.
  registry_.own_elsewhere(kCtrlAlt, 'R');
  start();
  ASSERT_TRUE(registered(3));
  EXPECT_FALSE(registry_.press(kCtrlAlt, 'R'));
  ASSERT_TRUE(registry_.press(kCtrlAlt, 'C'));
  EXPECT_EQ(next_code(), 3);
}

TEST_F(HotkeyThreadTest, HotkeyIdsOutsideOneToFourAreIgnored) {
  SKIP_WITHOUT_THREAD_MESSAGES();
  start();
  ASSERT_TRUE(registered(4));
  const platform::MessageThreadId id = handle_.thread_id->load();
  // Valid ids run from 1 to 4 and the codes from 0 to 3, so 0 and 5 are the nearest values
  // outside. L is pressed after them as a marker: once its code 2 has come first and the channel
  // is empty, both were dropped.
  ASSERT_TRUE(platform::post_thread_message(id, platform::kMsgHotkey, 0));
  ASSERT_TRUE(platform::post_thread_message(id, platform::kMsgHotkey, 5));
  ASSERT_TRUE(registry_.press(kCtrlAlt, 'L'));
  EXPECT_EQ(next_code(), 2);
  EXPECT_FALSE(events_->try_recv().has_value());
}

TEST_F(HotkeyThreadTest, AStopBeforeTheThreadRunsItsLoopIsQueuedAndTheJoinReturns) {
  SKIP_WITHOUT_THREAD_MESSAGES();
  // The first latch tells the test that the thread has reached the opener; the second holds it
  // there until the quit is posted.
  testing::Latch opening(1), go(1);
  start([&] {
    opening.count_down();
    go.wait();
    return registry_.open();
  });
  opening.wait();
  // The thread is not in its loop yet, but its id is out and its queue exists: the quit stays.
  ASSERT_NE(handle_.thread_id->load(), 0u);
  ASSERT_TRUE(handle_.thread_id->post(platform::kMsgQuit));
  go.count_down();
  std::thread thread = std::move(*handle_.join);
  // The thread object was moved out, so the handle must be emptied, or the stop in the destructor
  // would try to join a thread that is no longer there.
  handle_.join.reset();
  thread.join();
  EXPECT_EQ(handle_.thread_id->load(), 0u);
  // Even a thread that finds a quit waiting leaves no combination registered behind it.
  EXPECT_EQ(registry_.registered(), 0u);
}

TEST_F(HotkeyThreadTest, FortyPressesWithNobodyReadingFillTheChannelAndTheStopStillReturns) {
  SKIP_WITHOUT_THREAD_MESSAGES();
  start();
  ASSERT_TRUE(registered(4));
  // Every press is accepted although nobody reads, so the thread must drop codes once the channel
  // is full. If it waited for room, the stop below would never return.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(registry_.press(kCtrlAlt, 'A'));
  overlay::stop_hotkey_thread(handle_);
  EXPECT_FALSE(handle_.join.has_value());
  int codes = 0;
  while (events_->try_recv()) ++codes;
  // The channel keeps 32 of the 40 codes and the other 8 are lost.
  EXPECT_EQ(codes, 32);
}

TEST_F(HotkeyThreadTest, WithoutHotkeysTheThreadEndsAndAStopPostsNothing) {
  // Needs no thread messages, so this test is not skipped: an opener that returns null ends the
  // thread before it has a loop to run.
  start([]() -> std::unique_ptr<platform::GlobalHotkeys> { return nullptr; });
  ASSERT_TRUE(handle_.join.has_value());
  std::thread thread = std::move(*handle_.join);
  handle_.join.reset();
  thread.join();
  // An id of 0 tells a later stop that there is no thread to post to; the destructor's stop runs
  // in just this state.
  EXPECT_EQ(handle_.thread_id->load(), 0u);
}

}  // namespace
}  // namespace drovara::app
