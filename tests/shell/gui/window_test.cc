// The desktop window with its web view: the start page, the command bridge, events, the asset
// protocol, second launches and the navigation policy. Every case runs in its own display and
// session bus (tests/support/gui_session.sh).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "brimvellion_version.h"
#include "shell/window/main_window.h"
#include "shell/window/shell.h"
#include "shell_harness.h"
#include "skill_library/download.h"
#include "skill_library/print_skill_error.h"
#include "support/fake_service_trickle.h"

namespace brim::testing {
namespace {

using nlohmann::json;

TEST(Window, ShowsTheStartPageWithTheNativeSidesReplies) {
  ShellHarness harness;
  const int status = harness.run([](ShellHarness& h) {
    // The page returns an object, which page parses into JSON fields.
    const auto shown = value_of(h.page(R"(
      return {
        title: document.title,
        product: document.getElementById("product").textContent,
        version: document.getElementById("version").textContent,
        ping: document.getElementById("ping").textContent,
        url: location.href,
        origin: location.origin,
      };)"));
    EXPECT_EQ(shown["title"], "Brimvellion");
    EXPECT_EQ(shown["product"], "Brimvellion");
    EXPECT_EQ(shown["version"], std::string(kBrimvellionVersion));
    EXPECT_EQ(shown["url"], "brimapp://localhost/index.html");
    // The page showed ping's reply as it came through the bridge.
    const auto reply = json::parse(shown["ping"].get<std::string>());
    EXPECT_EQ(reply["ok"], true);
    EXPECT_TRUE(reply["shell"].is_string());

    // The bridge itself answers.
    EXPECT_EQ(value_of(h.page("return await window.brimvellion.invoke('ping');")), reply);
    std::string url;
    // Read on the user-interface thread, since main_window belongs to it.
    h.on_ui([&](shell::Shell& shell) { url = shell.main_window()->url(); });
    EXPECT_EQ(url, "brimapp://localhost/index.html");
  });
  // run returns the application's exit status after the driver's final quit.
  EXPECT_EQ(status, 0);
  // The web view keeps its data in the application data folder.
  EXPECT_TRUE(std::filesystem::is_directory(harness.home().app_data()));
}

TEST(Window, ClosingItEndsTheApplicationWith0) {
  ShellHarness harness;
  // After the close the application ends by itself. The quit posted by run then finds no live
  // shell and does nothing.
  const int status = harness.run(
      [](ShellHarness& h) { h.on_ui([](shell::Shell& shell) { shell.main_window()->close(); }); });
  EXPECT_EQ(status, 0);
}

// The workers are waited for when the application ends; a Skill download among them is cancelled
// then rather than holding the end until its deadline (a minute for the catalog). The download
// runs through the application's own Skill Library, from a test server that trickles.
TEST(Window, ClosingItCancelsASkillDownloadThatWouldHoldTheEnd) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // A server that sends its response slowly, so the download is still running when the window
  // closes.
  FakeTrickleServer trickle(
      {FakeTrickleServer::Mode::kDrip, 100ms, std::string(4000, ' '), 2, "application/json"});
  // Shared so the promise outlives this scope for as long as the worker task holds its copy.
  auto result = std::make_shared<std::promise<SkillResult<std::string>>>();
  Clock::time_point closed;
  ShellHarness harness;
  const int status = harness.run([&](ShellHarness& h) {
    h.on_ui([&](shell::Shell& shell) {
      // The library is captured by value in the task, so it stays alive while the worker runs.
      const std::shared_ptr<SkillLibrary> library = shell.state()->skills;
      ASSERT_TRUE(shell.pool()
                      .spawn([library, result, url = trickle.base_url() + "/skills/catalog.json"] {
                        result->set_value(
                            http_get_limited(with_catalog_deadline(skill_download_client(*library)),
                                             url, kMaxSkillCatalogBytes,
                                             skill_codes::kCatalogUnavailable, kSkillCatalogLabel));
                      })
                      .has_value());
    });
    const Clock::time_point waited = Clock::now();
    // Waits up to 30 s for the download's connection, so the close below happens while the
    // download is running.
    while (trickle.connections() == 0 && Clock::now() - waited < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(trickle.connections(), 1) << "the download never began";
    // Taken right before the close, so took covers the shutdown, the waiting for workers and the
    // join of the driver.
    closed = Clock::now();
    h.on_ui([](shell::Shell& shell) { shell.main_window()->close(); });
  });
  const auto took = Clock::now() - closed;
  EXPECT_EQ(status, 0);
  auto downloaded = result->get_future();
  // A zero wait: the worker must have set the result already, since the workers were waited for
  // before run returned.
  ASSERT_EQ(downloaded.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(downloaded.get(), std::unexpected(SkillError{
                                  "skill_catalog_unavailable",
                                  "the download was cancelled because the program is ending"}));
  // The download adds at most 2 s; the rest is the window's own end on a busy machine.
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST(Bridge, InvokeResolvesWithTheReplyOrRejectsWithItsText) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    // settle turns each promise into {ok: value} or {error: reason}, so a rejection is reported as
    // data rather than failing the call.
    const auto outcome = value_of(h.page(R"(
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      const b = window.brimvellion;
      return {
        unknown: await settle(b.invoke("no_such_command")),
        plugin: await settle(b.invoke("plugin:window|set_size", { width: 10, height: 10 })),
        badArgs: await settle(b.invoke("open_project", { path: 5 })),
        version: await settle(b.invoke("plugin:app|version")),
        list: await settle(b.invoke("list_projects")),
        asset: b.convertFileSrc("/home/me/a b#1.png"),
      };)"));
    // An unknown command and a plugin command outside the allowed list are rejected with fixed
    // texts. An argument of the wrong type is only required to be rejected.
    EXPECT_EQ(outcome["unknown"], json({{"error", "Command no_such_command not found"}}));
    EXPECT_EQ(outcome["plugin"],
              json({{"error", "Command plugin:window|set_size not allowed by ACL"}}));
    EXPECT_TRUE(outcome["badArgs"].contains("error")) << outcome["badArgs"];
    EXPECT_EQ(outcome["version"], json({{"ok", std::string(kBrimvellionVersion)}}));
    EXPECT_EQ(outcome["list"], json({{"ok", json::array()}}));
    // convertFileSrc percent-encodes the whole path: "/" becomes %2F, the space %20 and "#" %23.
    EXPECT_EQ(outcome["asset"], "brimasset://localhost/%2Fhome%2Fme%2Fa%20b%231.png");
  });
}

TEST(Bridge, ListenAndEmitRoundTripAndRefuseBadNames) {
  // Only events named in watched_events get a native listener that records them.
  ShellHarness harness({.arguments = {"brimvellion"}, .watched_events = {"demo:round_trip/1"}});
  harness.run([](ShellHarness& h) {
    const auto outcome = value_of(h.page(R"(
      const b = window.brimvellion;
      const got = [];
      const unlisten = await b.listen("demo:round_trip/1", (e) => got.push(e));
      await b.emit("demo:round_trip/1", { title: "x", n: 1 });
      const afterEmit = got.length;
      await unlisten();
      await b.emit("demo:round_trip/1", "after unlisten");
      const refusals = [];
      for (const name of ["has space", "semi;colon", "quote\""]) {
        await b.listen(name, () => {}).then(() => refusals.push("listened"), (e) => refusals.push(e));
        await b.emit(name, 1).then(() => refusals.push("emitted"), (e) => refusals.push(e));
      }
      return { got, afterEmit, refusals };)"));
    // The event reached the page before the emit call was answered.
    EXPECT_EQ(outcome["afterEmit"], 1);
    EXPECT_EQ(outcome["got"],
              json::parse(R"([{"event":"demo:round_trip/1","payload":{"n":1,"title":"x"}}])"));
    // Three bad names, each refused once by listen and once by emit, make 6 refusals.
    ASSERT_EQ(outcome["refusals"].size(), 6u);
    for (const auto& refusal : outcome["refusals"]) {
      EXPECT_TRUE(refusal.get<std::string>().starts_with("Event name ")) << refusal;
    }
    // Native listeners hear the page's events too, also after the page stopped listening.
    EXPECT_EQ(h.wait_for_event("demo:round_trip/1", 2),
              (std::vector<std::string>{R"({"n":1,"title":"x"})", R"("after unlisten")"}));
  });
}

TEST(Bridge, EventPayloadsStayDataAndFollowTheirThreadsOrder) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    value_of(h.page(R"(
      window.seen = [];
      await window.brimvellion.listen("nasty", (e) => window.seen.push(e.payload));
      return true;)"));
    // Sent from another thread, the way the core's observer threads send.
    std::shared_ptr<commands::AppHandle> app;
    h.on_ui([&](shell::Shell& shell) { app = shell.app(); });
    // Emitted from a thread other than the user-interface thread; the join makes all three calls
    // finish before the page is read.
    std::thread sender([app] {
      // The first payload has quotes, a closing script tag and U+2028 that could break out of
      // injected script if they were not passed as data.
      app->emit_event("nasty",
                      R"({"title":"\"); window.pwned = 1; (\"","path":"/tmp/</script>é\u2028x"})");
      app->emit_event("nasty", "2");
      app->emit_event("nasty", "3");
    });
    sender.join();
    // An always-true predicate, used for one round trip through the user-interface queue before
    // the page is read.
    h.wait_until([](shell::Shell&) { return true; });
    const auto seen = value_of(h.page(R"(
      for (let i = 0; i < 200 && window.seen.length < 3; i++) await new Promise((r) => setTimeout(r, 10));
      return { seen: window.seen, pwned: window.pwned === undefined ? null : window.pwned };)"));
    EXPECT_EQ(seen["pwned"], nullptr);
    ASSERT_EQ(seen["seen"].size(), 3u);
    EXPECT_EQ(seen["seen"][0]["title"], "\"); window.pwned = 1; (\"");
    EXPECT_EQ(seen["seen"][0]["path"], "/tmp/</script>é\u2028x");
    EXPECT_EQ(seen["seen"][1], 2);
    EXPECT_EQ(seen["seen"][2], 3);
  });
}

TEST(Bridge, AReloadedPageGetsItsOwnEventsAndNoneOfTheOldOnes) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    // Two listeners in the old document, then a reload. The marker lets the loop below tell the
    // old document from the new one.
    value_of(h.page(R"(
      await window.brimvellion.listen("demo", () => {});
      await window.brimvellion.listen("demo", () => {});
      window.oldDocument = true;
      location.reload();
      return true;)"));
    // The new document listens as soon as its bridge exists, as a front-end does at start.
    bool listening = false;
    // Up to 300 tries 50 ms apart. A try returns false while the old document or a page not yet
    // ready is still there, and it listens only once thanks to window.got.
    for (int attempt = 0; attempt < 300 && !listening; ++attempt) {
      auto done = h.page(R"(
        if (window.oldDocument || document.body?.dataset.ready !== "true") return false;
        if (!window.got) {
          window.got = [];
          await window.brimvellion.listen("demo", (e) => window.got.push(e.payload));
        }
        return true;)");
      listening = done && *done == true;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening);
    std::size_t page_listeners = 0;
    h.on_ui([&](shell::Shell& shell) {
      shell.app()->emit_event("demo", R"("after reload")");
      page_listeners = shell.events().page_listener_count();
    });
    // Only the new document's listener is left; the old document's two are gone.
    EXPECT_EQ(page_listeners, 1u);
    EXPECT_EQ(value_of(h.page(R"(
      for (let i = 0; i < 200 && window.got.length < 1; i++) await new Promise((r) => setTimeout(r, 10));
      return window.got;)")),
              json::array({"after reload"}));
  });
}

TEST(AssetProtocol, GivesThePageScopeFilesWithRangesAndRefusesOthers) {
  ShellHarness harness;
  // The scope and both fetched paths are built from the same canonical root.
  const auto root = std::filesystem::canonical(harness.home().home());
  write_file(root / "project/assets/clip.bin", "0123456789abcdefghij");
  write_file(root / "secret.txt", "outside the scope");
  harness.run([&](ShellHarness& h) {
    h.on_ui([&](shell::Shell& shell) {
      shell.app()->asset_scope().allow_recursive(root / "project/assets");
    });
    // The paths are put into the script as JSON strings, so quoting in them cannot break the
    // script.
    const auto body = "const inside = " + json(root / "project/assets/clip.bin").dump() +
                      "; const outside = " + json(root / "secret.txt").dump() + ";" + R"(
      const b = window.brimvellion;
      const read = async (path, headers) => {
        try {
          const r = await fetch(b.convertFileSrc(path), { headers });
          return { status: r.status, range: r.headers.get("Content-Range"), text: await r.text() };
        } catch (e) {
          return { failed: String(e) };
        }
      };
      return {
        whole: await read(inside, {}),
        range: await read(inside, { Range: "bytes=10-14" }),
        outside: await read(outside, {}),
      };)";
    const auto outcome = value_of(h.page(body));
    EXPECT_EQ(outcome["whole"]["status"], 200) << outcome;
    EXPECT_EQ(outcome["whole"]["text"], "0123456789abcdefghij");
    // Range bytes 10-14 is inclusive, so 5 bytes of the 20-byte file: positions 10 to 14 are
    // "abcde", and the header reads "bytes 10-14/20".
    EXPECT_EQ(outcome["range"]["status"], 206) << outcome;
    EXPECT_EQ(outcome["range"]["range"], "bytes 10-14/20");
    EXPECT_EQ(outcome["range"]["text"], "abcde");
    // A refused file may show as a failed fetch or as status 403; either passes.
    EXPECT_TRUE(outcome["outside"].contains("failed") || outcome["outside"]["status"] == 403)
        << outcome;
    // The secret text must not appear anywhere in the outcome.
    EXPECT_EQ(outcome.dump().find("outside the scope"), std::string::npos);
  });
}

// A server on 127.0.0.1 that records the requests it gets and answers each with a page that
// tries to reach the command bridge.
class CountingServer {
 public:
  // The address has port 0, so the kernel chooses a free port, which getsockname then reads back.
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve wakes at least every 50 ms from poll, so it sees stop_ soon and the join does not hang.
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      // A timeout or an error just loops back to check stop_.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[512] = {};
      pollfd incoming{client, POLLIN, 0};
      // Waits up to 2 s for data and reads at most 511 bytes, keeping a final zero. A connection
      // that sends nothing leaves the buffer empty.
      if (::poll(&incoming, 1, 2000) > 0) (void)!::read(client, request, sizeof request - 1);
      {
        std::lock_guard lock(mutex_);
        // Only a non-empty request is recorded, and only its first line, up to the first CR or LF.
        if (request[0] != '\0') requests_.emplace_back(request, std::strcspn(request, "\r\n"));
      }
      // The page tries to invoke create_project through the bridge. An empty project list later
      // shows it never ran where the bridge exists.
      const std::string page =
          "<script>window.webkit.messageHandlers.brimvellion.postMessage(JSON.stringify("
          "{kind:'invoke',page:'x',call:1,cmd:'create_project',args:{}}));</script>";
      // Content-Length and Connection: close make each response complete on one connection.
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(Navigation, PagesOfOtherOriginsNeverLoadNextToTheBridge) {
  CountingServer server;
  ShellHarness harness;
  harness.run([&](ShellHarness& h) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    // Loads the other origin in four ways: a frame, a data frame, a link click and an assignment
    // to location. Then it waits for a frame of the page's own origin as a marker.
    const auto outcome = value_of(h.page("const origin = " + json(origin).dump() + ";" + R"(
      const frame = (src) => {
        const f = document.createElement("iframe");
        f.src = src;
        document.body.appendChild(f);
        return f;
      };
      frame(origin + "/frame");
      frame("data:text/html,<script>parent.postMessage('x','*')</script>");
      const link = document.createElement("a");
      link.href = origin + "/clicked";
      document.body.appendChild(link);
      link.click();
      window.location.href = origin + "/assigned";
      // A frame of our own, loaded once the loads above were decided.
      const own = frame("brimapp://localhost/index.html?framed");
      await new Promise((resolve) => { own.onload = resolve; });
      return {
        href: location.href,
        ownFrame: own.contentWindow.location.href,
        ownFrameBridge: own.contentWindow.brimvellion !== undefined,
      };)"));
    // Neither the link nor the assignment moved the top document.
    EXPECT_EQ(outcome["href"], "brimapp://localhost/index.html") << outcome;
    // Our own document in a frame gets no bridge: it is injected into the top frame only.
    EXPECT_EQ(outcome["ownFrame"], "brimapp://localhost/index.html?framed");
    EXPECT_EQ(outcome["ownFrameBridge"], false);
    // The window still talks to the same document.
    EXPECT_TRUE(value_of(h.page("return typeof window.brimvellion.invoke === 'function';")));
    // The web view may open a connection ahead of a navigation; no request is ever sent on it.
    EXPECT_EQ(server.requests(), std::vector<std::string>{}) << outcome;
    // No page of that origin ever made a project.
    EXPECT_EQ(value_of(h.page("return await window.brimvellion.invoke('list_projects');")),
              json::array());
    // The link the user clicked went to the system's handler instead.
    const auto opened = h.opener().opened();
    // The clicked link is expected among the URLs the recording opener got.
    EXPECT_NE(std::find(opened.begin(), opened.end(), origin + "/clicked"), opened.end());
  });
}

TEST(SecondLaunch, HandsItsSignInLinkToTheRunningInstance) {
  ShellHarness harness({.arguments = {"brimvellion"}, .watched_events = {"auth-callback"}});
  harness.run([&](ShellHarness& h) {
    const auto scratch = h.home().home() / "launches";
    // An empty map leaves the inherited environment as it is, display included.
    const std::map<std::string, std::optional<std::string>> with_display = {};
    const std::map<std::string, std::optional<std::string>> no_display = {
        {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    struct Case {
      const char* name;
      std::vector<std::string> arguments;
      // A reference to one of the two maps above, which outlive the cases array.
      const std::map<std::string, std::optional<std::string>>& env;
      // Cumulative: each case lists every payload expected since the start, not only its own.
      std::vector<std::string> events_after;  // every "auth-callback" so far
    };
    // The first three launches forward nothing. The sign-in link is forwarded. The upper-case
    // scheme with a query, launched without a display, is forwarded with a lower-case scheme.
    const Case cases[] = {
        {"no argument", {}, with_display, {}},
        {"26 characters", {"brimvellion://auth/callbac"}, with_display, {}},
        {"two arguments", {"brimvellion://auth/callback", "x"}, with_display, {}},
        {"the sign-in link",
         {"brimvellion://auth/callback"},
         with_display,
         {R"("brimvellion://auth/callback")"}},
        {"without a display",
         {"BRIMVELLION://auth/callback?code=7"},
         no_display,
         {R"("brimvellion://auth/callback")", R"("brimvellion://auth/callback?code=7")"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Every launch writes its stderr to the same scratch file, which each new launch truncates.
      const auto launch = launch_brimvellion(c.arguments, c.env, scratch);
      // A second launch is expected to exit with 0 whether or not it forwarded a link.
      EXPECT_EQ(launch.exit_code, 0) << launch.stderr_text;
      // A launch that forwards nothing leaves the list as it was; the next link shows that no
      // event of an earlier launch is still on its way (they travel in order).
      EXPECT_EQ(h.wait_for_event("auth-callback", c.events_after.size()), c.events_after);
    }
    bool window_alive = false;
    // After all five launches the first instance's window is still open.
    h.on_ui([&](shell::Shell& shell) { window_alive = shell.main_window()->alive(); });
    EXPECT_TRUE(window_alive);
  });
}

TEST(SignInLinkAtLaunch, IsForwardedByTheSetUpStep) {
  // The link is given to the harness's own application, not to a second launch.
  ShellHarness harness({.arguments = {"brimvellion", "brimvellion://auth/callback?state=s"},
                        .watched_events = {"auth-callback"}});
  harness.run([](ShellHarness& h) {
    EXPECT_EQ(h.wait_for_event("auth-callback", 1),
              std::vector<std::string>{R"("brimvellion://auth/callback?state=s")"});
  });
}

TEST(Executable, FatalStartFailuresEndWith101AndTheirLine) {
  TempDir home;
  // Points home and every XDG folder into a fresh temporary folder, so no case touches real user
  // data.
  const std::map<std::string, std::optional<std::string>> base = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
      {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
  };
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  const Case cases[] = {
      {"empty service origin",
       {{"PUBLIC_BRIMVELLION_API_URL", ""}},
       "Failed to setup app: error encountered during setup hook: invalid_base_url: backend base "
       "URL is invalid"},
      {"plain http to a private address",
       {{"PUBLIC_BRIMVELLION_API_URL", "http://192.168.1.20:8080"}},
       "Failed to setup app: error encountered during setup hook: invalid_base_url: plaintext "
       "backend URLs are permitted only on loopback"},
      // The base URL is checked before the web view's folders are made.
      {"an invalid base URL and no data folder",
       {{"PUBLIC_BRIMVELLION_API_URL", "ftp://example.com"},
        {"XDG_DATA_HOME", (home.path() / "a-file").string()}},
       "Failed to setup app: error encountered during setup hook: invalid_base_url: "},
      {"no data folder",
       {{"XDG_DATA_HOME", (home.path() / "a-file").string()}},
       "Failed to setup app: Could not create app data dir: "},
      {"no display",
       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
       "Brimvellion could not start: no display is available (neither DISPLAY nor "
       "WAYLAND_DISPLAY reaches a running display server)"},
      {"no session bus",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}},
       "Brimvellion could not start: no session bus to register with ("},
  };
  // A regular file, so a data folder set to this path cannot be created; written before the loop
  // so both cases that use it see it.
  write_file(home.path() / "a-file", "not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base;
    // The case's variables override the base; nullopt then unsets the variable in
    // launch_brimvellion.
    for (const auto& [name, value] : c.env) env[name] = value;
    const auto launch = launch_brimvellion({}, env, home.path());
    // Each fatal start failure must exit with 101, and stderr must contain the case's line as a
    // substring.
    EXPECT_EQ(launch.exit_code, 101);
    EXPECT_NE(launch.stderr_text.find(c.line), std::string::npos) << launch.stderr_text;
  }
  // GApplication's windowless service mode would swallow every later launch.
  const auto service = launch_brimvellion({"--gapplication-service"}, base, home.path());
  EXPECT_EQ(service.exit_code, 101);
  EXPECT_NE(service.stderr_text.find(
                "Brimvellion could not start: --gapplication-service is not supported"),
            std::string::npos)
      << service.stderr_text;
}

}  // namespace
}  // namespace brim::testing
