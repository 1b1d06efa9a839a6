/*
 * Keeps hotkey registrations in memory: the objects from open() share one mutex-guarded state with
 * the registry, and each registration records its owner, thread and id there. press() looks a
 * combination up and posts kMsgHotkey with the id to the recorded thread, where next_message()
 * takes it from the queue. Combinations given to own_elsewhere() only make registration fail;
 * press() does not find them.
 */
#include <algorithm>

#include "platform/hotkeys.hpp"

namespace drovara::platform {
namespace {

// The no-repeat bit is masked out on both sides, so modifiers 2 and 2 | kHotkeyModNoRepeat clash
// for the same key.
bool same_combination(const HotkeyRegistry::Entry& e, std::uint32_t modifiers, std::uint32_t vk) {
  return (e.modifiers & ~kHotkeyModNoRepeat) == (modifiers & ~kHotkeyModNoRepeat) && e.vk == vk;
}

class RegistryHotkeys final : public GlobalHotkeys {
 public:
  // The constructing thread is recorded here and receives the presses, whichever thread registers
  // later.
  explicit RegistryHotkeys(std::shared_ptr<HotkeyRegistry::State> state)
      : state_(std::move(state)), thread_(current_message_thread_id()) {}
  // Entries hold this object's raw address; left behind, they would keep blocking their
  // combinations.
  ~RegistryHotkeys() override {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->entries, [this](const HotkeyRegistry::Entry& e) { return e.owner == this; });
  }

  bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override {
    std::lock_guard lock(state_->mu);
    // Entries from own_elsewhere() have a null owner, so they clash by combination alone, never by
    // id.
    const auto taken = [&](const HotkeyRegistry::Entry& e) {
      return same_combination(e, modifiers, vk) || (e.owner == this && e.id == id);
    };
    if (std::any_of(state_->elsewhere.begin(), state_->elsewhere.end(), taken) ||
        std::any_of(state_->entries.begin(), state_->entries.end(), taken)) {
      return false;
    }
    state_->entries.push_back({this, thread_, id, modifiers, vk});
    return true;
  }

  void unregister_hotkey(int id) override {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->entries, [&](const HotkeyRegistry::Entry& e) { return e.owner == this && e.id == id; });
  }

  ThreadMessage next_message(ThreadMessageQueue& queue) override { return queue.get(); }

 private:
  std::shared_ptr<HotkeyRegistry::State> state_;
  MessageThreadId thread_;
};

}  // namespace

HotkeyRegistry::HotkeyRegistry() : state_(std::make_shared<State>()) {}

std::unique_ptr<GlobalHotkeys> HotkeyRegistry::open() { return std::make_unique<RegistryHotkeys>(state_); }

void HotkeyRegistry::own_elsewhere(std::uint32_t modifiers, std::uint32_t vk) {
  std::lock_guard lock(state_->mu);
  state_->elsewhere.push_back({nullptr, 0, 0, modifiers, vk});
}

bool HotkeyRegistry::press(std::uint32_t modifiers, std::uint32_t vk, bool repeat) {
  // The target is copied out under the lock, so the message is posted without holding it.
  MessageThreadId thread = 0;
  int id = 0;
  {
    std::lock_guard lock(state_->mu);
    const auto it = std::find_if(state_->entries.begin(), state_->entries.end(),
                                 [&](const Entry& e) { return same_combination(e, modifiers, vk); });
    if (it == state_->entries.end()) return false;
    if (repeat && (it->modifiers & kHotkeyModNoRepeat) != 0) return false;
    thread = it->thread;
    id = it->id;
  }
  return post_thread_message(thread, kMsgHotkey, static_cast<std::uintptr_t>(id), 0);
}

std::size_t HotkeyRegistry::registered() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace drovara::platform

namespace drovara::platform {

// Combinations from own_elsewhere() do not count here.
bool HotkeyRegistry::holds(std::uint32_t modifiers, std::uint32_t vk) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->entries.begin(), state_->entries.end(),
                     [&](const Entry& e) { return same_combination(e, modifiers, vk); });
}

}  // namespace drovara::platform
