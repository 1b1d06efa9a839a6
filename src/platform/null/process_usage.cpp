/*
 * Answers that no process has known usage figures.
 */
#include "platform/process_usage.hpp"

namespace drovara::platform {

std::optional<ProcessUsage> process_usage(std::uint32_t) { return std::nullopt; }

}  // namespace drovara::platform
