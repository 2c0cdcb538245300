/*
 * Runs DownloadManager against nginx on loopback for four cases: a fresh download, a resume, a
 * resume of an already complete file, and a missing file. Each test checks the notices passed to
 * the callback and the bytes left in the local file. Download writes each notice as its number, a
 * colon and a value chosen by the notice, joined by spaces, so a whole run compares as one string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/download_manager.h"
#include "support/nginx_server.h"
#include "support/test_support.h"
#include "text/text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::PatternBytes;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The same downloads against a production server: nginx on loopback.
class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback addresses bypass any proxy set in the environment, so the requests reach nginx
    // directly.
    testing::SetEnvironment("no_proxy", "127.0.0.1,localhost");
    WriteFileBytes(root_.Path() / "patcher/big.bin", PatternBytes(20000));
    WriteFileBytes(root_.Path() / "patcher/small.bin", PatternBytes(10000));
    nginx_ = std::make_unique<testing::NginxServer>(root_.Path());
  }

  struct Outcome {
    std::string notices;
    std::string file;
  };
  Outcome Download(const std::string& path, std::int32_t resume) {
    Outcome outcome;
    const DownloadCallback callback = [&](std::int32_t notice, const DownloadResult& d) {
      std::string text = std::to_string(notice) + ":";
      // A start notice shows the content length and a progress notice the position. The end notice
      // shows the state, then the client error if the transport failed, or else the HTTP status.
      // Any other notice shows its error code.
      text += notice == kNoticeStarted    ? std::to_string(d.ContentLength())
              : notice == kNoticeProgress ? std::to_string(d.Position())
              : notice == kNoticeEnded
                  ? std::to_string(d.State()) + "/" +
                        std::to_string(d.TransportFailed() ? d.ClientError() : d.HttpStatus())
                  : std::to_string(d.ErrorCode());
      outcome.notices += (outcome.notices.empty() ? "" : " ") + text;
      return 0;
    };
    const DownloadResult result = downloads_.StartDownload(
        nginx_->Url16(path), Utf8ToUtf16(local_.string()), callback, resume);
    // The result is failed exactly when some notice text contains "4:".
    EXPECT_EQ(result.State() == kStateFailed, outcome.notices.find("4:") != std::string::npos);
    // "<missing>" marks that no local file exists at all, which the 404 case expects.
    outcome.file = fs::exists(local_) ? ReadFileBytes(local_) : "<missing>";
    return outcome;
  }

  testing::TempDir root_;
  testing::TempDir scratch_;
  fs::path local_ = scratch_.Path() / "tempfile.dat";
  std::unique_ptr<testing::NginxServer> nginx_;
  SystemClock clock_;
  DownloadManager downloads_{clock_};
};

TEST_F(NginxDownloadTest, FreshDownload) {
  const Outcome outcome = Download("/patcher/big.bin", 0);
  EXPECT_EQ(outcome.notices, "1:20000 2:12288 3:3/0") << nginx_->ErrorLog();
  EXPECT_TRUE(outcome.file == PatternBytes(20000));
}

TEST_F(NginxDownloadTest, ResumeIsAnsweredWithTheRest) {
  const std::string whole = PatternBytes(10000);
  // The first half is correct and the rest is zeros, so the file equals the whole content only if
  // bytes from 5000 on were written.
  WriteFileBytes(local_, whole.substr(0, 5000) + std::string(5000, '\0'));
  const Outcome outcome = Download("/patcher/small.bin", 5000);
  // No notice 1: nginx understood the range header and answered 206.
  EXPECT_EQ(outcome.notices, "3:3/0") << nginx_->ErrorLog();
  EXPECT_TRUE(outcome.file == whole);
}

TEST_F(NginxDownloadTest, ResumeAtTheEndIsAnswered416) {
  const std::string whole = PatternBytes(10000);
  WriteFileBytes(local_, whole);
  const Outcome outcome = Download("/patcher/small.bin", 10000);
  // A resume at the file's length gets 416. The end notice shows state 5 with that status, and the
  // complete local file is left as it was.
  EXPECT_EQ(outcome.notices, "3:5/416") << nginx_->ErrorLog();
  EXPECT_TRUE(outcome.file == whole);
}

TEST_F(NginxDownloadTest, MissingFileIs404AndCreatesNothing) {
  const Outcome outcome = Download("/patcher/none.bin", 0);
  EXPECT_EQ(outcome.notices, "3:5/404");
  EXPECT_EQ(outcome.file, "<missing>");
}

}  // namespace
}  // namespace launcher
