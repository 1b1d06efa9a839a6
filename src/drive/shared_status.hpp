#pragma once
// One status snapshot with its compact text, shared between the readers that poll it (the RPC
// service answers status requests and reads the vehicle revision from it) until the controller
// state changes or one loop period has passed. It is built only when a reader asks and finds it
// out of date: by that reader, or by the cycle holding the state lock as that cycle ends.

#include <cstdint>
#include <string>

#include "platform/clock.hpp"
#include "util/json.hpp"

namespace drovara::drive {

// Immutable once published: readers hold it as long as they like while newer ones replace it.
struct SharedStatus {
  util::Json json;
  std::string text;  // util::dump_compact of json
  // What it was built from: the state lock's change count and the event log's append count at
  // that moment, and until when its time-dependent members are current (one loop period).
  std::uint64_t changes = 0;
  std::uint64_t appended = 0;
  platform::Clock::SteadyTime until{};
  // Published by the stall watcher while a blocked holder keeps the state lock: it says the
  // release and is served, whatever its age, until the lock's change count moves on.
  bool stalled = false;
};

}  // namespace drovara::drive
