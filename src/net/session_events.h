// What a client session reports to the download it runs an exchange for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace launcher {

// Called on the downloading thread while an exchange runs. Any of them may
// throw: the session keeps the failure, ends the exchange and raises it again
// once the client library has returned.
class SessionEvents {
 public:
  // One line of the answer's header block, its line end included; the
  // number of bytes taken (fewer ends the exchange).
  virtual std::size_t OnHeaderLine(const char* data, std::size_t size) = 0;
  // The next bytes of the answer's body; the number of bytes taken.
  virtual std::size_t OnBodyData(const char* data, std::size_t size) = 0;
  // The body bytes received so far; not 0 ends the exchange.
  virtual int OnProgress(std::int64_t downloaded) = 0;
  // The connection to the server is up (TLS included); the request follows.
  virtual void OnConnected() = 0;

 protected:
  ~SessionEvents() = default;
};

}  // namespace launcher
