// The front-end's permissions for plug-in commands, the opener's scope, and the pure pieces of
// the framework's default commands (paths, version order).
#include "shell/plugins/plugin_acl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/plugins/path_ops.h"
#include "shell/plugins/plugins.h"
#include "shell/updater/updater.h"

namespace brim::shell {
namespace {

// The caller the granted cases use. It is the main window, a page on the app's own origin, and a
// page id. Each refused case changes one of these three fields to show that the grant depends on
// all of them.
const PluginCaller kMain{"main", "brimapp://localhost/index.html", "page-1"};

// A grant needs both a listed command and this exact caller. The same granted command is refused
// from another window, from a remote page, from a host that only begins with localhost, or before
// any document URL exists.
TEST(PluginAcl, AllowsListedCommandsFromTheMainWindowsOwnContentOnly) {
  struct Case {
    const char* name;
    std::string command;
    PluginCaller caller;
    bool allowed;
  };
  // A command with no '|' part is refused outright. It is not read as a request for the whole
  // plug-in.
  const Case cases[] = {
      {"a granted plug-in command", "plugin:dialog|open", kMain, true},
      {"a default window query", "plugin:window|inner_size", kMain, true},
      {"toggling maximisation", "plugin:window|toggle_maximize", kMain, true},
      {"resizing the window", "plugin:window|set_size", kMain, false},
      {"closing the window", "plugin:window|close", kMain, false},
      {"the dialog's confirm", "plugin:dialog|confirm", kMain, false},
      {"an unknown plug-in", "plugin:shell|execute", kMain, false},
      {"no command part", "plugin:dialog", kMain, false},
      {"another window", "plugin:dialog|open", {"settings", kMain.url, "p"}, false},
      {"a remote page in the window",
       "plugin:deep-link|get_current",
       {"main", "http://127.0.0.1:8000/index.html", "p"},
       false},
      {"a look-alike origin",
       "plugin:deep-link|get_current",
       {"main", "brimapp://localhost.evil/index.html", "p"},
       false},
      {"no document yet", "plugin:app|version", {"main", "", "p"}, false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside this iteration. Without it the loop
    // would report only the shared line.
    SCOPED_TRACE(c.name);
    const auto refusal = plugin_call_refusal(c.command, c.caller);
    if (c.allowed) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      // The refusal text embeds the command exactly as given. An unknown plug-in and an ungranted
      // command of a known one therefore get the same form of message.
      EXPECT_EQ(refusal, "Command " + c.command + " not allowed by ACL");
    }
  }
  // The ten commands of the added plug-ins are all granted.
  for (const char* command :
       {"plugin:deep-link|get_current", "plugin:dialog|message", "plugin:dialog|open",
        "plugin:dialog|save", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
        "plugin:process|exit", "plugin:process|restart", "plugin:updater|check",
        "plugin:updater|download", "plugin:updater|download_and_install",
        "plugin:updater|install"}) {
    // Only the command varies here, and each one is checked from kMain.
    EXPECT_EQ(plugin_call_refusal(command, kMain), std::nullopt) << command;
  }
}

// The scope goes by scheme, and the scheme is matched regardless of case, so HTTPS passes. The
// form is strict: one slash after https:, a leading space or an empty string all fail. The app's
// own link scheme cannot be opened either.
TEST(PluginAcl, OpenerScopeHoldsMailPhoneAndWebLinksOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://example.com", true},
      {"HTTPS://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"brimvellion://auth/callback", false},
      {"ftp://example.com", false},
      {"https:/example.com", false},
      {"", false},
      {" https://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_scope_allows(c.url), c.allowed) << c.url;
  // The opener's refusal is the fixed prefix followed by the URL unchanged.
  EXPECT_EQ(url_not_allowed_text("file:///etc/passwd"),
            "Not allowed to open url file:///etc/passwd");
}

// Answers a call through a plug-in set and hands back the reply.
commands::Reply answer(const PluginSet& set, std::string name, nlohmann::json args,
                       const PluginCaller& caller) {
  // The responder writes into this local by reference. The helper therefore relies on set.answer
  // replying before it returns; otherwise the default Reply comes back.
  commands::Reply reply;
  commands::Invocation call;
  call.name = std::move(name);
  call.payload = std::move(args);
  call.responder = commands::Responder([&](commands::Reply r) { reply = std::move(r); });
  set.answer(std::move(call), caller);
  return reply;
}

// Permissions are checked before any plug-in is asked. A granted command with no plug-in to answer
// it still gets the ACL error, so the front-end always receives a reply.
TEST(PluginSet, ChecksThePermissionsBeforeAPluginAnswers) {
  PluginSet set;
  auto deep_link = std::make_unique<DeepLinkPlugin>(std::vector<std::string>{"brimvellion"});
  // The second entry of this argument list carries the registered scheme. get_current below
  // returns it as a one-element JSON array.
  deep_link->start({"brimvellion", "brimvellion://auth/callback?code=1"});
  set.add(std::move(deep_link));
  set.add(std::make_unique<AppInfoPlugin>("Brimvellion", "1.2.3", "com.brimvellion.desktop"));

  // Replies carry JSON text: an array of strings for the link, and a quoted string for the
  // identifier.
  EXPECT_EQ(answer(set, "plugin:deep-link|get_current", {}, kMain),
            commands::Reply::ok(R"(["brimvellion://auth/callback?code=1"])"));
  EXPECT_EQ(answer(set, "plugin:app|identifier", {}, kMain),
            commands::Reply::ok(R"("com.brimvellion.desktop")"));
  EXPECT_EQ(answer(set, "plugin:deep-link|get_current", {}, {"other", kMain.url, "p"}),
            commands::Reply::error("Command plugin:deep-link|get_current not allowed by ACL"));
  EXPECT_EQ(answer(set, "plugin:app|set_theme", {}, kMain),
            commands::Reply::error("Command plugin:app|set_theme not allowed by ACL"));
  // Granted, but no plug-in of this set answers it: still refused, never left hanging.
  EXPECT_EQ(answer(set, "plugin:dialog|open", {}, kMain),
            commands::Reply::error("Command plugin:dialog|open not allowed by ACL"));

  // A deep-link plug-in that was never started has no current link. It answers JSON null rather
  // than an empty array.
  PluginSet without_link;
  without_link.add(std::make_unique<DeepLinkPlugin>(std::vector<std::string>{"brimvellion"}));
  EXPECT_EQ(answer(without_link, "plugin:deep-link|get_current", {}, kMain),
            commands::Reply::ok("null"));
}

// These helpers work on text only and never touch the file system. "." and empty components are
// dropped, ".." removes the component before it, and a trailing slash goes except on the root.
TEST(PathOps, WorkOnPathTexts) {
  EXPECT_EQ(normalize_path("/a/./b/../c//d/"), "/a/c/d");
  // A path that cancels out completely becomes "." rather than the empty string.
  EXPECT_EQ(normalize_path("a/.."), ".");
  EXPECT_EQ(normalize_path("/"), "/");
  // The joined text is normalised, so "../x.png" cancels "projects".
  const std::vector<std::string> parts = {"/home/me", "projects", "../x.png"};
  EXPECT_EQ(join_paths(parts), "/home/me/x.png");
  const std::vector<std::string> relative = {"a", "b"};
  EXPECT_EQ(resolve_paths(relative, "/work"), "/work/a/b");
  // The base is used only when the joined path is relative. Here the absolute first part keeps
  // "/work" out.
  EXPECT_EQ(resolve_paths(parts, "/work"), "/home/me/x.png");
  EXPECT_EQ(path_dirname("/a/b/c.txt"), "/a/b");
  // The root has no parent. The extension is only the last suffix, without its dot. A suffix is
  // stripped from the basename only when it matches.
  EXPECT_FALSE(path_dirname("/").has_value());
  EXPECT_EQ(path_extname("/a/b/c.tar.gz"), "gz");
  EXPECT_FALSE(path_extname("/a/b/README").has_value());
  EXPECT_EQ(path_basename("/a/b/c.txt", std::nullopt), "c.txt");
  EXPECT_EQ(path_basename("/a/b/c.txt", ".txt"), "c");
  EXPECT_EQ(path_basename("/a/b/c.txt", ".png"), "c.txt");
  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
}

// The result is -1, 0 or 1, or nullopt when either text is not a full three-part version. Parts
// compare as numbers, so 9 < 26. A pre-release ranks below its release. Numeric identifiers
// compare as numbers (11 > 2), and an alphanumeric one ranks above a numeric one. Build metadata
// is ignored.
TEST(UpdaterVersions, OrderAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.1.26", "0.1.26", 0},
      {"0.1.27", "0.1.26", 1},
      {"0.2.0", "0.1.26", 1},
      {"0.1.9", "0.1.26", -1},
      {"1.0.0-beta.2", "1.0.0", -1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0-alpha", "1.0.0-1", 1},
      {"1.0.0+build.7", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"v1.0.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
  };
  // Each case prints both texts on failure, since one order is checked per case.
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

}  // namespace
}  // namespace brim::shell
