// The commands that register the shipped agent bridge with outside agents: proposing and
// writing Claude Desktop's configuration file, and running the Codex and Claude Code CLIs'
// registration commands. Every failure is one plain text.
//
// `mcp_detect_claude` and `mcp_inject_claude` run on the user-interface thread. The two CLI
// commands are background commands: their worker waits for the program, however long it takes.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_env.h"

namespace brim::commands {

Outcome mcp_detect_claude(const CommandEnv& env, const ArgReader& args);
Outcome mcp_inject_claude(const CommandEnv& env, const ArgReader& args);
Outcome mcp_connect_codex(const CommandEnv& env, const ArgReader& args);
Outcome mcp_connect_claude_code(const CommandEnv& env, const ArgReader& args);

// The two places Claude Desktop may keep its configuration, for a base folder given as text:
// the text with "/Claude-3p/claude_desktop_config.json" appended, then with
// "/Claude/claude_desktop_config.json" appended. Nothing is normalised.
std::array<std::string, 2> claude_config_candidates(std::string_view base);

// Where Claude Desktop's configuration file is or would be: the first candidate that exists
// (any kind of entry), else the second. The base folder is $APPDATA when set, else the user's
// configuration folder. nullopt when the base is not UTF-8 (an APPDATA that is not UTF-8 does
// not fall back) or no base is known.
std::optional<std::string> detect_claude_config();

// Writes the bridge's entry into the Claude Desktop configuration at `config`, keeping every
// other member. `bridge` is asked for the script's path after the file has been read and parsed.
// The file is replaced whole through a private temporary file; when `config` is a link, its
// target is replaced; anything but a regular file is refused.
MsgResult<void> inject_claude_config(
    const std::filesystem::path& config,
    const std::function<MsgResult<std::filesystem::path>()>& bridge);

// One agent CLI whose registration command takes the bridge.
enum class AgentCli { kCodex, kClaudeCode };

// Runs the CLI's registration command for the bridge at `bridge` (the outcome of the bridge
// lookup; a failed lookup starts nothing) and waits for it to end.
MsgResult<void> register_with_agent_cli(AgentCli cli,
                                        const MsgResult<std::filesystem::path>& bridge);

}  // namespace brim::commands
