// The page's boundary: which scripts and frames reach the command channel, which clicks open
// links outside, what the front-end's documents may load, and that every call is answered.
// Every case runs in its own display and session bus (tests/support/gui_session.sh).
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "brimvellion_version.h"
#include "shell/window/main_window.h"
#include "shell/window/shell.h"
#include "shell_harness.h"

namespace brim::testing {
namespace {

using nlohmann::json;

// A visible message dialog of the application, if any (user-interface thread).
bool boundary_message_dialog_shown() {
  // Walks every top-level window without stopping early, so the answer is true as soon as any one
  // of them is a visible message dialog, wherever it sits in the list.
  GList* all = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* item = all; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      shown = true;
    }
  }
  // Frees only the list itself; the windows it names are left alone.
  g_list_free(all);
  return shown;
}

// A sandboxed frame and the top page each post create_project and a dialog message straight to the
// message handler. Passing means none of them was carried out: no folder appeared and no dialog
// was shown. Same-origin and about:blank frames must see no handler of their own.
TEST(PageBoundary, OnlyTheBridgeOfTheTopDocumentReachesTheChannel) {
  ShellHarness harness;
  // The folder handed to the page as parentDir; a project made by either direct post would be
  // created under it, so its absence afterwards shows that no create_project ran.
  const auto made = harness.home().home() / "pwn";
  harness.run([&](ShellHarness& h) {
    // A sandboxed frame (origin "null") tries the channel directly, and so does the page itself.
    const auto outcome = value_of(h.page("const parentDir = " + json(made.string()).dump() + ";" +
                                         R"(
      const post = (channel, call, cmd, args) => channel.postMessage(JSON.stringify(
          { kind: "invoke", page: "x", call, cmd, args }));
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      f.srcdoc = `<script>const ch = window.webkit.messageHandlers.brimvellion;
        ch.postMessage(JSON.stringify({kind:'invoke', page:'x', call:1, cmd:'create_project',
          args:{parentDir:${JSON.stringify(parentDir)}, name:'made-by-iframe'}}));
        ch.postMessage(JSON.stringify({kind:'invoke', page:'x', call:2, cmd:'plugin:dialog|message',
          args:{message:'from a sandboxed iframe'}}));<\/script>`;
      document.body.appendChild(f);
      let topPosted = "posted";
      try {
        const channel = window.webkit.messageHandlers.brimvellion;
        post(channel, 3, "create_project", { parentDir, name: "made-by-the-page" });
        post(channel, 4, "plugin:dialog|message", { message: "from the page" });
      } catch (error) {
        topPosted = "no channel";
      }
      // Frames of our own origin get no channel of their own either.
      const same = document.createElement("iframe");
      same.srcdoc = "<p>same origin</p>";
      const blank = document.createElement("iframe");
      blank.src = "about:blank";
      const loaded = (frame) => new Promise((resolve) => { frame.onload = resolve; });
      const waits = [loaded(same), loaded(blank)];
      document.body.append(same, blank);
      await Promise.all(waits);
      const channelOf = (w) => w.webkit && w.webkit.messageHandlers &&
          w.webkit.messageHandlers.brimvellion !== undefined;
      await new Promise((resolve) => setTimeout(resolve, 1000));
      return {
        topPosted,
        sameOrigin: channelOf(same.contentWindow),
        blank: channelOf(blank.contentWindow),
        // Reaching into the top document through `parent` is the page's own doing.
        parentBridge: typeof same.contentWindow.parent.brimvellion.invoke,
      };)"));
    // "no channel" means that touching the handler or posting through it threw in the top
    // document, so its two posts never left the page.
    EXPECT_EQ(outcome["topPosted"], "no channel") << outcome;
    // Checked as "not true" rather than "false": when the frame has no `webkit` object, channelOf
    // yields undefined, which is dropped from the JSON answer and reads back as null.
    EXPECT_NE(outcome["sameOrigin"], true) << outcome;
    EXPECT_NE(outcome["blank"], true) << outcome;
    // A frame of the page's own origin can still call the top document's bridge through `parent`;
    // the boundary lies at the raw handler, not at the bridge.
    EXPECT_EQ(outcome["parentBridge"], "function");
    // The top page's own bridge still works, and its listeners were kept.
    EXPECT_EQ(value_of(h.page("return (await window.brimvellion.invoke('ping')).ok;")), true);
    // Starts true, so the check fails if the user-interface thread never ran the probe.
    bool dialog = true;
    h.on_ui([&](shell::Shell&) { dialog = boundary_message_dialog_shown(); });
    EXPECT_FALSE(dialog);
    EXPECT_FALSE(std::filesystem::exists(made));
  });
}

// Driver thread: the window's web view and its window on the display, once realised.
GdkWindow* boundary_view_window(ShellHarness& h) {
  // Filled in on every try of the predicate, so after a timed-out wait it holds whatever was last
  // seen, possibly null or not yet viewable.
  GdkWindow* window = nullptr;
  h.wait_until([&](shell::Shell& shell) {
    auto* view = shell.main_window()->web_view();
    window = view ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
    // Viewable means the window and all its ancestors are mapped, so a click sent to it can land.
    return window != nullptr && gdk_window_is_viewable(window);
  });
  return window;
}

// A click of the first button at (x, y) of the X window `window`, through the display server as
// the user's own (driver thread).
bool boundary_click(unsigned long window, int x, int y) {
  // With --window, the coordinates are relative to that X window, and --sync waits until the
  // pointer has arrived before clicking. Button 1 is the first button.
  const std::string command = "xdotool mousemove --sync --window " + std::to_string(window) + " " +
                              std::to_string(x) + " " + std::to_string(y) + " click 1";
  // True only when the command could run and xdotool exited with status 0, for example not when
  // xdotool is missing.
  return std::system(command.c_str()) == 0;
}

// Timer-driven a.click() and window.open calls must open nothing. A click sent through the X
// server onto a link must open exactly that link.
TEST(PageBoundary, OnlyAUsersClickOpensALinkOutside) {
  ShellHarness harness;
  harness.run([&](ShellHarness& h) {
    // Clicks by a script without any input: from a page timer, long after the native side's
    // own script (which counts as a gesture) has ended.
    value_of(h.page(R"(
      for (const href of ["https://example.test/timer", "mailto:timer@example.test",
                          "tel:+100"]) {
        const a = document.createElement("a");
        a.href = href;
        a.textContent = href;
        document.body.appendChild(a);
        setTimeout(() => a.click(), 1200);
      }
      setTimeout(() => window.open("https://example.test/opened"), 1200);
      return true;)"));
    // Covers the 1200 ms timers plus a margin, so any open they caused would already be recorded
    // by the opener.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The fake opener records each URL the shell hands outside; an empty list means none of the
    // four script-made attempts got through.
    EXPECT_EQ(h.opener().opened(), std::vector<std::string>{});

    // A real click of the user on a link.
    value_of(h.page(R"(
      const a = document.createElement("a");
      a.href = "https://example.test/clicked";
      a.textContent = "clicked";
      a.style.cssText = "position:fixed;left:0;top:0;width:300px;height:200px;display:block;" +
                        "z-index:10;background:#eee";
      document.body.appendChild(a);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return true;)"));
    // The link was placed before this, and two animation frames were awaited so that it is laid
    // out and painted before the click.
    GdkWindow* window = boundary_view_window(h);
    ASSERT_NE(window, nullptr);
    unsigned long xid = 0;
    // The X id is read on the user-interface thread, where GDK calls belong; the driver thread
    // only passes it on to xdotool.
    h.on_ui([&](shell::Shell&) { xid = gdk_x11_window_get_xid(window); });
    // (100, 100) falls inside the fixed 300×200 link at the view's top-left corner.
    ASSERT_TRUE(boundary_click(xid, 100, 100));
    EXPECT_TRUE(h.wait_until([&](shell::Shell&) { return !h.opener().opened().empty(); }));
    // Exactly one URL: the user's click opened its link, and the earlier timer clicks still opened
    // nothing.
    EXPECT_EQ(h.opener().opened(), std::vector<std::string>{"https://example.test/clicked"});
  });
}

TEST(PageBoundary, FrontEndDocumentsLoadNothingFromFilesOrTheNetwork) {
  ShellHarness harness;
  const auto root = std::filesystem::canonical(harness.home().home());
  // Each file leaves a trace only if it is loaded: the scripts set window.fromFile, and the
  // stylesheet sets an outline colour.
  write_file(root / "Downloads/x.js", "window.fromFile = 'script';");
  write_file(root / "Downloads/m.js", "window.fromFile = 'module';");
  write_file(root / "Downloads/x.css", "html { outline-color: rgb(1, 2, 3); }");
  harness.run([&](ShellHarness& h) {
    const auto outcome = value_of(
        h.page("const dir = " + json("file://" + (root / "Downloads").string()).dump() + ";" + R"(
      const violations = [];
      document.addEventListener("securitypolicyviolation",
                                (e) => violations.push(e.effectiveDirective));
      const settle = (element) => new Promise((resolve) => {
        element.onload = () => resolve("loaded");
        element.onerror = () => resolve("refused");
        setTimeout(() => resolve("no answer"), 3000);
      });
      const script = document.createElement("script");
      script.src = dir + "/x.js";
      const scriptDone = settle(script);
      document.head.appendChild(script);
      const style = document.createElement("link");
      style.rel = "stylesheet";
      style.href = dir + "/x.css";
      const styleDone = settle(style);
      document.head.appendChild(style);
      const imported = await import(dir + "/m.js").then(() => "loaded", () => "refused");
      const image = new Image();
      const imageDone = settle(image);
      image.src = "http://127.0.0.1:9/x.png";
      const fetched = await fetch("http://127.0.0.1:9/", { mode: "no-cors" })
          .then(() => "loaded", () => "refused");
      let socket = "opened";
      try {
        new WebSocket("ws://127.0.0.1:9/");
      } catch (error) {
        socket = "refused";
      }
      const own = await fetch("/index.html");
      const result = {
        script: await scriptDone,
        style: await styleDone,
        imported,
        image: await imageDone,
        fetched,
        fromFile: window.fromFile === undefined ? null : window.fromFile,
        outline: getComputedStyle(document.documentElement).outlineColor,
        policy: own.headers.get("Content-Security-Policy"),
      };
      await new Promise((resolve) => setTimeout(resolve, 200));
      result.violations = violations;
      result.socket = socket;
      return result;)"));
    // settle answers "no answer" after 3000 ms; "refused" means onerror really fired, not that the
    // load merely hung.
    EXPECT_EQ(outcome["script"], "refused") << outcome;
    EXPECT_EQ(outcome["style"], "refused") << outcome;
    EXPECT_EQ(outcome["imported"], "refused") << outcome;
    // Null means neither the classic script nor the module ever ran.
    EXPECT_EQ(outcome["fromFile"], nullptr) << outcome;
    // The computed outline colour must not be the one from the file stylesheet.
    EXPECT_NE(outcome["outline"], "rgb(1, 2, 3)") << outcome;
    EXPECT_EQ(outcome["image"], "refused") << outcome;
    EXPECT_EQ(outcome["fetched"], "refused") << outcome;
    // The reported directives are searched as one text, so a reported "script-src-elem" also
    // satisfies the "script-src" check.
    const auto violations = outcome["violations"].dump();
    for (const char* directive : {"script-src", "style-src", "img-src", "connect-src"}) {
      EXPECT_NE(violations.find(directive), std::string::npos) << directive << " " << outcome;
    }
    // The service that set-up checked is the one origin outside that may be reached.
    const std::string policy = outcome["policy"].is_string() ? outcome["policy"] : "";
    // The policy must deny everything by default and allow scripts only from the application's own
    // scheme.
    EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src brimapp:")) << policy;
    EXPECT_NE(policy.find("connect-src brimapp: brimasset: https://api.brimvellion.com;"),
              std::string::npos)
        << policy;
    // The stand-in page and the bridge work under the policy.
    EXPECT_EQ(value_of(h.page("return document.getElementById('version').textContent;")),
              std::string(kBrimvellionVersion));
    EXPECT_EQ(value_of(h.page("return (await window.brimvellion.invoke('ping')).ok;")), true);
  });
}

// A lone high surrogate, an array nested 200 deep and an event carrying a lone surrogate must each
// be rejected with an error. None may be left pending past 5000 ms, and a later plain call must
// still work.
TEST(PageBoundary, EveryCallIsAnsweredEvenWhenItsArgumentsAreRefused) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    const auto outcome = value_of(h.page(R"(
      const settle = (p) => Promise.race([
        p.then((v) => ({ ok: v }), (e) => ({ error: e })),
        new Promise((resolve) => setTimeout(() => resolve({ pending: true }), 5000)),
      ]);
      let deep = [];
      for (let i = 0; i < 200; i++) deep = [deep];
      const b = window.brimvellion;
      return {
        // Text cut at a length limit in the middle of an emoji.
        surrogate: await settle(b.invoke("ping", { title: "\ud83d" })),
        deep: await settle(b.invoke("ping", { deep })),
        emitted: await settle(b.emit("demo", "\ud83d")),
        after: await settle(b.invoke("ping")),
      };)"));
    for (const char* name : {"surrogate", "deep", "emitted"}) {
      const auto& settled = outcome[name];
      // Asserted first, so the string read below never meets an "ok" or "pending" outcome.
      ASSERT_TRUE(settled.contains("error")) << name << " " << outcome;
      EXPECT_TRUE(settled["error"].get<std::string>().starts_with("Malformed command line: "))
          << name << " " << outcome;
    }
    // The first "ok" is settle's wrapper; the second is the field of ping's own reply.
    EXPECT_EQ(outcome["after"]["ok"]["ok"], true) << outcome;
  });
}

TEST(PageBoundary, AnswersShowTheirContentType) {
  ShellHarness harness;
  const auto root = std::filesystem::canonical(harness.home().home());
  // The bytes are not a PNG, so an image/png answer cannot come from them.
  write_file(root / "project/assets/pic.png", "not really a picture");
  harness.run([&](ShellHarness& h) {
    h.on_ui([&](shell::Shell& shell) {
      // Must run before the page fetches, or the converted asset URL lies outside the allowed
      // scope.
      shell.app()->asset_scope().allow_recursive(root / "project/assets");
    });
    const auto outcome =
        value_of(h.page("const pic = " + json(root / "project/assets/pic.png").dump() + ";" + R"(
      const typeOf = async (url) => {
        const r = await fetch(url);
        return { header: r.headers.get("Content-Type"), blob: (await r.blob()).type };
      };
      return {
        page: await typeOf("/index.html"),
        script: await typeOf("/assets/start.js"),
        asset: await typeOf(window.brimvellion.convertFileSrc(pic)),
      };)"));
    // Both the header and the type of the Blob built from the answer are checked.
    EXPECT_EQ(outcome["page"]["header"], "text/html") << outcome;
    EXPECT_EQ(outcome["page"]["blob"], "text/html") << outcome;
    // Only the ending is checked, so either text/javascript or application/javascript passes.
    EXPECT_TRUE(outcome["script"]["header"].get<std::string>().ends_with("javascript")) << outcome;
    EXPECT_EQ(outcome["asset"]["header"], "image/png") << outcome;
    EXPECT_EQ(outcome["asset"]["blob"], "image/png") << outcome;
  });
}

// The menu holds navigation items, separators at the edges and in a pair, link items and inspect.
// After filtering, only spelling, cut, copy, one separator, paste and select-all must remain. Edge
// separators are dropped and the doubled pair becomes one.
TEST(PageBoundary, TheContextMenuKeepsOnlyEditingItems) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    std::vector<int> kept;
    h.on_ui([&](shell::Shell&) {
      WebKitContextMenu* menu = webkit_context_menu_new();
      for (const auto action :
           {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
            WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD}) {
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
      }
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      for (const auto action :
           {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_CUT,
            WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW}) {
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
      }
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      for (const auto action :
           {WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
            WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}) {
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
      }
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      shell::keep_editing_items(menu);
      // Read after filtering; a separator has no stock action, so it is recorded as -1.
      for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
        kept.push_back(webkit_context_menu_item_is_separator(entry)
                           ? -1
                           : static_cast<int>(webkit_context_menu_item_get_stock_action(entry)));
      }
      // Released on the user-interface thread once its items have been read.
      g_object_unref(menu);
    });
    // The two middle separators collapse into the one -1, and the leading and trailing separators
    // are gone along with the items around them.
    EXPECT_EQ(kept, (std::vector<int>{
                        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                        WEBKIT_CONTEXT_MENU_ACTION_COPY, -1, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  });
}

}  // namespace
}  // namespace brim::testing
