// src/shell/plugins: the plug-ins' permission check and their commands (dialogs, paths, the window,
// the updater's commands, the process's restart).
//
// The plug-ins of the desktop application, added by `run` in this order: single-instance,
// opener, dialog, deep-link, updater, process, beside the framework's own facilities (events,
// application information, paths, the window and the web view). Each has a name and answers the
// front-end's "plugin:{name}|{command}" calls once the front-end's permissions allow them
// (plugin_acl.h); every other call is refused with "Command {name} not allowed by ACL".
//
// All of them live on the user-interface thread; a command that does slow work answers from a
// blocking worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/invocation.h"
#include "shell/plugins/plugin_acl.h"

namespace brim::shell {

class Shell;
class ShellApp;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once by the shell that owns the plug-in, before any call reaches it.
  virtual void attach(Shell& /*shell*/) {}
  // Answers the call and returns true when the plug-in has `command`; false leaves the call
  // unanswered. The permissions were checked before.
  virtual bool handle(std::string_view /*command*/, commands::Invocation& /*call*/,
                      const PluginCaller& /*caller*/) {
    return false;
  }
};

// The framework's application information: "name", "version" and "identifier".
class AppInfoPlugin : public Plugin {
 public:
  AppInfoPlugin(std::string product_name, std::string version, std::string identifier)
      : product_name_(std::move(product_name)),
        version_(std::move(version)),
        identifier_(std::move(identifier)) {}
  std::string_view name() const override { return "app"; }
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  std::string product_name_;
  std::string version_;
  std::string identifier_;
};

// The framework's events: "emit", "emit_to", "listen" and "unlisten" on the shell's listener
// table, like the bridge's own listen and emit.
class EventPlugin : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  void attach(Shell& shell) override { shell_ = &shell; }
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  Shell* shell_ = nullptr;
};

// The framework's path operations (path_plugin.cc).
class PathPlugin : public Plugin {
 public:
  explicit PathPlugin(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string_view name() const override { return "path"; }
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  std::string identifier_;
};

// The framework's queries of the window "main", and toggling its maximisation
// (window_plugins.cc).
class WindowPlugin : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  void attach(Shell& shell) override { shell_ = &shell; }
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  Shell* shell_ = nullptr;
};

// Toggling the web view's developer tools (window_plugins.cc).
class WebviewPlugin : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  void attach(Shell& shell) override { shell_ = &shell; }
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  Shell* shell_ = nullptr;
};

// Hands a second launch's arguments and working directory to the running instance.
class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(Shell& shell, const std::vector<std::string>& arguments,
                                      const std::string& cwd)>;
  explicit SingleInstancePlugin(Callback on_second_instance)
      : on_second_instance_(std::move(on_second_instance)) {}
  std::string_view name() const override { return "single-instance"; }
  void second_instance(Shell& shell, const std::vector<std::string>& arguments,
                       const std::string& cwd) {
    if (on_second_instance_) on_second_instance_(shell, arguments, cwd);
  }

 private:
  Callback on_second_instance_;
};

// "open_url" (within the opener's scope) and "reveal_item_in_dir" through the system opener, on
// a blocking worker. Links the user follows to the web, mail or a phone number also open in the
// system's handler (the window's navigation policy asks for that).
class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  void attach(Shell& shell) override;
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  std::shared_ptr<ShellApp> app_;
};

// Native message, open and save dialogs (dialog_plugin.cc). None of them blocks the main loop:
// the call is answered when the user closes the dialog.
class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void attach(Shell& shell) override { shell_ = &shell; }
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  Shell* shell_ = nullptr;
};

// Keeps the deep links that opened the application and announces new ones as
// "deep-link://new-url"; "get_current" answers them (null when none).
class DeepLinkPlugin : public Plugin {
 public:
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;
  explicit DeepLinkPlugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  std::string_view name() const override { return "deep-link"; }
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

  // The links of this process's own command line.
  void start(const std::vector<std::string>& arguments);
  // A later launch's arguments: a link among them becomes the current one and is announced.
  void handle_arguments(const std::vector<std::string>& arguments);
  void set_emitter(Emit emit) { emit_ = std::move(emit); }
  // The links that opened the application; empty when none did.
  const std::vector<std::string>& current() const { return current_; }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
  Emit emit_;
};

// "exit" with the status asked for, and "restart" (restart.h): the background work drained, the
// web processes ended, the executable saved at start-up replaces this process with the program's
// name alone as its arguments, every descriptor above 2 closed.
class ProcessPlugin : public Plugin {
 public:
  // `executable` is nullopt when the path could not be read at start-up; restart then fails.
  explicit ProcessPlugin(std::optional<std::filesystem::path> executable)
      : executable_(std::move(executable)) {}
  std::string_view name() const override { return "process"; }
  void attach(Shell& shell) override;
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  std::optional<std::filesystem::path> executable_;
  std::vector<std::string> arguments_;
  Shell* shell_ = nullptr;
};

// The plug-ins in their order.
class PluginSet {
 public:
  void add(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
  std::vector<std::string_view> names() const;
  template <class T>
  T* find() const {
    for (const auto& plugin : plugins_) {
      if (auto* typed = dynamic_cast<T*>(plugin.get())) return typed;
    }
    return nullptr;
  }
  void attach(Shell& shell);
  // Checks "plugin:{name}|{command}" against the permissions and answers it through the named
  // plug-in, or refuses it.
  void answer(commands::Invocation call, const PluginCaller& caller) const;

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace brim::shell
