// The system clock on Windows.
#include "platform/clock.h"

#include "platform/win32/wide.h"

namespace launcher {

// GetTickCount counts milliseconds and wraps to zero after about 49.7 days.
std::uint32_t SystemClock::TickCount() {
  return ::GetTickCount();
}

void SystemClock::Sleep(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

LocalTime SystemClock::Now() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  // Local wall-clock time to the second; milliseconds are dropped.
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace launcher
