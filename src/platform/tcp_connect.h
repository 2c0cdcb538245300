#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace launcher::platform {

// A socket address as the system gives it (IPv4 or IPv6, with its port).
struct SocketAddress {
  int family = 0;
  std::uint32_t length = 0;
  alignas(8) unsigned char bytes[128] = {};  // a sockaddr_storage

  // From `length` bytes of a sockaddr; nothing when it does not fit or is
  // neither IPv4 nor IPv6.
  static std::optional<SocketAddress> From(const void* address, std::uint32_t length);
  bool operator==(const SocketAddress& other) const;
};

// The first address the system gives for TCP connections to `host` (a name
// or a numeric address) and `port`; nothing when it does not resolve. It may
// wait for the name service.
std::optional<SocketAddress> ResolveTcpAddress(const std::string& host, std::uint16_t port);

// The address of the peer `socket` is connected to.
std::optional<SocketAddress> PeerAddress(int socket);

// A new socket of the given family, type and protocol, not inherited by
// programs started later; invalid when the system refused one.
UniqueFd OpenSocket(int family, int type, int protocol);

// A TCP connection opened before anyone asks for it: the connect runs in the
// background (the socket does not block) until the connection is taken.
class PendingConnection {
 public:
  // Starts connecting to `address`; nothing when no socket could be made or
  // the connect failed at once.
  static std::optional<PendingConnection> Start(const SocketAddress& address);

  const SocketAddress& Address() const { return address_; }

  // Waits up to `milliseconds` for the connect to finish. True when the
  // connection is up and the peer has neither closed it nor sent anything
  // (a server says nothing before the client's first request).
  [[nodiscard]] bool Usable(int milliseconds);

  // Gives the socket up, back in blocking mode: the caller closes it.
  int Release();

 private:
  PendingConnection(UniqueFd socket, const SocketAddress& address)
      : socket_(std::move(socket)), address_(address) {}

  UniqueFd socket_;
  SocketAddress address_;
};

}  // namespace launcher::platform
