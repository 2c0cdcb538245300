#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace launcher::testing {

// One request that went through the relay and its answer, as the client saw
// them.
struct RelayedExchange {
  int connection = 0;           // 1 for the first connection, and so on
  std::string requestLine;      // "GET /patcher/x HTTP/1.1" (a proxy's form as sent)
  std::string range;            // the Range header's value; "" without one
  int status = 0;               // 0 when no answer came
  std::uint64_t bodyBytes = 0;  // bytes of the answer's body that reached the client
};

// A TCP relay on a loopback port in front of a server on another: it passes
// every byte both ways unchanged (TLS too), slows what goes to the client to
// a rate per connection, and reads the plain HTTP/1.x that passes to record
// each request with its answer. So any server, or proxy, can be made slow
// enough for a test to catch a transfer in its middle, and watched from the
// client's side. Every wait is bounded; it ends by itself after `lifetime`.
class ThrottledRelay {
 public:
  explicit ThrottledRelay(std::uint16_t target,
                          std::chrono::milliseconds lifetime = std::chrono::minutes(3));
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>/"
  // Bytes per second each connection carries to the client; 0: no limit.
  void SetRate(std::uint64_t bytesPerSecond) { rate_ = bytesPerSecond; }
  std::vector<RelayedExchange> Exchanges() const;
  // Forgets the exchanges so far, and every later one on a connection opened
  // before (what a killed client left on its way).
  void ClearExchanges();
  void Stop();

 private:
  void Accept();
  void Relay(UniqueFd client, int connection);
  // One direction; `toClient` is throttled and read as answers.
  void Pump(int from, int to, int connection, bool toClient);
  void NoteRequests(int connection, std::string& pending);
  void NoteAnswers(int connection, std::string& pending, std::uint64_t& bodyLeft, bool& inBody,
                   std::size_t& answered);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> rate_{0};
  mutable std::mutex mutex_;
  std::vector<RelayedExchange> exchanges_;
  std::atomic<int> connections_{0};
  int clearedBefore_ = 0;  // connections up to this number are forgotten
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace launcher::testing
