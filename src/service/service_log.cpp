/*
 * Sends both levels to spdlog's default logger; target and message are arguments, so braces in
 * them stay literal.
 */
#include "service/service_log.hpp"

#include <spdlog/spdlog.h>

namespace drovara::service {

void log_warning(std::string_view target, std::string_view message) { spdlog::warn("{}: {}", target, message); }
void log_info(std::string_view target, std::string_view message) { spdlog::info("{}: {}", target, message); }

}  // namespace drovara::service
