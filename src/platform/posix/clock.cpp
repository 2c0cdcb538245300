// The system clock on POSIX systems.
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace launcher {

// steady_clock's epoch is unspecified, and only the low 32 bits of the milliseconds are kept, so
// the count wraps about every 49.7 days, as TicksBetween expects.
std::uint32_t SystemClock::TickCount() {
  const auto sinceBoot = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceBoot).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void SystemClock::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LocalTime SystemClock::Now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // tm counts years from 1900 and months from 0, hence the adjustments below.
  localtime_r(&now, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace launcher
