/*
 * Tests the transfer callbacks that turn download notices into engine state, lower-bar progress,
 * update-log messages and the update state file. The pure helpers come first: the percentage, the
 * mapping from error code to string-table entry, and the state-file line. The fixture then calls
 * both member callbacks directly with downloaders whose fields are set by hand, so each notice
 * number can be driven on its own, including under a pending stop. The last group runs real
 * downloads against a local HTTP test server. It covers fresh, resumed, refused, missing-file and
 * interrupted transfers, the last across two runs that share only the state file and the partial
 * download.
 */
#include "update/transfer_callbacks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "net/download_manager.h"
#include "support/busy_section.h"
#include "support/http_test_server.h"
#include "support/logs.h"
#include "support/string_table.h"
#include "support/test_support.h"
#include "support/text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::HttpFault;
using testing::HttpTestServer;
using testing::PatternBytes;
using testing::ReadFileBytes;
using testing::RecordingDisplay;
using testing::TempInstallation;
using testing::Utf16Le;
using testing::WriteFileBytes;

// The percentage is position times 100 over fileSize, truncated: 12288*100/20000 = 61.44 gives 61.
// It is not capped at 100 (30000 of 20000 gives 150), and a size of zero or below gives 0. kMax of
// kMax gives 100, so the product must not wrap; kMax of 1 expects kMax, so the result saturates at
// the int32 maximum.
TEST(TransferPercent, CutsTowardZeroAndStaysInRange) {
  struct Case {
    std::int32_t position, fileSize, percent;
  };
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const Case cases[] = {
      {12288, 20000, 61}, {49152, 65536, 75},  {0, 20000, 0}, {20000, 20000, 100},
      {19999, 20000, 99}, {30000, 20000, 150}, {5000, 0, 0},  {5000, -1, 0},
      {kMax, 1, kMax},    {kMax, kMax, 100},   {1, kMax, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransferPercent(c.position, c.fileSize), c.percent)
        << c.position << " of " << c.fileSize;
  }
}

// Codes 1 to 7 map in order to entries 3 to 9, so code 4 gives entry 6. Zero, negative codes and
// any code above 7 fall back to entry 10.
TEST(DownloadErrorEntry, MapsErrorCodesToMessages) {
  const std::pair<std::int32_t, int> cases[] = {{1, 3},  {2, 4},   {3, 5},   {4, 6},
                                                {5, 7},  {6, 8},   {7, 9},   {0, 10},
                                                {8, 10}, {-1, 10}, {404, 10}};
  for (const auto& [code, entry] : cases) {
    EXPECT_EQ(DownloadErrorEntry(code), entry) << code;
  }
}

// Fields are separated by single spaces, a negative value keeps its sign, and every line ends in
// the three bytes CR CR LF.
TEST(UpdateStateLine, IsFourNumbersEndedByCrCrLf) {
  EXPECT_EQ(UpdateStateLine(120, 3, 49152, 65536), "120 3 49152 65536\r\r\n");
  EXPECT_EQ(UpdateStateLine(-1, 0, 0, 0), "-1 0 0 0\r\r\n");
}

class TransferCallbacksTest : public ::testing::Test {
 protected:
  // Entries 3 to 10 get distinct texts with a non-ASCII tail. Finding one in the log therefore
  // shows that its full UTF-16LE form was written and that no other entry matched.
  TransferCallbacksTest() {
    for (int entry = 3; entry <= 10; ++entry) {
      strings_.SetEntry(entry, u"message " + Widen(std::to_string(entry)) + u" \u4e0b\u8f7d");
    }
  }

  // A downloader whose fields are set by hand; it never runs.
  HttpDownloader& Downloader(std::int32_t position, std::int32_t contentLength,
                             std::int32_t errorCode = 0) {
    // Port 1 on the loopback address is never contacted; the callbacks read only position,
    // contentLength and errorCode. Each call destroys the previous downloader, so a reference from
    // an earlier call must not be used.
    downloader_ = std::make_unique<HttpDownloader>(u"http://127.0.0.1:1/x", u"x", nullptr, 0,
                                                   clock_, DownloadOptions{});
    downloader_->position = position;
    downloader_->contentLength = contentLength;
    downloader_->errorCode = errorCode;
    return *downloader_;
  }

  std::string UpdateLogBytes() const {
    // The path is relative to the working directory. A missing log reads as empty, so "no log" and
    // "empty log" are checked alike.
    const fs::path log = "../config/patcher/update.log";
    return fs::exists(log) ? ReadFileBytes(log) : std::string();
  }
  bool LogHolds(int entry) const {
    // The log is searched as raw bytes for the UTF-16LE encoding of the entry's text.
    return UpdateLogBytes().find(Utf16Le(strings_.Entry(entry))) != std::string::npos;
  }

  TempInstallation installation_;
  FakeClock clock_;
  // Members are built in declaration order, so the clock, busy section, display, string table and
  // logs all exist before callbacks_ takes references to them.
  BusySection busy_{clock_};
  RecordingDisplay display_{busy_};
  StringTable strings_;
  LogFiles logs_{busy_, clock_, strings_};
  EngineState state_;
  TransferCallbacks callbacks_{state_, display_, logs_, strings_};
  std::unique_ptr<HttpDownloader> downloader_;
};

TEST_F(TransferCallbacksTest, BothCallbacksHandleEachNoticeAlike) {
  using Member = std::int32_t (TransferCallbacks::*)(std::int32_t, const HttpDownloader&);
  // Both member pointers share one signature, so the same sequence runs against the full-check and
  // the update callback; the state is reset at the start of each pass.
  for (const Member callback :
       {&TransferCallbacks::OnFullCheckTransfer, &TransferCallbacks::OnUpdateTransfer}) {
    // Notice 1: the size, bar 0.
    state_ = EngineState{};
    // A preset offset shows that notice 1 takes only the size from contentLength and leaves the
    // offset alone.
    state_.resumeOffset = 777;
    EXPECT_EQ((callbacks_.*callback)(kNoticeStarted, Downloader(0, 20000)), 0);
    EXPECT_EQ(state_.fileSize, 20000);
    EXPECT_EQ(state_.resumeOffset, 777);
    EXPECT_EQ(display_.LowerProgress(), 0);

    // Notice 2: the offset and the percentage.
    EXPECT_EQ((callbacks_.*callback)(kNoticeProgress, Downloader(12288, 0)), 0);
    // Notice 2 copies the position into resumeOffset; with the size 20000 from notice 1, position
    // 12288 draws bar 61.
    EXPECT_EQ(state_.resumeOffset, 12288);
    EXPECT_EQ(state_.fileSize, 20000) << "notice 2 reads no size";
    EXPECT_EQ(display_.LowerProgress(), 61);

    // Notice 3: bar 100 and the mark; nothing logged.
    EXPECT_EQ((callbacks_.*callback)(kNoticeEnded, Downloader(12288, 0, 404)), 0);
    // Notice 3 sets the mark even though errorCode is 404: the ended notice ignores the code and
    // writes nothing to the log.
    EXPECT_TRUE(state_.transferComplete);
    EXPECT_EQ(display_.LowerProgress(), 100);
    EXPECT_EQ(state_.resumeOffset, 12288);
    EXPECT_FALSE(fs::exists("../config/patcher/update.log"));

    // Notice 4: mark cleared, bar stays, the entry of the code is logged.
    display_.SetLowerProgress(42);
    // PATCH::kLocalFile maps to entry 6. Setting the bar to 42 just before shows that notice 4
    // leaves the bar where it was.
    EXPECT_EQ((callbacks_.*callback)(kNoticeFailed, Downloader(0, 0, PATCH::kLocalFile)), 0);
    EXPECT_FALSE(state_.transferComplete);
    EXPECT_EQ(display_.LowerProgress(), 42);
    EXPECT_TRUE(LogHolds(6));
    // Removing the log lets the next checks, and the next pass of the loop, prove that nothing new
    // was logged.
    fs::remove("../config/patcher/update.log");

    // Any other number: nothing at all.
    const auto events = display_.Events();
    // This copy, taken after notice 4, lets the loop below show that unknown numbers (0, 5, -1 and
    // 99) change neither the display events nor any state field.
    const EngineState before = state_;
    for (const std::int32_t other : {0, 5, -1, 99}) {
      EXPECT_EQ((callbacks_.*callback)(other, Downloader(5, 6, 7)), 0);
    }
    EXPECT_EQ(display_.Events(), events);
    EXPECT_EQ(state_.fileSize, before.fileSize);
    EXPECT_EQ(state_.resumeOffset, before.resumeOffset);
    EXPECT_EQ(state_.transferComplete, before.transferComplete);
    EXPECT_FALSE(fs::exists("../config/patcher/update.log"));
  }
}

TEST_F(TransferCallbacksTest, Notice4LogsTheEntryOfEachCode) {
  // Codes 1, 2, 3, 4 and 7 hit specific entries, while 0 and 12 hit the fallback entry 10. Each
  // pass starts with no log, so only this code's entry may be found.
  for (const std::int32_t code : {1, 2, 3, 4, 7, 0, 12}) {
    SCOPED_TRACE(code);
    fs::remove("../config/patcher/update.log");
    callbacks_.OnUpdateTransfer(kNoticeFailed, Downloader(0, 0, code));
    EXPECT_TRUE(LogHolds(DownloadErrorEntry(code)));
    for (int other = 3; other <= 10; ++other) {
      if (other != DownloadErrorEntry(code)) {
        EXPECT_FALSE(LogHolds(other)) << "entry " << other;
      }
    }
  }
  // No partial line is left pending, so every logged message is completed when it is written.
  EXPECT_TRUE(logs_.PendingLine().empty()) << "the line is ended";
}

TEST_F(TransferCallbacksTest, UpdateTransferWritesTheStateFileAtProgress) {
  // These three fields, plus the progress position, make up the four numbers of the state line.
  state_.serverVersion = 120;
  state_.entriesFinished = 3;
  state_.fileSize = 65536;
  // The old line is longer than the new one, which checks that the rewrite leaves none of its
  // trailing bytes behind.
  WriteFileBytes("../config/patcher/ustate.sw", "old line that is longer than the new one\r\r\n");
  callbacks_.OnUpdateTransfer(kNoticeProgress, Downloader(49152, 0));
  EXPECT_EQ(ReadFileBytes("../config/patcher/ustate.sw"), "120 3 49152 65536\r\r\n");
  EXPECT_EQ(display_.LowerProgress(), 75);
  // The state write runs inside the busy section, which must be released again afterwards.
  EXPECT_FALSE(busy_.IsBusy());
  // The names were exchanged: the spare beside it holds the previous line,
  // and the next rewrite goes into the spare, longer old content and all.
  EXPECT_EQ(ReadFileBytes("../config/patcher/ustate.sw.new"),
            "old line that is longer than the new one\r\r\n");
  // A second rewrite at 61440 checks both the new content and that the two names were exchanged
  // again.
  callbacks_.OnUpdateTransfer(kNoticeProgress, Downloader(61440, 0));
  EXPECT_EQ(ReadFileBytes("../config/patcher/ustate.sw"), "120 3 61440 65536\r\r\n");
  EXPECT_EQ(ReadFileBytes("../config/patcher/ustate.sw.new"), "120 3 49152 65536\r\r\n");
  // Deleting removes both the state file and its spare, leaving the directory empty.
  DeleteUpdateState(u"../config/patcher/ustate.sw");
  EXPECT_TRUE(fs::is_empty("../config/patcher"));
  WriteFileBytes("../config/patcher/ustate.sw", "120 3 61440 65536\r\r\n");

  // The other notices and the full-check callback leave it alone.
  fs::remove("../config/patcher/ustate.sw");
  // Only the progress notice of the update callback writes the state file; none of these three
  // calls may recreate it.
  callbacks_.OnUpdateTransfer(kNoticeStarted, Downloader(0, 1000));
  callbacks_.OnUpdateTransfer(kNoticeEnded, Downloader(1000, 0));
  callbacks_.OnFullCheckTransfer(kNoticeProgress, Downloader(9000, 0));
  EXPECT_FALSE(fs::exists("../config/patcher/ustate.sw"));
}

TEST_F(TransferCallbacksTest, StateFileThatCannotBeWrittenIsSkipped) {
  // The optional last argument names the state file. Its directory does not exist, so every write
  // to it fails.
  TransferCallbacks nowhere(state_, display_, logs_, strings_,
                            u"../config/missing-directory/ustate.sw");
  state_.fileSize = 100;
  // The failed write is silent: the callback still returns 0, draws bar 50 (50 of 100) and
  // releases the busy section.
  EXPECT_EQ(nowhere.OnUpdateTransfer(kNoticeProgress, Downloader(50, 0)), 0);
  EXPECT_EQ(display_.LowerProgress(), 50);
  EXPECT_FALSE(busy_.IsBusy());
  EXPECT_FALSE(fs::exists("../config/patcher/update.log")) << "no message for it";
}

TEST_F(TransferCallbacksTest, PendingStopEndsTheCallbackBeforeTheStateFileIsTouched) {
  WriteFileBytes("../config/patcher/ustate.sw", "120 2 0 0\r\r\n");
  // With a stop requested, entering the busy section throws StopRequested from inside the
  // callback.
  busy_.RequestStop();
  EXPECT_THROW(callbacks_.OnUpdateTransfer(kNoticeProgress, Downloader(49152, 0)), StopRequested);
  // The state file keeps its old line, and the throw does not leave the busy flag set.
  EXPECT_EQ(ReadFileBytes("../config/patcher/ustate.sw"), "120 2 0 0\r\r\n");
  EXPECT_FALSE(busy_.IsBusy());
  EXPECT_EQ(state_.resumeOffset, 49152) << "the offset is stored before the section";
}

// The callbacks riding on real downloads from the test server.
class TransferDownloadTest : public TransferCallbacksTest {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // The server serves files from served_'s directory, so this makes /patcher/a.bin reachable.
    fs::create_directories(served_.Path() / "patcher");
  }
  void Serve(std::size_t size) {
    WriteFileBytes(served_.Path() / "patcher/a.bin", PatternBytes(size));
  }
  // The transfer runs to its end before the call returns. The result is discarded because these
  // tests check only what the callbacks recorded.
  void Download(const DownloadCallback& callback, std::int32_t offset) {
    (void)downloads_.StartDownload(server_.Url16("/patcher/a.bin"),
                                   u"../config/patcher/tempfile.dat", callback, offset);
  }
  std::vector<std::string> LowerEvents() const {
    std::vector<std::string> lower;
    for (const auto& event : display_.Events()) {
      if (event.starts_with("lower: ")) {
        // Seven characters is the length of the "lower: " prefix, which leaves just the bar value.
        lower.push_back(event.substr(7));
      }
    }
    return lower;
  }

  testing::TempDir served_;
  HttpTestServer server_{served_.Path()};
  // The download manager runs on the system clock, while the rest of the fixture keeps the fake
  // clock.
  SystemClock systemClock_;
  DownloadManager downloads_{systemClock_};
};

TEST_F(TransferDownloadTest, FreshResumedMissingAndRefusedTransfers) {
  Serve(20000);
  // Fresh: size 20000, bar 0, one progress at 12288 (61), then 100.
  Download(callbacks_.FullCheckCallback(), 0);
  // The bar shows 0 at notice 1, 61 at the single progress notice (12288 of 20000) and 100 at the
  // end. The offset stays at the last progress position, not at 20000.
  EXPECT_EQ(LowerEvents(), (std::vector<std::string>{"0", "61", "100"}));
  EXPECT_EQ(state_.fileSize, 20000);
  EXPECT_EQ(state_.resumeOffset, 12288);
  EXPECT_TRUE(state_.transferComplete);

  // Resumed from 12288: no size notice, no progress (fewer than 8192 left).
  fs::resize_file("../config/patcher/tempfile.dat", 20000);
  // The mark is cleared so that the resumed run must set it again.
  state_.transferComplete = false;
  Download(callbacks_.FullCheckCallback(), 12288);
  // Starting at 12288 leaves 7712 bytes, so only the end notice adds a bar value. The size stays
  // 20000 from the first run because no size notice arrives.
  EXPECT_EQ(LowerEvents(), (std::vector<std::string>{"0", "61", "100", "100"}));
  EXPECT_EQ(state_.fileSize, 20000);
  EXPECT_TRUE(state_.transferComplete);
  // The first 12288 bytes come from the fresh run and the rest from the resumed one, together
  // giving the whole pattern.
  EXPECT_EQ(ReadFileBytes("../config/patcher/tempfile.dat"), PatternBytes(20000));

  // 404: counts as complete, nothing logged, offset unchanged.
  server_.SetFault("/patcher/a.bin", [] {
    HttpFault f;
    f.status = 404;
    return f;
  }());
  state_.transferComplete = false;
  Download(callbacks_.FullCheckCallback(), 0);
  // A refused request still ends with notice 3: the mark is set, the bar shows 100, nothing is
  // logged, and with no progress notice resumeOffset keeps 12288.
  EXPECT_TRUE(state_.transferComplete);
  EXPECT_EQ(display_.LowerProgress(), 100);
  EXPECT_EQ(state_.resumeOffset, 12288);
  EXPECT_EQ(UpdateLogBytes(), "");
  server_.ClearFaults();

  // Resume with the local file gone: code 4, entry 6 in the update log.
  fs::remove("../config/patcher/tempfile.dat");
  // The mark is set first so that seeing it cleared shows notice 4 arrived.
  state_.transferComplete = true;
  // Resuming at 5000 with no scratch file yields error code 4, which the update callback logs as
  // entry 6.
  Download(callbacks_.UpdateCallback(), 5000);
  EXPECT_FALSE(state_.transferComplete);
  EXPECT_TRUE(LogHolds(6));
}

// A transfer cut off in one run resumes in the next from what "ustate.sw"
// recorded, through a server that ignores Range: the file starts again from
// byte 0 and ends whole, and the state file follows it.
TEST_F(TransferDownloadTest, InterruptedTransferCompletesThroughARangeIgnoringServer) {
  Serve(65536);
  state_.serverVersion = 120;
  state_.entriesFinished = 3;
  server_.SetFault("/patcher/a.bin", [] {
    HttpFault f;
    // The body is cut after 30000 bytes, so the first run ends early.
    f.cutAfterBytes = 30000;
    return f;
  }());
  // The update callback is used so that each progress notice rewrites ustate.sw.
  Download(callbacks_.UpdateCallback(), 0);
  // Reads of 4096: progress at 12288 and 24576; the cut comes before 28672.
  EXPECT_EQ(ReadFileBytes("../config/patcher/ustate.sw"), "120 3 24576 65536\r\r\n");
  EXPECT_TRUE(state_.transferComplete) << "a broken connection is no download error";

  // The next run: only the state file and the partial download remain.
  EngineState nextRun;
  // A fresh state holds only the numbers that the state file recorded, as a new run would have
  // them.
  nextRun.serverVersion = 120;
  nextRun.entriesFinished = 3;
  nextRun.resumeOffset = 24576;
  nextRun.fileSize = 65536;
  // A second callbacks object shares the display and logs but is bound to the new state.
  TransferCallbacks next(nextRun, display_, logs_, strings_);
  server_.SetFault("/patcher/a.bin", [] {
    HttpFault f;
    f.ignoreRange = true;
    return f;
  }());
  (void)downloads_.StartDownload(server_.Url16("/patcher/a.bin"), u"../config/patcher/tempfile.dat",
                                 next.UpdateCallback(), nextRun.resumeOffset);
  // The transfer completes even though the server sent the body from byte 0 rather than from
  // 24576.
  EXPECT_TRUE(nextRun.transferComplete);
  EXPECT_EQ(ReadFileBytes("../config/patcher/tempfile.dat"), PatternBytes(65536));
  // There is one request per run: the cut transfer and the resumed one.
  const auto requests = server_.RequestsFor("/patcher/a.bin");
  ASSERT_EQ(requests.size(), 2u);
  // The resumed request asks for the recorded offset 24576, even though the server then ignores
  // it.
  EXPECT_EQ(requests[1].HeaderLine("Range"), "RANGE: bytes= 24576 -");
  // 65536 bytes: progress every 12288 up to 61440.
  EXPECT_EQ(nextRun.resumeOffset, 61440);
  // The state file ends at the last progress of the second run, with the same version, count and
  // size.
  EXPECT_EQ(ReadFileBytes("../config/patcher/ustate.sw"), "120 3 61440 65536\r\r\n");
  EXPECT_EQ(display_.LowerProgress(), 100);
}

}  // namespace
}  // namespace launcher
