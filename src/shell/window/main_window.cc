#include "shell/window/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <vector>

#include "shell/plugins/dialogs.h"
#include "shell/web/bridge_protocol.h"
#include "shell/web/bridge_script.h"
#include "shell/web/navigation_policy.h"
#include "shell/web/schemes.h"
#include "shell/window/drag_drop.h"

namespace brim::shell {

struct MainWindow::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  Hooks hooks;
  // Set between our "drag-drop" and the data it asked for; the web view's own requests for
  // drag data (while the pointer moves) are left to it.
  bool drop_pending = false;
  double drop_x = 0;
  double drop_y = 0;

  void forget_widgets() {
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    if (content) g_object_unref(content);
    content = nullptr;
    view = nullptr;
    window = nullptr;
  }
};

namespace {

using Impl = MainWindow::Impl;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->view) return;
  // The channel exists only in the bridge's own script world, whose script is injected into the
  // top frame of brimapp documents only; a message while another document is on top is not our
  // script's.
  const char* uri = webkit_web_view_get_uri(self->view);
  if (!uri || !std::string_view(uri).starts_with(kAppUrlPrefix)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  if (self->hooks.on_message) self->hooks.on_message(std::move(message));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    if (self->hooks.on_loaded) self->hooks.on_loaded();
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a link the user clicked (or one opened in a new window) while handling the user's input
  // may go to the system's handler: a frame's address or a script's location change never does,
  // and neither does a script's click on a link without a gesture (from a timer, or a frame).
  // The web view does not say which frame a navigation comes from, so a link the user really
  // clicked inside a frame opens too.
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool by_user = (clicked || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) &&
                       webkit_navigation_action_is_user_gesture(action);
  auto verdict = decide_navigation(uri ? uri : "", by_user);
  // The application has one window: a new one is never opened, not even for its own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      verdict == NavigationVerdict::kLoad) {
    verdict = NavigationVerdict::kRefuse;
  }
  if (verdict == NavigationVerdict::kLoad) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::kOpenOutside && self->hooks.open_outside) {
    self->hooks.open_outside(uri);
  }
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto* self = static_cast<Impl*>(data);
  GtkTargetList* files = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(files, 0);
  const GdkAtom target = gtk_drag_dest_find_target(widget, context, files);
  gtk_target_list_unref(files);
  // Anything but a list of files is the page's business.
  if (target == GDK_NONE) return FALSE;
  self->drop_pending = true;
  self->drop_x = x;
  self->drop_y = y;
  gtk_drag_get_data(widget, context, target, time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->drop_pending) return;
  self->drop_pending = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::filesystem::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty() && self->hooks.on_drop) {
    self->hooks.on_drop(drag_drop_payload(paths, self->drop_x, self->drop_y));
  }
}

// The page's own dialogs: window.alert shows a native message dialog; window.confirm and
// window.prompt are refused (they answer false and null), as the front-end has no permission for
// such dialogs.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      if (!self->window) return FALSE;
      MessageDialogOptions options;
      const char* message = webkit_script_dialog_get_message(dialog);
      options.message = message ? message : "";
      const char* title = gtk_window_get_title(GTK_WINDOW(self->window));
      options.title = title ? title : "";
      // Answered when the user closes the dialog; the main loop keeps running meanwhile.
      webkit_script_dialog_ref(dialog);
      show_message_dialog(GTK_WINDOW(self->window), options, [dialog] {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
      });
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  keep_editing_items(menu);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return true;
    default:
      return false;
  }
}

void on_window_destroy(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->forget_widgets(); }

struct FunctionCall {
  std::function<void(MsgResult<std::string>)> done;
};

void on_function_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FunctionCall> call(static_cast<FunctionCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    std::string message = error && error->message ? error->message : "the script failed";
    if (error) g_error_free(error);
    call->done(std::unexpected(std::move(message)));
    return;
  }
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  call->done(std::move(json));
}

}  // namespace

MsgResult<std::unique_ptr<MainWindow>> MainWindow::create(GtkApplication* application,
                                                          WebKitWebContext* context,
                                                          const WindowConfig& config, Hooks hooks) {
  auto impl = std::make_unique<Impl>();
  impl->hooks = std::move(hooks);
  Impl* self = impl.get();

  // The message channel lives in a script world of its own: no script of a page or of a frame
  // runs there, so only the bridge's channel half can post on it.
  const std::string world(kBridgeWorld);
  self->content = webkit_user_content_manager_new();
  g_signal_connect(self->content, "script-message-received::brimvellion",
                   G_CALLBACK(on_script_message), self);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(
          self->content, std::string(kMessageChannel).c_str(), world.c_str())) {
    g_object_unref(self->content);
    self->content = nullptr;
    return std::unexpected(std::string("the command bridge's message channel cannot be opened"));
  }
  const std::string allow_pattern = std::string(kAppUrlPrefix) + "*";
  const gchar* const allow_list[] = {allow_pattern.c_str(), nullptr};
  const std::string channel_source(bridge_channel_script());
  WebKitUserScript* channel_script = webkit_user_script_new_for_world(
      channel_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list, nullptr);
  webkit_user_content_manager_add_script(self->content, channel_script);
  webkit_user_script_unref(channel_script);
  const std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", self->content, nullptr));
  if (!view_widget) {
    g_object_unref(self->content);
    self->content = nullptr;
    return std::unexpected(std::string("the web view cannot be created"));
  }
  self->view = WEBKIT_WEB_VIEW(view_widget);
  // Our schemes are registered local, and the web view keeps every document of a local scheme
  // apart as an origin of its own unless this is set: the front-end's module scripts, fetches
  // and frames of its own would all count as cross-origin. No file: document is ever loaded (the
  // navigation policy refuses them), so this opens nothing else.
  webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(self->view),
                                                       TRUE);
  // For developers: the page's console on standard output.
  if (g_getenv("BRIMVELLION_WEB_CONSOLE")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(self->view), TRUE);
  }
  g_signal_connect(self->view, "load-changed", G_CALLBACK(on_load_changed), self);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self);
  g_signal_connect(self->view, "script-dialog", G_CALLBACK(on_script_dialog), self);
  g_signal_connect(self->view, "context-menu", G_CALLBACK(on_context_menu), self);
  if (config.drag_drop_enabled) {
    g_signal_connect(self->view, "drag-drop", G_CALLBACK(on_drag_drop), self);
    g_signal_connect(self->view, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
  }

  self->window = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(self->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_container_add(GTK_CONTAINER(self->window), view_widget);
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_window_destroy), self);

  const std::string start = std::string(kAppUrlPrefix) + config.url;
  webkit_web_view_load_uri(self->view, start.c_str());
  gtk_widget_show_all(self->window);
  gtk_window_present(window);
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MainWindow::~MainWindow() {
  if (impl_->window) {
    GtkWidget* window = impl_->window;
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    g_signal_handlers_disconnect_by_data(window, impl_.get());
    impl_->forget_widgets();
    gtk_widget_destroy(window);
  } else {
    impl_->forget_widgets();
  }
}

void MainWindow::run_script(const std::string& script, std::string_view world) {
  if (!impl_->view) return;
  const std::string world_name(world);
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), static_cast<gssize>(script.size()),
      world.empty() ? nullptr : world_name.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::call_async_function(const std::string& body,
                                     std::function<void(MsgResult<std::string>)> done,
                                     std::string_view world) {
  if (!impl_->view) {
    done(std::unexpected(std::string("the window is gone")));
    return;
  }
  const std::string world_name(world);
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
      world.empty() ? nullptr : world_name.c_str(), nullptr, nullptr, on_function_done,
      new FunctionCall{std::move(done)});
}

std::string MainWindow::url() const {
  if (!impl_->view) return {};
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

bool MainWindow::alive() const { return impl_->window != nullptr; }

void MainWindow::present() {
  if (!impl_->window) return;
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

GtkWindow* MainWindow::gtk_window() const {
  return impl_->window ? GTK_WINDOW(impl_->window) : nullptr;
}

WebKitWebView* MainWindow::web_view() const { return impl_->view; }

void MainWindow::close() {
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

void keep_editing_items(WebKitContextMenu* menu) {
  // The web view's own items also hold Back, Forward, Stop, Reload and "Download Linked File",
  // which saves web content into the home folder without asking.
  std::vector<WebKitContextMenuItem*> drop;
  bool last_was_separator = true;  // no separator at the top
  WebKitContextMenuItem* trailing_separator = nullptr;
  for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (last_was_separator) {
        drop.push_back(item);
      } else {
        trailing_separator = item;
        last_was_separator = true;
      }
      continue;
    }
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
      continue;
    }
    trailing_separator = nullptr;
    last_was_separator = false;
  }
  if (trailing_separator) drop.push_back(trailing_separator);
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
}

}  // namespace brim::shell
