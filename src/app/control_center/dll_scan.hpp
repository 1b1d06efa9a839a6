#pragma once
// The background scan of the game installations, "drovara-dll-scan": at most one at a time,
// detached, holding its own references to the list and the flag it writes.

#include "app/control_center/control_center_app.hpp"

namespace drovara::app {

// Starts a scan unless one is running; false when the request was absorbed by a running scan
// or the thread could not be created (the flag is then clear again).
bool spawn_dll_scan(ControlCenterApp& app);

// Waits at most `limit` on the app's clock for a running scan to store its result; true when
// none runs any more.
bool wait_for_dll_scan(ControlCenterApp& app, platform::Clock::Duration limit);

}  // namespace drovara::app
