// A TCP relay on 127.0.0.1 in front of another local server, standing in for a slow uplink: what
// a client sends on a connection passes at a set pace for its first bytes and at full speed after
// them; what the server answers always passes at full speed.
//
// The relay's own receive buffer is kept small, so that the pace holds the client back rather
// than filling a buffer of the relay's. The client's send buffer still fills: on loopback it grows
// to some 4 MiB whatever the relay's buffer, so a client hands its last byte to the connection
// that much before the server has it.
//
// Every connection gets two threads of its own; the destructor ends every connection.
//
// Threads: the relay runs on threads of its own; every member may be called from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace brim::testing {

class FakeRelay {
 public:
  struct Pace {
    // The first `slow_bytes` a client sends on a connection pass at `bytes_per_second` (with 0,
    // nothing passes: a stall); the rest at full speed.
    std::uint64_t slow_bytes = 0;
    std::uint64_t bytes_per_second = 0;

    static Pace full_speed() { return {}; }
    static Pace slow_start(std::uint64_t bytes, std::uint64_t per_second) {
      return {bytes, per_second};
    }
    static Pace slow_throughout(std::uint64_t per_second) {
      return {std::numeric_limits<std::uint64_t>::max(), per_second};
    }
  };

  // Relays to the server at 127.0.0.1:`target_port`, at full speed until a pace is set.
  explicit FakeRelay(int target_port);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // The pace of the connections accepted from now on.
  void set_pace(Pace pace);
  // How many connections were accepted.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brim::testing
