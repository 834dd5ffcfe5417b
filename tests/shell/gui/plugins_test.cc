// The plug-in commands through the page of the window "main": the permissions, the opener, the
// deep link that opened the application, events, window queries, native dialogs (driven under
// Xvfb), the page's own alert and confirm, process exit and the updater against its fake server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "fixtures/update_fixtures.h"
#include "platform/child_process.h"
#include "shell/window/main_window.h"
#include "shell/window/shell.h"
#include "shell_harness.h"
#include "support/forked_child.h"

namespace brim::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The page's settled outcomes of `calls`, an object of named invoke(...) expressions.
std::string settle_all(const std::string& calls) {
  return R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
    const b = window.brimvellion;
    const calls = )" +
         calls + R"(;
    const out = {};
    for (const [name, call] of Object.entries(calls)) out[name] = await settle(call());
    return out;)";
}

// User-interface thread: the first shown top-level window of `type`, or null.
GtkWidget* shown_window(GType type) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = all; item && !found; item = item->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
        gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(all);
  return found;
}

// Driver thread: waits for a shown window of `type` and runs `answer` on it.
bool answer_dialog(ShellHarness& h, GType type, const std::function<void(GtkWidget*)>& answer) {
  if (!h.wait_until([type](shell::Shell&) { return shown_window(type) != nullptr; })) return false;
  h.on_ui([&](shell::Shell&) { answer(shown_window(type)); });
  return true;
}

// Driver thread: selects `file` in the shown file chooser and accepts it. The chooser may drop a
// selection made while its folder still loads, so the file is selected again until it holds.
bool choose_file(ShellHarness& h, const fs::path& file) {
  const bool chosen = h.wait_until([&](shell::Shell&) {
    auto* chooser = GTK_FILE_CHOOSER(shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG));
    if (!chooser) return false;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    const bool holds = g_slist_length(files) == 1 && file == static_cast<const char*>(files->data);
    g_slist_free_full(files, g_free);
    if (!holds) gtk_file_chooser_select_filename(chooser, file.c_str());
    return holds;
  });
  if (!chosen) return false;
  h.on_ui([](shell::Shell&) {
    gtk_dialog_response(GTK_DIALOG(shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG)),
                        GTK_RESPONSE_ACCEPT);
  });
  return true;
}

TEST(PluginCommands, RefusedUnlessGrantedAndWithinTheOpenersScope) {
  ShellHarness harness;
  const auto folder = fs::canonical(harness.home().home());
  harness.run([&](ShellHarness& h) {
    int width_before = 0;
    h.on_ui([&](shell::Shell& shell) {
      gtk_window_get_size(shell.main_window()->gtk_window(), &width_before, nullptr);
    });
    const auto outcome = value_of(h.page(settle_all(R"({
      resize: () => b.invoke("plugin:window|set_size", { value: { Physical: { width: 400, height: 300 } } }),
      confirm: () => b.invoke("plugin:dialog|confirm", { message: "Sure?" }),
      fileUrl: () => b.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }),
      webUrl: () => b.invoke("plugin:opener|open_url", { url: "https://example.com/help" }),
      mailUrl: () => b.invoke("plugin:opener|open_url", { url: "mailto:help@example.com" }),
      relative: () => b.invoke("plugin:opener|reveal_item_in_dir", { path: "a/b.png" }),
      missing: () => b.invoke("plugin:opener|reveal_item_in_dir", { path: "/no/such/file.png" }),
      existing: () => b.invoke("plugin:opener|reveal_item_in_dir", { paths: [)" +
                                                    json(folder.string()).dump() + R"(] }),
      identifier: () => b.invoke("plugin:app|identifier"),
      title: () => b.invoke("plugin:window|title", { label: "main" }),
      otherWindow: () => b.invoke("plugin:window|title", { label: "settings" }),
      resizable: () => b.invoke("plugin:window|is_resizable"),
      join: () => b.invoke("plugin:path|join", { paths: ["/a", "b", "../c.png"] }),
    })")));
    EXPECT_EQ(outcome["resize"],
              json({{"error", "Command plugin:window|set_size not allowed by ACL"}}));
    EXPECT_EQ(outcome["confirm"],
              json({{"error", "Command plugin:dialog|confirm not allowed by ACL"}}));
    EXPECT_EQ(outcome["fileUrl"], json({{"error", "Not allowed to open url file:///etc/passwd"}}));
    EXPECT_EQ(outcome["webUrl"], json({{"ok", nullptr}}));
    EXPECT_EQ(outcome["mailUrl"], json({{"ok", nullptr}}));
    EXPECT_EQ(outcome["relative"],
              json({{"error", "Could not reveal item: the path must be absolute"}}));
    EXPECT_EQ(outcome["missing"],
              json({{"error", "Could not reveal item: No such file or directory (os error 2)"}}));
    // The checks passed and the opener was asked (the tests' opener refuses to show anything).
    EXPECT_EQ(outcome["existing"], json({{"error", "Could not reveal item: not in tests"}}));
    EXPECT_EQ(outcome["identifier"], json({{"ok", "com.brimvellion.desktop"}}));
    EXPECT_EQ(outcome["title"], json({{"ok", "Brimvellion"}}));
    EXPECT_EQ(outcome["otherWindow"], json({{"error", "window not found"}}));
    EXPECT_EQ(outcome["resizable"], json({{"ok", true}}));
    EXPECT_EQ(outcome["join"], json({{"ok", "/a/c.png"}}));
    EXPECT_EQ(h.opener().opened(),
              (std::vector<std::string>{"https://example.com/help", "mailto:help@example.com"}));
    int width_after = 0;
    h.on_ui([&](shell::Shell& shell) {
      gtk_window_get_size(shell.main_window()->gtk_window(), &width_after, nullptr);
    });
    EXPECT_EQ(width_after, width_before);
  });
}

TEST(PluginCommands, GetCurrentAnswersTheLinkTheApplicationWasOpenedWith) {
  ShellHarness with_link(
      {.arguments = {"brimvellion", "brimvellion://auth/callback?code=5"}, .watched_events = {}});
  with_link.run([](ShellHarness& h) {
    EXPECT_EQ(
        value_of(h.page("return await window.brimvellion.invoke('plugin:deep-link|get_current');")),
        json::array({"brimvellion://auth/callback?code=5"}));
  });
  ShellHarness without_link;
  without_link.run([](ShellHarness& h) {
    EXPECT_EQ(
        value_of(h.page("return await window.brimvellion.invoke('plugin:deep-link|get_current');")),
        nullptr);
  });
}

TEST(PluginCommands, EventEmitReachesTheBridgesListeners) {
  ShellHarness harness({.arguments = {"brimvellion"}, .watched_events = {"demo:saved"}});
  harness.run([](ShellHarness& h) {
    const auto outcome = value_of(h.page(R"(
      const b = window.brimvellion;
      const got = [];
      await b.listen("demo:saved", (e) => got.push(e));
      await b.invoke("plugin:event|emit", { event: "demo:saved", payload: { n: 1 } });
      await b.invoke("plugin:event|emit_to", { target: "main", event: "demo:saved", payload: 2 });
      await b.invoke("plugin:event|emit_to", { target: "elsewhere", event: "demo:saved", payload: 3 });
      for (let i = 0; i < 200 && got.length < 2; i++) await new Promise((r) => setTimeout(r, 10));
      const bad = await b.invoke("plugin:event|emit", { event: "bad name", payload: 1 })
          .then(() => "emitted", (e) => e);
      return { got, bad };)"));
    EXPECT_EQ(outcome["got"], json::parse(R"([{"event":"demo:saved","payload":{"n":1}},
                                             {"event":"demo:saved","payload":2}])"));
    EXPECT_TRUE(outcome["bad"].get<std::string>().starts_with("Event name ")) << outcome["bad"];
    EXPECT_EQ(h.wait_for_event("demo:saved", 2), (std::vector<std::string>{R"({"n":1})", "2"}));
  });
}

TEST(Dialogs, OpenSaveAndMessageAnswerWhenTheUserIsDone) {
  ShellHarness harness;
  const auto folder = fs::canonical(harness.home().home()) / "pictures";
  write_file(folder / "a.png", "a");
  write_file(folder / "b.txt", "b");
  harness.run([&](ShellHarness& h) {
    const std::string where = json(folder.string()).dump();
    // Open: the dialog shows the given folder and title; the page waits for the choice.
    value_of(
        h.page("window.opened = window.brimvellion.invoke('plugin:dialog|open', {options: {"
               "title: 'Pick a picture', defaultPath: " +
               where + ", filters: [{name: 'Images', extensions: ['png']}]}}); return true;"));
    std::string title;
    ASSERT_TRUE(answer_dialog(h, GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* dialog) {
      title = gtk_window_get_title(GTK_WINDOW(dialog));
    }));
    EXPECT_EQ(title, "Pick a picture");
    ASSERT_TRUE(choose_file(h, folder / "a.png"));
    EXPECT_EQ(value_of(h.page("return await window.opened;")), (folder / "a.png").string());

    // Cancelled (and no options at all): null.
    value_of(
        h.page("window.opened = window.brimvellion.invoke('plugin:dialog|open'); return true;"));
    ASSERT_TRUE(answer_dialog(h, GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkWidget* dialog) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }));
    EXPECT_EQ(value_of(h.page("return await window.opened;")), nullptr);

    // With "multiple", the answer is a list, also of one file.
    value_of(
        h.page("window.opened = window.brimvellion.invoke('plugin:dialog|open', {options: {"
               "multiple: true, defaultPath: " +
               where + "}}); return true;"));
    ASSERT_TRUE(answer_dialog(h, GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* dialog) {
      EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    }));
    ASSERT_TRUE(choose_file(h, folder / "b.txt"));
    EXPECT_EQ(value_of(h.page("return await window.opened;")),
              json::array({(folder / "b.txt").string()}));

    // Save: the name typed into the given folder.
    value_of(
        h.page("window.saved = window.brimvellion.invoke('plugin:dialog|save', {options: {"
               "defaultPath: " +
               json((folder / "export.png").string()).dump() + "}}); return true;"));
    ASSERT_TRUE(answer_dialog(h, GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkWidget* dialog) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }));
    EXPECT_EQ(value_of(h.page("return await window.saved;")), (folder / "export.png").string());

    // Message.
    value_of(
        h.page("window.told = window.brimvellion.invoke('plugin:dialog|message', {message: "
               "'Export finished', title: 'Brimvellion', kind: 'warning'}); return true;"));
    std::string text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    ASSERT_TRUE(answer_dialog(h, GTK_TYPE_MESSAGE_DIALOG, [&](GtkWidget* dialog) {
      gchar* shown = nullptr;
      g_object_get(dialog, "text", &shown, "message-type", &type, nullptr);
      text = shown ? shown : "";
      g_free(shown);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }));
    EXPECT_EQ(text, "Export finished");
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    EXPECT_EQ(value_of(h.page("return await window.told;")), nullptr);
  });
}

TEST(Dialogs, ANameThatIsNotUtf8IsRefusedWithItsDisplayPath) {
  ShellHarness harness;
  const auto folder = fs::canonical(harness.home().home()) / "pictures";
  const fs::path odd = folder / "caf\xe9.png";  // Latin-1, not UTF-8
  write_file(odd, "a");
  harness.run([&](ShellHarness& h) {
    for (const char* options : {"{}", "{multiple: true}"}) {
      SCOPED_TRACE(options);
      value_of(
          h.page("window.opened = window.brimvellion.invoke('plugin:dialog|open', "
                 "{options: " +
                 std::string(options) +
                 "}).then((v) => ({ok: v}), "
                 "(e) => ({error: e})); return true;"));
      ASSERT_TRUE(choose_file(h, odd));
      EXPECT_EQ(value_of(h.page("return await window.opened;")),
                json({{"error", "The chosen file's name is not valid UTF-8: " + folder.string() +
                                    "/caf\uFFFD.png"}}));
    }
  });
}

TEST(Dialogs, AlertShowsAMessageDialogAndConfirmIsRefused) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    EXPECT_EQ(value_of(h.page("return window.confirm('Delete everything?');")), false);
    // Not through page(): the page stays in alert() until the dialog is answered, so nothing may
    // wait for its result.
    h.on_ui([](shell::Shell& shell) {
      shell.main_window()->run_script(
          "window.alerted = 'before'; "
          "setTimeout(() => { alert('Heads up'); window.alerted = 'after'; }, 0);");
    });
    std::string text;
    ASSERT_TRUE(answer_dialog(h, GTK_TYPE_MESSAGE_DIALOG, [&](GtkWidget* dialog) {
      gchar* shown = nullptr;
      g_object_get(dialog, "text", &shown, nullptr);
      text = shown ? shown : "";
      g_free(shown);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }));
    EXPECT_EQ(text, "Heads up");
    EXPECT_EQ(value_of(h.page(R"(
      for (let i = 0; i < 500 && window.alerted !== "after"; i++) await new Promise((r) => setTimeout(r, 10));
      return window.alerted;)")),
              "after");
  });
}

TEST(ProcessPlugin, ExitEndsTheProcessWithTheStatusAskedFor) {
  const auto outcome = run_afresh(
      [] {
        ShellHarness harness;
        harness.run([](ShellHarness& h) {
          (void)h.page(
              "window.brimvellion.invoke('plugin:process|exit', { code: 7 }); return true;");
          std::this_thread::sleep_for(std::chrono::seconds(60));
        });
      },
      90);
  ASSERT_TRUE(outcome.ended) << outcome.err;
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << outcome.err;
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 7) << outcome.err;
}

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> command_line_of_file(const std::string& file) {
  const std::string text = read_file(file);
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    arguments.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return arguments;
}

// The arguments of a running process.
std::vector<std::string> command_line_of(pid_t pid) {
  return command_line_of_file("/proc/" + std::to_string(pid) + "/cmdline");
}

// Restart replaces the process (the same pid) with the real program, started with its name
// alone: the sign-in link of the first start is not handed over again (the deep-link plug-in
// reads its links from these arguments, so get_current answers null), and the old window's web
// processes are reaped before, so none is left behind as a zombie.
TEST(ProcessPlugin, RestartStartsTheProgramAloneAndLeavesNoZombie) {
  const std::string program = std::string(BRIM_BIN_DIR) + "/brimvellion";
  const std::string link = "brimvellion://auth/callback?code=5";
  const pid_t child = start_afresh([&] {
    ShellHarness::Options options;
    options.arguments = {program, link};
    options.executable = program;
    ShellHarness harness(options);
    harness.run([&](ShellHarness& h) {
      auto current =
          h.page("return await window.brimvellion.invoke('plugin:deep-link|get_current');");
      if (!current || *current != json::array({link})) _exit(4);
      (void)h.page("window.brimvellion.invoke('plugin:process|restart'); return true;");
      std::this_thread::sleep_for(std::chrono::seconds(60));
    });
    _exit(3);  // the restart never happened
  });
  // The same process runs the program once the restart is done.
  const fs::path expected = fs::canonical(program);
  bool restarted = false;
  for (int i = 0; i < 1200 && !restarted; ++i) {
    std::error_code error;
    // The new image is named before its arguments are in place: both are waited for.
    restarted = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == expected &&
                !command_line_of(child).empty();
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      FAIL() << "the process ended with " << status << " instead of restarting";
    }
  }
  ASSERT_TRUE(restarted);
  EXPECT_EQ(command_line_of(child), std::vector<std::string>{program});
  // Checked for a while: the new image's own web processes come and live; an old one that was
  // not reaped stays a zombie.
  for (int i = 0; i < 20; ++i) {
    auto listed = platform::run_program(
        {"ps", "--ppid", std::to_string(child), "-o", "stat=,comm="}, std::chrono::seconds(30));
    ASSERT_TRUE(listed.has_value());
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("Z")) << line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The child's home (the harness's temporary folder) outlived the harness that made it.
  fs::path home;
  for (const auto& entry : command_line_of_file("/proc/" + std::to_string(child) + "/environ")) {
    if (entry.starts_with("HOME=")) home = entry.substr(5);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (home.filename().string().starts_with("brim-test-")) fs::remove_all(home);
}

// A job that outlasts the drain's limit keeps the process as it is: the call is refused and the
// workers take work again. (Had the restart gone ahead, /bin/false would have ended the test.)
TEST(ProcessPlugin, RestartIsRefusedWhileBackgroundWorkRuns) {
  ShellHarness::Options options;
  options.executable = "/bin/false";
  ShellHarness harness(options);
  harness.run([](ShellHarness& h) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A queued job that no worker has taken yet is not running work: the restart is asked for
    // only once the job has begun.
    std::promise<void> began;
    h.on_ui([&](shell::Shell& shell) {
      ASSERT_TRUE(shell.pool()
                      .spawn([released, &began] {
                        began.set_value();
                        released.wait();
                      })
                      .has_value());
    });
    if (began.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the background job never began";
      release.set_value();
      return;
    }
    const auto outcome = value_of(h.page(settle_all(R"({
      restart: () => b.invoke("plugin:process|restart"),
    })")));
    EXPECT_EQ(
        outcome["restart"],
        json({{"error", "Could not restart the application: background work is still running"}}));
    release.set_value();
    std::promise<void> ran;
    h.on_ui([&](shell::Shell& shell) {
      ASSERT_TRUE(shell.pool().spawn([&ran] { ran.set_value(); }).has_value());
    });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  });
}

TEST(UpdaterPlugin, ChecksDownloadsWithProgressAndInstalls) {
  UpdateServer server;
  SigningKey key;
  TempDir dir;
  const fs::path executable = dir.path() / "bin/brimvellion";
  write_file(executable, "old executable");
  ::chmod(executable.c_str(), 0755);
  const std::string package = executable_bytes("version 9.0.0");
  server.set_package(package);
  server.set_manifest(
      manifest_json("9.0.0", server.package_url(), key.sign(package, "version:9.0.0")));

  ShellHarness::Options options;
  options.watched_events = {"updater://download-progress"};
  options.updater.endpoint = server.endpoint();
  options.updater.pubkey = key.pubkey_setting();
  options.updater.allow_loopback_http = true;
  options.updater.executable = executable;
  ShellHarness harness(options);
  harness.run([&](ShellHarness& h) {
    const auto outcome = value_of(h.page(settle_all(R"({
      check: () => b.invoke("plugin:updater|check"),
      install: () => b.invoke("plugin:updater|download_and_install"),
    })")));
    EXPECT_EQ(outcome["check"]["ok"]["version"], "9.0.0") << outcome;
    EXPECT_EQ(outcome["install"], json({{"ok", nullptr}})) << outcome;
    const auto events = h.wait_for_event("updater://download-progress", 3);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(json::parse(events.front()),
              json::parse(R"({"event":"Started","data":{"contentLength":)" +
                          std::to_string(package.size()) + "}}"));
    EXPECT_EQ(events.back(), R"({"event":"Finished"})");
  });
  EXPECT_EQ(read_file(executable), package);
  // The verified package stays in the user's cache folder.
  EXPECT_EQ(read_file(harness.home().home() / ".cache/com.brimvellion.desktop/update/package"),
            package);
}

}  // namespace
}  // namespace brim::testing
