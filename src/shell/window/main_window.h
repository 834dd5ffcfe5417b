// The window "main": a GTK window holding the web view of the embedded front-end, with the
// command bridge injected into the top frame of brimapp documents (its message channel in a
// script world of its own), the navigation policy, the context menu and the handling of dropped
// files.
//
// User-interface thread only. The object outlives its GTK window: once the window is destroyed,
// scripts and requests to it are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/window/app_context.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitContextMenu WebKitContextMenu;

namespace brim::shell {

class MainWindow {
 public:
  struct Hooks {
    // A bridge message (JSON text) from the channel's script world of the top document, when
    // that document is the embedded front-end's.
    std::function<void(std::string message)> on_message;
    // The page finished loading.
    std::function<void()> on_loaded;
    // A link the user followed that belongs to the system's handler.
    std::function<void(std::string url)> open_outside;
    // Files were dropped: the "brimvellion://drag-drop" payload.
    std::function<void(std::string payload)> on_drop;
  };

  // Creates the window, shows it and starts loading the start page. Fails when the web view
  // cannot be created.
  static MsgResult<std::unique_ptr<MainWindow>> create(GtkApplication* application,
                                                       WebKitWebContext* context,
                                                       const WindowConfig& config, Hooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Runs `script` in the top document, in the script world `world` (empty: the page's own);
  // its result is ignored.
  void run_script(const std::string& script, std::string_view world = {});

  // Runs `body` as the body of an async function in the top document, in the script world
  // `world` (empty: the page's own), and hands back its result as JSON text ("null" for
  // undefined) or the script's error.
  void call_async_function(const std::string& body,
                           std::function<void(MsgResult<std::string>)> done,
                           std::string_view world = {});

  // The top document's URL ("" before the first load, or once the window is gone).
  std::string url() const;
  bool alive() const;
  // Shows the window and gives it the keyboard focus.
  void present();
  // Closes the window as its close button would.
  void close();
  // The GTK window and its web view; null once the window is gone.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Leaves only the editing items of the web view's context menu (cut, copy, paste, select all
// and spelling suggestions), without separators at either end or two in a row.
void keep_editing_items(WebKitContextMenu* menu);

}  // namespace brim::shell
