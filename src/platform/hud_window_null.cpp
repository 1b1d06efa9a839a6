/*
 * Stands in for a real window by writing what it is asked to show or move into a shared record,
 * and by reading input, button state and screen metrics back from it. The record's mutex guards
 * these accesses, because the test and the window's thread may touch it at the same time. A wait
 * can consume a quit message, so it leaves a flag behind for the following take_input to report.
 */
#include <string>
#include <thread>
#include <utility>

#include "platform/hud_window.hpp"

namespace drovara::platform {
namespace {

class NullHudWindow final : public HudWindow {
 public:
  NullHudWindow(const HudWindowOptions& options, std::shared_ptr<NullHudRecord> record) : record_(std::move(record)) {
    std::lock_guard lock(record_->mu);
    record_->created = options;
  }
  ~NullHudWindow() override {
    std::lock_guard lock(record_->mu);
    record_->destroyed = true;
  }

  void set_click_through(bool on) override { note(on ? "click_through 1" : "click_through 0"); }

  bool present(std::span<const std::uint8_t> bgra, std::int32_t width, std::int32_t height, std::int32_t x,
               std::int32_t y, std::uint8_t alpha) override {
    std::lock_guard lock(record_->mu);
    record_->presents.push_back({std::vector<std::uint8_t>(bgra.begin(), bgra.end()), width, height, x, y, alpha});
    record_->calls.push_back("present " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(alpha));
    return true;
  }
  void show() override { note("show"); }
  void hide() override { note("hide"); }
  void move(std::int32_t x, std::int32_t y) override { note("move " + std::to_string(x) + " " + std::to_string(y)); }

  bool left_button_down() override {
    std::lock_guard lock(record_->mu);
    return record_->left_button_down;
  }
  ScreenMetrics screen_metrics() override {
    std::lock_guard lock(record_->mu);
    return record_->metrics;
  }

  bool take_input(ThreadMessageQueue& queue, std::vector<HudInput>& input) override {
    // Starts from a quit that wait already took off the queue and clears the flag, so it is
    // reported once. The loop keeps draining after a quit, leaving no older messages for the next
    // call.
    bool quit = std::exchange(pending_quit_, false);
    while (auto m = queue.peek()) quit = quit || m->message == kMsgQuit;
    std::lock_guard lock(record_->mu);
    while (!record_->input.empty()) {
      input.push_back(record_->input.front());
      record_->input.pop_front();
    }
    return !quit;
  }

  bool wait(ThreadMessageQueue& queue, std::optional<std::chrono::milliseconds> timeout) override {
    std::function<void()> step;
    {
      // The callback is copied under the lock and run after it is released: a step that locks the
      // record to add input would otherwise deadlock on the non-recursive mutex.
      std::lock_guard lock(record_->mu);
      step = record_->on_wait;
    }
    if (step) {
      step();
      return true;
    }
    if (timeout) {
      std::this_thread::sleep_for(*timeout);
      return true;
    }
    // The message read here is looked at by the next take_input.
    const ThreadMessage m = queue.get();
    // get has removed the message, so a quit must be remembered here or take_input would not see
    // it.
    pending_quit_ = m.message == kMsgQuit;
    return true;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(record_->mu);
    record_->calls.push_back(std::move(call));
  }

  std::shared_ptr<NullHudRecord> record_;
  bool pending_quit_ = false;
};

}  // namespace

std::unique_ptr<HudWindow> open_null_hud_window(const HudWindowOptions& options, std::shared_ptr<NullHudRecord> record) {
  // The window uses its record without null checks, so a caller that passes none gets a private
  // one.
  if (!record) record = std::make_shared<NullHudRecord>();
  return std::make_unique<NullHudWindow>(options, std::move(record));
}

}  // namespace drovara::platform
