#include "platform/close_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kCalled = 7;

class CloseSignalWatcherDeathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The signal reaches the callback, on the watcher's thread, and ends no thread
// of the program on its own.
TEST_P(CloseSignalWatcherDeathTest, ACloseSignalReachesTheCallback) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        CloseSignalWatcher watcher;
        const std::thread::id starter = std::this_thread::get_id();
        watcher.Start(
            [starter] { std::_Exit(std::this_thread::get_id() != starter ? kCalled : 1); });
        ::kill(::getpid(), signal);
        std::this_thread::sleep_for(30s);  // a hang bound
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(kCalled), "");
}

// Once the watcher is gone, a close signal is neither passed on nor, still
// blocked, the end of the program.
TEST_P(CloseSignalWatcherDeathTest, NothingIsPassedOnOnceTheWatcherIsGone) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        {
          CloseSignalWatcher watcher;
          watcher.Start([] { std::_Exit(kCalled); });
        }
        ::kill(::getpid(), signal);
        std::this_thread::sleep_for(200ms);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, CloseSignalWatcherDeathTest, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace launcher::platform
