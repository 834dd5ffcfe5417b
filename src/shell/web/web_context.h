// src/shell/web: the web view's context and its two URL schemes, the embedded front-end, the asset
// protocol, the navigation policy, the script bridge and the events.
//
// The web view's context: where it keeps its data, and the application's two URL schemes.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "platform/asset_scope.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace brim::shell {

struct WebViewFolders {
  std::filesystem::path data;   // <app data>/webview
  std::filesystem::path cache;  // ${XDG_CACHE_HOME:-~/.cache}/com.brimvellion.desktop/webview
};

// Resolves both folders (creating nothing; the web view creates them when it writes).
MsgResult<WebViewFolders> webview_folders();

// A new context (owned by the caller, g_object_unref) that keeps its data in `folders`, serves
// the embedded front-end at brimapp://localhost/ and the files that `scope` allows at
// brimasset://localhost/. Both schemes are registered secure, CORS-enabled and local. `scope`
// must outlive the context. Every brimapp answer carries the front-end's content-security
// policy, without a service origin until `set_front_end_service` names one.
WebKitWebContext* create_web_context(const WebViewFolders& folders,
                                     const platform::AssetScope& scope);

// The service base URL that set-up checked: its origin joins the policy of later brimapp
// answers (user-interface thread).
void set_front_end_service(WebKitWebContext* context, std::string_view base_url);

}  // namespace brim::shell
