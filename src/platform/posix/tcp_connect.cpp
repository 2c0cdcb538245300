// TCP connections through POSIX sockets.
#include "platform/tcp_connect.h"

#include "platform/socket_api.h"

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

// POSIX sockets need no setup, so this is always true.
bool SocketsReady() {
  return true;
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
  // SOCK_CLOEXEC keeps the descriptor out of programs started later, such as those of
  // StartProgram.
  return UniqueSocket(::socket(family, type | SOCK_CLOEXEC, protocol));
}

std::optional<PendingConnection> PendingConnection::Start(const SocketAddress& address) {
  // The socket does not block, so connect returns at once: EINPROGRESS means it goes on in the
  // background, and any other failure ends the attempt here.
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
  // An interrupted poll starts again with the full timeout, so the whole wait can last longer than
  // `milliseconds`.
  do {
    ready = ::poll(&connected, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof(error);
  // Once the socket is writable, SO_ERROR holds the outcome of the background connect: nonzero
  // means it failed.
  if (ready != 1 || (connected.revents & POLLOUT) == 0 ||
      ::getsockopt(socket_.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return false;
  }
  // Anything to read now is the peer closing (or talking out of turn).
  pollfd quiet{socket_.Get(), POLLIN | POLLRDHUP, 0};
  // A zero timeout only samples the state: 0 means nothing to read and no hang-up, so the
  // connection is still quiet.
  return ::poll(&quiet, 1, 0) == 0;
}

NativeSocket PendingConnection::Release() {
  // If F_GETFL fails, the socket is handed over still in non-blocking mode.
  const int flags = ::fcntl(socket_.Get(), F_GETFL);
  if (flags >= 0) {
    ::fcntl(socket_.Get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return socket_.Release();
}

}  // namespace launcher::platform
