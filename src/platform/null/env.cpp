#include "platform/env.hpp"

namespace drovara::platform {

// No environment: every variable is unset and setting one changes nothing.
std::optional<std::string> env_var(std::string_view) { return std::nullopt; }
void set_env_var(std::string_view, std::string_view) {}
void unset_env_var(std::string_view) {}

}  // namespace drovara::platform
