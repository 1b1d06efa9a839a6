#pragma once
// The plug-in's millisecond tick count (GetTickCount64 on Windows), which times the heartbeat.
//
// A program that hosts the plug-in may export a C function of this name returning its own
// millisecond count; the stand-in game host does, so heartbeat staleness can be tested on virtual
// time. The game exports no such function and the plug-in uses the system's steady clock.

#include <cstdint>

namespace drovara::plugin {

inline constexpr const char* kHostTickSymbol = "tarvossa_host_tick_ms";
using HostTickFunction = std::uint64_t (*)();

std::uint64_t tick_ms();

}  // namespace drovara::plugin
