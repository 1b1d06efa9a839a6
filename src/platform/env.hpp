#pragma once
// Environment access. A variable set to the empty text counts as set; a value that is not valid
// UTF-8 (not valid Unicode on Windows) counts as unset.

#include <optional>
#include <string>
#include <string_view>

namespace drovara::platform {

std::optional<std::string> env_var(std::string_view name);
void set_env_var(std::string_view name, std::string_view value);
void unset_env_var(std::string_view name);

}  // namespace drovara::platform
