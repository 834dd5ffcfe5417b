#include "support/fake_service_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/loopback_listener.h"

namespace brim::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Small enough that the pace holds on the client's side; the kernel doubles it.
constexpr int kRelayReceiveBuffer = 64 * 1024;
// The largest single read and forward in either direction.
constexpr std::size_t kPiece = 64 * 1024;

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A send may take only part of the data, so the loop resends the rest; MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// True when `fd` has something to read (or its end) within `wait`.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd waiting{fd, POLLIN, 0};
  // Timeouts and poll errors both read as false.
  return ::poll(&waiting, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

struct FakeRelay::Impl {
  struct Connection {
    int client = -1;
    int server = -1;
    std::thread up;
    std::thread down;
  };

  int target_port = 0;
  int listener = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  Pace pace;
  int accepted = 0;
  std::list<Connection> connections;

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Waits `duration` or until the relay stops; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  // Client to server, at the connection's pace.
  void pass_up(Connection& c, Pace paced) {
    char buffer[kPiece];
    std::uint64_t passed = 0;
    // Bytes the pace allows now; at most a twentieth of a second's worth is saved up.
    double credit = 0;
    // The cap is a twentieth of the rate, but never below one byte; at 100000 bytes per second it
    // is 5000 bytes.
    const double most_credit = std::max(1.0, static_cast<double>(paced.bytes_per_second) / 20);
    Clock::time_point last = Clock::now();
    while (!stopped()) {
      std::size_t room = kPiece;
      // Pacing covers only the first slow_bytes; after that each read takes a full piece.
      if (passed < paced.slow_bytes) {
        if (paced.bytes_per_second == 0) {
          // A rate of zero lets nothing of the slow bytes through until the relay stops.
          if (!pause(50ms)) break;
          continue;
        }
        const Clock::time_point now = Clock::now();
        credit = std::min(most_credit, credit + std::chrono::duration<double>(now - last).count() *
                                                    static_cast<double>(paced.bytes_per_second));
        last = now;
        // At 100000 bytes per second, 20 ms with no spare credit yields 2000 bytes of room, capped
        // by the slow bytes left and the buffer.
        room = static_cast<std::size_t>(std::min<double>(
            {credit, static_cast<double>(paced.slow_bytes - passed), static_cast<double>(kPiece)}));
        if (room == 0) {
          if (!pause(5ms)) break;
          continue;
        }
      }
      // Waiting for readability first lets the loop see stopped() at least every 50 ms.
      if (!readable(c.client, 50ms)) continue;
      const ssize_t n = ::recv(c.client, buffer, room, 0);
      if (n <= 0 || !send_all(c.server, buffer, static_cast<std::size_t>(n))) break;
      passed += static_cast<std::uint64_t>(n);
      // Credit is spent only while within the slow bytes; a read that crosses the limit is not
      // charged.
      if (passed <= paced.slow_bytes) credit -= static_cast<double>(n);
    }
    ::shutdown(c.server, SHUT_WR);
  }

  // Server to client, at full speed.
  void pass_down(Connection& c) {
    char buffer[kPiece];
    while (!stopped()) {
      if (!readable(c.server, 50ms)) continue;
      // Runs until the server ends its side, a send fails or the relay stops.
      const ssize_t n = ::recv(c.server, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(c.client, buffer, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(c.client, SHUT_WR);
  }

  void accept_loop() {
    for (;;) {
      pollfd waiting{listener, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, 50);
      // The flag is checked after each poll, so stopping takes at most about 50 ms to notice.
      if (stopped()) return;
      if (ready <= 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Each client gets its own connection to the target; when that fails, both sockets are
      // closed and the client is dropped uncounted.
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      target.sin_port = htons(static_cast<std::uint16_t>(target_port));
      if (server < 0 ||
          ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex);
      ++accepted;
      Connection& c = connections.emplace_back();
      c.client = client;
      c.server = server;
      // The pace is copied now, so a later set_pace leaves this connection's pace unchanged.
      c.up = std::thread([this, &c, paced = pace] { pass_up(c, paced); });
      c.down = std::thread([this, &c] { pass_down(c); });
    }
  }
};

FakeRelay::FakeRelay(int target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  const LoopbackListener listener = listen_on_loopback("the relay", kRelayReceiveBuffer);
  impl_->listener = listener.fd;
  impl_->port = listener.port;
  // The thread holds the raw Impl pointer, which stays valid because the destructor joins it
  // first.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeRelay::~FakeRelay() {
  {
    std::lock_guard lock(impl_->mutex);
    // Joining the acceptor after setting the flag means no connection is added while the list is
    // walked without the lock.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->acceptor.join();
  // Ends the sends that wait on a peer which does not read.
  for (Impl::Connection& c : impl_->connections) {
    ::shutdown(c.client, SHUT_RDWR);
    ::shutdown(c.server, SHUT_RDWR);
  }
  // The threads are joined before their sockets close, so neither uses a closed descriptor.
  for (Impl::Connection& c : impl_->connections) {
    c.up.join();
    c.down.join();
    ::close(c.client);
    ::close(c.server);
  }
  ::close(impl_->listener);
}

std::string FakeRelay::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeRelay::set_pace(Pace pace) {
  std::lock_guard lock(impl_->mutex);
  impl_->pace = pace;
}

int FakeRelay::connections() const {
  std::lock_guard lock(impl_->mutex);
  // Counts every connection that reached the target, including ones that have ended.
  return impl_->accepted;
}

}  // namespace brim::testing
