/*
 * Neither raises nor watches for termination signals: install drops the handler, fills `error` and
 * returns null.
 */
#include "platform/termination_signals.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

// Empty, but defined so that the unique_ptr in the destructor below has a complete type.
struct TerminationWatch::State {};

bool raise_termination_signal(TerminationSignal) { return false; }

TerminationWatch::TerminationWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
TerminationWatch::~TerminationWatch() = default;

std::unique_ptr<TerminationWatch> TerminationWatch::install(Handler, OsError& error) {
  error = null::unsupported("termination watch");
  return nullptr;
}

}  // namespace drovara::platform
