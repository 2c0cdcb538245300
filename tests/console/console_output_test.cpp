#include "ui/console/console_output.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_pipe.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::TestPipe;

// Hang checks, never speed goals: a working queue is far inside these.
constexpr auto kHang = 30s;
// Long enough to tell "waits for the stream" from "came back".
constexpr auto kShortWait = 100ms;

std::string WithoutFiller(const std::string& text) {
  return text.substr(
      text.find_first_not_of('x') == std::string::npos ? text.size() : text.find_first_not_of('x'));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string Numbered(int n) {
  char line[16];
  std::snprintf(line, sizeof line, "line %04d\n", n);
  return line;
}

TEST(ConsoleOutputTest, WritesEverythingInOrder) {
  TestPipe pipe;
  ConsoleOutput output(pipe.Stream());
  output.Start();
  output.Append("a\n");
  output.Replace("frame 1\n");
  output.Append("b\n");
  output.Replace("frame 2\n");
  EXPECT_TRUE(output.Drain(kHang));
  EXPECT_EQ(pipe.ReadAvailable(), "a\nframe 1\nb\nframe 2\n");
}

TEST(ConsoleOutputTest, QueuingNeverWaitsForAStreamThatTakesNothing) {
  TestPipe pipe;
  pipe.Fill();
  constexpr std::size_t kCapacity = 1000;  // room for the newest 100 lines
  ConsoleOutput output(pipe.Stream(), kCapacity);
  output.Start();
  auto queued = std::async(std::launch::async, [&] {
    for (int n = 0; n < 1000; ++n) {
      output.Append(Numbered(n));
    }
  });
  ASSERT_EQ(queued.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(output.Drain(kShortWait));  // the stream still takes nothing

  // Once read, the newest lines arrive in order, after at most the one line
  // that was being written when the stream blocked.
  const std::string text = WithoutFiller(pipe.ReadUntil(Numbered(999)));
  EXPECT_TRUE(output.Drain(kHang));
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 100u);
  EXPECT_LE(lines.size(), 101u);
  for (int n = 900; n < 1000; ++n) {
    EXPECT_EQ(lines[lines.size() - 1000 + static_cast<std::size_t>(n)] + "\n", Numbered(n));
  }
}

TEST(ConsoleOutputTest, ANewerFrameTakesThePlaceOfOneNotBegun) {
  TestPipe pipe;
  pipe.Fill();
  ConsoleOutput output(pipe.Stream());
  output.Start();
  output.Append("first\n");  // written first, whatever follows
  output.Replace("frame 1\n");
  output.Replace("frame 2\n");
  output.Replace("frame 3\n");
  EXPECT_EQ(WithoutFiller(pipe.ReadUntil("frame 3\n")), "first\nframe 3\n");
  EXPECT_TRUE(output.Drain(kHang));
}

TEST(ConsoleOutputTest, WithoutItsThreadDrainWritesWithinItsTime) {
  TestPipe pipe;
  ConsoleOutput output(pipe.Stream());
  output.Append("a\n");
  output.Append("b\n");
  EXPECT_TRUE(output.Drain(kHang));
  EXPECT_EQ(pipe.ReadAvailable(), "a\nb\n");

  pipe.Fill();
  output.Append("c\n");
  EXPECT_FALSE(output.Drain(kShortWait));
  EXPECT_EQ(WithoutFiller(pipe.ReadAvailable()), "");
  EXPECT_TRUE(output.Drain(kHang));
  EXPECT_EQ(pipe.ReadAvailable(), "c\n");
}

// A stream whose reader has gone: the text is dropped and the program, which
// would end on SIGPIPE, goes on.
TEST(ConsoleOutputTest, AStreamWithoutReaderDropsTheTextAndNothingElse) {
  for (const bool withThread : {true, false}) {
    TestPipe pipe;
    pipe.CloseReadEnd();
    ConsoleOutput output(pipe.Stream());
    if (withThread) {
      output.Start();
    }
    output.Append("lost\n");
    output.Append("lost too\n");
    EXPECT_EQ(output.Drain(kHang), withThread) << withThread;
  }
}

TEST(ConsoleOutputTest, TheObjectCanGoWhileItsThreadWaitsOnTheStream) {
  TestPipe pipe;
  pipe.Fill();
  // Left open, as standard output is: the thread may still be writing when
  // the test ends.
  const int stream = ::dup(pipe.WriteEnd());
  ASSERT_GE(stream, 0);
  {
    ConsoleOutput output{platform::OutputStream(stream)};
    output.Start();
    output.Append("pending\n");
    EXPECT_FALSE(output.Drain(kShortWait));
  }
  // The thread, still waiting, writes its text once the stream takes it.
  EXPECT_EQ(WithoutFiller(pipe.ReadUntil("pending\n")), "pending\n");
}

}  // namespace
}  // namespace launcher
