#include "support/dead_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace launcher::testing {

namespace {

// A TCP socket bound to an ephemeral loopback port, listening with `backlog`.
UniqueFd ListenOnLoopback(int backlog, std::uint16_t& port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!listener.Valid() ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.Get(), backlog) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback listener");
  }
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

UnansweredPort::UnansweredPort() {
  listener_ = ListenOnLoopback(0, port_);
  // With a backlog of 0 the queue holds one connection: this one fills it,
  // and the listener never accepts it.
  filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  if (!filler_.Valid() ||
      ::connect(filler_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("the backlog cannot be filled");
  }
}

std::string UnansweredPort::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  ListenOnLoopback(1, port);  // closed again at once
  return port;
}

}  // namespace launcher::testing
