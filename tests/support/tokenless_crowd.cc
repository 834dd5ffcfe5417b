/*
 * Keeps a set of loopback connections to one port open from a background thread, so that a
 * server's accept backlog stays full. Each connection sends the payload once, discards whatever
 * comes back, and is replaced at the same slot whenever the server ends it. The constructor opens
 * and registers every connection before the thread starts. `run` is the only code that touches
 * members and lingering sockets until the destructor joins it. `crowd_that_fits` sizes such a
 * crowd from the descriptor limit and the listen backlog.
 */
#include "support/tokenless_crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace brim::testing {

using namespace std::chrono_literals;

TokenlessCrowd::TokenlessCrowd(std::uint16_t port, int count, std::string payload)
    : port_(port), payload_(std::move(payload)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  members_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    members_.push_back(open_one());
    watch(members_.size() - 1, EPOLL_CTL_ADD);
  }
  // The thread starts only after all members are registered, so `run` never sees `members_` grow
  // or reallocate.
  thread_ = std::thread([this] { run(); });
}

TokenlessCrowd::~TokenlessCrowd() {
  stop_ = true;
  // `run` checks `stop_` at least every 10 ms (its epoll timeout), so the join waits about that
  // long at most.
  thread_.join();
  // These closes come after the join, so the thread can no longer be using these descriptors.
  for (const auto& member : members_) ::close(member.fd);
  for (const auto& [at, fd] : lingering_) ::close(fd);
  ::close(epoll_);
}

void TokenlessCrowd::linger(int fd) {
  // There are never more lingering sockets than members: once that cap is reached, the oldest is
  // closed early.
  if (lingering_.size() >= members_.size()) {
    ::close(lingering_.front().second);
    lingering_.pop_front();
  }
  lingering_.emplace_back(std::chrono::steady_clock::now() + 2s, fd);
}

TokenlessCrowd::Member TokenlessCrowd::open_one() const {
  Member member;
  member.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Made at once on the loopback (it waits in the listen backlog); a failure shows in poll.
  ::connect(member.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  send_rest(member);
  return member;
}

// A connection still being made takes nothing yet; the rest goes once it is writable.
void TokenlessCrowd::send_rest(Member& member) const {
  while (member.sent < payload_.size()) {
    const auto n = ::send(member.fd, payload_.data() + member.sent, payload_.size() - member.sent,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    member.sent += static_cast<std::size_t>(n);
  }
}

// Each event names its member; the crowd is thousands strong, so only the members with news are
// looked at.
void TokenlessCrowd::watch(std::size_t index, int operation) {
  const Member& member = members_[index];
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  if (member.sent < payload_.size()) event.events |= EPOLLOUT;
  // The slot index is carried in the event rather than the descriptor, so a replacement opened at
  // the same index gets its events routed correctly.
  event.data.u64 = index;
  ::epoll_ctl(epoll_, operation, member.fd, &event);
}

void TokenlessCrowd::run() {
  // After 60 s the thread stops replacing connections, but the open ones stay open until the
  // destructor runs.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<epoll_event> events(256);
  char sink[4096];
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    while (!lingering_.empty() && lingering_.front().first <= std::chrono::steady_clock::now()) {
      ::close(lingering_.front().second);
      lingering_.pop_front();
    }
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < ready; ++i) {
      const std::size_t index = events[i].data.u64;
      Member& member = members_[index];
      if ((events[i].events & EPOLLOUT) != 0) {
        send_rest(member);
        // Once the whole payload is sent, EPOLLOUT is dropped, so a socket that stays writable
        // stops waking the loop.
        if (member.sent == payload_.size()) watch(index, EPOLL_CTL_MOD);
      }
      // An event with only EPOLLOUT set has nothing to read or close.
      if ((events[i].events & ~EPOLLOUT) == 0) continue;
      ssize_t n;
      while ((n = ::recv(member.fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
      }
      // EAGAIN means the server still holds the connection open, so the member is kept.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // The server closed its end: the socket leaves epoll but is held open for 2 s. Any other
      // receive error closes it at once.
      if (n == 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, member.fd, nullptr);
        linger(member.fd);
      } else {
        ::close(member.fd);
      }
      member = open_one();
      watch(index, EPOLL_CTL_ADD);
      ++replaced_;
    }
  }
}

namespace {

// The backlog the system gives a listener on the loopback that asks for the largest one, as the
// endpoint's does.
int largest_listen_backlog() {
  try {
    const LoopbackListener listener =
        listen_on_loopback("the backlog probe", std::nullopt, SOMAXCONN);
    tcp_info info{};
    socklen_t size = sizeof info;
    const int backlog = ::getsockopt(listener.fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0
                            ? static_cast<int>(info.tcpi_sacked)
                            : 0;
    ::close(listener.fd);
    return backlog;
  } catch (const std::runtime_error&) {
    return 0;
  }
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace

int crowd_that_fits(int wanted, int held, int spare) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The cap keeps an unlimited limit from overflowing the arithmetic below.
  const auto hard = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
  // The crowd's connections, as many again lingering, and the server's accepted ones.
  const auto descriptors = (hard - open_descriptors() - 3LL * held - spare) / 2;
  // If the probe fails it returns 0, which makes the result 0.
  const auto backlog = static_cast<long long>(largest_listen_backlog()) - spare;
  return static_cast<int>(
      std::max(0LL, std::min({static_cast<long long>(wanted), descriptors, backlog})));
}

}  // namespace brim::testing
