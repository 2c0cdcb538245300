/*
 * Tests TransferNotices, which turns the numbered notices of one download into a file size, a
 * reported position, lower-bar progress and update-log messages, and can run a checkpoint on each
 * progress notice. Begin sets the starting position and size before a transfer, OnNotice handles
 * each notice, and Callback hands the object to the download manager. The pure helpers are checked
 * first. Notices are then driven directly with DownloadResult values, and finally real downloads
 * run against a local HTTP test server. Every path is built under a temporary installation root,
 * and the checkpoint most tests use rewrites the update state file through UpdateStateFile.
 */
#include "update/transfer_notices.h"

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
#include "text/text.h"
#include "update/installation.h"
#include "update/state_files.h"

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

// The percentage truncates toward zero (12288 of 20000 gives 61) and is not capped above 100. A
// size of zero or below gives 0, the result saturates at the int32 maximum, and the product does
// not wrap (kMax of kMax gives 100).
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

// Codes 1 to 7 map to the messages whose entries are 3 to 9, and every other code maps to entry
// 10. The named codes kLocalFile and kOther also pin two of the messages by name.
TEST(DownloadErrorMessage, MapsErrorCodesToMessages) {
  const std::pair<std::int32_t, int> cases[] = {{1, 3},  {2, 4},   {3, 5},   {4, 6},
                                                {5, 7},  {6, 8},   {7, 9},   {0, 10},
                                                {8, 10}, {-1, 10}, {404, 10}};
  for (const auto& [code, entry] : cases) {
    EXPECT_EQ(EntryOf(DownloadErrorMessage(code)), entry) << code;
  }
  EXPECT_EQ(DownloadErrorMessage(PATCH::kLocalFile), Message::kDownloadLocalFile);
  EXPECT_EQ(DownloadErrorMessage(PATCH::kOther), Message::kDownloadOther);
}

// The notices of one transfer, with the update state file as the checkpoint
// (as the incremental update records it), in a temporary installation reached
// by absolute paths.
class TransferNoticesTest : public ::testing::Test {
 protected:
  // Entries 3 to 10 get distinct texts with a non-ASCII tail, so a match in the log shows the
  // message's full UTF-16LE form was written.
  TransferNoticesTest() {
    for (int entry = 3; entry <= 10; ++entry) {
      strings_.SetEntry(entry, u"message " + Widen(std::to_string(entry)) + u" \u4e0b\u8f7d");
    }
  }

  // Config("") yields the config/patcher directory itself.
  fs::path Config(const char* name) const { return installation_.Root() / "config/patcher" / name; }
  std::string UpdateLogBytes() const {
    return fs::exists(Config("update.log")) ? ReadFileBytes(Config("update.log")) : std::string();
  }
  // The log is searched as raw bytes for the UTF-16LE encoding of the message text.
  bool LogHolds(Message message) const {
    return UpdateLogBytes().find(Utf16Le(strings_.Entry(message))) != std::string::npos;
  }
  // The checkpoint of the incremental update: target 120, 3 entries finished.
  TransferNotices::Checkpoint StateCheckpoint(UpdateStateFile& file) {
    // The lambda holds a reference to file, so the UpdateStateFile must outlive the checkpoint.
    // Version 120 and count 3 are fixed, while the offset and size come from each call.
    return [&file](std::int32_t offset, std::int32_t fileSize) {
      // ASSERT_TRUE works only in a function returning void, so it sits in an immediately called
      // lambda. A failed write ends that lambda, and the checkpoint still returns a default
      // WriteOutcome.
      [&] { ASSERT_TRUE(file.Write(UpdateState{120, 3, offset, fileSize})); }();
      return WriteOutcome{};
    };
  }

  // Every path below is absolute under this root.
  TempInstallation installation_{TempInstallation::Enter::kNothing};
  // The logs, the state file and the download scratch file all come from these paths.
  InstallationPaths paths_ = InstallationPaths::FromRoot(installation_.Root().u16string());
  FakeClock clock_;
  BusySection busy_{clock_};
  RecordingDisplay display_{busy_};
  StringTable strings_;
  // Members are built in declaration order, so the paths, clock, busy section and string table
  // exist before logs_ and stateFile_ use them.
  LogFiles logs_{busy_, clock_, strings_, paths_.Logs()};
  UpdateStateFile stateFile_{paths_.updateState};
};

TEST_F(TransferNoticesTest, EachNoticeWithAndWithoutCheckpoint) {
  int checkpoints = 0;
  // Counts the checkpoint calls, and returns a default outcome so the notices carry on.
  const TransferNotices::Checkpoint counting = [&](std::int32_t, std::int32_t) {
    ++checkpoints;
    return WriteOutcome{};
  };
  for (const bool withCheckpoint : {false, true}) {
    SCOPED_TRACE(withCheckpoint);
    checkpoints = 0;
    // An empty Checkpoint means no checkpoint runs; both variants must behave alike apart from the
    // call count.
    TransferNotices notices(display_, logs_, strings_,
                            withCheckpoint ? counting : TransferNotices::Checkpoint{});
    // Starting at position 777 with size 0, notice 1 must set the size and keep 777.
    notices.Begin(777, 0);
    // Notice 1: the size, bar 0.
    EXPECT_EQ(notices.OnNotice(kNoticeStarted, DownloadResult::Running(0, 20000)), 0);
    EXPECT_EQ(notices.FileSize(), 20000);
    EXPECT_EQ(notices.ReportedPosition(), 777);
    EXPECT_EQ(display_.LowerProgress(), 0);

    // Notice 2: the offset, the checkpoint and the percentage.
    EXPECT_EQ(notices.OnNotice(kNoticeProgress, DownloadResult::Running(12288, 0)), 0);
    // Progress stores 12288 as the reported position and draws 61 from the size 20000 learned at
    // notice 1.
    EXPECT_EQ(notices.ReportedPosition(), 12288);
    EXPECT_EQ(notices.FileSize(), 20000) << "notice 2 reads no size";
    EXPECT_EQ(display_.LowerProgress(), 61);
    EXPECT_EQ(checkpoints, withCheckpoint ? 1 : 0);

    // Notice 3: bar 100; nothing logged.
    EXPECT_EQ(notices.OnNotice(kNoticeEnded, DownloadResult::Refused(404, 12288, 0)), 0);
    // A refused result with status 404 only moves the bar to 100.
    EXPECT_EQ(display_.LowerProgress(), 100);
    EXPECT_EQ(notices.ReportedPosition(), 12288);
    EXPECT_FALSE(fs::exists(Config("update.log")));

    // Notice 4: the bar stays, the entry of the code is logged.
    display_.SetLowerProgress(42);
    // kLocalFile logs its message. Setting the bar to 42 just before shows that notice 4 leaves
    // the bar alone.
    EXPECT_EQ(notices.OnNotice(kNoticeFailed, DownloadResult::Failed(PATCH::kLocalFile, 0, 0)), 0);
    EXPECT_EQ(display_.LowerProgress(), 42);
    EXPECT_TRUE(LogHolds(Message::kDownloadLocalFile));
    fs::remove(Config("update.log"));

    // Any other number: nothing at all.
    const auto events = display_.Events();
    for (const std::int32_t other : {0, 5, -1, 99}) {
      // Even a failed result under an unknown number logs nothing and leaves the size, the
      // position and the checkpoint count unchanged.
      EXPECT_EQ(notices.OnNotice(other, DownloadResult::Failed(PATCH::kOther, 5, 6)), 0);
    }
    EXPECT_EQ(display_.Events(), events);
    EXPECT_EQ(notices.FileSize(), 20000);
    EXPECT_EQ(notices.ReportedPosition(), 12288);
    EXPECT_EQ(checkpoints, withCheckpoint ? 1 : 0);
    EXPECT_FALSE(fs::exists(Config("update.log")));
  }
}

TEST_F(TransferNoticesTest, Notice4LogsTheEntryOfEachCode) {
  TransferNotices notices(display_, logs_, strings_);
  // Each code is cast to the error enum, including 0 and 12, which fall back to entry 10. The log
  // is removed first so that only this code's message may be found.
  for (const std::int32_t code : {1, 2, 3, 4, 7, 0, 12}) {
    SCOPED_TRACE(code);
    fs::remove(Config("update.log"));
    notices.OnNotice(kNoticeFailed,
                     DownloadResult::Failed(static_cast<PATCH::Error_code>(code), 0, 0));
    EXPECT_TRUE(LogHolds(DownloadErrorMessage(code)));
    for (int other = 3; other <= 10; ++other) {
      if (other != EntryOf(DownloadErrorMessage(code))) {
        EXPECT_FALSE(LogHolds(static_cast<Message>(other))) << "entry " << other;
      }
    }
  }
  // No partial line is left pending, so each logged message is completed.
  EXPECT_TRUE(logs_.PendingLine().empty()) << "the line is ended";
}

TEST_F(TransferNoticesTest, ProgressCheckpointRewritesTheStateFile) {
  TransferNotices notices(display_, logs_, strings_, StateCheckpoint(stateFile_));
  // The size given here is what the checkpoint writes, since progress notices carry no size.
  notices.Begin(0, 65536);
  // The old line is longer than the new one, which checks that no trailing bytes of it remain.
  WriteFileBytes(Config("ustate.sw"), "old line that is longer than the new one\r\r\n");
  notices.OnNotice(kNoticeProgress, DownloadResult::Running(49152, 0));
  EXPECT_EQ(ReadFileBytes(Config("ustate.sw")), "120 3 49152 65536\r\r\n");
  EXPECT_EQ(display_.LowerProgress(), 75);
  EXPECT_FALSE(busy_.IsBusy());
#ifndef _WIN32
  // The names were exchanged: the spare beside it holds the previous line,
  // and the next rewrite goes into the spare, longer old content and all.
  // (Windows has no exchange of names: there the spare is renamed over.)
  EXPECT_EQ(ReadFileBytes(Config("ustate.sw.new")),
            "old line that is longer than the new one\r\r\n");
#endif
  // The second rewrite lands at 61440; outside Windows, the spare then holds the line of the first
  // rewrite.
  notices.OnNotice(kNoticeProgress, DownloadResult::Running(61440, 0));
  EXPECT_EQ(ReadFileBytes(Config("ustate.sw")), "120 3 61440 65536\r\r\n");
#ifndef _WIN32
  EXPECT_EQ(ReadFileBytes(Config("ustate.sw.new")), "120 3 49152 65536\r\r\n");
#endif
  // Deleting removes the state file and its spare, leaving the directory empty.
  stateFile_.Delete();
  EXPECT_TRUE(fs::is_empty(Config("")));

  // The other notices leave it alone.
  notices.OnNotice(kNoticeStarted, DownloadResult::Running(0, 1000));
  // Started, ended and failed notices never call the checkpoint, so no state file reappears.
  notices.OnNotice(kNoticeEnded, DownloadResult::Complete(1000, 0));
  notices.OnNotice(kNoticeFailed, DownloadResult::Failed(PATCH::kOther, 1000, 0));
  EXPECT_FALSE(fs::exists(Config("ustate.sw")));
}

TEST_F(TransferNoticesTest, StateFileThatCannotBeWrittenChangesNothingElse) {
  // Its directory does not exist, so every write to it fails.
  UpdateStateFile nowhere(
      (installation_.Root() / "config/missing-directory/ustate.sw").u16string());
  // The flag starts true, so reading false afterwards shows that Write was called and failed.
  bool written = true;
  TransferNotices notices(display_, logs_, strings_, [&](std::int32_t offset, std::int32_t size) {
    written = nowhere.Write(UpdateState{120, 3, offset, size});
    return WriteOutcome{};
  });
  notices.Begin(0, 100);
  // The failed write does not change the result: the bar still shows 50 of 100, the busy section
  // is released and nothing is logged.
  EXPECT_EQ(notices.OnNotice(kNoticeProgress, DownloadResult::Running(50, 0)), 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(display_.LowerProgress(), 50);
  EXPECT_FALSE(busy_.IsBusy());
  EXPECT_FALSE(fs::exists(Config("update.log"))) << "no message for it";
}

TEST_F(TransferNoticesTest, PendingStopEndsTheNoticeBeforeTheStateFileIsTouched) {
  TransferNotices notices(display_, logs_, strings_, StateCheckpoint(stateFile_));
  WriteFileBytes(Config("ustate.sw"), "120 2 0 0\r\r\n");
  // With a stop pending, OnNotice throws StopRequested on entering the busy section, before the
  // checkpoint can run.
  busy_.RequestStop();
  EXPECT_THROW(notices.OnNotice(kNoticeProgress, DownloadResult::Running(49152, 0)), StopRequested);
  // The old line stays, and the throw does not leave the busy flag set.
  EXPECT_EQ(ReadFileBytes(Config("ustate.sw")), "120 2 0 0\r\r\n");
  EXPECT_FALSE(busy_.IsBusy());
  EXPECT_EQ(notices.ReportedPosition(), 49152) << "the offset is stored before the section";
}

// The notices riding on real downloads from the test server.
class TransferDownloadTest : public TransferNoticesTest {
 protected:
  void SetUp() override {
    // Keeps loopback requests away from any proxy named in the environment.
    testing::SetEnvironment("no_proxy", "127.0.0.1,localhost");
    fs::create_directories(served_.Path() / "patcher");
  }
  void Serve(std::size_t size) {
    WriteFileBytes(served_.Path() / "patcher/a.bin", PatternBytes(size));
  }
  DownloadResult Download(TransferNotices& notices, std::int32_t offset) {
    // Keeps the size learned earlier, since a resumed transfer gets no size notice; the reported
    // position restarts at the offset.
    notices.Begin(offset, notices.FileSize());
    return downloads_.StartDownload(server_.Url16("/patcher/a.bin"), paths_.downloadScratch,
                                    notices.Callback(), offset);
  }
  std::vector<std::string> LowerEvents() const {
    std::vector<std::string> lower;
    for (const auto& event : display_.Events()) {
      // Only lower-bar events count; the 7 characters dropped are the "lower: " prefix.
      if (event.starts_with("lower: ")) {
        lower.push_back(event.substr(7));
      }
    }
    return lower;
  }

  testing::TempDir served_;
  HttpTestServer server_{served_.Path()};
  SystemClock systemClock_;
  // The download manager runs on the system clock, while the notices keep the fake one.
  DownloadManager downloads_{systemClock_};
};

TEST_F(TransferDownloadTest, FreshResumedMissingAndRefusedTransfers) {
  Serve(20000);
  TransferNotices notices(display_, logs_, strings_);
  // Fresh: size 20000, bar 0, one progress at 12288 (61), then 100.
  DownloadResult result = Download(notices, 0);
  // The bar shows 0, then 61 at the single progress notice, then 100 at the end.
  EXPECT_EQ(LowerEvents(), (std::vector<std::string>{"0", "61", "100"}));
  EXPECT_EQ(notices.FileSize(), 20000);
  EXPECT_EQ(notices.ReportedPosition(), 12288);
  // The result holds the real end position 20000, while the reported position stays at the last
  // progress notice, 12288.
  EXPECT_EQ(result.Position(), 20000);
  EXPECT_TRUE(result.EndedWithoutDownloadError());

  // Resumed from 12288: no size notice, no progress (fewer than 8192 left).
  result = Download(notices, 12288);
  // 20000 - 12288 = 7712 bytes remain, so no progress notice arrives; only the end adds 100, and
  // the size 20000 carries over through Begin.
  EXPECT_EQ(LowerEvents(), (std::vector<std::string>{"0", "61", "100", "100"}));
  EXPECT_EQ(notices.FileSize(), 20000);
  EXPECT_TRUE(result.EndedWithoutDownloadError());
  // The first 12288 bytes come from the fresh run and the rest from the resumed one.
  EXPECT_EQ(ReadFileBytes(Config("tempfile.dat")), PatternBytes(20000));

  // 404: no download error, nothing logged, the reported offset unchanged.
  server_.SetFault("/patcher/a.bin", [] {
    HttpFault f;
    f.status = 404;
    return f;
  }());
  result = Download(notices, 0);
  // A 404 counts as no download error, and the result keeps the status.
  EXPECT_TRUE(result.EndedWithoutDownloadError());
  EXPECT_EQ(result.HttpStatus(), 404);
  EXPECT_EQ(display_.LowerProgress(), 100);
  // The position is 0 because Begin reset it for this run and no progress notice followed.
  EXPECT_EQ(notices.ReportedPosition(), 0);
  EXPECT_EQ(UpdateLogBytes(), "");
  server_.ClearFaults();

  // Resume with the local file gone: code 4, entry 6 in the update log.
  fs::remove(Config("tempfile.dat"));
  // Resuming at 5000 with no scratch file fails with kLocalFile, and its message is logged.
  result = Download(notices, 5000);
  EXPECT_FALSE(result.EndedWithoutDownloadError());
  EXPECT_EQ(result.ErrorCode(), PATCH::kLocalFile);
  EXPECT_TRUE(LogHolds(Message::kDownloadLocalFile));
}

// A transfer cut off in one run resumes in the next from what "ustate.sw"
// recorded, through a server that ignores Range: the file starts again from
// byte 0 and ends whole, and the state file follows it.
TEST_F(TransferDownloadTest, InterruptedTransferCompletesThroughARangeIgnoringServer) {
  Serve(65536);
  server_.SetFault("/patcher/a.bin", [] {
    HttpFault f;
    // The body is cut after 30000 bytes, so the first run ends early.
    f.cutAfterBytes = 30000;
    return f;
  }());
  TransferNotices notices(display_, logs_, strings_, StateCheckpoint(stateFile_));
  // Progress checkpoints write ustate.sw as the data arrives.
  const DownloadResult cut = Download(notices, 0);
  // Reads of 4096: progress at 12288 and 24576; the cut comes before 28672.
  EXPECT_EQ(ReadFileBytes(Config("ustate.sw")), "120 3 24576 65536\r\r\n");
  EXPECT_TRUE(cut.EndedWithoutDownloadError()) << "a broken connection is no download error";

  // The next run: only the state file and the partial download remain.
  const auto stored = stateFile_.Read();
  ASSERT_TRUE(stored);
  // A new UpdateStateFile on the same path, as a new run would open it.
  UpdateStateFile nextFile(paths_.updateState);
  TransferNotices next(display_, logs_, strings_, StateCheckpoint(nextFile));
  // Begin takes the recorded offset 24576 and size 65536, so percentages work without a size
  // notice.
  next.Begin(stored->resumeOffset, stored->fileSize);
  server_.SetFault("/patcher/a.bin", [] {
    HttpFault f;
    f.ignoreRange = true;
    return f;
  }());
  const DownloadResult result =
      downloads_.StartDownload(server_.Url16("/patcher/a.bin"), paths_.downloadScratch,
                               next.Callback(), stored->resumeOffset);
  // The transfer ends without error even though the server sent the body from byte 0.
  EXPECT_TRUE(result.EndedWithoutDownloadError());
  EXPECT_EQ(ReadFileBytes(Config("tempfile.dat")), PatternBytes(65536));
  const auto requests = server_.RequestsFor("/patcher/a.bin");
  // There is one request for the cut run and one for the resumed run.
  ASSERT_EQ(requests.size(), 2u);
  // The resumed request carries the recorded offset, even though the server ignores it.
  EXPECT_EQ(requests[1].HeaderLine("Range"), "Range: bytes=24576-");
  // 65536 bytes: progress every 12288 up to 61440.
  EXPECT_EQ(next.ReportedPosition(), 61440);
  // The state file follows to the last progress position: 5 × 12288 = 61440.
  EXPECT_EQ(ReadFileBytes(Config("ustate.sw")), "120 3 61440 65536\r\r\n");
  EXPECT_EQ(display_.LowerProgress(), 100);
}

}  // namespace
}  // namespace launcher
