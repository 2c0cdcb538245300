#include "platform/clock.h"

#include <ctime>

#include <gtest/gtest.h>

namespace launcher {
namespace {

struct TicksCase {
  std::uint32_t start;
  std::uint32_t now;
  std::uint32_t expected;
};

class TicksBetweenTest : public ::testing::TestWithParam<TicksCase> {};

TEST_P(TicksBetweenTest, DifferenceIsTakenUnsigned) {
  const auto& c = GetParam();
  EXPECT_EQ(TicksBetween(c.start, c.now), c.expected) << c.start << " -> " << c.now;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TicksBetweenTest,
    ::testing::Values(TicksCase{0, 0, 0}, TicksCase{100, 350, 250},
                      // across the wrap of the 32-bit counter
                      TicksCase{0xFFFFFFF0u, 0x00000010u, 0x20u}, TicksCase{0xFFFFFFFFu, 0, 1},
                      TicksCase{0xFFFFF000u, 0x00001000u, 0x2000u},
                      // a budget of 20 s started 10 s before the wrap
                      TicksCase{0xFFFFFFFFu - 9999u, 10000u, 20000u},
                      // a counter that seems to go back is a (nearly) full cycle later
                      TicksCase{5, 4, 0xFFFFFFFFu}));

TEST(SystemClockTest, TickCountNeverGoesBack) {
  SystemClock clock;
  std::uint32_t previous = clock.TickCount();
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t now = clock.TickCount();
    // a step back would show as a difference near 2^32
    ASSERT_LT(TicksBetween(previous, now), 1u << 31) << previous << " -> " << now;
    previous = now;
  }
}

TEST(SystemClockTest, SleepLetsAtLeastThatManyTicksPass) {
#ifdef _WIN32
  // GetTickCount moves in steps of the system timer (15.6 ms by default).
  constexpr std::uint32_t kTickStep = 16;
#else
  constexpr std::uint32_t kTickStep = 0;
#endif
  SystemClock clock;
  for (const std::uint32_t ms : {1u, 20u, 50u}) {
    const std::uint32_t start = clock.TickCount();
    clock.Sleep(ms);
    EXPECT_GE(TicksBetween(start, clock.TickCount()) + kTickStep, ms);
  }
}

TEST(SystemClockTest, NowIsTheLocalTime) {
  SystemClock clock;
  auto local = [] {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    return parts;
  };
  const std::tm before = local();
  const LocalTime now = clock.Now();
  const std::tm after = local();
  auto same = [&now](const std::tm& t) {
    return now.year == t.tm_year + 1900 && now.month == t.tm_mon + 1 && now.day == t.tm_mday &&
           now.hour == t.tm_hour && now.minute == t.tm_min && now.second == t.tm_sec;
  };
  EXPECT_TRUE(same(before) || same(after)) << now.year << "/" << now.month << "/" << now.day << " "
                                           << now.hour << ":" << now.minute << ":" << now.second;
}

}  // namespace
}  // namespace launcher
