#include "app/control_center/dll_scan.hpp"

#include <utility>

namespace drovara::app {

bool spawn_dll_scan(ControlCenterApp& app) {
  if (app.dll_scan_running->exchange(true)) return false;
  DllScanBody body = app.dll_scan_body ? app.dll_scan_body : DllScanBody(installer::run_dll_scan);
  // Everything the thread touches is its own reference: the window may be gone before it ends.
  auto thread = app.spawn(kDllScanThreadName, [body = std::move(body), installs = app.installs,
                                               running = app.dll_scan_running, done = app.dll_scan_done] {
    // The body clears the flag itself; a new scan may start at once, so the flag is not touched
    // again here. Taking the lock orders the wake after a waiter's look at the flag.
    body(installs, running);
    { std::lock_guard lock(done->mu); }
    done->cv.notify_all();
  });
  if (!thread) {
    app.dll_scan_running->store(false);
    return false;
  }
  thread->detach();
  return true;
}

bool wait_for_dll_scan(ControlCenterApp& app, platform::Clock::Duration limit) {
  std::unique_lock lock(app.dll_scan_done->mu);
  const auto running = app.dll_scan_running;
  return app.clock->wait_until(lock, app.dll_scan_done->cv, app.clock->steady_now() + limit,
                               [&running] { return !running->load(); });
}

}  // namespace drovara::app
