// The commands that register the shipped agent bridge with outside agents: proposing and
// writing Claude Desktop's configuration file, and running the Codex and Claude Code CLIs'
// registration commands. Every failure is one plain text.
//
// `mcp_detect_claude` and `mcp_inject_claude` run on the user-interface thread. The two CLI
// commands are background commands: their worker waits for each program at most
// `kAgentCliTimeLimit`.
#pragma once

#include <array>
#include <chrono>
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
//
// When XDG_DATA_HOME is set to an absolute path, the command passes it on to the bridge (the
// CLIs start their servers with a reduced environment, and the bridge finds the connection file
// through it). A Claude Code registration that fails is taken for an earlier one in the way:
// `claude mcp remove --scope user brimvellion` runs, and when that succeeds the registration runs
// once more and its result is the answer; otherwise the first failure is.
//
// Each program may run `agent_cli_time_limit()`; then its process group is killed and the answer
// is "{prefix}{program} did not finish within {seconds} s".
MsgResult<void> register_with_agent_cli(AgentCli cli,
                                        const MsgResult<std::filesystem::path>& bridge);

// How long one run of an agent CLI may take.
inline constexpr std::chrono::milliseconds kAgentCliTimeLimit = std::chrono::seconds(60);
std::chrono::milliseconds agent_cli_time_limit();
// Replaces that limit and answers the previous one; only tests shorten it.
std::chrono::milliseconds set_agent_cli_time_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace brim::commands
