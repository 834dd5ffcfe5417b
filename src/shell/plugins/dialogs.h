// Native dialogs for the window "main": message dialogs (also the page's window.alert) and the
// open and save file choosers. Every dialog is shown without a nested main loop; its result
// arrives through `done` on the user-interface thread when the user closes it.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

typedef struct _GtkWindow GtkWindow;

namespace brim::shell {

enum class MessageKind { kInfo, kWarning, kError };

struct MessageDialogOptions {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::kInfo;
  std::string ok_label = "OK";
};

void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void()> done);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  bool multiple = false;   // open only
  bool directory = false;  // open only: choose folders
};

// The chosen paths; empty when the user cancelled.
using FileDialogDone = std::function<void(std::vector<std::string> paths)>;

void show_open_dialog(GtkWindow* parent, const FileDialogOptions& options, FileDialogDone done);
void show_save_dialog(GtkWindow* parent, const FileDialogOptions& options, FileDialogDone done);

}  // namespace brim::shell
