#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/tcp_connect.h"

// The few socket calls of the loopback test servers and clients, alike on
// POSIX systems and Windows (Winsock).
namespace launcher::testing {

using platform::NativeSocket;
using platform::UniqueSocket;

// A TCP socket (IPv4) that programs started later do not inherit.
UniqueSocket NewTcpSocket();
// Binds to 127.0.0.1 on an ephemeral port and listens; the port, or nothing.
std::optional<std::uint16_t> ListenOnLoopback(NativeSocket socket, int backlog);
// Connects to 127.0.0.1:`port` (blocking); false when refused.
bool ConnectToLoopback(NativeSocket socket, std::uint16_t port);
// A connection waiting on `listener`, or an invalid socket.
UniqueSocket Accept(NativeSocket listener);
void SetNoDelay(NativeSocket socket);

// Waits up to `milliseconds` until the socket can be read (a closed peer
// counts) or written; true when it can.
bool WaitReadable(NativeSocket socket, int milliseconds);
bool WaitWritable(NativeSocket socket, int milliseconds);

// One send or receive: the byte count, 0 for a receive at the end of the
// stream, or -1 on an error (IsRetry() tells whether to try again). A send to
// a peer that has gone fails instead of ending the program.
long SendSome(NativeSocket socket, const char* data, std::size_t size);
long ReceiveSome(NativeSocket socket, char* data, std::size_t size);
// The last failure was an interruption or "would block".
bool IsRetry();

// No more to send: the peer reads the end of the stream.
void ShutdownSending(NativeSocket socket);

}  // namespace launcher::testing
