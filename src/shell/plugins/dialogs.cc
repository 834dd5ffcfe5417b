/*
 * Shows GTK message dialogs and native file choosers without blocking, and hands each result to a
 * callback once the user is done. Each show function puts its callback in a heap holder passed as
 * signal user data. The handler that finishes the dialog takes the holder back into a unique_ptr,
 * disconnects every handler carrying it, and only then calls the callback. Message dialogs finish
 * through their destroy signal, and file choosers through their response signal.
 */
#include "shell/plugins/dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

namespace brim::shell {

namespace {

// Heap holder for a message dialog's callback, shared by its response and destroy handlers and
// freed only by the destroy handler.
struct MessageDone {
  std::function<void()> done;
};

// Any response, including closing the dialog, just destroys it; the callback then runs from
// on_message_destroy, so it fires once whichever way the dialog ends.
void on_message_response(GtkDialog* dialog, gint, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the window "main" goes first and takes the dialog with it: the caller always hears.
void on_message_destroy(GtkWidget* dialog, gpointer data) {
  std::unique_ptr<MessageDone> done(static_cast<MessageDone*>(data));
  // Disconnecting before the callback leaves no handler holding the pointer that the unique_ptr
  // frees on return.
  g_signal_handlers_disconnect_by_data(dialog, data);
  if (done->done) done->done();
}

struct FileDone {
  FileDialogDone done;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDone> done(static_cast<FileDone*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The returned list and each filename belong to this code, so each name is copied and freed; a
    // cancel or any other non-accept response leaves paths empty.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
  }
  g_signal_handlers_disconnect_by_data(dialog, data);
  // Releases the reference from gtk_file_chooser_native_new, so the chooser is already released
  // when the callback runs last.
  g_object_unref(dialog);
  if (done->done) done->done(std::move(paths));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // An extension of "*" stays a match-all pattern; any other, such as "png", becomes "*.png".
      const std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// A folder opens the chooser there; a file path opens its folder with the file selected (or, for
// saving, its name filled in).
void apply_default_path(GtkFileChooser* chooser, const std::string& text, bool saving) {
  namespace fs = std::filesystem;
  // The error_code overloads make a missing or unreadable path report false instead of throwing.
  std::error_code error;
  const fs::path path(text);
  if (fs::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // For "/home/u/report.txt" the folder becomes "/home/u" when that folder exists; then saving
  // fills in "report.txt", while opening selects the file.
  if (path.has_parent_path() && fs::is_directory(path.parent_path(), error)) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  if (saving) {
    if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (path.is_absolute() && fs::exists(path, error)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

void show_file_dialog(GtkWindow* parent, const FileDialogOptions& options, bool saving,
                      FileDialogDone done) {
  // Saving wins over options.directory, so a save chooser never picks folders.
  const GtkFileChooserAction action = saving              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options.title.empty() ? nullptr : options.title.c_str();
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, parent, action, saving ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  } else {
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  }
  add_filters(chooser, options.filters);
  if (options.default_path) apply_default_path(chooser, *options.default_path, saving);
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), new FileDone{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void()> done) {
  const GtkMessageType type = options.kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING
                              : options.kind == MessageKind::kError ? GTK_MESSAGE_ERROR
                                                                    : GTK_MESSAGE_INFO;
  // The message goes through "%s" so percent signs in it are shown, not read as format directives;
  // the single button added below returns GTK_RESPONSE_OK.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", options.message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  auto* waiting = new MessageDone{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), waiting);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroy), waiting);
  gtk_widget_show(dialog);
}

void show_open_dialog(GtkWindow* parent, const FileDialogOptions& options, FileDialogDone done) {
  show_file_dialog(parent, options, false, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const FileDialogOptions& options, FileDialogDone done) {
  show_file_dialog(parent, options, true, std::move(done));
}

}  // namespace brim::shell
