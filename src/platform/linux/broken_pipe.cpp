/*
 * Ignores SIGPIPE for the whole process, so writing to a closed pipe fails with EPIPE instead of
 * ending the process.
 */
#include "platform/broken_pipe.hpp"

#include <csignal>

namespace drovara::platform {

void report_broken_pipe_as_write_error() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace drovara::platform
