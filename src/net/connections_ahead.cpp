// Connections to the server opened before the downloads that will use them.
#include "net/connections_ahead.h"

#include <algorithm>

namespace launcher {

ConnectionsAhead::ConnectionsAhead(Clock& clock, std::uint32_t connectTimeoutMilliseconds)
    : clock_(clock), connectTimeoutMilliseconds_(connectTimeoutMilliseconds) {}

void ConnectionsAhead::DropOld() {
  const std::uint32_t now = clock_.TickCount();
  std::erase_if(waiting_, [&](const Waiter& waiter) {
    return TicksBetween(waiter.opened, now) > kMaxAgeMilliseconds;
  });
}

void ConnectionsAhead::Open(const platform::SocketAddress& address, std::int32_t count,
                            std::string origin) {
  const std::lock_guard lock(mutex_);
  DropOld();
  const std::uint32_t now = clock_.TickCount();
  auto there = std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiter& waiter) {
    return waiter.connection.Address() == address;
  });
  for (; there < count; ++there) {
    auto connection = platform::PendingConnection::Start(address);
    if (!connection) {
      return;  // the downloads connect themselves
    }
    waiting_.push_back(Waiter{std::move(*connection), now, origin});
  }
}

void ConnectionsAhead::KeepOnly(std::string_view origin) {
  const std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const Waiter& waiter) { return waiter.origin != origin; });
}

platform::NativeSocket ConnectionsAhead::Take(const platform::SocketAddress& address) {
  for (;;) {
    std::optional<Waiter> taken;
    {
      const std::lock_guard lock(mutex_);
      DropOld();
      const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& waiter) {
        return waiter.connection.Address() == address;
      });
      if (found == waiting_.end()) {
        return platform::kNoSocket;
      }
      taken.emplace(std::move(*found));
      waiting_.erase(found);
    }
    // A connect still under way had a head start on any new one: wait for it
    // as long as a new one could take.
    const std::uint32_t age = TicksBetween(taken->opened, clock_.TickCount());
    const std::uint32_t wait =
        connectTimeoutMilliseconds_ - std::min(age, connectTimeoutMilliseconds_);
    if (taken->connection.Usable(static_cast<int>(std::min<std::uint32_t>(wait, 0x7fffffff)))) {
      return taken->connection.Release();
    }
  }
}

}  // namespace launcher
