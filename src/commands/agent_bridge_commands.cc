#include "commands/agent_bridge_commands.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "platform/child_process.h"
#include "platform/file_info.h"
#include "platform/folders.h"
#include "platform/upload_file.h"

namespace brim::commands {

namespace fs = std::filesystem;

namespace {

std::string config_write_failure(std::string_view description) {
  return fmt::format("Could not write config: {}", description);
}

std::string config_read_failure(std::string_view description) {
  return fmt::format("Could not read config: {}", description);
}

// The configuration's text, or "{}" when there is nothing at the path (a dangling link
// included). Only a regular file is read: a FIFO or a device would block or never end.
MsgResult<std::string> read_claude_config(const fs::path& config) {
  auto kind = platform::inspect_target(config);
  if (!kind || *kind == platform::EntryKind::kMissing) return std::string("{}");
  if (*kind == platform::EntryKind::kOther) {
    return std::unexpected(config_read_failure(platform::kNotRegularFileMessage));
  }
  if (platform::path_has_nul(config))
    return std::unexpected(config_read_failure(os_error_text(EINVAL)));
  // Non-blocking, in case the entry was swapped for a FIFO since the look above.
  const int raw = ::open(config.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(config_read_failure(os_error_text(errno)));
  platform::UniqueFd fd(raw);
  auto opened = platform::inspect_fd(fd.get());
  if (!opened) return std::unexpected(config_read_failure(os_error_text(opened.error())));
  if (*opened == platform::EntryKind::kDirectory) {
    return std::unexpected(config_read_failure(os_error_text(EISDIR)));
  }
  if (*opened != platform::EntryKind::kRegular) {
    return std::unexpected(config_read_failure(platform::kNotRegularFileMessage));
  }
  auto text = platform::read_all(fd.get());
  if (!text) return std::unexpected(config_read_failure(os_error_text(text.error())));
  if (!is_valid_utf8(*text)) {
    return std::unexpected(config_read_failure("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

// Replaces the file that `config` names. A link has its target replaced, so the link the user
// made stays; a link to nothing, or an entry that is not a regular file, is refused.
MsgResult<void> write_claude_config(const fs::path& config, std::string_view text) {
  auto kind = platform::inspect_entry(config);
  if (!kind) return std::unexpected(config_write_failure(os_error_text(kind.error())));
  fs::path target = config;
  if (*kind == platform::EntryKind::kLink) {
    auto resolved = platform::canonical_path(config);
    if (!resolved) return std::unexpected(config_write_failure(os_error_text(resolved.error())));
    target = std::move(*resolved);
    kind = platform::inspect_entry(target);
    if (!kind) return std::unexpected(config_write_failure(os_error_text(kind.error())));
  }
  if (*kind == platform::EntryKind::kDirectory) {
    return std::unexpected(config_write_failure(os_error_text(EISDIR)));
  }
  if (*kind != platform::EntryKind::kRegular && *kind != platform::EntryKind::kMissing) {
    return std::unexpected(config_write_failure(platform::kNotRegularFileMessage));
  }
  // Other servers' entries may carry API keys: a new file is private, an existing one keeps
  // the mode its owner gave it.
  AtomicWriteOptions options;
  options.new_file_mode = 0600;
  if (auto written = atomic_replace_file(target, text, options); !written) {
    return std::unexpected(config_write_failure(written.error().os_error));
  }
  return {};
}

std::atomic<std::chrono::milliseconds::rep> g_agent_cli_time_limit_ms{kAgentCliTimeLimit.count()};

struct AgentCliRow {
  std::string_view program;
  std::vector<std::string_view> args;  // before the environment option
  std::string_view env_option;         // before NAME=value
  std::string_view failure_prefix;
};

const AgentCliRow& agent_cli_row(AgentCli cli) {
  static const AgentCliRow kCodex{
      "codex", {"mcp", "add", "brimvellion"}, "--env", "Codex MCP setup failed: "};
  static const AgentCliRow kClaudeCode{"claude",
                                       {"mcp", "add", "--scope", "user", "brimvellion"},
                                       "-e",
                                       "Claude Code MCP setup failed: "};
  return cli == AgentCli::kCodex ? kCodex : kClaudeCode;
}

// The registration command: the row's arguments, XDG_DATA_HOME when it is set to an absolute
// path, then "--", "node" and the bridge.
std::vector<std::string> agent_cli_argv(const AgentCliRow& row, const std::string& bridge_text) {
  std::vector<std::string> argv{std::string(row.program)};
  for (auto arg : row.args) argv.emplace_back(arg);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    argv.emplace_back(row.env_option);
    argv.push_back(std::string("XDG_DATA_HOME=") + data);
  }
  argv.emplace_back("--");
  argv.emplace_back("node");
  argv.push_back(bridge_text);
  return argv;
}

std::string agent_cli_start_failure(AgentCli cli, const std::vector<std::string>& argv, int err) {
  if (cli == AgentCli::kCodex) {
    std::string command;
    for (const auto& arg : argv) command += (command.empty() ? "" : " ") + utf8_lossy(arg);
    return fmt::format("Could not run Codex CLI. Install Codex or run manually: {}\n{}", command,
                       os_error_text(err));
  }
  return fmt::format(
      "Could not run Claude Code CLI. Install Claude Code or use the setup docs.\n{}",
      os_error_text(err));
}

// The limit as the messages show it: whole seconds as such ("60"), else with a fraction ("0.5").
std::string agent_cli_seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// One run of a CLI: what it left, or the answer for a run that could not start or ran too long.
struct AgentCliRun {
  std::optional<platform::ProgramOutput> output;  // set when it ended within its time
  std::optional<std::string> failure;             // otherwise
};

AgentCliRun run_agent_cli(AgentCli cli, const AgentCliRow& row,
                          const std::vector<std::string>& argv,
                          const std::vector<std::string>& registration) {
  const auto limit = agent_cli_time_limit();
  auto run = platform::run_program(argv, limit);
  if (!run) return {std::nullopt, agent_cli_start_failure(cli, registration, run.error())};
  if (run->timed_out) {
    return {std::nullopt, fmt::format("{}{} did not finish within {} s", row.failure_prefix,
                                      row.program, agent_cli_seconds_text(limit))};
  }
  return {std::move(*run), std::nullopt};
}

// The answer for a run that ended: nothing when it succeeded, else its outputs.
MsgResult<void> agent_cli_result(const AgentCliRow& row, const platform::ProgramOutput& output) {
  if (output.succeeded()) return {};
  return std::unexpected(
      fmt::format("{}{}{}", row.failure_prefix, utf8_lossy(output.err), utf8_lossy(output.out)));
}

Outcome reply_null(MsgResult<void> done) {
  if (!done) return reject(std::move(done).error());
  return std::string(kNullJson);
}

}  // namespace

std::array<std::string, 2> claude_config_candidates(std::string_view base) {
  return {std::string(base) + "/Claude-3p/claude_desktop_config.json",
          std::string(base) + "/Claude/claude_desktop_config.json"};
}

std::optional<std::string> detect_claude_config() {
  std::string base;
  if (const char* appdata = std::getenv("APPDATA")) {
    base = appdata;
  } else if (auto config = platform::config_home()) {
    base = config->native();
  } else {
    return std::nullopt;
  }
  if (!is_valid_utf8(base)) return std::nullopt;
  auto candidates = claude_config_candidates(base);
  for (auto& candidate : candidates) {
    auto kind = platform::inspect_entry(candidate);
    if (kind && *kind != platform::EntryKind::kMissing) return std::move(candidate);
  }
  return std::move(candidates[1]);
}

MsgResult<void> inject_claude_config(const fs::path& config,
                                     const std::function<MsgResult<fs::path>()>& bridge) {
  ASSIGN_OR_RETURN(std::string text, read_claude_config(config));
  auto parsed = json::read_document<nlohmann::json>(
      text, [](json::Reader& reader) { return reader.read_value(); });
  if (!parsed) {
    return std::unexpected(
        fmt::format("Could not parse config JSON: {}", parsed.error().to_string()));
  }
  nlohmann::json document = std::move(*parsed);
  if (!document.is_object()) document = nlohmann::json::object();
  if (!document.contains("mcpServers")) document["mcpServers"] = nlohmann::json::object();
  ASSIGN_OR_RETURN(fs::path script, bridge());
  nlohmann::json& servers = document["mcpServers"];
  if (!servers.is_object()) {
    return std::unexpected(std::string("Could not update config: mcpServers is not an object"));
  }
  servers["brimvellion"] = {{"command", "node"},
                            {"args", nlohmann::json::array({platform::display_path(script)})}};

  if (const fs::path parent = config.parent_path(); !parent.empty()) {
    if (auto made = platform::create_dirs(parent); !made) {
      return std::unexpected(
          fmt::format("Could not create config directory: {}", os_error_text(made.error())));
    }
  }
  std::string out;
  try {
    out = json::to_pretty(document);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Could not serialize config: {}", e.what()));
  }
  return write_claude_config(config, out);
}

std::chrono::milliseconds agent_cli_time_limit() {
  return std::chrono::milliseconds(g_agent_cli_time_limit_ms.load());
}

std::chrono::milliseconds set_agent_cli_time_limit_for_tests(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_agent_cli_time_limit_ms.exchange(limit.count()));
}

MsgResult<void> register_with_agent_cli(AgentCli cli, const MsgResult<fs::path>& bridge) {
  if (!bridge) return std::unexpected(bridge.error());
  const AgentCliRow& row = agent_cli_row(cli);
  const std::vector<std::string> argv = agent_cli_argv(row, platform::display_path(*bridge));
  AgentCliRun first = run_agent_cli(cli, row, argv, argv);
  if (first.failure) return std::unexpected(std::move(*first.failure));
  MsgResult<void> result = agent_cli_result(row, *first.output);
  if (result || cli != AgentCli::kClaudeCode) return result;

  // Claude Code refuses to add a server it already has ("MCP server brimvellion already exists
  // in user config"), so a bridge that moved could never be registered again.
  const std::vector<std::string> remove{
      std::string(row.program), "mcp", "remove", "--scope", "user", "brimvellion"};
  AgentCliRun removed = run_agent_cli(cli, row, remove, argv);
  if (removed.failure || !removed.output->succeeded()) return result;
  AgentCliRun second = run_agent_cli(cli, row, argv, argv);
  if (second.failure) return std::unexpected(std::move(*second.failure));
  return agent_cli_result(row, *second.output);
}

Outcome mcp_detect_claude(const CommandEnv&, const ArgReader&) {
  if (auto found = detect_claude_config()) return json_string(*found);
  return std::string(kNullJson);
}

Outcome mcp_inject_claude(const CommandEnv&, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string config, args.text("configPath"));
  return reply_null(inject_claude_config(fs::path(config), platform::shipped_bridge_script_path));
}

Outcome mcp_connect_codex(const CommandEnv&, const ArgReader&) {
  return reply_null(
      register_with_agent_cli(AgentCli::kCodex, platform::shipped_bridge_script_path()));
}

Outcome mcp_connect_claude_code(const CommandEnv&, const ArgReader&) {
  return reply_null(
      register_with_agent_cli(AgentCli::kClaudeCode, platform::shipped_bridge_script_path()));
}

}  // namespace brim::commands
