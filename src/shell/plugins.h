// The plug-ins of the desktop application, added by `run` in this order: single-instance,
// opener, dialog, deep-link, updater, process. Each has a name and may answer the front-end's
// "plugin:{name}|{command}" calls; a call that no plug-in answers is refused with
// "Command {name} not allowed by ACL".
//
// All of them live on the user-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/invocation.h"

namespace brim::shell {

class Shell;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Answers the call and returns true when the plug-in has `command` and the front-end's
  // permissions grant it; false leaves the call unanswered.
  virtual bool handle(std::string_view /*command*/, commands::Invocation& /*call*/) {
    return false;
  }
};

// The framework's own application information: "plugin:app|name" and "plugin:app|version".
class AppInfoPlugin : public Plugin {
 public:
  AppInfoPlugin(std::string product_name, std::string version)
      : product_name_(std::move(product_name)), version_(std::move(version)) {}
  std::string_view name() const override { return "app"; }
  bool handle(std::string_view command, commands::Invocation& call) override;

 private:
  std::string product_name_;
  std::string version_;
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

// Links the user follows to the web, mail or a phone number open in the system's handler (the
// window's navigation policy asks it).
class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
};

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
};

// Keeps the deep links that opened the application and announces new ones as
// "deep-link://new-url".
class DeepLinkPlugin : public Plugin {
 public:
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;
  explicit DeepLinkPlugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  std::string_view name() const override { return "deep-link"; }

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

class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
};

class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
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
  // Answers "plugin:{name}|{command}" through the named plug-in, or refuses it.
  void answer(commands::Invocation call) const;

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace brim::shell
