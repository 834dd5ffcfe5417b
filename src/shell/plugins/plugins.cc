/*
 * Answers the front-end's plug-in commands, each through the call's responder. PluginSet::answer
 * first asks plugin_call_refusal, then splits the rest of the name at '|' into plug-in and command
 * and offers the call to each plug-in with that name. The first whose handle returns true has
 * taken the call; if none does, refuse_plugin_call answers it. Each handle here returns false
 * without answering for a command it doesn't know. Work that may block runs through spawn_blocking
 * with a responder shared with the job, and a restart is posted to the shell's queue.
 */
#include "shell/plugins/plugins.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "commands/args.h"
#include "commands/link_commands.h"
#include "common/fatal.h"
#include "common/json_writer.h"
#include "platform/file_info.h"
#include "platform/process_image.h"
#include "shell/plugins/restart.h"
#include "shell/web/event_names.h"
#include "shell/window/deep_links.h"
#include "shell/window/shell.h"

namespace brim::shell {

namespace {

// JSON null, the answer of commands with no result.
constexpr std::string_view kNull = "null";

void resolve_text(commands::Invocation& call, std::string_view value) {
  std::string text;
  json::append_quoted(text, value);
  call.responder.resolve(std::move(text));
}

// The window label an "emit_to" target names: a label, or {"kind": ..., "label": ...}.
std::optional<std::string> target_label(const nlohmann::json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    // The kind is checked before the label, so {"kind": "Any", "label": "x"} still names "main";
    // anything else, such as a number, names no window.
    if (auto kind = target.find("kind"); kind != target.end() && *kind == "Any") return "main";
    if (auto label = target.find("label"); label != target.end() && label->is_string()) {
      return label->get<std::string>();
    }
  }
  return std::nullopt;
}

MsgResult<std::string> event_name(const commands::ArgReader& args) {
  ASSIGN_OR_RETURN(std::string event, args.text("event"));
  if (!is_valid_event_name(event)) return std::unexpected(invalid_event_name_text(event));
  return event;
}

MsgResult<std::uint64_t> handler_id(const commands::ArgReader& args, std::string_view key) {
  ASSIGN_OR_RETURN(double number, args.number(key));
  // NaN fails !(number >= 0); 9007199254740991 is 2^53 − 1, the largest bound below which every
  // whole number is exact in a double, so 3 passes but 3.5 and -1 fail.
  if (!(number >= 0) || number > 9007199254740991.0 || std::floor(number) != number) {
    return std::unexpected(
        commands::invalid_args_text(args.command(), key, "expected a non-negative whole number"));
  }
  return static_cast<std::uint64_t>(number);
}

}  // namespace

bool AppInfoPlugin::handle(std::string_view command, commands::Invocation& call,
                           const PluginCaller&) {
  // Picks the stored text for the command; any other command leaves value null and is declined.
  const std::string* value = command == "name"         ? &product_name_
                             : command == "version"    ? &version_
                             : command == "identifier" ? &identifier_
                                                       : nullptr;
  if (!value) return false;
  resolve_text(call, *value);
  return true;
}

bool EventPlugin::handle(std::string_view command, commands::Invocation& call,
                         const PluginCaller& caller) {
  const commands::ArgReader args(command, call.payload);
  auto run = [&]() -> MsgResult<std::string> {
    if (command == "emit" || command == "emit_to") {
      ASSIGN_OR_RETURN(std::string event, event_name(args));
      // A payload left out is null.
      ASSIGN_OR_RETURN(auto given,
                       args.optional<nlohmann::json>(
                           "payload", [](const nlohmann::json& value) -> MsgResult<nlohmann::json> {
                             return value;
                           }));
      const nlohmann::json payload = given.value_or(nullptr);
      if (command == "emit_to") {
        ASSIGN_OR_RETURN(nlohmann::json target, args.value("target"));
        // The window "main" is the only one; an event for another window reaches nobody.
        if (target_label(target) != std::optional<std::string>("main")) {
          // Resolves the same null as a delivered event, without emitting anything.
          return std::string(kNull);
        }
      }
      // Through the queue like every other event, so it keeps its place among them.
      shell_->app()->emit_event(event, json::to_compact(payload));
      return std::string(kNull);
    }
    if (command == "listen") {
      ASSIGN_OR_RETURN(std::string event, event_name(args));
      ASSIGN_OR_RETURN(std::uint64_t handler, handler_id(args, "handler"));
      // Registered under caller.page, so listeners are kept per requesting document; the answer
      // echoes the handler number.
      shell_->events().listen_page(caller.page, event, handler);
      return std::to_string(handler);
    }
    if (command == "unlisten") {
      ASSIGN_OR_RETURN(std::string event, event_name(args));
      ASSIGN_OR_RETURN(std::uint64_t handler, handler_id(args, "eventId"));
      shell_->events().unlisten_page(caller.page, event, handler);
      return std::string(kNull);
    }
    return std::unexpected(std::string());
  };
  // Commands this plug-in doesn't know are declined without an answer.
  if (command != "emit" && command != "emit_to" && command != "listen" && command != "unlisten") {
    return false;
  }
  auto answer = run();
  if (answer) {
    call.responder.resolve(std::move(*answer));
  } else {
    call.responder.reject(std::move(answer).error());
  }
  return true;
}

// Keeps the shell's app pointer for the blocking jobs below.
void OpenerPlugin::attach(Shell& shell) { app_ = shell.app(); }

bool OpenerPlugin::handle(std::string_view command, commands::Invocation& call,
                          const PluginCaller&) {
  const commands::ArgReader args(command, call.payload);
  if (command == "open_url") {
    auto url = args.text("url");
    if (!url) {
      call.responder.reject(std::move(url).error());
      return true;
    }
    // The scope check runs before any work is scheduled, so a disallowed URL is rejected with its
    // own text.
    if (!opener_scope_allows(*url)) {
      call.responder.reject(url_not_allowed_text(*url));
      return true;
    }
    // The opener may start a program: keep it off the user-interface thread.
    // Shared with the job, so that the call is still answered when no worker can take it.
    auto responder = std::make_shared<commands::Responder>(std::move(call.responder));
    // The job owns copies of the app pointer, the URL and the shared responder, so it doesn't
    // depend on this call's stack.
    auto job = [app = app_, url = std::move(*url), responder] {
      if (auto opened = app->opener().open_url(url); !opened) {
        responder->reject(std::move(opened).error());
      } else {
        responder->resolve(std::string(kNull));
      }
    };
    if (auto spawned = app_->spawn_blocking(std::move(job)); !spawned) {
      responder->reject(std::move(spawned).error());
    }
    return true;
  }
  if (command == "reveal_item_in_dir") {
    // One path under "path", or a list under "paths".
    std::vector<std::string> paths;
    // "paths" wins when present; "path" is read only without it, and any element that isn't a
    // string rejects the whole list.
    auto listed = args.optional<std::vector<std::string>>(
        "paths", [](const nlohmann::json& value) -> MsgResult<std::vector<std::string>> {
          if (!value.is_array()) return std::unexpected(std::string("expected a list of paths"));
          std::vector<std::string> out;
          for (const auto& item : value) {
            if (!item.is_string()) return std::unexpected(std::string("expected a list of paths"));
            out.push_back(item.get<std::string>());
          }
          return out;
        });
    if (!listed) {
      call.responder.reject(std::move(listed).error());
      return true;
    }
    if (*listed) {
      paths = std::move(**listed);
    } else {
      auto path = args.text("path");
      if (!path) {
        call.responder.reject(std::move(path).error());
        return true;
      }
      paths.push_back(std::move(*path));
    }
    std::vector<std::filesystem::path> entries;
    // Every path is checked before any job is spawned, so one bad entry rejects the call with
    // nothing revealed.
    for (const auto& path : paths) {
      auto entry = commands::revealable_path(path);
      if (!entry) {
        call.responder.reject(std::move(entry).error());
        return true;
      }
      entries.push_back(std::move(*entry));
    }
    auto responder = std::make_shared<commands::Responder>(std::move(call.responder));
    auto job = [app = app_, entries = std::move(entries), responder] {
      // Stops at the first item that can't be shown; items before it have already been revealed.
      for (const auto& entry : entries) {
        if (auto shown = app->opener().reveal_item(entry); !shown) {
          responder->reject(fmt::format("Could not reveal item: {}", shown.error()));
          return;
        }
      }
      responder->resolve(std::string(kNull));
    };
    if (auto spawned = app_->spawn_blocking(std::move(job)); !spawned) {
      responder->reject(std::move(spawned).error());
    }
    return true;
  }
  return false;
}

bool DeepLinkPlugin::handle(std::string_view command, commands::Invocation& call,
                            const PluginCaller&) {
  if (command != "get_current") return false;
  // No link yet answers null; otherwise the stored links go out as a JSON array.
  if (current_.empty()) {
    call.responder.resolve(std::string(kNull));
  } else {
    call.responder.resolve(json::to_compact(nlohmann::json(current_)));
  }
  return true;
}

void DeepLinkPlugin::start(const std::vector<std::string>& arguments) {
  // Sets the current link from the launch arguments without emitting an event; arguments with no
  // link leave it unchanged.
  if (auto link = deep_link_in_arguments(arguments, schemes_)) current_ = {std::move(*link)};
}

// Arguments with a link replace the current link and, when an emitter is set, send it as a
// one-element array under kNewUrlEvent; arguments without one change nothing.
void DeepLinkPlugin::handle_arguments(const std::vector<std::string>& arguments) {
  auto link = deep_link_in_arguments(arguments, schemes_);
  if (!link) return;
  current_ = {*link};
  if (emit_) emit_(kNewUrlEvent, json::to_compact(nlohmann::json::array({*link})));
}

void ProcessPlugin::attach(Shell& shell) {
  // Keeps a copy of the shell's arguments; the first one is used as the program on restart.
  arguments_ = shell.arguments();
  shell_ = &shell;
}

bool ProcessPlugin::handle(std::string_view command, commands::Invocation& call,
                           const PluginCaller&) {
  const commands::ArgReader args(command, call.payload);
  if (command == "exit") {
    auto code = args.optional_number("code");
    if (!code) {
      call.responder.reject(std::move(code).error());
      return true;
    }
    // A missing code means 0; 1.5 or 3e9 is rejected, while -1 passes.
    const double status = code->value_or(0);
    if (std::floor(status) != status || status < std::numeric_limits<int>::min() ||
        status > std::numeric_limits<int>::max()) {
      call.responder.reject(
          commands::invalid_args_text(command, "code", "expected a whole number (i32)"));
      return true;
    }
    flush_and_exit(static_cast<int>(status));
  }
  if (command == "restart") {
    if (!executable_) {
      call.responder.reject(
          "Could not restart the application: the path of its executable is unknown");
      return true;
    }
    // Checks that the executable exists and may be run before posting, so that failure is reported
    // straight away.
    if (::access(executable_->c_str(), X_OK) != 0) {
      call.responder.reject(fmt::format("Could not restart the application: {}: {}",
                                        platform::display_path(*executable_),
                                        os_error_text(errno)));
      return true;
    }
    // The first saved argument, or the executable's path when there are none, is passed on as the
    // program.
    const std::string program = arguments_.empty() ? executable_->string() : arguments_.front();
    // From the queue, once WebKit's message emission that brought the call has returned: the
    // restart waits for the background work and then destroys the window that emitted it.
    shell_->post([executable = *executable_, program,
                  responder = std::move(call.responder)](Shell& shell) mutable {
      restart_application(shell, executable, program, std::move(responder));
    });
    return true;
  }
  return false;
}

std::vector<std::string_view> PluginSet::names() const {
  std::vector<std::string_view> names;
  for (const auto& plugin : plugins_) names.push_back(plugin->name());
  return names;
}

void PluginSet::attach(Shell& shell) {
  // Every plug-in gets the shell, in the set's order.
  for (const auto& plugin : plugins_) plugin->attach(shell);
}

void PluginSet::answer(commands::Invocation call, const PluginCaller& caller) const {
  // The permission check comes before any parsing, so a refused call gets the refusal text and
  // nothing else.
  if (auto refusal = plugin_call_refusal(call.name, caller)) {
    call.responder.reject(std::move(*refusal));
    return;
  }
  std::string_view rest = std::string_view(call.name).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  // A name without '|' reaches no plug-in and is refused below.
  if (bar != std::string_view::npos) {
    const std::string_view plugin_name = rest.substr(0, bar);
    const std::string_view command = rest.substr(bar + 1);
    for (const auto& plugin : plugins_) {
      // Plug-ins that share a name are tried in order; one returning false lets the next try.
      if (plugin->name() == plugin_name && plugin->handle(command, call, caller)) return;
    }
  }
  refuse_plugin_call(std::move(call));
}

}  // namespace brim::shell
