#include "app/control_center/hotkey_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace drovara::app {

namespace {

// Set once the thread has published its id, or when its body is gone without doing so.
struct HotkeyStartSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

// Owned by the thread's body: whichever way the body ends (or is dropped unrun), the starter
// stops waiting.
struct HotkeyStartGuard {
  std::shared_ptr<HotkeyStartSignal> signal;
  ~HotkeyStartGuard() { signal->set(); }
};

struct HotkeyThreadState {
  std::shared_ptr<HotkeyEventChannel> events;
  std::shared_ptr<overlay::HotkeyBindings> bindings;
  std::shared_ptr<overlay::ThreadIdSlot> thread_id;
  HotkeysOpener open;
  std::shared_ptr<HotkeyStartGuard> started;
};

// Clears the published id however the loop ends, an exception included.
struct HotkeyIdReset {
  overlay::ThreadIdSlot& slot;
  ~HotkeyIdReset() { slot.store(0); }
};

void hotkey_thread_loop(HotkeyThreadState& state) {
  // The queue exists before the id is published: whatever is posted to a published id (a
  // rebind, a quit) is queued, never lost.
  platform::ThreadMessageQueue queue;
  state.thread_id->store(queue.thread_id());
  const HotkeyIdReset reset{*state.thread_id};
  state.started->signal->set();
  if (auto hotkeys = state.open ? state.open() : nullptr) {
    {
      std::lock_guard lock(state.bindings->mu);
      register_hotkeys(*hotkeys, state.bindings->texts);
    }
    for (;;) {
      const platform::ThreadMessage m = hotkeys->next_message(queue);
      if (m.message == platform::kMsgQuit) break;
      if (m.message == platform::kMsgHotkey) {
        if (m.w >= 1 && m.w <= 4) {
          // A full channel (nobody reading) drops the code: the thread never waits on the GUI.
          (void)state.events->try_send(static_cast<std::uint8_t>(m.w - 1));
        }
      } else if (m.message == platform::kMsgRebindHotkeys) {
        std::lock_guard lock(state.bindings->mu);
        register_hotkeys(*hotkeys, state.bindings->texts);
      }
    }
    for (int id = 1; id <= 4; ++id) hotkeys->unregister_hotkey(id);
  }
}

}  // namespace

void register_hotkeys(platform::GlobalHotkeys& hotkeys, const overlay::HotkeyTexts& texts) {
  for (int id = 1; id <= 4; ++id) {
    hotkeys.unregister_hotkey(id);
    if (const auto binding = overlay::parse_hotkey(texts[static_cast<std::size_t>(id - 1)])) {
      (void)hotkeys.register_hotkey(id, binding->modifiers, binding->vk);
    }
  }
}

void start_hotkey_thread(overlay::HotkeyThreadHandle& handle, std::shared_ptr<HotkeyEventChannel> events,
                         const ThreadSpawner& spawn, HotkeysOpener open) {
  auto signal = std::make_shared<HotkeyStartSignal>();
  auto state = std::make_shared<HotkeyThreadState>(HotkeyThreadState{
      std::move(events), handle.bindings, handle.thread_id, std::move(open),
      std::make_shared<HotkeyStartGuard>(HotkeyStartGuard{signal})});
  auto thread = spawn(kHotkeyThreadName, [state] { hotkey_thread_loop(*state); });
  // The body (with the guard) now lives in the thread, or died with the failed spawn.
  state.reset();
  if (!thread) return;
  handle.join = std::move(*thread);
  signal->wait();
}

HotkeyStarter system_hotkey_starter() {
  return [](overlay::HotkeyThreadHandle& handle, std::shared_ptr<HotkeyEventChannel> events,
            const ThreadSpawner& spawn) {
    start_hotkey_thread(handle, std::move(events), spawn, [] { return platform::open_system_hotkeys(); });
  };
}

}  // namespace drovara::app
