#include "support/busy_section.h"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

using testing::FakeClock;

// A clock whose sleeps really pass a little time (so a waiting thread lets the
// other one run) while recording what was asked for.
class ShortSleepClock final : public Clock {
 public:
  std::uint32_t TickCount() override { return 0; }
  void Sleep(std::uint32_t milliseconds) override {
    asked_.push_back(milliseconds);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  LocalTime Now() override { return {}; }
  // Read only after the sleeping thread is done.
  const std::vector<std::uint32_t>& Asked() const { return asked_; }

 private:
  std::vector<std::uint32_t> asked_;
};

// Sleeps only yield: for the hammer test, where the wait must stay short.
class YieldClock final : public Clock {
 public:
  std::uint32_t TickCount() override { return 0; }
  void Sleep(std::uint32_t) override { std::this_thread::yield(); }
  LocalTime Now() override { return {}; }
};

// Burns a little time without sleeping.
void Spin(int steps) {
  for (int i = 0; i < steps; ++i) {
    asm volatile("" ::: "memory");
  }
}

TEST(BusySectionTest, EnterSetsAndLeaveClearsTheBusyMark) {
  FakeClock clock;
  BusySection busy(clock);
  EXPECT_FALSE(busy.IsBusy());
  busy.EnterBusySection();
  EXPECT_TRUE(busy.IsBusy());
  busy.LeaveBusySection();
  EXPECT_FALSE(busy.IsBusy());
  // leaving outside a section is a plain stop point
  EXPECT_NO_THROW(busy.LeaveBusySection());
  EXPECT_FALSE(busy.IsBusy());
}

TEST(BusySectionTest, SectionsAreNotCounted) {
  FakeClock clock;
  BusySection busy(clock);
  busy.EnterBusySection();
  busy.EnterBusySection();
  busy.LeaveBusySection();
  EXPECT_FALSE(busy.IsBusy());
}

TEST(BusySectionTest, StopOutsideASectionDoesNotWait) {
  FakeClock clock;
  BusySection busy(clock);
  busy.RequestStop();
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(busy.IsStopRequested());
}

TEST(BusySectionTest, PendingStopEndsTheWorkerAtEitherBoundary) {
  FakeClock clock;
  BusySection busy(clock);
  busy.RequestStop();
  EXPECT_THROW(busy.EnterBusySection(), StopRequested);
  EXPECT_FALSE(busy.IsBusy());  // never entered
  EXPECT_THROW(busy.LeaveBusySection(), StopRequested);
  EXPECT_FALSE(busy.IsBusy());
  // the request stays until a run's driver clears it
  EXPECT_THROW(busy.EnterBusySection(), StopRequested);
  busy.ClearStopRequest();
  EXPECT_NO_THROW(busy.LeaveBusySection());
  EXPECT_NO_THROW(busy.EnterBusySection());
  EXPECT_TRUE(busy.IsBusy());
}

TEST(BusySectionTest, StopInsideASectionWaitsInTenMillisecondStepsUntilItIsLeft) {
  ShortSleepClock clock;
  BusySection busy(clock);
  busy.EnterBusySection();
  std::atomic<bool> left{false};
  std::atomic<bool> endedInLeave{false};
  std::thread worker([&] {
    while (!busy.IsStopRequested()) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    left = true;
    try {
      busy.LeaveBusySection();
    } catch (const StopRequested&) {
      endedInLeave = true;
    }
  });
  busy.RequestStop();
  const bool leftWhenStopReturned = left.load();
  const bool busyWhenStopReturned = busy.IsBusy();
  worker.join();
  EXPECT_TRUE(leftWhenStopReturned);
  EXPECT_FALSE(busyWhenStopReturned);
  EXPECT_TRUE(endedInLeave);
  ASSERT_FALSE(clock.Asked().empty());
  for (const auto ms : clock.Asked()) {
    EXPECT_EQ(ms, 10u);
  }
}

TEST(BusySectionTest, RunBracketsTheChangeAndLetsFailuresThrough) {
  FakeClock clock;
  BusySection busy(clock);
  bool busyInside = false;
  busy.Run([&] { busyInside = busy.IsBusy(); });
  EXPECT_TRUE(busyInside);
  EXPECT_FALSE(busy.IsBusy());

  EXPECT_THROW(busy.Run([] { throw std::runtime_error("disk"); }), std::runtime_error);
  EXPECT_FALSE(busy.IsBusy());  // a failing change never leaves the mark set

  busy.RequestStop();
  bool ran = false;
  EXPECT_THROW(busy.Run([&] { ran = true; }), StopRequested);
  EXPECT_FALSE(ran);
}

// The worker enters and leaves sections as fast as it can while the window
// thread asks it to stop at a random moment. Whatever the interleaving: when
// RequestStop returns the worker is outside any section, it never enters a
// section afterwards, and it ends with the busy mark clear. ThreadSanitizer
// checks the flags themselves.
TEST(BusySectionTest, HammeredStopAlwaysEndsTheWorkerAtACleanPoint) {
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    YieldClock clock;
    BusySection busy(clock);
    std::atomic<bool> inSection{false};
    std::atomic<bool> stopReturned{false};
    std::atomic<int> enteredAfterStop{0};
    std::atomic<bool> endedBusy{true};
    std::atomic<bool> started{false};
    std::thread worker([&] {
      started = true;
      try {
        for (;;) {
          busy.EnterBusySection();
          inSection = true;
          if (stopReturned) {
            ++enteredAfterStop;
          }
          Spin(50);
          inSection = false;
          busy.LeaveBusySection();
          Spin(20);
        }
      } catch (const StopRequested&) {
        endedBusy = busy.IsBusy();
      }
    });
    while (!started) {
      std::this_thread::yield();
    }
    const int delay = static_cast<int>(random() % 2000);
    Spin(delay);
    busy.RequestStop();
    const bool insideAtReturn = inSection.load();
    stopReturned = true;
    worker.join();
    ASSERT_FALSE(insideAtReturn) << "round " << round;
    ASSERT_EQ(enteredAfterStop.load(), 0) << "round " << round;
    ASSERT_FALSE(endedBusy.load()) << "round " << round;
    ASSERT_FALSE(busy.IsBusy()) << "round " << round;
  }
}

}  // namespace
}  // namespace launcher
