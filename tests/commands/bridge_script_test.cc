// The shipped agent bridge script (Node.js) against the command runner's agent endpoint: a whole
// MCP session through its standard input and output, the program restarted underneath it, an
// idle session renewed, and the program not running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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
    // The listener never answers: it closes what it accepts, which the bridge takes for a
    // program that is gone.
    std::atomic<bool> answered{false};
    std::atomic<int> seen{0};
    std::thread closer([&] {
      while (!answered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen += listener.accepted();
      }
    });
    EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams), not_running(1));
    answered = true;
    closer.join();
    seen += listener.accepted();
    EXPECT_EQ(seen > 0 ? 1 : 0, c.connections) << seen << " connections";
    EXPECT_EQ(bridge.end_input_and_wait(), 0);
  }
}

// An endpoint of our own that records what the bridge sends: initialize opens the session "s-1",
// notifications get 202, tools/list is answered as a server-sent event, and DELETE waits until
// the test lets it go.
class RecordingEndpoint {
 public:
  struct Seen {
    std::string method;
    std::string accept, authorization, session, version;
    std::string body;
  };

  RecordingEndpoint() {
    const auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.get_header_value("Accept"),
                       req.get_header_value("Authorization"),
                       req.get_header_value("Mcp-Session-Id"),
                       req.get_header_value("MCP-Protocol-Version"), req.body});
    };
    server_.Post("/mcp", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const json message = json::parse(req.body);
      if (!message.contains("id")) {
        res.status = 202;
      } else if (message.at("method") == "initialize") {
        res.set_header("Mcp-Session-Id", "s-1");
        res.set_content(json{{"jsonrpc", "2.0"},
                             {"id", message.at("id")},
                             {"result", {{"protocolVersion", "2025-06-18"}}}}
                            .dump(2),
                        "application/json");
      } else {
        const json answer = {
            {"jsonrpc", "2.0"}, {"id", message.at("id")}, {"result", {{"tools", json::array()}}}};
        res.set_content("event: message\ndata: " + answer.dump() + "\n\n", "text/event-stream");
      }
    });
    server_.Get("/mcp", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 405;
    });
    server_.Delete("/mcp", [this, record](const httplib::Request& req, httplib::Response&) {
      record(req);
      std::unique_lock lock(mutex_);
      released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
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
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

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

}  // namespace
}  // namespace brim::testing
