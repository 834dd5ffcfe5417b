// The fixed texts of the endpoint's MCP protocol: the versions it speaks, its name and the
// instructions it gives every agent.
#pragma once

#include <array>
#include <string_view>

namespace brim::mcp {

inline constexpr std::array<std::string_view, 5> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};

// What `initialize` answers when the agent asks for a version not in the list.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

inline constexpr std::string_view kServerName = "brimvellion";

inline constexpr std::string_view kServerInstructions =
    "Brimvellion provides atomic local project tools, read-only cross-project asset search, and "
    "person-installed Agent Skills. Call list_skills to discover installed methods, then "
    "read_skill to load the relevant package into this session. Skill reads never execute "
    "package content.";

// True when `version` is one of `kProtocolVersions`, byte for byte.
constexpr bool is_supported_protocol_version(std::string_view version) {
  for (auto known : kProtocolVersions) {
    if (known == version) return true;
  }
  return false;
}

}  // namespace brim::mcp
