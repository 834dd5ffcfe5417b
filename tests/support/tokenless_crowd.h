// A local process without the agent endpoint's token, as a thread of the test: it fills the
// endpoint's connections and its listen backlog, and opens a new connection for each one closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brim::testing {

// `count` connections to 127.0.0.1:`port`, each sending `payload` once (nothing when empty) and
// opened again as soon as the server ends it (its end of the connection closes), until the crowd
// goes (or after 60 s). What the server answers is read and dropped. A connection the server ended
// is not hung up at once: like a process that does not care for the answer, the crowd leaves it
// open for 2 s (at most `count` of them), so a server that waits for it to hang up waits.
class TokenlessCrowd {
 public:
  TokenlessCrowd(std::uint16_t port, int count, std::string payload = {});
  ~TokenlessCrowd();
  TokenlessCrowd(const TokenlessCrowd&) = delete;
  TokenlessCrowd& operator=(const TokenlessCrowd&) = delete;

  int replaced() const { return replaced_; }

 private:
  struct Member {
    int fd = -1;
    std::size_t sent = 0;  // bytes of the payload sent
  };

  Member open_one() const;
  void linger(int fd);
  void watch(std::size_t index, int operation);
  void send_rest(Member& member) const;
  void run();

  const std::uint16_t port_;
  const std::string payload_;
  const int epoll_;
  std::vector<Member> members_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> lingering_;  // close at, fd
  std::atomic<bool> stop_{false};
  std::atomic<int> replaced_{0};
  std::thread thread_;
};

// How many connections may wait behind `held` accepted ones, at most `wanted`: as many as the
// listen backlog a listener asking for the largest one gets (`TCP_INFO`'s `tcpi_sacked` of a
// listening socket), and as this process's descriptors hold (the crowd's, as many again left
// lingering, and as many as `held` again for a server in this process), `spare` of each left over.
// Raises the soft descriptor limit to the hard one.
int crowd_that_fits(int wanted, int held, int spare = 16);

}  // namespace brim::testing
