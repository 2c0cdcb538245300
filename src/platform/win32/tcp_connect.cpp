// TCP connections through Winsock.
#include "platform/tcp_connect.h"

#include "platform/socket_api.h"

#include <cstring>
#include <memory>
#include <string>

namespace launcher::platform {

// Winsock is started once for the process; it stays up until the process
// ends (libcurl starts and stops its own count around it).
bool SocketsReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

namespace {

// Whether a socket connected here may be handed to libcurl (see Start).
constexpr bool kHandOverAfterConnect = false;

// FIONBIO is an unsigned constant the signed parameter takes as it is.
const long kNonBlockingMode = static_cast<long>(FIONBIO);

SOCKET S(NativeSocket socket) {
  return static_cast<SOCKET>(socket);
}

// Waits up to `milliseconds` for the socket to be ready in the sets asked for;
// the sets tell what came.
int Select(SOCKET socket, fd_set* read, fd_set* write, fd_set* failed, int milliseconds) {
  for (fd_set* set : {read, write, failed}) {
    if (set != nullptr) {
      FD_ZERO(set);
      FD_SET(socket, set);
    }
  }
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return ::select(0, read, write, failed, milliseconds < 0 ? nullptr : &limit);
}

}  // namespace

void CloseSocket(NativeSocket socket) {
  ::closesocket(S(socket));
}

std::optional<SocketAddress> PeerAddress(NativeSocket socket) {
  sockaddr_storage storage{};
  int length = sizeof(storage);
  if (::getpeername(S(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return SocketAddress::From(&storage, static_cast<std::uint32_t>(length));
}

UniqueSocket OpenSocket(int family, int type, int protocol) {
  if (!SocketsReady()) {
    return UniqueSocket();
  }
  return UniqueSocket(static_cast<NativeSocket>(::WSASocketW(
      family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
}

std::optional<PendingConnection> PendingConnection::Start(const SocketAddress& address) {
  // None on Windows for now: libcurl 7.88.1 calls connect() again on a
  // socket handed to it as already connected (cf_tcp_connect after
  // cf_socket_open), which Linux answers with success and Winsock with
  // WSAEISCONN, so the transfer would fail that attempt and wait for
  // another. Without connections opened ahead every transfer connects as
  // usual.
  if (!kHandOverAfterConnect) {
    return std::nullopt;
  }
  UniqueSocket socket = OpenSocket(address.family, SOCK_STREAM, 0);
  if (!socket.Valid()) {
    return std::nullopt;
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(S(socket.Get()), kNonBlockingMode, &nonBlocking) != 0) {
    return std::nullopt;
  }
  if (::connect(S(socket.Get()), reinterpret_cast<const sockaddr*>(address.bytes),
                static_cast<int>(address.length)) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return std::nullopt;
  }
  return PendingConnection(std::move(socket), address);
}

bool PendingConnection::Usable(int milliseconds) {
  if (!socket_.Valid()) {
    return false;
  }
  // A connect that finished shows as writable, one that failed in the
  // exception set (select, not WSAPoll: this is what Windows reports a
  // refused connect through).
  fd_set writable;
  fd_set failed;
  if (Select(S(socket_.Get()), nullptr, &writable, &failed, milliseconds) != 1 ||
      !FD_ISSET(S(socket_.Get()), &writable)) {
    return false;
  }
  int error = 0;
  int size = sizeof(error);
  if (::getsockopt(S(socket_.Get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &size) != 0 ||
      error != 0) {
    return false;
  }
  // Anything to read now is the peer closing (or talking out of turn).
  fd_set readable;
  return Select(S(socket_.Get()), &readable, nullptr, nullptr, 0) == 0;
}

NativeSocket PendingConnection::Release() {
  u_long blocking = 0;
  ::ioctlsocket(S(socket_.Get()), kNonBlockingMode, &blocking);
  return socket_.Release();
}

}  // namespace launcher::platform
