#pragma once
// The MCP tool catalogue published by "tools/list", and the argument readers the tools share.
// The tools themselves run in McpServer::call_tool.

#include <optional>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service::mcp {

inline constexpr std::size_t kToolCount = 21;

// The 21 tool entries (name, description, inputSchema), built anew on every call.
util::Json tool_catalogue();

// Absent or null: no value; a finite number: its double; otherwise "{key} must be a number or null"
// or "{key} must be a finite number".
util::Result<std::optional<double>> optional_number(const util::Json& arguments, std::string_view key);
// true or false, else "{key} must be a boolean".
util::Result<bool> required_bool(const util::Json& arguments, std::string_view key);
// true or false; anything else is no value.
std::optional<bool> lenient_bool(const util::Json& arguments, std::string_view key);

}  // namespace drovara::service::mcp
