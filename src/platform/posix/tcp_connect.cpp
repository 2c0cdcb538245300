#include "platform/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace launcher::platform {

std::optional<SocketAddress> SocketAddress::From(const void* address, std::uint32_t length) {
  SocketAddress result;
  if (address == nullptr || length < sizeof(sa_family_t) || length > sizeof(result.bytes)) {
    return std::nullopt;
  }
  std::memcpy(result.bytes, address, length);
  result.length = length;
  result.family = reinterpret_cast<const sockaddr*>(result.bytes)->sa_family;
  if ((result.family == AF_INET && length >= sizeof(sockaddr_in)) ||
      (result.family == AF_INET6 && length >= sizeof(sockaddr_in6))) {
    return result;
  }
  return std::nullopt;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  return family == other.family && length == other.length &&
         std::memcmp(bytes, other.bytes, length) == 0;
}

std::optional<SocketAddress> ResolveTcpAddress(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto address = SocketAddress::From(entry->ai_addr, entry->ai_addrlen)) {
      return address;
    }
  }
  return std::nullopt;
}

void CloseSocket(NativeSocket socket) {
  ::close(socket);
}

std::optional<SocketAddress> PeerAddress(NativeSocket socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return SocketAddress::From(&storage, length);
}

UniqueSocket OpenSocket(int family, int type, int protocol) {
  return UniqueSocket(::socket(family, type | SOCK_CLOEXEC, protocol));
}

std::optional<PendingConnection> PendingConnection::Start(const SocketAddress& address) {
  UniqueSocket socket(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.Valid()) {
    return std::nullopt;
  }
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(address.bytes), address.length) !=
          0 &&
      errno != EINPROGRESS) {
    return std::nullopt;
  }
  return PendingConnection(std::move(socket), address);
}

bool PendingConnection::Usable(int milliseconds) {
  if (!socket_.Valid()) {
    return false;
  }
  pollfd connected{socket_.Get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&connected, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof(error);
  if (ready != 1 || (connected.revents & POLLOUT) == 0 ||
      ::getsockopt(socket_.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return false;
  }
  // Anything to read now is the peer closing (or talking out of turn).
  pollfd quiet{socket_.Get(), POLLIN | POLLRDHUP, 0};
  return ::poll(&quiet, 1, 0) == 0;
}

NativeSocket PendingConnection::Release() {
  const int flags = ::fcntl(socket_.Get(), F_GETFL);
  if (flags >= 0) {
    ::fcntl(socket_.Get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return socket_.Release();
}

}  // namespace launcher::platform
