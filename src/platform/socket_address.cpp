// Socket addresses and name resolution, the same calls on both systems.
#include <cstring>
#include <memory>
#include <string>

#include "platform/socket_api.h"
#include "platform/tcp_connect.h"

namespace launcher::platform {

std::optional<SocketAddress> SocketAddress::From(const void* address, std::uint32_t length) {
  SocketAddress result;
  // Rejects null, lengths too short to hold the family field, and lengths longer than the 128-byte
  // buffer.
  if (address == nullptr || length < sizeof(sockaddr::sa_family) || length > sizeof(result.bytes)) {
    return std::nullopt;
  }
  std::memcpy(result.bytes, address, length);
  result.length = length;
  // The family is read from the aligned copy, and only IPv4 or IPv6 with a full-length structure
  // is accepted.
  result.family = reinterpret_cast<const sockaddr*>(result.bytes)->sa_family;
  if ((result.family == AF_INET && length >= sizeof(sockaddr_in)) ||
      (result.family == AF_INET6 && length >= sizeof(sockaddr_in6))) {
    return result;
  }
  return std::nullopt;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Only the first `length` bytes are compared; bytes past the address do not count.
  return family == other.family && length == other.length &&
         std::memcmp(bytes, other.bytes, length) == 0;
}

std::optional<SocketAddress> ResolveTcpAddress(const std::string& host, std::uint16_t port) {
  // Returns nothing when the socket layer cannot be used in this process.
  if (!SocketsReady()) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG returns only address families the local system has configured; the port goes in
  // as a decimal service string.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  // The list is freed on every return; From copies the bytes, so the result stays valid after the
  // free.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  // The first entry From accepts wins, in the resolver's own order.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto address =
            SocketAddress::From(entry->ai_addr, static_cast<std::uint32_t>(entry->ai_addrlen))) {
      return address;
    }
  }
  return std::nullopt;
}

}  // namespace launcher::platform
