#include "mcp_endpoint/tool_registry.h"

namespace brim::mcp {

// The tools are registered here as they are added.
ToolRegistry build_tool_router() { return ToolRegistry(); }

}  // namespace brim::mcp
