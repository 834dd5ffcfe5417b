// A listening TCP socket on 127.0.0.1 at a port the system picks, for the fakes that speak raw
// sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace brim::testing {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Throws std::runtime_error "{who} could not listen". `receive_buffer` is set before listening,
// so that every accepted connection has it from its first byte; `backlog` is what the listener
// asks of the system.
inline LoopbackListener listen_on_loopback(const std::string& who,
                                           std::optional<int> receive_buffer = std::nullopt,
                                           int backlog = 16) {
  const std::string failure = who + " could not listen";
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) throw std::runtime_error(failure);
  if (receive_buffer) {
    ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener.fd);
    throw std::runtime_error(failure);
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace brim::testing
