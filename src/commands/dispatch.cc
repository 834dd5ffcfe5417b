/*
 * Routes a front-end call by name through a fixed constexpr table to its command body. Each entry
 * is marked synchronous or background. dispatch_command runs a synchronous body at once on the
 * calling thread through run_and_reply, or hands the whole call to start_background_command, which
 * answers from a worker. The lookup first filters by name length and then scans the table; a miss
 * returns false and leaves the call to the bridge.
 */
#include "commands/dispatch.h"

#include <fmt/format.h>

#include <array>

#include "commands/account_commands.h"
#include "commands/agent_bridge_commands.h"
#include "commands/background.h"
#include "commands/gallery_commands.h"
#include "commands/generation_commands.h"
#include "commands/link_commands.h"
#include "commands/node_commands.h"
#include "commands/project_commands.h"
#include "commands/skill_commands.h"

namespace brim::commands {

namespace {

enum class CommandMode { kSync, kBackground };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandBody body;
  std::string_view label;  // background commands: the opening of a "stopped unexpectedly" text
};

// A synchronous entry's label is its own name, so an exception escaping its body is answered as
// "{name} stopped unexpectedly: ...".
constexpr CommandEntry sync(std::string_view name, CommandBody body) {
  return {name, CommandMode::kSync, body, name};
}
constexpr CommandEntry background(std::string_view name, std::string_view label, CommandBody body) {
  return {name, CommandMode::kBackground, body, label};
}

// The commands this build answers; every other name is answered as unknown.
constexpr auto kCommands = std::to_array<CommandEntry>({
    sync("ping", ping),
    sync("query_graph", query_graph),
    sync("default_projects_dir", default_projects_dir),
    sync("create_project", create_project),
    sync("open_project", open_project),
    sync("close_project", close_project),
    sync("list_projects", list_projects),
    sync("remove_recent", remove_recent),
    sync("core_active_project", core_active_project),
    sync("core_create_node", core_create_node),
    sync("core_import_file", core_import_file),
    sync("core_delete_node", core_delete_node),
    sync("core_delete_nodes", core_delete_nodes),
    sync("update_node_fields", update_node_fields),
    sync("update_node_position", update_node_position),
    sync("update_node_positions", update_node_positions),
    sync("update_node_preview_meta", update_node_preview_meta),
    sync("update_project_viewport", update_project_viewport),
    sync("resolve_asset_path", resolve_asset_path),
    sync("gallery_resolve_asset_path", gallery_resolve_asset_path),
    sync("export_nodes", export_nodes),
    sync("core_set_gallery_membership", core_set_gallery_membership),
    sync("gallery_cancel_import", gallery_cancel_import),
    sync("open_auth_url", open_auth_url),
    sync("reveal_in_folder", reveal_in_folder),
    sync("system_https_proxy", system_https_proxy),
    sync("mcp_detect_claude", mcp_detect_claude),
    sync("mcp_inject_claude", mcp_inject_claude),
    background("gallery_search", "Gallery search", gallery_search),
    background("gallery_import_preview", "Import preview", gallery_import_preview),
    background("gallery_import_batch", "Import batch", gallery_import_batch),
    background("core_account_snapshot", "account snapshot", core_account_snapshot),
    background("core_account_install", "account installation", core_account_install),
    background("core_account_logout", "account logout", core_account_logout),
    background("core_estimate_generation", "desktop core estimate", core_estimate_generation),
    background("core_generate_on_node", "desktop core generation", core_generate_on_node),
    background("skill_hub_catalog", "Skill catalog", skill_hub_catalog),
    background("skill_list_installed", "Skill list", skill_list_installed),
    background("skill_install", "Skill install", skill_install),
    background("skill_remove", "Skill removal", skill_remove),
    // They wait for the agent's CLI on a worker, each run at most a minute.
    background("mcp_connect_codex", "Codex MCP setup", mcp_connect_codex),
    background("mcp_connect_claude_code", "Claude Code MCP setup", mcp_connect_claude_code),
});

// Every command name is 4 to 27 bytes long; anything else is unknown without a comparison.
constexpr std::size_t kShortestName = 4;
// These bounds must cover every name in kCommands, from ping (4 bytes) to
// core_set_gallery_membership (27 bytes); a longer name added to the table would be turned away
// before the scan.
constexpr std::size_t kLongestName = 27;

// Compares the name's bytes in place; no allocation.
const CommandEntry* lookup(std::string_view name) {
  // Length gate first: e.g. an empty name or a 40-byte one returns nullptr without touching the
  // table.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // Linear scan in table order; the first entry with an equal name wins, so a duplicated name
  // would shadow its later entry.
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(const CommandEnv& env, Invocation& call) {
  const CommandEntry* entry = lookup(call.name);
  // Unknown name: the call is neither moved from nor answered.
  if (!entry) return false;
  if (entry->mode == CommandMode::kBackground) {
    // The call is moved into the background job here, so the caller must not rely on `call` after
    // this branch returns true.
    start_background_command(env, std::move(call), BackgroundCommand{entry->label, entry->body});
    return true;
  }
  // The reader borrows call.name and call.payload, which stay alive through the synchronous run
  // below.
  const ArgReader args(call.name, call.payload);
  // run_and_reply turns any exception from the body into a rejection, so the call is answered
  // exactly once either way.
  run_and_reply(entry->label, call.responder, [&]() -> Outcome { return entry->body(env, args); });
  return true;
}

// Forwards unchanged, so the same reply and false-on-unknown rules hold.
bool invoke_handler_entry(const CommandEnv& env, Invocation& call) {
  return dispatch_command(env, call);
}

}  // namespace brim::commands
