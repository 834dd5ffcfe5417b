// The framework's window queries (and toggling maximisation) and the web view's developer tools.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "common/json_writer.h"
#include "shell/plugins/plugins.h"
#include "shell/window/main_window.h"
#include "shell/window/shell.h"

namespace brim::shell {

namespace {

using Json = nlohmann::json;

// Converts the window's logical size to device pixels: 800 by 600 at scale 2 gives {"width": 1600,
// "height": 1200}.
Json size_json(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}

Json position_json(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }

// False while the window has no GdkWindow, that is, before it is realised.
bool has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

// Dark when the application prefers a dark theme, or when the theme's name ends in "-dark", as in
// "Adwaita-dark". g_object_get hands back a copy of the string property, so it is freed before
// returning.
std::string theme_of(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  const bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  return dark ? "dark" : "light";
}

// The answer to a window query, or nullopt when `command` is not one.
std::optional<Json> query(std::string_view command, GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (command == "title") {
    const char* title = gtk_window_get_title(window);
    return Json(title ? title : "");
  }
  if (command == "inner_size") {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return size_json(width, height, scale);
  }
  // Without a GdkWindow the frame stays all zeros, so both answers report zero sizes or positions.
  if (command == "outer_size" || command == "outer_position") {
    GdkRectangle frame{};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    return command == "outer_size" ? size_json(frame.width, frame.height, scale)
                                   : position_json(frame.x, frame.y, scale);
  }
  if (command == "inner_position") {
    int x = 0;
    int y = 0;
    // The origin is the client area's position in root-window coordinates, scaled the same way as
    // the sizes.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x, y, scale);
  }
  // The scale factor is an integer in GTK but goes to the front-end as a number such as 2.0.
  if (command == "scale_factor") return Json(static_cast<double>(scale));
  if (command == "is_fullscreen") return Json(has_state(window, GDK_WINDOW_STATE_FULLSCREEN));
  if (command == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(window)));
  if (command == "is_minimized") return Json(has_state(window, GDK_WINDOW_STATE_ICONIFIED));
  if (command == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(window)));
  if (command == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (command == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(window)));
  if (command == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(window)));
  if (command == "theme") return Json(theme_of(widget));
  // The only command here that changes the window; it answers null once maximising or unmaximising
  // has been requested.
  if (command == "toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return Json(nullptr);
  }
  // An unknown command yields nullopt, which `handle` turns into an unanswered call.
  return std::nullopt;
}

}  // namespace

bool WindowPlugin::handle(std::string_view command, commands::Invocation& call,
                          const PluginCaller&) {
  // A missing main window rejects every command, even one this plug-in does not have.
  GtkWindow* window = shell_->main_window() ? shell_->main_window()->gtk_window() : nullptr;
  if (!window) {
    call.responder.reject("window not found");
    return true;
  }
  // The front-end names the window it asks about; only "main" exists.
  const commands::ArgReader args(command, call.payload);
  // An invalid "label" argument rejects the call with the reader's own error; an absent label
  // means the main window.
  auto label = args.optional_text("label");
  if (!label) {
    call.responder.reject(std::move(label).error());
    return true;
  }
  // Any label other than the main window's own rejects with the same text as a missing window.
  if (*label && **label != shell_->context().window.label) {
    call.responder.reject("window not found");
    return true;
  }
  auto answer = query(command, window);
  // Returning false leaves the call to the plug-in set, because `query` does not know the command.
  if (!answer) return false;
  call.responder.resolve(json::to_compact(*answer));
  return true;
}

bool WebviewPlugin::handle(std::string_view command, commands::Invocation& call,
                           const PluginCaller&) {
  // This plug-in has no other command; the rest fall through unanswered.
  if (command != "toggle_devtools") return false;
  WebKitWebView* view = shell_->main_window() ? shell_->main_window()->web_view() : nullptr;
  if (!view) {
    call.responder.reject("window not found");
    return true;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
  // Development builds have the developer tools; release builds leave them off.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // With developer extras off the call still resolves with null and nothing opens. Otherwise the
  // inspector closes when it already has a web view of its own, and opens when it does not.
  if (webkit_settings_get_enable_developer_extras(settings)) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
  }
  call.responder.resolve("null");
  return true;
}

}  // namespace brim::shell
