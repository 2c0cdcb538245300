#include "ui/console/console_displays.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_pipe.h"
#include "support/test_support.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::TestPipe;

constexpr auto kHang = 30s;  // a hang check, not a speed goal

class ConsoleDisplaysTest : public ::testing::Test {
 protected:
  // What the display has queued, as written to the stream.
  std::string Written() {
    EXPECT_TRUE(output_.Drain(kHang));
    return pipe_.ReadAvailable();
  }

  TestPipe pipe_;
  ConsoleOutput output_{pipe_.Stream()};
  testing::FakeClock clock_;
  BusySection busy_{clock_};
};

TEST_F(ConsoleDisplaysTest, PlainDisplayPrintsOneLinePerChange) {
  PlainDisplay display(busy_, output_);
  display.SetStatusText(u"Checking \u5B8B\u4F53");
  display.SetStatusText(u"Checking \u5B8B\u4F53");  // unchanged: nothing
  display.SetSecondStatusText(u"a\x1b[2Jb\tc\x9B");
  display.SetUpperProgress(0);  // bars start unknown: the first 0 shows
  display.SetUpperProgress(0);
  display.SetLowerProgress(57);
  display.SetStatusText(u"");
  EXPECT_EQ(Written(),
            "status: Checking \xE5\xAE\x8B\xE4\xBD\x93\n"
            "status2: a [2Jb c \n"
            "upper: 0\n"
            "lower: 57\n"
            "status: \n");
}

TEST_F(ConsoleDisplaysTest, TerminalDisplayRedrawsItsFourLinesInPlace) {
  TerminalDisplay display(busy_, output_, 24);
  display.SetStatusText(u"\u5B8B\u4F53 wide text that is cut");
  display.SetUpperProgress(40);
  display.SetLowerProgress(150);
  display.Flush(true);
  EXPECT_EQ(display.Render(),
            "\u5B8B\u4F53 wide text that is \n"  // 23 cells: two for each wide character
            "\n"
            "[######---------] 40%\n"
            "[###############] 100%\n");
  const std::string frames = Written();
  // The first frame starts where the cursor is; every later one first moves
  // back over the one before.
  EXPECT_EQ(frames.rfind("\x1b[2K", 0), 0u);
  const std::size_t back = frames.find("\x1b[4F");
  ASSERT_NE(back, std::string::npos);
  EXPECT_EQ(frames.find("\x1b[4F", back + 1), std::string::npos);
  EXPECT_NE(frames.find("\x1b[2K[###############] 100%\n", back), std::string::npos);
}

// The worker shows values inside busy sections; a stream that takes nothing
// must never hold one open, or a close would wait forever.
TEST_F(ConsoleDisplaysTest, AStreamThatTakesNothingNeverHoldsABusySection) {
  pipe_.Fill();
  output_.Start();
  for (const bool terminal : {false, true}) {
    std::unique_ptr<StatusDisplay> display;
    if (terminal) {
      display = std::make_unique<TerminalDisplay>(busy_, output_, 80);
    } else {
      display = std::make_unique<PlainDisplay>(busy_, output_);
    }
    auto shown = std::async(std::launch::async, [&] {
      for (int n = 0; n <= 100; ++n) {
        display->SetStatusText(u"file " + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)));
        display->SetLowerProgress(n);
      }
    });
    ASSERT_EQ(shown.wait_for(kHang), std::future_status::ready) << terminal;
    EXPECT_FALSE(busy_.IsBusy());
  }
  busy_.RequestStop();  // returns at once: no section is open
  EXPECT_TRUE(busy_.IsStopRequested());

  // Let the writing thread finish before the pipe closes under it.
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!output_.Drain(10ms) && std::chrono::steady_clock::now() < deadline) {
    (void)pipe_.ReadAvailable();
  }
}

}  // namespace
}  // namespace launcher
