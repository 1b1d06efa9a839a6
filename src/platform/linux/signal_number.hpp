#pragma once
// The POSIX signal behind each termination request.

#include <signal.h>

#include "platform/termination_signals.hpp"

namespace drovara::platform {

inline int termination_signal_number(TerminationSignal signal) {
  switch (signal) {
    case TerminationSignal::interrupt:
      return SIGINT;
    case TerminationSignal::terminate:
      return SIGTERM;
    case TerminationSignal::hangup:
      return SIGHUP;
  }
  return SIGINT;
}

}  // namespace drovara::platform
