#pragma once
// The MCP tool catalogue published by "tools/list". The tools themselves run in
// McpServer::call_tool.

#include <cstddef>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service::mcp {

inline constexpr std::size_t kToolCount = 21;

// The 21 tool entries (name, description, inputSchema), built anew on every call.
util::Json tool_catalogue();

}  // namespace drovara::service::mcp
