/*
 * Leaves the handling of broken pipes as it is.
 */
#include "platform/broken_pipe.hpp"

namespace drovara::platform {

void report_broken_pipe_as_write_error() {}

}  // namespace drovara::platform
