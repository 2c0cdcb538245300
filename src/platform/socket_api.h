#pragma once

// The system's socket declarations, for the socket code both systems share
// (addresses, name resolution); the rest is each system's own.
#ifdef _WIN32
// <windows.h> (through wide.h) comes first: the headers below need it.
#include "platform/win32/wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace launcher::platform {

// Whether sockets can be used in this process: Winsock started once on
// Windows; always on POSIX.
bool SocketsReady();

}  // namespace launcher::platform
