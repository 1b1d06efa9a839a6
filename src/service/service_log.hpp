#pragma once
// The module's file-log lines, under a target such as "drovara_service::protocol".

#include <string_view>

namespace drovara::service {

void log_warning(std::string_view target, std::string_view message);
void log_info(std::string_view target, std::string_view message);

}  // namespace drovara::service
