#pragma once
// The events the session hands to the key and dial workers, one queue each with the session as
// the only producer, so events of one kind are handled in the order the application sent them.

#include <cstdint>
#include <string>

#include "deck/backend_state.hpp"
#include "util/channel.hpp"

namespace drovara::deck::plugin {

struct KeyEvent {
  std::string context;
  std::uint64_t generation = 0;  // of the context's entry when the event was read
  bool pressed = false;          // keyDown
  actions::SteadyTime received_at;  // right after the message text was parsed
};

struct DialEvent {
  std::string context;
  std::string event;  // "dialDown", "dialUp", "dialRotate" or "touchTap"
  actions::SteadyTime received_at;
  std::uint64_t generation = 0;
  std::int64_t ticks = 0;
};

using KeyQueue = util::Channel<KeyEvent>;
using DialQueue = util::Channel<DialEvent>;

}  // namespace drovara::deck::plugin
