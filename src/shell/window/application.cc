// ShellBuilder::run: the single-instance application on GIO and GTK.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "common/fatal.h"
#include "shell/window/shell.h"
#include "shell/window/x_errors.h"

namespace brim::shell {

namespace {

std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  return arguments;
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                    gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (g_application_command_line_get_is_remote(command_line)) {
    const char* cwd = g_application_command_line_get_cwd(command_line);
    shell->second_instance(command_line_arguments(command_line), cwd ? cwd : "");
    return 0;
  }
  shell->start(application);
  return 0;
}

// The process's arguments as C strings that GTK may rearrange.
struct Argv {
  explicit Argv(const std::vector<std::string>& arguments) : storage(arguments) {
    for (auto& argument : storage) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(storage.size());
    argv = pointers.data();
  }
  std::vector<std::string> rest() const {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  int argc = 0;
  char** argv = nullptr;
};

// One instance per user needs the session bus: without one, GIO would quietly run every launch
// as an instance of its own.
void register_or_die(GApplication* application) {
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    fatal_exit(fmt::format("Brimvellion could not start: no session bus to register with ({})",
                           take_message(error)));
  }
  if (!g_application_get_dbus_connection(application)) {
    fatal_exit(
        "Brimvellion could not start: no session bus to register with (DBUS_SESSION_BUS_ADDRESS "
        "reaches no bus)");
  }
}

// The embedded application icon (data/com.brimvellion.desktop.svg, app_icon.S).
extern "C" const char brim_app_icon_svg[];
extern "C" const char brim_app_icon_svg_end[];

// The icon of windows that have none of their own from the icon theme: the one built in, so that
// a build run in place has one too.
void set_built_in_window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
  if (!loader) return;  // no SVG loader: the icon theme's alone
  const auto size = static_cast<gsize>(brim_app_icon_svg_end - brim_app_icon_svg);
  // A write that fails closes the loader itself.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(brim_app_icon_svg), size,
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

// GApplication's own "--gapplication-service" would start a primary without a window that
// takes every later launch: refused. Options end at "--".
bool asks_for_gapplication_service(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") return false;
    if (arguments[i] == "--gapplication-service") return true;
  }
  return false;
}

}  // namespace

int ShellBuilder::run(const AppContext& context, ShellOptions options) {
  if (asks_for_gapplication_service(options.arguments)) {
    fatal_exit("Brimvellion could not start: --gapplication-service is not supported");
  }
  // The program's name is the application id: GDK names its windows' class (WM_CLASS) after
  // it, which is what docks match to the desktop entry.
  g_set_prgname(context.identifier.c_str());
  Argv args(options.arguments);
  // A GtkApplication's own start-up ends the process with status 1 when there is no display,
  // so ask GTK first.
  const bool display = gtk_init_check(&args.argc, &args.argv);
  options.arguments = args.rest();
  if (display) {
    install_x_error_handler();
    set_built_in_window_icon();
  }

  if (!display) {
    GApplication* application =
        g_application_new(context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    register_or_die(application);
    if (!g_application_get_is_remote(application)) {
      fatal_exit(
          "Brimvellion could not start: no display is available (neither DISPLAY nor "
          "WAYLAND_DISPLAY reaches a running display server)");
    }
    // Hands the arguments and working directory over to the running instance.
    const int status = g_application_run(application, args.argc, args.argv);
    g_object_unref(application);
    return status;
  }

  GtkApplication* application =
      gtk_application_new(context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  int status = 0;
  {
    Shell shell(context, std::move(options), std::move(plugins_), std::move(setup_),
                std::move(invoke_));
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &shell);
    register_or_die(G_APPLICATION(application));
    status = g_application_run(G_APPLICATION(application), args.argc, args.argv);
    g_signal_handlers_disconnect_by_data(application, &shell);
  }
  g_object_unref(application);
  return status;
}

}  // namespace brim::shell
