// The shipped agent bridge script (Node.js) as the bridge tests run it: the script in a child
// process talked to through its standard input and output, a runner serving the real endpoint,
// and an endpoint of our own that records what the bridge sends and adds the faults a test needs.
#pragma once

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

namespace fs = std::filesystem;
using nlohmann::json;

inline std::optional<fs::path> find_node() {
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

inline fs::path shipped_bridge_script() {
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

  // Several messages in one write, so that the bridge reads them together.
  void send_all(const std::vector<json>& messages) {
    std::string lines;
    for (const auto& message : messages) lines += message.dump() + "\n";
    ASSERT_EQ(::write(to_child_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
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

inline const json kInitializeParams = {
    {"protocolVersion", "2025-06-18"},
    {"capabilities", json::object()},
    {"clientInfo", {{"name", "bridge-test"}, {"version", "1.0"}}},
};

inline json connection_file(const fs::path& home) {
  return json::parse(read_file(home / ".local/share/com.brimvellion.desktop/mcp-connection.json"));
}

// A runner serving the agent endpoint under `home`; the answer to a first call proves that the
// connection file names it.
inline std::unique_ptr<RunnerProcess> start_endpoint(const fs::path& home,
                                                     std::vector<std::string> extra_args = {}) {
  std::vector<std::string> args = {"--mcp-endpoint"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto runner =
      std::make_unique<RunnerProcess>(home, RunnerProcess::Options{.env = {}, .args = args});
  EXPECT_EQ(runner->call("ping").json().at("ok").at("ok"), true);
  EXPECT_EQ(connection_file(home).at("pid"), runner->pid());
  return runner;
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
inline void write_connection_file(const fs::path& home, int port) {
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
inline json answered(const json& id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", json::array()}}}};
}

inline json tool_call(const json& id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "create_node"}, {"arguments", json::object()}}}};
}

}  // namespace brim::testing
