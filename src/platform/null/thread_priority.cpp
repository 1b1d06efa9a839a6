#include "platform/thread_priority.hpp"

namespace drovara::platform {

// No system to ask: every thread runs at whatever the host gives it.
std::string current_thread_priority() { return "the ordinary priority"; }

ThreadPriorityGrant raise_current_thread_priority() {
  return {false, "the ordinary priority: this build asks the system for none"};
}

}  // namespace drovara::platform
