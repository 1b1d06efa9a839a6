/*
 * Gives a fixed word for each termination signal; a value outside the enumeration leaves the
 * switch and reads as "unknown".
 */
#include "platform/termination_signals.hpp"

namespace drovara::platform {

std::string_view termination_signal_name(TerminationSignal signal) {
  switch (signal) {
    case TerminationSignal::interrupt:
      return "interrupt";
    case TerminationSignal::terminate:
      return "terminate";
    case TerminationSignal::hangup:
      return "hangup";
  }
  return "unknown";
}

}  // namespace drovara::platform
