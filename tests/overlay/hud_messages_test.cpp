/*
 * Checks the sending side of the HUD's command channel: a send puts the command in the channel and
 * posts a wake to the thread whose id is in the handle's slot. The tests read both ends directly,
 * the thread queue for wakes and the channel for commands. The last test runs a real thread that
 * stores its id, serves commands and closes the channel as it ends, so that shutdown can be seen
 * to join it.
 */
#include "overlay/hud_messages.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace drovara::overlay {
namespace {

// Takes messages until peek() has none left, so it does not block on an empty queue.
std::vector<platform::ThreadMessage> drain_queue(platform::ThreadMessageQueue& queue) {
  std::vector<platform::ThreadMessage> out;
  while (auto m = queue.peek()) out.push_back(*m);
  return out;
}

const platform::ThreadMessage kWake{platform::kMsgHudWake, 0, 0};

TEST(HudMessages, EachSendIsFollowedByOneWake) {
  platform::ThreadMessageQueue queue;
  HudThreadHandle handle;
  handle.thread_id->store(queue.thread_id());
  StatusView view;
  view.badge = "READY";
  config::UIPreferences prefs;
  prefs.overlay_x = -5;

  send_hud_visibility(handle, true);
  send_status_view(handle, view);
  send_overlay_prefs(handle, prefs);
  EXPECT_EQ(drain_queue(queue), (std::vector<platform::ThreadMessage>{kWake, kWake, kWake}));
  EXPECT_EQ(handle.commands->try_recv(), (std::optional<OverlayCommand>{command::Visible{true}}));
  EXPECT_EQ(handle.commands->try_recv(), (std::optional<OverlayCommand>{command::Status{view}}));
  EXPECT_EQ(handle.commands->try_recv(), (std::optional<OverlayCommand>{command::Prefs{prefs}}));
  EXPECT_EQ(handle.commands->try_recv(), std::nullopt);
}

TEST(HudMessages, NoThreadMeansNoWakeAndAnEndedThreadDropsTheCommand) {
  platform::ThreadMessageQueue queue;
  HudThreadHandle handle;
  send_hud_visibility(handle, false);
  EXPECT_TRUE(drain_queue(queue).empty());
  EXPECT_EQ(handle.commands->try_recv(), (std::optional<OverlayCommand>{command::Visible{false}}));

  handle.thread_id->store(queue.thread_id());
  // With the channel closed but the id still set, the wake is posted all the same and the command
  // is lost.
  handle.commands->close();
  send_status_view(handle, StatusView{});
  EXPECT_EQ(drain_queue(queue), (std::vector<platform::ThreadMessage>{kWake}));
  EXPECT_EQ(handle.commands->try_recv(), std::nullopt);
}

// A stand-in HUD thread: sleeps on its queue, takes every waiting command on a wake-up, ends after
// Shutdown once the channel is empty.
TEST(ShutdownOverlayThread, EarlierCommandsAreAppliedBeforeTheThreadEnds) {
  HudThreadHandle handle;
  std::promise<void> registered;
  std::vector<OverlayCommand> applied;
  auto commands = handle.commands;
  auto slot = handle.thread_id;
  handle.join.emplace([commands, slot, &registered, &applied] {
    platform::ThreadMessageQueue queue;
    slot->store(queue.thread_id());
    registered.set_value();
    bool quit = false;
    while (!quit) {
      if (queue.get().message == platform::kMsgQuit) break;
      // One wake may empty the whole channel, so later wakes can find nothing. Shutdown sets quit
      // but does not stop this inner loop.
      while (auto command = commands->try_recv()) {
        applied.push_back(*command);
        if (std::holds_alternative<command::Shutdown>(*command)) quit = true;
      }
    }
    slot->store(0);
    commands->close();
  });
  // The id must be in the slot before the first send. A send that found no id would post no wake,
  // and the thread could sleep on with commands waiting.
  registered.get_future().wait();
  send_hud_visibility(handle, true);
  send_hud_visibility(handle, false);
  shutdown_overlay_thread(handle);
  EXPECT_FALSE(handle.join.has_value());
  EXPECT_EQ(handle.thread_id->load(), 0u);
  // Reading applied needs no lock here, because the join inside the shutdown comes after the
  // thread's last write.
  EXPECT_EQ(applied, (std::vector<OverlayCommand>{command::Visible{true}, command::Visible{false}, command::Shutdown{}}));
  shutdown_overlay_thread(handle);  // ended: dropped, nothing to join
}

}  // namespace
}  // namespace drovara::overlay
