#include "platform/thread_name.hpp"

namespace drovara::platform {
namespace {
thread_local std::string t_full_name;
}

// Nothing to tell a system: the name is kept for logs only.
std::string os_thread_name(std::string_view) { return {}; }
void set_current_thread_name(std::string_view name) { t_full_name.assign(name); }
const std::string& current_thread_name() { return t_full_name; }

}  // namespace drovara::platform
