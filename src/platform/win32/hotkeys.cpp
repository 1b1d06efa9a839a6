#include "platform/hotkeys.hpp"

#include <windows.h>

namespace drovara::platform {
namespace {

// Registered without a window, so WM_HOTKEY arrives on the registering thread's own queue with
// the id in wParam: exactly the message the queue hands back.
class Win32Hotkeys final : public GlobalHotkeys {
 public:
  ~Win32Hotkeys() override {
    for (int id : ids_) UnregisterHotKey(nullptr, id);
  }
  bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override {
    if (RegisterHotKey(nullptr, id, static_cast<UINT>(modifiers), static_cast<UINT>(vk)) == 0) return false;
    ids_.push_back(id);
    return true;
  }
  void unregister_hotkey(int id) override {
    UnregisterHotKey(nullptr, id);
    std::erase(ids_, id);
  }
  ThreadMessage next_message(ThreadMessageQueue& queue) override { return queue.get(); }

 private:
  std::vector<int> ids_;
};

}  // namespace

std::unique_ptr<GlobalHotkeys> open_system_hotkeys() { return std::make_unique<Win32Hotkeys>(); }

}  // namespace drovara::platform
