#include "net/download_result.h"

#include <gtest/gtest.h>

#include <string>

namespace launcher {
namespace {

// Each way a download ends carries its own number and no other: a status is
// never read as a download error code, nor libcurl's number as a status.
TEST(DownloadResult, EachEndingHoldsOnlyItsOwnNumber) {
  struct Case {
    const char* name;
    DownloadResult result;
    std::int32_t state, errorCode, httpStatus, clientError;
    bool withoutDownloadError, transportFailed;
  };
  const Case cases[] = {
      {"running", DownloadResult::Running(8192, 20000), kStateRunning, 0, 0, 0, true, false},
      {"complete", DownloadResult::Complete(20000, 20000), kStateComplete, 0, 0, 0, true, false},
      {"download error", DownloadResult::Failed(PATCH::kPastSizeLimit, 100, 0), kStateFailed, 3, 0,
       0, false, false},
      {"refused", DownloadResult::Refused(404, 0, 0), kStateRefused, 0, 404, 0, true, false},
      // A refusal whose status could not be read is still no transport failure.
      {"refused without a status", DownloadResult::Refused(0, 0, 0), kStateRefused, 0, 0, 0, true,
       false},
      // libcurl's 4 (CURLE_NOT_BUILT_IN) is not PATCH::kLocalFile.
      {"transport failure", DownloadResult::TransportFailure(4, "why", 0, 0), kStateRefused, 0, 0,
       4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.State(), c.state);
    EXPECT_EQ(c.result.ErrorCode(), c.errorCode);
    EXPECT_EQ(c.result.HttpStatus(), c.httpStatus);
    EXPECT_EQ(c.result.ClientError(), c.clientError);
    EXPECT_EQ(c.result.EndedWithoutDownloadError(), c.withoutDownloadError);
    EXPECT_EQ(c.result.TransportFailed(), c.transportFailed);
  }
}

TEST(DownloadResult, KeepsTheDetailsOfItsEnding) {
  const DownloadResult failed =
      DownloadResult::Failed(PATCH::kLocalFile, 4096, 20000, platform::FileError::kNoSpace, "full");
  EXPECT_EQ(failed.Position(), 4096);
  EXPECT_EQ(failed.ContentLength(), 20000);
  EXPECT_EQ(failed.FileError(), platform::FileError::kNoSpace);
  EXPECT_EQ(failed.Reason(), "full");
  EXPECT_FALSE(failed.Stalled());

  const DownloadResult stalled =
      DownloadResult::TransportFailure(28, "no data for 1000 ms", 300, 0, true);
  EXPECT_TRUE(stalled.Stalled());
  EXPECT_EQ(stalled.Reason(), "no data for 1000 ms");
  EXPECT_EQ(stalled.FileError(), platform::FileError::kNone);

  // One file of a range that carries several: its own place, the same ending.
  const DownloadResult part = stalled.ForPart(100, 200);
  EXPECT_EQ(part.Position(), 100);
  EXPECT_EQ(part.ContentLength(), 200);
  EXPECT_EQ(part.ClientError(), 28);
  EXPECT_TRUE(part.TransportFailed());
  EXPECT_TRUE(part.Stalled());
}

}  // namespace
}  // namespace launcher
