// The updater plug-in: "check", "download", "download_and_install" and "install" on the front-end's
// request (the work itself is in updater.h).
#pragma once

#include <memory>

#include "shell/plugins/plugins.h"
#include "shell/updater/updater.h"

namespace brim::shell {

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings);
  std::string_view name() const override { return "updater"; }
  void attach(Shell& shell) override;
  bool handle(std::string_view command, commands::Invocation& call,
              const PluginCaller& caller) override;

 private:
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<ShellApp> app_;
};

}  // namespace brim::shell
