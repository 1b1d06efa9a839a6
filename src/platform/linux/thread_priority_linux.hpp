#pragma once
// Linux detail of the thread priority facility: one chosen raise applied to the calling thread,
// apart from the choice so that its effect can be checked on its own.

#include "platform/thread_priority.hpp"

namespace drovara::platform::linux_priority {

// Applies `choice` to the calling thread, so that the threads it starts afterwards do not inherit
// it. The description says what the thread runs at after it.
ThreadPriorityGrant apply(const LinuxPriorityChoice& choice);

}  // namespace drovara::platform::linux_priority
