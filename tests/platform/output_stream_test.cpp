/*
 * Tests OutputStream on a test pipe and on a pseudo-terminal. It covers whole and time-limited
 * writes, what WriteWithin returns when the pipe has no room or only part of the room, and that
 * writing to a pipe without a reader fails with no SIGPIPE delivered or left pending. It also
 * covers how a terminal and its column count are detected.
 */
#include "platform/output_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "support/test_pipe.h"

namespace launcher::platform {
namespace {

using namespace std::chrono_literals;
using testing::TestPipe;

// A SIGPIPE that was raised while blocked never runs, but it stays in the pending set, which this
// checks.
bool PipeSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

TEST(OutputStreamTest, WritesReachTheStream) {
  TestPipe pipe;
  EXPECT_TRUE(pipe.Stream().WriteAll("all of it\n"));
  EXPECT_EQ(pipe.Stream().WriteWithin("some\n", 30s), 5u);
  EXPECT_EQ(pipe.ReadAvailable(), "all of it\nsome\n");
}

TEST(OutputStreamTest, WriteWithinGivesUpOnAStreamThatTakesNothing) {
  TestPipe pipe;
  pipe.Fill();
  // The filled pipe takes no byte within 100 ms, so 0 comes back instead of blocking.
  EXPECT_EQ(pipe.Stream().WriteWithin("more", 100ms), 0u);
}

TEST(OutputStreamTest, WriteWithinWritesWhatFitsAndStops) {
  TestPipe pipe;
  const std::size_t room = pipe.Fill();
  // Draining what Fill wrote frees exactly room bytes, so of room + 1000 bytes only room can be
  // written.
  pipe.ReadAvailable();  // room for exactly what the pipe took
  const std::string text(room + 1000, 'y');
  EXPECT_EQ(pipe.Stream().WriteWithin(text, 100ms), room);
}

// A pipe whose reader has gone: the write fails, and the SIGPIPE that would
// end the program is neither delivered nor left pending.
TEST(OutputStreamTest, AStreamWithoutReaderFailsWithoutEndingTheProgram) {
  TestPipe pipe;
  pipe.CloseReadEnd();
  EXPECT_FALSE(pipe.Stream().WriteAll("lost"));
  EXPECT_EQ(pipe.Stream().WriteWithin("lost", 30s), 0u);
  EXPECT_FALSE(PipeSignalPending());
}

TEST(OutputStreamTest, TellsATerminalAndItsWidth) {
  TestPipe pipe;
  EXPECT_FALSE(pipe.Stream().IsTerminal());
  EXPECT_EQ(pipe.Stream().TerminalColumns(), std::nullopt);

  // A pseudo-terminal pair gives a real terminal descriptor however the test itself is run.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.Valid());
  ASSERT_EQ(::grantpt(master.Get()), 0);
  ASSERT_EQ(::unlockpt(master.Get()), 0);
  UniqueFd terminal(::open(::ptsname(master.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.Valid());
  const OutputStream stream(terminal.Get());
  EXPECT_TRUE(stream.IsTerminal());
  winsize size{};
  size.ws_col = 123;
  size.ws_row = 40;
  ASSERT_EQ(::ioctl(terminal.Get(), TIOCSWINSZ, &size), 0);
  EXPECT_EQ(stream.TerminalColumns(), 123);
  // A width of 0 counts as unknown, so TerminalColumns gives nullopt rather than 0.
  size.ws_col = 0;  // a terminal that does not say
  ASSERT_EQ(::ioctl(terminal.Get(), TIOCSWINSZ, &size), 0);
  EXPECT_EQ(stream.TerminalColumns(), std::nullopt);
}

}  // namespace
}  // namespace launcher::platform
