/*
 * Opens links and reveals files through GIO. open_url hands the text to the default handler for
 * its scheme; reveal_item turns the path into a file URI, asks the session bus's file manager
 * service to show it, and opens the parent folder with the default handler when that call fails.
 * Failures carry GError's message, or a fixed text when GError gives none.
 */
#include "app/glib/system_opener.h"

#include <gio/gio.h>

#include <string>

namespace brim {

namespace {

// Owns a GError and turns it into its message.
std::string take_message(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  // The error is freed here, so callers must not touch it afterwards; a null error or message
  // yields the fallback.
  std::string message = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return message;
}

MsgResult<void> launch_default(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    return std::unexpected(take_message(error, "no application handles this link"));
  }
  return {};
}

MsgResult<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_message(error, "the path cannot be written as a link"));
  std::string out(uri);
  g_free(uri);
  return out;
}

// Asks the session's file manager to show the entry selected. False when no file manager
// offers the service (or the session bus is unreachable).
bool show_with_file_manager(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // Blocks for up to 5000 ms; a missing service, a timeout or an error reply all give null, and
  // their cause is discarded.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

MsgResult<void> SystemOpener::open_url(std::string_view url) {
  // Copied so that GIO gets a NUL-terminated string, which a string_view need not be.
  const std::string text(url);
  return launch_default(text.c_str());
}

MsgResult<void> SystemOpener::reveal_item(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string uri, file_uri(path));
  if (show_with_file_manager(uri)) return {};
  // For example, /home/u/a.txt falls back to opening /home/u.
  ASSIGN_OR_RETURN(std::string folder, file_uri(path.parent_path()));
  return launch_default(folder.c_str());
}

}  // namespace brim
