// The shipped agent bridge script (Node.js) against the command runner's agent endpoint: a whole
// MCP session through its standard input and output, the program restarted underneath it, an
// idle session renewed, and the program not running; then against an endpoint of our own with
// faults: few sockets after a burst, a failed renewal tried again, a call that may have run never
// sent twice, and a prompt end while an answer is held back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "support/runner_client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

fs::path shipped_bridge_script() {
  return fs::path(BRIM_BIN_DIR) / ".." / "share" / "brimvellion" / "mcp-bridge" / "bridge.js";
}

// `node bridge.js` with HOME and XDG_DATA_HOME of `home`, talked to through its standard input
// and output. Every read waits at most 20 s, so a bridge that stays silent fails the test.
class BridgeProcess {
 public:
  BridgeProcess(const fs::path& node, const fs::path& home) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_DATA_HOME=")) {
        entries.emplace_back(entry);
      }
    }
    entries.push_back("HOME=" + home.string());
    entries.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = node.string();
    std::string script = shipped_bridge_script().string();
    char* argv[] = {program.data(), script.data(), nullptr};
    stderr_path_ = home / "bridge-stderr.txt";
    const PipedChild child = spawn_piped(argv, envp.data(), &stderr_path_);
    pid_ = child.pid;
    to_child_ = child.to_child;
    from_child_ = child.from_child;
  }
  ~BridgeProcess() {
    if (pid_ > 0) end_input_and_wait();
    if (from_child_ >= 0) ::close(from_child_);
  }

  void send(const json& message) {
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(to_child_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line the bridge writes, parsed; null when it writes nothing more within the time.
  json read(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{from_child_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a request and reads its answer.
  json request(const json& id, std::string_view method, const json& params = json::object()) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return read();
  }

  // Closes its input; answers its exit status (-1 when it had to be killed after 10 s).
  int end_input_and_wait() {
    ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  fs::path stderr_path_;
  std::string buffer_;
};

const json kInitializeParams = {
    {"protocolVersion", "2025-06-18"},
    {"capabilities", json::object()},
    {"clientInfo", {{"name", "bridge-test"}, {"version", "1.0"}}},
};

json connection_file(const fs::path& home) {
  return json::parse(read_file(home / ".local/share/com.brimvellion.desktop/mcp-connection.json"));
}

// A runner serving the agent endpoint under `home`; the answer to a first call proves that the
// connection file names it.
std::unique_ptr<RunnerProcess> start_endpoint(const fs::path& home,
                                              std::vector<std::string> extra_args = {}) {
  std::vector<std::string> args = {"--mcp-endpoint"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto runner =
      std::make_unique<RunnerProcess>(home, RunnerProcess::Options{.env = {}, .args = args});
  EXPECT_EQ(runner->call("ping").json().at("ok").at("ok"), true);
  EXPECT_EQ(connection_file(home).at("pid"), runner->pid());
  return runner;
}

// The answer a request gets while nothing serves.
json not_running(const json& id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32000}, {"message", "Brimvellion is not running"}}}};
}

class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = find_node();
    if (!node_) {
      if (std::getenv("CI")) FAIL() << "node is not on PATH";
      GTEST_SKIP() << "node is not on PATH";
    }
  }
  std::optional<fs::path> node_;
  TempDir home_;
};

TEST_F(BridgeScript, RelaysAWholeSessionAndEndsItAtTheEndOfInput) {
  auto runner = start_endpoint(home_.path());
  BridgeProcess bridge(*node_, home_.path());

  const json init = bridge.request(1, "initialize", kInitializeParams);
  EXPECT_EQ(init.at("id"), 1);
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-06-18") << init;
  EXPECT_TRUE(init.at("result").contains("serverInfo")) << init;
  // A notification is answered with nothing: the next line is the next request's answer.
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const json ping = bridge.request("p", "ping");
  EXPECT_EQ(ping, (json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}));
  const json tools = bridge.request(2, "tools/list");
  EXPECT_EQ(tools.at("id"), 2);
  EXPECT_TRUE(tools.at("result").at("tools").is_array()) << tools;
  // The endpoint's own errors come through as they are.
  const json unknown = bridge.request(3, "no/such/method");
  EXPECT_EQ(unknown.at("error").at("code"), -32601) << unknown;

  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
  // The token went nowhere but to the endpoint.
  EXPECT_EQ(bridge.stderr_text().find(connection_file(home_.path()).at("token").get<std::string>()),
            std::string::npos);
  EXPECT_EQ(runner->finish().exit_code, 0);
}

TEST_F(BridgeScript, FollowsTheProgramWhenItIsStartedAgain) {
  auto first = start_endpoint(home_.path());
  const json first_file = connection_file(home_.path());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(bridge.request(2, "ping").at("result"), json::object());

  // A new launch: another process, port and token under the same home.
  EXPECT_EQ(first->finish().exit_code, 0);
  auto second = start_endpoint(home_.path());
  const json second_file = connection_file(home_.path());
  EXPECT_NE(second_file.at("pid"), first_file.at("pid"));
  EXPECT_NE(second_file.at("token"), first_file.at("token"));

  // The bridge reads the new file, opens a session there and answers as before.
  EXPECT_EQ(bridge.request(3, "ping"),
            (json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::object()}}));
  EXPECT_TRUE(bridge.request(4, "tools/list").at("result").at("tools").is_array());
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, RenewsASessionThatExpiredWhileIdle) {
  auto runner = start_endpoint(home_.path(), {"--mcp-idle-seconds", "1"});
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(bridge.request(2, "ping").at("result"), json::object());

  // Well past the idle limit: the endpoint has forgotten the session.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(bridge.request(3, "ping"),
            (json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::object()}}));
  EXPECT_EQ(bridge.request(4, "ping").at("result"), json::object());
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, AnswersThatTheProgramIsNotRunning) {
  {
    // Never started: there is no connection file.
    BridgeProcess bridge(*node_, home_.path());
    EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams), not_running(1));
    // Notifications are dropped: the next line answers the next request.
    bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    EXPECT_EQ(bridge.request("t", "tools/list"), not_running("t"));
    EXPECT_EQ(bridge.end_input_and_wait(), 0);
  }
  // Started, then gone while the bridge holds a session.
  auto runner = start_endpoint(home_.path());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  EXPECT_EQ(runner->finish().exit_code, 0);
  EXPECT_EQ(bridge.request(2, "ping"), not_running(2));
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}});
  EXPECT_EQ(bridge.read(std::chrono::milliseconds(300)), nullptr);
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

// A listener on 127.0.0.1 that only counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  int port() const { return port_; }
  // Accepts (and closes) what is waiting; answers how many there were.
  int accepted() {
    int count = 0;
    while (true) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return count;
      ::close(conn);
      ++count;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(BridgeScript, SendsTheTokenOnlyToTheLoopbackEndpointOfALiveProgram) {
  CountingListener listener;
  const int port = listener.port();
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::string name;
    std::string url;
    int pid;
    int connections;
  };
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::vector<Case> cases = {
      // The control: the file names this listener, and the bridge goes there.
      {"the endpoint", endpoint, static_cast<int>(::getpid()), 1},
      {"another host name", "http://localhost:" + std::to_string(port) + "/mcp", ::getpid(), 0},
      {"another path", endpoint + "/x", ::getpid(), 0},
      {"another scheme", "https://127.0.0.1:" + std::to_string(port) + "/mcp", ::getpid(), 0},
      {"another port in the url", "http://127.0.0.1:" + std::to_string(port + 1) + "/mcp",
       ::getpid(), 0},
      {"a program that has ended", endpoint, static_cast<int>(gone), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home_ / ".local/share/com.brimvellion.desktop/mcp-connection.json",
               json{{"url", c.url},
                    {"token", "0b6f7c3e-9d1a-4f5e-8a2b-3c4d5e6f7a8b"},
                    {"port", port},
                    {"launchId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                    {"pid", c.pid},
                    {"startedAt", "2026-01-01T00:00:00.000Z"}}
                   .dump(2));
    BridgeProcess bridge(*node_, home_.path());
    // The listener never answers: it closes what it accepts.
    std::atomic<bool> answered{false};
    std::atomic<int> seen{0};
    std::thread closer([&] {
      while (!answered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen += listener.accepted();
      }
    });
    const json answer = bridge.request(1, "initialize", kInitializeParams);
    answered = true;
    closer.join();
    seen += listener.accepted();
    EXPECT_EQ(seen > 0 ? 1 : 0, c.connections) << seen << " connections";
    // "Not running" only when no live endpoint is named; one that drops the connection runs.
    if (c.connections == 0) {
      EXPECT_EQ(answer, not_running(1));
    } else {
      // ECONNRESET, or EPIPE when the close came before the request was written.
      EXPECT_EQ(answer.at("error").at("code"), -32603) << answer;
      EXPECT_TRUE(answer.at("error").at("message").get<std::string>().starts_with(
          "Brimvellion did not answer (E"))
          << answer;
    }
    EXPECT_EQ(bridge.end_input_and_wait(), 0);
  }
}

// What becomes of a tools/call at the recording endpoint below.
enum class RecordingEndpointToolsCall {
  kAnswer,  // answered
  kReset,   // the headers of an answer, then the connection is closed: read, maybe run
  kHold,    // answered once the test lets it go
};
// The faults of the recording endpoint below.
struct RecordingEndpointOptions {
  // Requests other than initialize need the id of a session it opened and has not forgotten:
  // without one they get 400, with an unknown one 404.
  bool checks_sessions = false;
  RecordingEndpointToolsCall tools_call = RecordingEndpointToolsCall::kAnswer;
  // Waited before a tools/call is answered, so that calls sent together overlap.
  std::chrono::milliseconds call_delay{0};
  // The port to listen on; 0 for any free one.
  int port = 0;
};

// An endpoint of our own that records what the bridge sends: initialize opens a session ("s-1",
// then "s-2", ...), notifications get 202, other requests are answered as a server-sent event,
// and DELETE waits until the test lets it go. Its options add the faults the tests need.
class RecordingEndpoint {
 public:
  struct Seen {
    std::string method;
    std::string accept, authorization, session, version;
    std::string body;
    int remote_port = 0;
  };
  using ToolsCall = RecordingEndpointToolsCall;
  using Options = RecordingEndpointOptions;

  explicit RecordingEndpoint(Options options = {}) : options_(options) {
    const auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.get_header_value("Accept"),
                       req.get_header_value("Authorization"),
                       req.get_header_value("Mcp-Session-Id"),
                       req.get_header_value("MCP-Protocol-Version"), req.body, req.remote_port});
    };
    server_.Post("/mcp", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const json message = json::parse(req.body);
      if (message.value("method", "") == "initialize") {
        std::string id;
        {
          std::lock_guard lock(mutex_);
          id = "s-" + std::to_string(++opened_);
          live_.push_back(id);
        }
        res.set_header("Mcp-Session-Id", id);
        res.set_content(json{{"jsonrpc", "2.0"},
                             {"id", message.at("id")},
                             {"result", {{"protocolVersion", "2025-06-18"}}}}
                            .dump(2),
                        "application/json");
        return;
      }
      if (options_.checks_sessions) {
        const std::string session = req.get_header_value("Mcp-Session-Id");
        std::lock_guard lock(mutex_);
        if (session.empty() || std::find(live_.begin(), live_.end(), session) == live_.end()) {
          res.status = session.empty() ? 400 : 404;
          res.set_content(session.empty() ? "Session ID is required" : "Session not found",
                          "text/plain");
          return;
        }
      }
      if (!message.contains("id")) {
        res.status = 202;
        return;
      }
      if (message.at("method") == "tools/call") {
        if (options_.tools_call == ToolsCall::kReset) {
          res.set_content_provider(
              64, "application/json",
              [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
          return;
        }
        if (options_.tools_call == ToolsCall::kHold) wait_for_release(std::chrono::seconds(30));
        std::this_thread::sleep_for(options_.call_delay);
      }
      const json answer = {
          {"jsonrpc", "2.0"}, {"id", message.at("id")}, {"result", {{"tools", json::array()}}}};
      res.set_content("event: message\ndata: " + answer.dump() + "\n\n", "text/event-stream");
    });
    server_.Get("/mcp", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 405;
    });
    server_.Delete("/mcp", [this, record](const httplib::Request& req, httplib::Response&) {
      record(req);
      wait_for_release(std::chrono::seconds(10));
    });
    // Enough threads for every connection a burst may open, and none closed after a few requests:
    // the connections seen are the ones the bridge chose to open.
    server_.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server_.set_keep_alive_max_count(100000);
    if (options_.port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      EXPECT_TRUE(server_.bind_to_port("127.0.0.1", options_.port));
      port_ = options_.port;
    }
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~RecordingEndpoint() {
    release();
    server_.stop();
    listener_.join();
  }
  int port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The POST requests whose method is `method`.
  std::vector<Seen> seen_posts(std::string_view method) const {
    std::vector<Seen> found;
    for (auto& request : seen()) {
      if (request.method == "POST" && json::parse(request.body).value("method", "") == method) {
        found.push_back(request);
      }
    }
    return found;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  // Forgets every session it has opened, as the real endpoint does with idle ones.
  void forget_sessions() {
    std::lock_guard lock(mutex_);
    live_.clear();
  }

 private:
  void wait_for_release(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, limit, [this] { return released_; });
  }

  const Options options_;
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
  int opened_ = 0;
  std::vector<std::string> live_;
};

// A connection file under `home` naming the endpoint on `port` of this (live) process.
void write_connection_file(const fs::path& home, int port) {
  write_file(home / ".local/share/com.brimvellion.desktop/mcp-connection.json",
             json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                  {"token", "0b6f7c3e-9d1a-4f5e-8a2b-3c4d5e6f7a8b"},
                  {"port", port},
                  {"launchId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                  {"pid", ::getpid()},
                  {"startedAt", "2026-01-01T00:00:00.000Z"}}
                 .dump(2));
}

// The bridge's answer to a request the recording endpoint answered.
json answered(const json& id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", json::array()}}}};
}

json tool_call(const json& id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "create_node"}, {"arguments", json::object()}}}};
}

TEST_F(BridgeScript, SendsWhatTheTransportAsksAndDeletesItsSessionAtTheEnd) {
  RecordingEndpoint endpoint;
  const std::string token = "0b6f7c3e-9d1a-4f5e-8a2b-3c4d5e6f7a8b";
  write_file(home_ / ".local/share/com.brimvellion.desktop/mcp-connection.json",
             json{{"url", "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/mcp"},
                  {"token", token},
                  {"port", endpoint.port()},
                  {"launchId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                  {"pid", ::getpid()},
                  {"startedAt", "2026-01-01T00:00:00.000Z"}}
                 .dump(2));
  BridgeProcess bridge(*node_, home_.path());
  // A pretty-printed answer comes out as one line.
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams),
            (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", "2025-06-18"}}}}));
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  // An event stream's message is relayed; the 202 before it wrote nothing.
  EXPECT_EQ(bridge.request(2, "tools/list"),
            (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", json::array()}}}}));
  // An id beyond a double's exact integers comes back as it went.
  const std::uint64_t big_id = 9007199254740993u;
  EXPECT_EQ(bridge.request(big_id, "tools/list").at("id").get<std::uint64_t>(), big_id);

  // The endpoint holds the DELETE: the bridge gives up on it and ends by itself.
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  endpoint.release();

  const auto seen = endpoint.seen();
  std::vector<std::string> methods;
  for (const auto& request : seen) methods.push_back(request.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "POST", "POST", "POST", "DELETE"}));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].authorization, "Bearer " + token);
    if (seen[i].method == "POST") {
      EXPECT_EQ(seen[i].accept, "application/json, text/event-stream");
    }
    // The session and its version from the initialize's answer, on everything after it.
    EXPECT_EQ(seen[i].session, i == 0 ? "" : "s-1");
    EXPECT_EQ(seen[i].version, i == 0 ? "" : "2025-06-18");
  }
  EXPECT_EQ(json::parse(seen[0].body).at("params"), kInitializeParams);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST_F(BridgeScript, HoldsFewSocketsAfterABurstOfCalls) {
  // Each call takes a while, so that the hundred overlap.
  RecordingEndpoint endpoint({.call_delay = std::chrono::milliseconds(20)});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) bridge.send(tool_call(1000 + i));
  std::set<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    const json answer = bridge.read();
    ASSERT_TRUE(answer.is_object()) << "answer " << i << " did not come";
    EXPECT_EQ(answer, answered(answer.at("id")));
    ids.insert(answer.at("id").get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));

  // The endpoint closed no connection, so every connection it saw is one the bridge opened and
  // kept: at most eight, whatever the burst.
  std::set<int> connections;
  for (const auto& request : endpoint.seen()) connections.insert(request.remote_port);
  EXPECT_LE(connections.size(), 8u);
  EXPECT_EQ(endpoint.seen_posts("tools/call").size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, ARenewalThatFailedIsTriedAgainWithTheNextRequest) {
  auto endpoint =
      std::make_unique<RecordingEndpoint>(RecordingEndpoint::Options{.checks_sessions = true});
  const int port = endpoint->port();
  write_connection_file(home_.path(), port);
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(bridge.request(2, "tools/list"), answered(2));

  // The session expires while the endpoint refuses connections (as at its connection limit);
  // the program named in the file runs all the while.
  endpoint.reset();
  EXPECT_EQ(bridge.request(3, "tools/list"),
            (json{{"jsonrpc", "2.0"},
                  {"id", 3},
                  {"error",
                   {{"code", -32603}, {"message", "Brimvellion did not answer (ECONNREFUSED)"}}}}));
  // A call that never got through says no more than that.
  bridge.send(tool_call(31));
  EXPECT_EQ(bridge.read(),
            (json{{"jsonrpc", "2.0"},
                  {"id", 31},
                  {"error",
                   {{"code", -32603}, {"message", "Brimvellion did not answer (ECONNREFUSED)"}}}}));

  // Free again, on the same port, without the old session: the next request opens a session
  // first and goes into it.
  endpoint = std::make_unique<RecordingEndpoint>(
      RecordingEndpoint::Options{.checks_sessions = true, .port = port});
  EXPECT_EQ(bridge.request(4, "tools/list"), answered(4));
  EXPECT_EQ(bridge.request(5, "tools/list"), answered(5));

  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  // The one initialize carried the agent's parameters; everything after it went into the session
  // it opened (the new endpoint numbers its sessions from 1 again).
  const auto seen = endpoint->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(json::parse(seen[0].body).at("method"), "initialize");
  EXPECT_EQ(json::parse(seen[0].body).at("params"), kInitializeParams);
  EXPECT_EQ(endpoint->seen_posts("initialize").size(), 1u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].session, "s-1") << seen[i].body;
}

TEST_F(BridgeScript, AToolCallThatMayHaveRunIsNotSentAgain) {
  RecordingEndpoint endpoint({.tools_call = RecordingEndpoint::ToolsCall::kReset});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // The endpoint read the call and then dropped the connection: it may have run.
  bridge.send(tool_call(2));
  EXPECT_EQ(bridge.read(),
            (json{{"jsonrpc", "2.0"},
                  {"id", 2},
                  {"error",
                   {{"code", -32603},
                    {"message",
                     "Brimvellion did not answer (ECONNRESET); the call may have run, so it was "
                     "not sent again"}}}}));
  EXPECT_EQ(endpoint.seen_posts("tools/call").size(), 1u);
  // The session still serves what follows.
  EXPECT_EQ(bridge.request(3, "tools/list"), answered(3));
  EXPECT_EQ(endpoint.seen_posts("initialize").size(), 1u);
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, AToolCallTurnedAwayUnrunIsSentAgainInANewSession) {
  RecordingEndpoint endpoint({.checks_sessions = true});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // 404 for a forgotten session comes before any work: the call goes once more, in "s-2".
  endpoint.forget_sessions();
  bridge.send(tool_call(2));
  EXPECT_EQ(bridge.read(), answered(2));
  const auto calls = endpoint.seen_posts("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].session, "s-1");
  EXPECT_EQ(calls[1].session, "s-2");
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, EndsSoonAfterItsInputClosesWhileACallIsHeld) {
  RecordingEndpoint endpoint({.tools_call = RecordingEndpoint::ToolsCall::kHold});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send(tool_call(2));
  for (int i = 0; i < 1000 && endpoint.seen_posts("tools/call").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(endpoint.seen_posts("tools/call").size(), 1u);
  // The endpoint holds the call (and the DELETE) far longer than the bridge waits for either.
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  std::vector<std::string> methods;
  for (const auto& request : endpoint.seen()) methods.push_back(request.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "POST", "DELETE"}));
}

}  // namespace
}  // namespace brim::testing
