#pragma once

#include <cstdint>

// The clock the engine waits and stamps its log lines by: a wrapping tick
// counter, sleeps and the local time.
namespace launcher {

// Local wall-clock time, as the log time stamps print it.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Time as the engine sees it: a 32-bit millisecond tick counter that wraps,
// sleeps, and the local time for log lines. The program uses SystemClock; tests
// inject a fake so that retry budgets and pauses cost no real time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start, modulo 2^32.
  virtual std::uint32_t TickCount() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  virtual LocalTime Now() = 0;
};

// Milliseconds from `start` to `now`, correct across one wrap of the counter.
constexpr std::uint32_t TicksBetween(std::uint32_t start, std::uint32_t now) {
  return static_cast<std::uint32_t>(now - start);
}

class SystemClock final : public Clock {
 public:
  std::uint32_t TickCount() override;
  void Sleep(std::uint32_t milliseconds) override;
  LocalTime Now() override;
};

}  // namespace launcher
