/*
 * Serves raw HTTP on a loopback listener for misbehaving servers. One acceptor thread polls the
 * listener and starts a serving thread per connection. Every thread shares the mutex-guarded
 * `stopping` flag. The destructor sets it, wakes sleepers and joins every thread before closing
 * the listener.
 */
#include "support/fake_service_trickle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace brim::testing {

struct FakeTrickleServer::Impl {
  Options options;
  int listener = -1;
  int port = 0;
  std::thread acceptor;
  std::vector<std::thread> connections;
  int accepted = 0;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;

  // Waits `duration` or until the server stops; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    // The request up to the end of its headers; a body is left unread.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{fd, POLLIN, 0};
      // A 100 ms poll timeout lets a client that never finishes its headers still notice shutdown.
      if (::poll(&waiting, 1, 100) == 0) {
        if (!pause(std::chrono::milliseconds(0))) break;
        continue;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (options.mode == Mode::kInterimForever) {
      // Keeps sending interim answers until a send fails or the server stops, and never sends a
      // final answer.
      while (send_all(fd, "HTTP/1.1 102 Processing\r\n\r\n") && pause(options.interval)) {
      }
    } else {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + options.content_type +
                               "\r\nContent-Length: " + std::to_string(options.body.size()) +
                               "\r\n\r\n";
      std::string_view rest = options.body;
      bool open = send_all(fd, head);
      while (open && !rest.empty() && pause(options.interval)) {
        // A drip of 0 is raised to 1 so the body still advances. With body "{}" and drip 2, one
        // interval passes and both bytes go out together.
        const std::size_t n = std::min(rest.size(), std::max<std::size_t>(options.drip, 1));
        open = send_all(fd, rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
    ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      pollfd waiting{listener, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for this loop to see `stopping`.
      const int ready = ::poll(&waiting, 1, 50);
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (ready <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      ++accepted;
      // Threads are added under the mutex, and the destructor joins them only after the acceptor
      // has exited, so the vector no longer changes while it is walked.
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FakeTrickleServer::FakeTrickleServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const LoopbackListener listener = listen_on_loopback("the trickle server");
  impl_->listener = listener.fd;
  impl_->port = listener.port;
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeTrickleServer::~FakeTrickleServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->acceptor.join();
  for (std::thread& connection : impl_->connections) connection.join();
  ::close(impl_->listener);
}

std::string FakeTrickleServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeTrickleServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace brim::testing
