#pragma once
// The controller a program hosts. Every host (the desktop program's window, headless and mcp
// modes, and the Stream Deck backend) builds it here, so whichever program comes first to the
// service port drives with the same parts: the route follower, the traffic picture, the
// collision guard, the speed signs, the service stops, the arrival and the wheel.

#include "drive/autopilot.hpp"
#include "drive/local_autopilot.hpp"

namespace drovara::drive {

// A new controller with every neighbour real; its loop is not started (the host step starts
// it). Its stop lets the release clean-up finish, so a host that ends gives the game's switches
// back before it lets go of the link. Never fails.
AutopilotHandle make_game_controller();

// The same controller as a LocalAutopilot, for one that runs its cycles itself (the benchmarks
// of the real cycle).
LocalAutopilot make_local_game_controller();

}  // namespace drovara::drive
