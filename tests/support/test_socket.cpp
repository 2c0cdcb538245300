/*
 * Thin socket helpers for loopback tests, with one body for POSIX and Winsock: S and Poll hide the
 * handle type and the poll call, Started runs WSAStartup once on Windows, and the rest bind,
 * connect, accept, send and receive on 127.0.0.1.
 */
#include "support/test_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>

namespace launcher::testing {

namespace {

#ifdef _WIN32
using SocketLength = int;
SOCKET S(NativeSocket socket) {
  return static_cast<SOCKET>(socket);
}
int Poll(NativeSocket socket, short events, int milliseconds) {
  WSAPOLLFD ready{S(socket), events, 0};
  return ::WSAPoll(&ready, 1, milliseconds);
}
// Winsock is started once for the process.
bool Started() {
  // A function-local static runs the start-up once, even across threads, and remembers whether it
  // worked.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
#else
using SocketLength = socklen_t;
int S(NativeSocket socket) {
  return socket;
}
int Poll(NativeSocket socket, short events, int milliseconds) {
  pollfd ready{socket, events, 0};
  return ::poll(&ready, 1, milliseconds);
}
bool Started() {
  return true;
}
#endif

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // htonl and htons put the address and port in network byte order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

UniqueSocket NewTcpSocket() {
  if (!Started()) {
    // Without Winsock no socket can be made, so an invalid one comes back.
    return UniqueSocket();
  }
  return platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
}

std::optional<std::uint16_t> ListenOnLoopback(NativeSocket socket, int backlog) {
  // Port 0 lets the system choose a free port, which getsockname reads back after listen.
  sockaddr_in address = Loopback(0);
  SocketLength length = sizeof address;
  // The chain stops at the first failing call and yields nothing.
  if (::bind(S(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(S(socket), backlog) != 0 ||
      ::getsockname(S(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

bool ConnectToLoopback(NativeSocket socket, std::uint16_t port) {
  const sockaddr_in address = Loopback(port);
  return ::connect(S(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

UniqueSocket Accept(NativeSocket listener) {
#ifdef _WIN32
  return UniqueSocket(static_cast<NativeSocket>(::accept(S(listener), nullptr, nullptr)));
#else
  // accept4 with SOCK_CLOEXEC sets close-on-exec in the same call as the accept.
  return UniqueSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

void SetNoDelay(NativeSocket socket) {
  const int on = 1;
  ::setsockopt(S(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool WaitReadable(NativeSocket socket, int milliseconds) {
  return Poll(socket, POLLIN, milliseconds) > 0;
}

bool WaitWritable(NativeSocket socket, int milliseconds) {
  return Poll(socket, POLLOUT, milliseconds) > 0;
}

long SendSome(NativeSocket socket, const char* data, std::size_t size) {
#ifdef _WIN32
  // Winsock takes an int length, so at most 1 MiB goes per call and the caller sends the rest.
  return ::send(S(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
#else
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error rather than a SIGPIPE.
  return static_cast<long>(::send(socket, data, size, MSG_NOSIGNAL));
#endif
}

long ReceiveSome(NativeSocket socket, char* data, std::size_t size) {
#ifdef _WIN32
  return ::recv(S(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
#else
  return static_cast<long>(::recv(socket, data, size, 0));
#endif
}

// Reads the thread's last error, so it has to be called straight after the failing send or
// receive.
bool IsRetry() {
#ifdef _WIN32
  const int error = ::WSAGetLastError();
  return error == WSAEINTR || error == WSAEWOULDBLOCK;
#else
  return errno == EINTR || errno == EAGAIN;
#endif
}

void ShutdownSending(NativeSocket socket) {
#ifdef _WIN32
  ::shutdown(S(socket), SD_SEND);
#else
  ::shutdown(socket, SHUT_WR);
#endif
}

}  // namespace launcher::testing
