// Opening links, revealing files and the proxy lookup, through the command runner.
#include <gtest/gtest.h>

#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

using nlohmann::json;

// Starts the command runner in a fresh temporary home and checks its exact JSON replies, for the
// proxy lookup, link opening, revealing files and setup failures. Cases that use one runner see
// reply ids count up from 1, one per call, failures included. The link and reveal tests pass
// --opener-log, so each link or path that reaches the opener is appended as one JSON line, and
// that log is read only after finish(). The setup test runs the runner to its exit and checks the
// exit code, stderr and reply lines.
struct ProxyCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  std::string reply;  // the "ok" value as JSON text
};

// The cases give the order HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy. A value counts only
// if it is UTF-8 and is not all white space, and the first value that counts is returned exactly
// as set, with its spaces.
TEST(SystemHttpsProxy, TakesTheFirstUsableVariableInOrder) {
  const ProxyCase cases[] = {
      {"none set", {}, "null"},
      {"blank HTTPS_PROXY is skipped, the value is kept untrimmed",
       {{"HTTPS_PROXY", "   "}, {"HTTP_PROXY", " http://proxy.test:3128 "}},
       R"(" http://proxy.test:3128 ")"},
      {"HTTPS_PROXY wins",
       {{"HTTPS_PROXY", "http://a.test:1"}, {"http_proxy", "http://b.test:2"}},
       R"("http://a.test:1")"},
      {"https_proxy before HTTP_PROXY",
       {{"https_proxy", "http://c.test:3"}, {"HTTP_PROXY", "http://d.test:4"}},
       R"("http://c.test:3")"},
      {"not UTF-8 is skipped",
       {{"HTTPS_PROXY", "http://\xff.test"}, {"http_proxy", "http://e.test"}},
       R"("http://e.test")"},
      {"every value blank (Unicode white space too)",
       {{"HTTPS_PROXY", ""},
        {"https_proxy", "\t\n"},
        {"HTTP_PROXY", "\xe3\x80\x80"},
        {"http_proxy", "\xc2\xa0 "}},
       "null"},
  };
  // Each case gets its own home and runner, so every reply has id 1 and no case's variables reach
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    RunnerProcess runner(home.path(), {.env = c.env, .args = {}});
    // The expected value is spliced in as raw JSON text, so "null" gives {"id":1,"ok":null} and a
    // string keeps its quotes and spaces.
    EXPECT_EQ(runner.call("system_https_proxy").reply, R"({"id":1,"ok":)" + c.reply + "}");
  }
}

TEST(OpenAuthUrl, OnlyHttpAndHttpsLinksReachTheOpener) {
  TempDir home;
  const auto log = home.path() / "opened.jsonl";
  // One runner serves every case, so the log collects each accepted link in call order.
  RunnerProcess runner(home.path(), {.env = {}, .args = {"--opener-log", log.string()}});
  const std::pair<std::string, std::string> cases[] = {
      {"https://auth.example.test/device?code=1", "null"},
      {"HTTP://Example.test:8080", "null"},
      {"file:///etc/passwd",
       R"("Could not open browser: only http and https links can be opened")"},
      {"javascript:alert(1)",
       R"("Could not open browser: only http and https links can be opened")"},
      {"/usr/bin/xterm", R"("Could not open browser: only http and https links can be opened")"},
      {"", R"("Could not open browser: only http and https links can be opened")"},
      {"https://", R"("Could not open browser: the link names no host")"},
      {"https://user@/path", R"("Could not open browser: the link names no host")"},
      {"https://a.test/x --new-window",
       R"("Could not open browser: the link contains white space or control characters")"},
      {"https://a.test/\n",
       R"("Could not open browser: the link contains white space or control characters")"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    auto reply = runner.call("open_auth_url", {{"url", url}}).json();
    // Success puts null under ok and failure puts a string under error. The expected text is
    // parsed, so JSON values are compared rather than text.
    EXPECT_EQ(json::parse(expected), expected == "null" ? reply["ok"] : reply["error"]);
  }
  // finish() ends the runner so the log is complete before it is read. Only the two accepted links
  // appear, in call order.
  runner.finish();
  EXPECT_EQ(read_file(log),
            "{\"open\":\"https://auth.example.test/device?code=1\"}\n"
            "{\"open\":\"HTTP://Example.test:8080\"}\n");
}

// This runner has no --opener-log, so even a valid https link fails, and the text after the prefix
// is the opener's own reason.
TEST(OpenAuthUrl, AnOpenerThatRefusesGivesItsReason) {
  TempDir home;
  RunnerProcess runner(home.path());
  EXPECT_EQ(
      runner.call("open_auth_url", {{"url", "https://auth.example.test"}}).reply,
      R"({"id":1,"error":"Could not open browser: the command runner hands nothing to the desktop"})");
}

// The file is reached through a symlinked folder. The log must hold the path with the link
// resolved, not the path that was passed in.
TEST(RevealInFolder, RevealsExistingEntriesByTheirCanonicalPath) {
  TempDir home;
  const auto log = home.path() / "opened.jsonl";
  write_file(home.path() / "shots" / "a.png", "png");
  std::filesystem::create_directory_symlink(home.path() / "shots", home.path() / "link");
  RunnerProcess runner(home.path(), {.env = {}, .args = {"--opener-log", log.string()}});
  EXPECT_EQ(
      runner.call("reveal_in_folder", {{"path", (home.path() / "link/a.png").string()}}).reply,
      R"({"id":1,"ok":null})");
  // A missing file fails with the operating system's error text after the prefix.
  EXPECT_EQ(
      runner.call("reveal_in_folder", {{"path", (home.path() / "missing.png").string()}}).reply,
      R"x({"id":2,"error":"Could not reveal item: No such file or directory (os error 2)"})x");
  // A relative path is refused with its own text, and the id 3 shows that failed calls still
  // advance the id.
  EXPECT_EQ(runner.call("reveal_in_folder", {{"path", "shots/a.png"}}).reply,
            R"({"id":3,"error":"Could not reveal item: the path must be absolute"})");
  runner.finish();
  // canonical() is applied to the expected path too, so the text matches even if the temporary
  // home's own path runs through a link.
  EXPECT_EQ(read_file(log), "{\"reveal\":\"" +
                                std::filesystem::canonical(home.path() / "shots/a.png").string() +
                                "\"}\n");
}

// Each invalid base URL must stop the runner during setup with exit code 101, the error on stderr
// and no reply lines.
TEST(RunnerSetup, AFailedSetUpExits101WithItsText) {
  // The three texts show three checks: an empty value, plain http to a non-loopback host, and a
  // URL with a path beyond the origin.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid_base_url: backend base URL is invalid"},
      {"http://192.168.1.20:8080",
       "invalid_base_url: plaintext backend URLs are permitted only on loopback"},
      {"https://api.example.test/v1",
       "invalid_base_url: backend base URL must contain only an origin"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value);
    TempDir home;
    auto finished =
        run_lines(home.path(), {}, {.env = {{"PUBLIC_BRIMVELLION_API_URL", value}}, .args = {}});
    EXPECT_EQ(finished.exit_code, 101);
    EXPECT_EQ(finished.stderr_text,
              "Failed to setup app: error encountered during setup hook: " + error + "\n");
    EXPECT_TRUE(finished.lines.empty());
  }
  // A loopback origin with trailing slashes starts.
  TempDir home;
  // The one ping reply shows the runner got past setup with trailing slashes on a loopback origin.
  auto finished =
      run_lines(home.path(), {R"({"id":1,"cmd":"ping"})"},
                {.env = {{"PUBLIC_BRIMVELLION_API_URL", "http://localhost:8080//"}}, .args = {}});
  EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
  ASSERT_EQ(finished.lines.size(), 1u);
}

}  // namespace
}  // namespace brim::testing
