#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <utility>

// The downloader's TCP connections: sockets, their addresses and connecting
// without blocking.
namespace launcher::platform {

// A socket as the system names it: a descriptor on POSIX systems, a SOCKET
// (an unsigned handle value, what libcurl's curl_socket_t is) on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Closes a socket (close() or closesocket()).
void CloseSocket(NativeSocket socket);

// Owns one socket.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(NativeSocket socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.socket_, kNoSocket));
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { Reset(); }

  NativeSocket Get() const { return socket_; }
  bool Valid() const { return socket_ != kNoSocket; }
  // Gives the socket up: the caller closes it.
  NativeSocket Release() { return std::exchange(socket_, kNoSocket); }
  void Reset(NativeSocket socket = kNoSocket) {
    if (socket_ != kNoSocket) {
      CloseSocket(socket_);
    }
    socket_ = socket;
  }

 private:
  NativeSocket socket_ = kNoSocket;
};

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
std::optional<SocketAddress> PeerAddress(NativeSocket socket);

// A new socket of the given family, type and protocol, not inherited by
// programs started later; invalid when the system refused one.
UniqueSocket OpenSocket(int family, int type, int protocol);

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
  NativeSocket Release();

 private:
  PendingConnection(UniqueSocket socket, const SocketAddress& address)
      : socket_(std::move(socket)), address_(address) {}

  UniqueSocket socket_;
  SocketAddress address_;
};

}  // namespace launcher::platform
