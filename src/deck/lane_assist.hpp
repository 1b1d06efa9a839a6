#pragma once
// The state of the watcher of the game's log for the game's own lane-assist switch.

namespace drovara::deck::lane_assist {

// Nothing read yet; the watcher fills it in.
struct WatcherState {};

}  // namespace drovara::deck::lane_assist
