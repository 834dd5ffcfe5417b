// The compiled-in application context: identity, the window "main", the deep-link scheme and the
// embedded front-end. Nothing of it is read from disk.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/web/front_end_assets.h"

namespace brim::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Brimvellion";
  std::string url = "index.html";
  int width = 1280;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  bool resizable = true;
  // Files dropped onto the window become "brimvellion://drag-drop" events.
  bool drag_drop_enabled = true;
  // The web view keeps its browsing data.
  bool incognito = false;
};

struct AppContext {
  std::string product_name = "Brimvellion";
  std::string version;
  std::string identifier;
  WindowConfig window;
  // Links of these schemes are deep links; "Brimvellion Login" is the scheme's display name.
  std::vector<std::string> deep_link_schemes = {"brimvellion"};
  std::string deep_link_name = "Brimvellion Login";
  std::span<const EmbeddedFile> assets;
};

// Builds the context and checks the embedded table (it must hold the start page, and every
// file must decompress). Fails with the reason.
MsgResult<AppContext> application_context();

// Builds the context on a start-up thread with an 8 MiB stack while the calling thread waits.
// Fails with the whole line to report: "unable to create thread with 8MiB stack: {error}", or
// "the generated application context failed during its creation: {reason}".
MsgResult<AppContext> build_context_on_startup_thread();

}  // namespace brim::shell
