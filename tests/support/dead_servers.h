#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace launcher::testing {

// A loopback address where a connect never completes, as with a server whose
// host is gone or whose packets are dropped: a listener that never accepts,
// whose one-place backlog a connection of its own fills, so that the system
// drops every further connection request and the client waits until its own
// time-out. Nothing is sent, and nothing needs root.
class UnansweredPort {
 public:
  UnansweredPort();
  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;

 private:
  UniqueFd listener_;
  UniqueFd filler_;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on (connects are refused at once), as the
// system handed it out a moment ago.
std::uint16_t ClosedPort();

}  // namespace launcher::testing
