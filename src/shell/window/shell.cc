#include "shell/window/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/api_origin.h"
#include "app/glib/system_opener.h"
#include "app/setup.h"
#include "common/fatal.h"
#include "common/json_writer.h"
#include "platform/folders.h"
#include "shell/web/bridge_protocol.h"
#include "shell/web/bridge_script.h"
#include "shell/web/event_names.h"
#include "shell/web/web_context.h"
#include "shell/window/drag_drop.h"
#include "shell/window/main_window.h"

namespace brim::shell {

namespace {

std::shared_ptr<platform::Opener> opener_or_system(std::shared_ptr<platform::Opener> opener) {
  if (opener) return opener;
  return std::make_shared<SystemOpener>();
}

MsgResult<WebViewFolders> prepared_webview_folders() {
  // The data folder sits inside the application data folder, which is created private first.
  RETURN_IF_ERROR(platform::ensure_app_data_dir());
  return webview_folders();
}

}  // namespace

Shell::Shell(const AppContext& context, ShellOptions options, PluginSet plugins, SetupStep setup,
             InvokeHandler invoke)
    : context_(context),
      options_(std::move(options)),
      app_(std::make_shared<ShellApp>(opener_or_system(options_.opener), pool_)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      invoke_(std::move(invoke)),
      events_([this](std::string script) {
        if (window_) window_->run_script(script, kBridgeWorld);
      }),
      self_(std::make_shared<Shell*>(this)) {
  app_->set_event_sink(
      [this](const std::string& name, const std::string& payload) { events_.emit(name, payload); });
  if (auto* deep_link = plugins_.find<DeepLinkPlugin>()) {
    deep_link->set_emitter([this](std::string_view event, std::string payload) {
      app_->emit_event(event, std::move(payload));
    });
    deep_link->start(options_.arguments);
  }
  plugins_.attach(*this);
}

Shell::~Shell() {
  // The application is ending. The pool waits for its running jobs when it goes (with the
  // members, below), and a Skill download among them would hold the end until its own deadline.
  if (env_) cancel_downloads_at_exit(env_->state);
  *self_ = nullptr;
  app_->set_event_sink(nullptr);
  window_.reset();
  if (web_context_) g_object_unref(web_context_);
}

void Shell::manage(AppState state) { env_ = commands::CommandEnv{std::move(state), app_}; }

void Shell::post(std::move_only_function<void(Shell&)> task) {
  app_->post([self = self_, task = std::move(task)]() mutable {
    if (*self) task(**self);
  });
}

void Shell::set_service_base_url(std::string_view base_url) {
  if (web_context_) set_front_end_service(web_context_, base_url);
}

void Shell::drop_window_and_web_context() {
  // The application would quit with its last window; it is held until the image is replaced.
  if (application_) g_application_hold(application_);
  window_.reset();
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
}

void Shell::emit_now(std::string_view event, std::string_view payload_json) {
  events_.emit(event, payload_json);
}

void Shell::quit() {
  if (application_) g_application_quit(application_);
}

void Shell::start(GApplication* application) {
  if (started_) return;
  started_ = true;
  application_ = application;

  // Set-up's own first check comes before anything is made on disk, so that an invalid base URL
  // is what a start with it reports (set-up checks it again, with the same answer).
  if (auto base_url = choose_api_base_url(api_url_override_from_environment(),
                                          /*use_local_origin=*/false);
      !base_url) {
    fatal_exit(setup_failure_message(base_url.error()));
  }
  auto folders = prepared_webview_folders();
  if (!folders) fatal_exit("Failed to setup app: " + folders.error());
  web_context_ = create_web_context(*folders, app_->asset_scope());

  MainWindow::Hooks hooks;
  hooks.on_message = [this](std::string text) { on_page_message(std::move(text)); };
  hooks.open_outside = [this](std::string url) {
    // The opener may start a program: keep it off the user-interface thread.
    auto opener = app_;
    (void)app_->spawn_blocking([opener, url = std::move(url)] {
      if (auto opened = opener->opener().open_url(url); !opened) {
        std::fprintf(stderr, "Could not open %s: %s\n", url.c_str(), opened.error().c_str());
      }
    });
  };
  hooks.on_drop = [this](std::string payload) {
    app_->emit_event(kDragDropEvent, std::move(payload));
  };
  auto window = MainWindow::create(GTK_APPLICATION(application), web_context_, context_.window,
                                   std::move(hooks));
  if (!window) fatal_exit("Failed to setup app: " + window.error());
  window_ = std::move(*window);
  // The icon theme's icon of the application id (the desktop entry's); the built-in one when the
  // theme has none.
  gtk_window_set_icon_name(window_->gtk_window(), context_.identifier.c_str());

  if (setup_) {
    if (auto done = setup_(*this); !done) fatal_exit(setup_failure_message(done.error()));
  }
  if (options_.on_ready) options_.on_ready(*this);
}

void Shell::second_instance(const std::vector<std::string>& arguments, const std::string& cwd) {
  if (auto* single = plugins_.find<SingleInstancePlugin>())
    single->second_instance(*this, arguments, cwd);
}

void Shell::on_page_message(std::string text) {
  auto envelope = read_page_envelope(text);
  if (!envelope) return;
  // Only the top document of the front-end has the channel, one document at a time, and the
  // messages of the one before arrive before those of the next; so a new token means the page
  // was replaced and its listeners went with it. (The window's own notice of a new document may
  // come after the new document's first messages, so it cannot be used for this.)
  if (envelope->page != current_page_) {
    events_.forget_page_listeners();
    current_page_ = envelope->page;
  }
  // Any thread may answer; the answer goes through the queue like every event.
  auto respond = [app = app_, self = self_, page = envelope->page,
                  call = envelope->call](commands::Reply reply) mutable {
    app->post([self, page = std::move(page), call, reply = std::move(reply)] {
      if (*self) (*self)->reply(page, call, reply);
    });
  };
  auto message = read_page_message(*envelope);
  if (!message) return respond(commands::Reply::error(message.error()));
  using Kind = PageMessage::Kind;
  switch (message->kind) {
    case Kind::kInvoke: {
      commands::Invocation call;
      call.name = std::move(message->cmd);
      call.payload = std::move(message->args);
      call.responder = commands::Responder(std::move(respond));
      if (!env_) {
        call.responder.reject("The application is still starting");
        return;
      }
      PluginCaller caller;
      caller.window = context_.window.label;
      caller.url = window_ ? window_->url() : std::string();
      caller.page = message->page;
      invoke_(*this, *env_, std::move(call), caller);
      return;
    }
    case Kind::kListen:
      if (!is_valid_event_name(message->event)) {
        return respond(commands::Reply::error(invalid_event_name_text(message->event)));
      }
      events_.listen_page(message->page, message->event, message->handler);
      return respond(commands::Reply::ok(std::to_string(message->handler)));
    case Kind::kUnlisten:
      events_.unlisten_page(message->page, message->event, message->handler);
      return respond(commands::Reply::ok("null"));
    case Kind::kEmit:
      if (!is_valid_event_name(message->event)) {
        return respond(commands::Reply::error(invalid_event_name_text(message->event)));
      }
      // Through the queue like every other event, so it keeps its place among them.
      app_->emit_event(message->event, json::to_compact(message->payload));
      return respond(commands::Reply::ok("null"));
  }
}

void Shell::reply(std::string_view page, std::uint64_t call, const commands::Reply& reply) {
  // The script itself checks the document: a reply never reaches one loaded after the call.
  if (window_) window_->run_script(reply_script(page, call, reply), kBridgeWorld);
}

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.add(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

}  // namespace brim::shell
