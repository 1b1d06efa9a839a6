/*
 * Checks how hotkey texts are parsed into a modifier mask and a key code, and how changed texts
 * and a stop request reach the thread behind a HotkeyThreadHandle. The parser cases run from one
 * table. The handle cases use a ThreadMessageQueue as the receiving end: they store its id in the
 * handle, call the function and read back what was posted. The queue has to exist before its id is
 * stored, since the id comes from it.
 */
#include "overlay/hotkey.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace drovara::overlay {
namespace {

TEST(ParseHotkey, Grammar) {
  struct Case {
    const char* text;
    // The first number holds the modifiers as bits, alt 1, ctrl 2, shift 4 and win 8, on top of
    // 0x4000, which is set even without a modifier: ctrl+alt gives 0x4003. The second is the key.
    // F keys count up from 0x70, so F24 is 0x70 + 23 = 0x87. A nullopt means the text must be
    // refused, as with f4294967297, whose number would wrap to 1 in 32 bits.
    std::optional<HotkeyBinding> binding;
  } cases[] = {
      {"Ctrl + Alt + A", HotkeyBinding{0x4003, 0x41}},
      {" shift+F12 ", HotkeyBinding{0x4004, 0x7B}},
      {"\u3000ctrl+alt+r\u00A0", HotkeyBinding{0x4003, 0x52}},
      {"win+space", HotkeyBinding{0x4008, 0x20}},
      {"super+space", HotkeyBinding{0x4008, 0x20}},
      {"MENU+control+Shift+tab", HotkeyBinding{0x4007, 0x09}},
      {"alt+enter", HotkeyBinding{0x4001, 0x0D}},
      {"alt+Return", HotkeyBinding{0x4001, 0x0D}},
      {"esc", HotkeyBinding{0x4000, 0x1B}},
      {"ctrl+escape", HotkeyBinding{0x4002, 0x1B}},
      {"ctrl+7", HotkeyBinding{0x4002, 0x37}},
      {"ctrl+0", HotkeyBinding{0x4002, 0x30}},
      {"ctrl+f", HotkeyBinding{0x4002, 0x46}},
      {"f9", HotkeyBinding{0x4000, 0x78}},
      {"f1", HotkeyBinding{0x4000, 0x70}},
      {"F24", HotkeyBinding{0x4000, 0x87}},
      {"f05", HotkeyBinding{0x4000, 0x74}},
      {"ctrl+f0024", HotkeyBinding{0x4002, 0x87}},
      {"a+ctrl", HotkeyBinding{0x4002, 0x41}},
      {"alt+alt+x", HotkeyBinding{0x4001, 0x58}},
      // The split at "+" comes first: "f+5" is the two keys "f" and "5".
      {"f+5", std::nullopt},
      {"ctrl+alt", std::nullopt},
      {"ctrl+a+b", std::nullopt},
      {"ctrl+", std::nullopt},
      {"ctrl++a", std::nullopt},
      {"+a", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ctrl+f0", std::nullopt},
      {"ctrl+f25", std::nullopt},
      {"ctrl+fx", std::nullopt},
      {"ctrl+f-5", std::nullopt},
      {"ctrl+f 5", std::nullopt},
      {"ctrl+f4294967297", std::nullopt},
      {"ctrl+-", std::nullopt},
      {"ctrl+\u00e9", std::nullopt},
      {"ctrl+A1", std::nullopt},
      {"ctrl+spacebar", std::nullopt},
      {"hyper+a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hotkey(c.text), c.binding) << '"' << c.text << '"';
}

TEST(ParseHotkey, AcceptsTheDefaultTexts) {
  for (const char* text : {"ctrl+alt+a", "ctrl+alt+r", "ctrl+alt+l", "ctrl+alt+c"})
    EXPECT_TRUE(parse_hotkey(text).has_value()) << text;
}

const HotkeyTexts kDefaults{"ctrl+alt+a", "ctrl+alt+r", "ctrl+alt+l", "ctrl+alt+c"};

// Every message waiting on the calling thread's queue.
std::vector<platform::ThreadMessage> drain(platform::ThreadMessageQueue& queue) {
  // peek has to take each message off the queue, or the loop below would not end. A later drain
  // therefore sees just what was posted in between.
  std::vector<platform::ThreadMessage> out;
  while (auto m = queue.peek()) out.push_back(*m);
  return out;
}

TEST(UpdateHotkeyBindings, PostsOneRebindOnlyWhenATextChanged) {
  platform::ThreadMessageQueue queue;
  HotkeyThreadHandle handle;
  handle.bindings->texts = kDefaults;
  handle.thread_id->store(queue.thread_id());

  update_hotkey_bindings(handle, kDefaults);
  EXPECT_TRUE(drain(queue).empty());

  HotkeyTexts changed = kDefaults;
  // One differing slot out of four is enough to store the new set and post a single message.
  changed[2] = "ctrl+shift+l";
  update_hotkey_bindings(handle, changed);
  EXPECT_EQ(handle.bindings->texts, changed);
  EXPECT_EQ(drain(queue), (std::vector<platform::ThreadMessage>{{platform::kMsgRebindHotkeys, 0, 0}}));

  // No thread registered: the texts are stored, nothing is posted.
  handle.thread_id->store(0);
  update_hotkey_bindings(handle, kDefaults);
  EXPECT_EQ(handle.bindings->texts, kDefaults);
  EXPECT_TRUE(drain(queue).empty());
}

TEST(StopHotkeyThread, PostsQuitToARunningThreadThenJoins) {
  HotkeyThreadHandle handle;
  std::promise<void> registered;
  std::vector<std::uint32_t> seen;
  auto slot = handle.thread_id;
  // slot is copied and shares the id with the handle, but registered and seen are references into
  // this test's stack, so the thread must be joined before they go away.
  handle.join.emplace([slot, &registered, &seen] {
    platform::ThreadMessageQueue queue;
    slot->store(queue.thread_id());
    registered.set_value();
    for (;;) {
      const auto m = queue.get();
      seen.push_back(m.message);
      if (m.message == platform::kMsgQuit) break;
    }
    slot->store(0);
  });
  // Without this wait the stop could find the id still zero, post nothing and then join a thread
  // that is blocked in get().
  registered.get_future().wait();
  stop_hotkey_thread(handle);
  EXPECT_FALSE(handle.join.has_value());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{platform::kMsgQuit}));
  EXPECT_EQ(handle.thread_id->load(), 0u);
  stop_hotkey_thread(handle);  // nothing left to stop or join
}

TEST(StopHotkeyThread, PostsNothingWhileTheIdIsZero) {
  platform::ThreadMessageQueue queue;
  HotkeyThreadHandle handle;
  bool ran = false;
  // This thread ends by itself, so the join returns without a quit message. ran can be a plain
  // bool because it is read after the join.
  handle.join.emplace([&ran] { ran = true; });
  stop_hotkey_thread(handle);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handle.join.has_value());
  EXPECT_TRUE(drain(queue).empty());
}

}  // namespace
}  // namespace drovara::overlay
