/*
 * Drives HttpDownloader and DownloadManager against a local HttpTestServer whose per-path faults
 * shape each answer: statuses, redirects, range quirks, cut or stalled bodies and delays.
 * NoticeLog turns the callback's notices into short text, and CodeOf folds a result into the one
 * number that explains it. Together they let each Case row of the main table state its notices,
 * final state, code and expected local file at once. The remaining tests cover request headers,
 * connection reuse and threads, cancelling, range downloads into a BodySink, failure reasons,
 * bounds, and awkward local files.
 */
#include "net/http_downloader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/download_manager.h"
#include "support/busy_section.h"
#include "support/dead_servers.h"
#include "support/http_test_server.h"
#include "support/test_support.h"
#include "text/text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::ClosedPort;
using testing::HttpFault;
using testing::HttpTestServer;
using testing::PatternBytes;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The one number that says why a download ended: its download error code in
// final state 4, the refusing status or libcurl's error number in final state
// 5, 0 otherwise.
std::int32_t CodeOf(const DownloadResult& result) {
  // A failed download's number is its download error code. In other states a transport failure
  // gives libcurl's number and anything else gives the HTTP status, which a completed result holds
  // as 0. For example, a 404 refusal gives 404 and a timed-out transfer gives 28.
  if (result.State() == kStateFailed) {
    return result.ErrorCode();
  }
  return result.TransportFailed() ? result.ClientError() : result.HttpStatus();
}

// Every notice in order: "1:<contentLength>", "2:<position>",
// "3:<state>/<code>", "4:<errorCode>" (code: see CodeOf).
struct NoticeLog {
  // Notices as text, in the order they arrived, so a whole run compares with a single string.
  std::vector<std::string> notices;
  // What the last notice reported.
  DownloadResult last;

  // The callback captures this, so the log must outlive every download that uses it. It returns 0
  // for every notice.
  DownloadCallback Callback() {
    return [this](std::int32_t notice, const DownloadResult& d) {
      // Overwritten on every notice, so after a run it holds the final one, which the tests
      // compare with Run's return value.
      last = d;
      switch (notice) {
        case kNoticeStarted:
          notices.push_back("1:" + std::to_string(d.ContentLength()));
          break;
        case kNoticeProgress:
          notices.push_back("2:" + std::to_string(d.Position()));
          break;
        case kNoticeEnded:
          notices.push_back("3:" + std::to_string(d.State()) + "/" + std::to_string(CodeOf(d)));
          break;
        case kNoticeFailed:
          notices.push_back("4:" + std::to_string(d.ErrorCode()));
          break;
        // An unknown notice kind is recorded as well, so it changes the joined text instead of
        // passing unseen.
        default:
          notices.push_back("?" + std::to_string(notice));
      }
      return 0;
    };
  }
  // Joins the notices with single spaces. For example, "1:20000 2:12288 3:3/0" is a started
  // notice, one progress notice, and completion with code 0.
  std::string Joined() const {
    std::string all;
    for (const auto& n : notices) {
      all += (all.empty() ? "" : " ") + n;
    }
    return all;
  }
};

// server_ is declared after root_, so it is built on a directory that already exists. Downloads
// write into local_, apart from the served files.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback never goes through a proxy from the environment.
    testing::SetEnvironment("no_proxy", "127.0.0.1,localhost");
    // Creates patcher/ up front, so every served path has its directory.
    fs::create_directories(root_.Path() / "patcher");
  }

  // The URL path without its leading slash names the file under the server root:
  // "/patcher/file.bin" becomes root/patcher/file.bin.
  void Serve(const std::string& path, const std::string& bytes) {
    WriteFileBytes(root_.Path() / path.substr(1), bytes);
  }
  // Every call that gives no name downloads to the same tempfile.dat in local_.
  std::u16string Local(const char* name = "tempfile.dat") const {
    return Utf8ToUtf16((local_.Path() / name).string());
  }

  testing::TempDir root_;
  testing::TempDir local_;
  HttpTestServer server_{root_.Path()};
  SystemClock clock_;
};

// Expected local file, from the server's body and the file as it was before.
using ExpectedFile = std::function<std::optional<std::string>(const std::string& body,
                                                              const std::optional<std::string>&)>;

const ExpectedFile kWholeBody = [](const std::string& body, const auto&) {
  return std::optional<std::string>(body);
};
// The file must be as it was before. When there was none this is nullopt, which means no file may
// exist afterwards.
const ExpectedFile kUnchanged = [](const std::string&, const auto& before) { return before; };

// One row of the main table. The fields after expected have defaults, so most rows end at
// expected.
struct Case {
  const char* name;
  std::size_t serverSize;                // bytes of "/patcher/file.bin"
  std::optional<std::size_t> localSize;  // local file before: none, or this long
  std::int32_t resume;                   // its first `resume` bytes are the server's
  HttpFault fault;
  std::string notices;
  std::int32_t state;
  std::int32_t errorCode;
  ExpectedFile expected;
  // The length limit for an answer without Content-Length; 1073741824 is 1 GiB.
  std::uint32_t unsizedLimit = 1073741824;
  // The receive time-out in milliseconds. The stall rows lower it to 1000 so they end quickly.
  std::uint32_t receiveTimeout = 90000;
  std::string url = "/patcher/file.bin";  // "" for a closed port; absolute URLs as they stand
};

// Builds an HttpFault through a lambda, so a row sets only the fields it needs and leaves the rest
// at their defaults.
HttpFault Fault(std::function<void(HttpFault&)> set) {
  HttpFault fault;
  set(fault);
  return fault;
}

// Each row sets up the server file, its fault and the local file, and runs one HttpDownloader. It
// then checks the notices, the final state and code in both the last notice and the returned
// result, and the bytes on disk. The only progress notice in these rows comes with the third read:
// 3 × 4096 = 12288 for a 20000-byte body.
TEST_F(DownloaderTest, EndsEachCaseWithItsStateNoticesAndFile) {
  // other.bin is the redirect target of several rows.
  Serve("/patcher/other.bin", PatternBytes(10000));
  const std::vector<Case> cases = {
      {"fresh download in 4096-byte reads",
       20000,
       std::nullopt,
       0,
       {},
       "1:20000 2:12288 3:3/0",
       3,
       0,
       kWholeBody},
      {"fresh download over an existing file",
       20000,
       30000,
       0,
       {},
       "1:20000 2:12288 3:3/0",
       3,
       0,
       kWholeBody},
      {"body arriving in small pieces is read in whole reads", 20000, std::nullopt, 0,
       Fault([](HttpFault& f) {
         // Pieces of 1000 bytes still give 4096-byte reads, so the notices match those of the
         // download without a fault.
         f.pieceBytes = 1000;
         f.pieceDelayMilliseconds = 1;
       }),
       "1:20000 2:12288 3:3/0", 3, 0, kWholeBody},
      {"no Content-Length: empty file, 1 GiB limit", 20000, std::nullopt, 0,
       Fault([](HttpFault& f) { f.omitContentLength = true; }), "1:0 2:12288 3:3/0", 3, 0,
       kWholeBody},
      {"no Content-Length cannot write past the limit", 20000, std::nullopt, 0,
       Fault([](HttpFault& f) { f.omitContentLength = true; }), "1:0 4:3", 4, 3,
       [](const std::string& body, const auto&) {
         // With an 8192-byte limit two reads fit and the third would pass it. The download fails
         // with code 3, and the file keeps the 8192 bytes already written.
         return std::optional<std::string>(body.substr(0, 8192));
       },
       8192},
      {"bytes past the announced length are not taken", 20000, std::nullopt, 0,
       Fault([](HttpFault& f) { f.extraBytes = 5000; }), "1:20000 2:12288 3:3/0", 3, 0, kWholeBody},
      {"resume from 5000 of 10000", 10000, 10000, 5000, {}, "3:3/0", 3, 0, kWholeBody},
      {"resume whose local file is missing",
       10000,
       std::nullopt,
       5000,
       {},
       "4:4",
       4,
       4,
       kUnchanged},
      {"resume answered with the whole body starts again at 0", 10000, 10000, 5000,
       Fault([](HttpFault& f) { f.ignoreRange = true; }), "1:10000 2:10000 3:3/0", 3, 0,
       kWholeBody},
      {"resume whose 206 body runs past the pre-sized length",
       20000,
       10000,
       5000,
       {},
       "4:3",
       4,
       3,
       [](const std::string& body, const std::optional<std::string>& before) {
         // Resume from 5000 into a file pre-sized to 10000. The first read writes bytes 5000 to
         // 9095, and the next would pass the file's length, so only those 4096 bytes replace the
         // zeros.
         std::string expected = *before;
         expected.replace(5000, 4096, body.substr(5000, 4096));
         return std::optional<std::string>(expected);
       }},
      {"server keeps sending past the pre-sized length", 10000, 10000, 5000,
       Fault([](HttpFault& f) {
         f.omitContentLength = true;
         f.extraBytes = 5000;
       }),
       "4:3", 4, 3,
       [](const std::string& body, const std::optional<std::string>& before) {
         // The same outcome without a Content-Length: the pre-sized 10000 bytes still bound the
         // writes, and the surplus ends the download with code 3.
         std::string expected = *before;
         expected.replace(5000, 4096, body.substr(5000, 4096));
         return std::optional<std::string>(expected);
       }},
      {"206 that does not start at the requested offset", 10000, 10000, 5000,
       Fault([](HttpFault& f) { f.rangeShift = 100; }), "4:3", 4, 3, kUnchanged},
      {"resume at the very end: 416", 10000, 10000, 10000, {}, "3:5/416", 5, 416, kUnchanged},
      {"302 with Location followed once", 20000, 10000, 5000, Fault([](HttpFault& f) {
         // The <base> placeholder is replaced with the server's base URL in the loop below.
         f.status = 302;
         f.location = "<base>patcher/other.bin";
       }),
       "3:3/0", 3, 0,
       [](const std::string&, const auto&) {
         return std::optional<std::string>(PatternBytes(10000));
       }},
      {"307 followed as 302 is", 20000, 10000, 5000, Fault([](HttpFault& f) {
         f.status = 307;
         f.location = "<base>patcher/other.bin";
       }),
       "3:3/0", 3, 0,
       [](const std::string&, const auto&) {
         return std::optional<std::string>(PatternBytes(10000));
       }},
      {"308 followed as 301 is", 20000, std::nullopt, 0, Fault([](HttpFault& f) {
         f.status = 308;
         // With no local file, the started and progress notices are other.bin's: 10000 bytes, the
         // third read ending at 10000.
         f.location = "<base>patcher/other.bin";
       }),
       "1:10000 2:10000 3:3/0", 3, 0,
       [](const std::string&, const auto&) {
         return std::optional<std::string>(PatternBytes(10000));
       }},
      {"a lower-case location, as HTTP/2 sends every header name", 20000, std::nullopt, 0,
       Fault([](HttpFault& f) {
         f.status = 302;
         // The target is sent only as a raw extra header line, in lower case, rather than through
         // the location field.
         f.extraHeaders = "location: <base>patcher/other.bin\r\n";
       }),
       "1:10000 2:10000 3:3/0", 3, 0,
       [](const std::string&, const auto&) {
         return std::optional<std::string>(PatternBytes(10000));
       }},
      {"Content-Location is no redirect target", 10000, std::nullopt, 0, Fault([](HttpFault& f) {
         // Only Content-Location is sent, so the 302 has no target and fails with code 2, as a 302
         // without Location does.
         f.status = 302;
         f.extraHeaders = "Content-Location: <base>patcher/other.bin\r\n";
       }),
       "4:2", 4, 2, kUnchanged},
      {"resume from a server that takes only the standard range form", 10000, 10000, 5000,
       Fault([](HttpFault& f) { f.strictRange = true; }), "3:3/0", 3, 0, kWholeBody},
      {"301 to a 302 is not followed twice", 10000, 10000, 0, Fault([](HttpFault& f) {
         // moved.bin itself answers 302 (set before the loop). That second redirect ends the
         // download as refused, with status 302 and the file untouched.
         f.status = 301;
         f.location = "<base>patcher/moved.bin";
       }),
       "3:5/302", 5, 302, kUnchanged},
      {"302 without Location", 10000, std::nullopt, 0, Fault([](HttpFault& f) { f.status = 302; }),
       "4:2", 4, 2, kUnchanged},
      {"302 to a relative Location", 10000, std::nullopt, 0, Fault([](HttpFault& f) {
         // A relative target is not followed; it fails with code 1, as a URL that cannot be split
         // does.
         f.status = 302;
         f.location = "/patcher/other.bin";
       }),
       "4:1", 4, 1, kUnchanged},
      {"404 leaves the local file untouched", 10000, 7000, 0,
       Fault([](HttpFault& f) { f.status = 404; }), "3:5/404", 5, 404, kUnchanged},
      {"404 creates no file", 10000, std::nullopt, 0, Fault([](HttpFault& f) { f.status = 404; }),
       "3:5/404", 5, 404, kUnchanged},
      {"500", 10000, std::nullopt, 0, Fault([](HttpFault& f) { f.status = 500; }), "3:5/500", 5,
       500, kUnchanged},
      {"connection cut after 10000 body bytes", 20000, std::nullopt, 0,
       Fault([](HttpFault& f) { f.cutAfterBytes = 10000; }), "1:20000 3:5/18", 5, 18,
       [](const std::string& body, const auto&) {
         // Two whole reads are on disk; the rest keeps its pre-sized zeros.
         return std::optional<std::string>(body.substr(0, 8192) + std::string(20000 - 8192, '\0'));
       }},
      {"a stalled server meets the receive time-out", 20000, std::nullopt, 0,
       Fault([](HttpFault& f) { f.stallAfterBytes = 9000; }), "1:20000 3:5/28", 5, 28,
       [](const std::string& body, const auto&) {
         // The stall comes after 9000 bytes, so two whole reads (8192 bytes) reach the pre-sized
         // file before the 1000 ms receive time-out gives libcurl's 28.
         return std::optional<std::string>(body.substr(0, 8192) + std::string(20000 - 8192, '\0'));
       },
       1073741824, 1000},
      {"a server that never answers meets the receive time-out", 10000, std::nullopt, 0,
       Fault([](HttpFault& f) { f.silent = true; }), "3:5/28", 5, 28, kUnchanged, 1073741824, 1000},
      {"Content-Length beyond 32 bits is refused", 10000, std::nullopt, 0,
       Fault([](HttpFault& f) { f.announcedLength = 3000000000ULL; }), "4:3", 4, 3, kUnchanged},
      {"URL that cannot be split",
       10000,
       std::nullopt,
       0,
       {},
       "4:1",
       4,
       1,
       kUnchanged,
       1073741824,
       90000,
       "http//no-scheme/file.bin"},
      {"unreachable server",
       10000,
       std::nullopt,
       0,
       {},
       "3:5/7",
       5,
       7,
       kUnchanged,
       1073741824,
       90000,
       ""},
  };
  // moved.bin redirects to an absolute URL, which needs the live port, so its fault is set once
  // here rather than in a row.
  server_.SetFault("/patcher/moved.bin", Fault([&](HttpFault& f) {
                     f.status = 302;
                     f.location = server_.Url("/patcher/other.bin");
                   }));
  // A port nothing answers on, for the unreachable row, which ends with libcurl's connect failure,
  // 7.
  const std::uint16_t closedPort = ClosedPort();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = PatternBytes(c.serverSize);
    // file.bin is rewritten for every row, because rows differ in server size.
    Serve("/patcher/file.bin", body);
    HttpFault fault = c.fault;
    // <base> marks a target that needs the server's base URL, known only at run time; substr(6)
    // drops the six-character placeholder.
    if (fault.location && fault.location->starts_with("<base>")) {
      fault.location = server_.BaseUrl() + fault.location->substr(6);
    }
    // Only the first <base> in the extra headers is replaced; each row holds at most one.
    if (const auto base = fault.extraHeaders.find("<base>"); base != std::string::npos) {
      fault.extraHeaders.replace(base, 6, server_.BaseUrl());
    }
    server_.SetFault("/patcher/file.bin", fault);

    const std::u16string local = Local();
    std::error_code ignored;
    // Removes the previous row's file; passing an error code keeps a missing file from throwing.
    fs::remove(fs::path(Utf16ToUtf8(local)), ignored);
    std::optional<std::string> before;
    // A row with localSize gets a file of that many zeros whose first min(resume, localSize) bytes
    // are the server's. For example, resume 5000 into 10000 gives 5000 body bytes, then 5000
    // zeros. before keeps this text for the row's expected-file function.
    if (c.localSize) {
      std::string bytes(*c.localSize, '\0');
      const auto kept = std::min<std::size_t>(static_cast<std::size_t>(c.resume), *c.localSize);
      bytes.replace(0, kept, body.substr(0, kept));
      WriteFileBytes(fs::path(Utf16ToUtf8(local)), bytes);
      before = bytes;
    }

    std::u16string url;
    // An empty url stands for the closed port, and a leading slash for a path on the test server.
    // Anything else is passed as written, such as the URL without a scheme separator.
    if (c.url.empty()) {
      url = u"http://127.0.0.1:" + Widen(std::to_string(closedPort)) + u"/patcher/file.bin";
    } else if (c.url == "<https>") {
      url = u"https://127.0.0.1:" + Widen(std::to_string(server_.Port())) + u"/patcher/file.bin";
    } else if (c.url.front() == '/') {
      url = server_.Url16(c.url);
    } else {
      url = Utf8ToUtf16(c.url);
    }

    NoticeLog log;
    DownloadOptions options;
    options.unsizedLimit = c.unsizedLimit;
    options.receiveTimeoutMilliseconds = c.receiveTimeout;
    // The downloader is built directly with the row's resume offset, so no manager or connection
    // pool takes part.
    HttpDownloader downloader(url, local, log.Callback(), c.resume, clock_, options);
    const DownloadResult result = downloader.Run();

    EXPECT_EQ(log.Joined(), c.notices);
    EXPECT_EQ(log.last.State(), c.state);
    EXPECT_EQ(CodeOf(log.last), c.errorCode);
    // The returned value is what the final notice reported.
    EXPECT_EQ(result.State(), c.state);
    EXPECT_EQ(CodeOf(result), c.errorCode);
    // Position and length must also equal the last notice's, not only state and code.
    EXPECT_EQ(result.Position(), log.last.Position());
    EXPECT_EQ(result.ContentLength(), log.last.ContentLength());
    // Only a failed state counts as a download error; refusals and transport failures do not.
    EXPECT_EQ(result.EndedWithoutDownloadError(), c.state != kStateFailed);
    const fs::path localPath(Utf16ToUtf8(local));
    // nullopt from the row means no local file may exist, as after a 404 when there was no file
    // before.
    const std::optional<std::string> expected = c.expected(body, before);
    if (expected) {
      ASSERT_TRUE(fs::exists(localPath));
      const std::string actual = ReadFileBytes(localPath);
      // The size is checked on its own and the bytes through EXPECT_TRUE, so a mismatch does not
      // print both whole bodies.
      EXPECT_EQ(actual.size(), expected->size());
      EXPECT_TRUE(actual == *expected) << "local file differs";
    } else {
      EXPECT_FALSE(fs::exists(localPath));
    }
  }
}

// A resume whose local file is gone, or too short to hold the offset it is to
// continue from (not the file its transfer left), fails with code 4 and says
// that its data end at byte 0, so that the caller's next attempt starts the
// file afresh instead of failing the same way for ever.
TEST_F(DownloaderTest, AResumeThatCannotContinueItsLocalFileSaysItsDataEndAtZero) {
  const std::string body = PatternBytes(10000);
  Serve("/patcher/file.bin", body);
  const fs::path localPath(Utf16ToUtf8(Local()));
  // First with no local file, then with 3000 bytes, which is shorter than the 5000 offset.
  for (const std::optional<std::size_t> localSize :
       {std::optional<std::size_t>(), std::optional<std::size_t>(3000)}) {
    SCOPED_TRACE(localSize ? "shorter than the offset" : "missing");
    std::error_code ignored;
    fs::remove(localPath, ignored);
    if (localSize) {
      WriteFileBytes(localPath, std::string(*localSize, 'x'));
    }
    NoticeLog log;
    HttpDownloader downloader(server_.Url16("/patcher/file.bin"), Local(), log.Callback(), 5000,
                              clock_, DownloadOptions{});
    const DownloadResult result = downloader.Run();
    EXPECT_EQ(log.Joined(), "4:4");
    EXPECT_EQ(result.State(), kStateFailed);
    EXPECT_EQ(result.ErrorCode(), PATCH::kLocalFile);
    // Position 0 makes the caller's next attempt start from the beginning instead of retrying the
    // offset.
    EXPECT_EQ(result.Position(), 0);
    if (localSize) {
      EXPECT_EQ(ReadFileBytes(localPath), std::string(*localSize, 'x')) << "left as it was";
    } else {
      EXPECT_FALSE(fs::exists(localPath));
    }
  }
}

// Three downloads through one manager, at offsets 0, 5000 and -3, must each send the same fixed
// headers; only the one at 5000 carries a Range.
TEST_F(DownloaderTest, SendsTheFixedRequestHeaders) {
  Serve("/patcher/file.bin", PatternBytes(10000));
  // A 10000-byte local file lets the resume at 5000 continue instead of failing with code 4.
  WriteFileBytes(local_.Path() / "tempfile.dat", std::string(10000, '\0'));
  DownloadManager downloads(clock_);
  for (const std::int32_t offset : {0, 5000, -3}) {
    EXPECT_EQ(downloads.StartDownload(server_.Url16("/patcher/file.bin"), Local(), nullptr, offset)
                  .State(),
              kStateComplete);
  }

  const auto requests = server_.RequestsFor("/patcher/file.bin");
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.Header("Accept"), "*/*");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0");
    EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(request.Header("Pragma"), "no-cache");
  }
  EXPECT_EQ(requests[0].Header("Range"), std::nullopt);
  // HeaderLine checks the exact header text, spelling and spacing included.
  EXPECT_EQ(requests[1].HeaderLine("Range"), "Range: bytes=5000-");
  EXPECT_EQ(requests[2].Header("Range"), std::nullopt) << "a negative offset is a fresh download";
}

// One manager keeps its connection alive across downloads: a refused answer
// (its short body read away) and a connection the server drops while idle
// cost no new error; each download still ends as it must.
TEST_F(DownloaderTest, DownloadsOfOneManagerShareAKeptAliveConnection) {
  Serve("/patcher/file.bin", PatternBytes(10000));
  Serve("/patcher/other.bin", PatternBytes(300));
  HttpFault missing;
  // missing.bin answers 404 without any file being served.
  missing.status = 404;
  server_.SetFault("/patcher/missing.bin", missing);
  DownloadManager downloads(clock_);
  const auto get = [&](const char* path) {
    return downloads.StartDownload(server_.Url16(path), Local(), nullptr, 0);
  };
  EXPECT_EQ(get("/patcher/file.bin").State(), kStateComplete);
  // The 404's short body is read away, so the same connection can carry the next request.
  EXPECT_EQ(get("/patcher/missing.bin").HttpStatus(), 404);
  EXPECT_EQ(get("/patcher/other.bin").State(), kStateComplete);
  EXPECT_EQ(ReadFileBytes(local_.Path() / "tempfile.dat"), PatternBytes(300));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    // All three requests arrive on the first request's connection.
    EXPECT_EQ(request.connection, requests[0].connection) << request.path;
  }

  // The server drops the idle connection after an answer: the next download
  // goes out on a new one, and succeeds.
  HttpFault drop;
  // The server closes the connection after answering other.bin once (times = 1), so the next
  // download must open a new one.
  drop.dropConnectionAfter = true;
  drop.times = 1;
  server_.SetFault("/patcher/other.bin", drop);
  // Clearing the log makes RequestsFor below see only the requests made after this point.
  server_.ClearRequests();
  EXPECT_EQ(get("/patcher/other.bin").State(), kStateComplete);
  const DownloadResult after = get("/patcher/file.bin");
  EXPECT_EQ(after.State(), kStateComplete);
  EXPECT_EQ(after.Position(), 10000);
  EXPECT_EQ(ReadFileBytes(local_.Path() / "tempfile.dat"), PatternBytes(10000));
  requests = server_.RequestsFor("/patcher/file.bin");
  ASSERT_EQ(requests.size(), 1u);
  // file.bin went out on a different connection from the one the server dropped.
  EXPECT_NE(requests[0].connection, server_.RequestsFor("/patcher/other.bin")[0].connection);
}

// Downloads on several threads at once each get a connection of their own.
TEST_F(DownloaderTest, ManagerServesSeveralThreadsAtOnce) {
  // A 300 ms delay keeps the four answers pending together, so one connection could not serve them
  // in turn.
  HttpFault slow;
  slow.delayMilliseconds = 300;
  for (int i = 0; i < 4; ++i) {
    Serve("/patcher/f" + std::to_string(i), PatternBytes(5000 + static_cast<std::size_t>(i)));
    server_.SetFault("/patcher/f" + std::to_string(i), slow);
  }
  DownloadManager downloads(clock_);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing reallocates.
  std::vector<DownloadResult> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          downloads.StartDownload(server_.Url16("/patcher/f" + std::to_string(i)),
                                  Local(("f" + std::to_string(i)).c_str()), nullptr, 0);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<int> connections;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)].State(), kStateComplete);
    EXPECT_EQ(ReadFileBytes(local_.Path() / ("f" + std::to_string(i))),
              PatternBytes(5000 + static_cast<std::size_t>(i)));
    // Requests need not arrive in thread order, but the set gathers all four connections either
    // way.
    connections.insert(server_.Requests()[static_cast<std::size_t>(i)].connection);
  }
  // Four distinct connections, one per concurrent download.
  EXPECT_EQ(connections.size(), 4u);
}

TEST_F(DownloaderTest, CancelledDownloadEndsAsATransportFailure) {
  // 50000 bytes in 1000-byte pieces 100 ms apart take about 5 seconds, so a cancel at 300 ms lands
  // well before the end.
  HttpFault slow;
  slow.pieceBytes = 1000;
  slow.pieceDelayMilliseconds = 100;
  Serve("/patcher/file.bin", PatternBytes(50000));
  server_.SetFault("/patcher/file.bin", slow);
  std::atomic<bool> cancel{false};
  DownloadManager downloads(clock_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const DownloadResult result =
      downloads.StartDownload(server_.Url16("/patcher/file.bin"), Local(), nullptr, 0, &cancel);
  canceller.join();
  // A cancel ends as refused, the state of transport failures, with the position short of the
  // whole body.
  EXPECT_EQ(result.State(), kStateRefused);
  EXPECT_LT(result.Position(), 50000);
  // Under 4 seconds, less than the whole transfer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// The caller learns when the connection is up, before any answer: a connect
// that never completes leaves the flag down until the download is given up.
TEST_F(DownloaderTest, SaysWhenTheConnectionIsUp) {
  Serve("/patcher/file.bin", "abc");
  DownloadManager downloads(clock_);
  std::atomic<bool> connected{false};
  EXPECT_EQ(downloads
                .StartDownload(server_.Url16("/patcher/file.bin"), Local(), nullptr, 0, nullptr,
                               &connected)
                .State(),
            kStateComplete);
  EXPECT_TRUE(connected);

  // A port whose connect never completes, so the download stays connecting until it is cancelled.
  const testing::UnansweredPort unanswered;
  connected = false;
  std::atomic<bool> cancel{false};
  bool connectedBeforeCancel = true;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Sampled at 700 ms, before the cancel, to show that the flag stayed down while the connect
    // was pending.
    connectedBeforeCancel = connected;
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const DownloadResult result = downloads.StartDownload(
      Utf8ToUtf16(unanswered.BaseUrl() + "x"), Local("other.dat"), nullptr, 0, &cancel, &connected);
  canceller.join();
  EXPECT_FALSE(connectedBeforeCancel);
  EXPECT_FALSE(connected);
  EXPECT_EQ(result.State(), kStateRefused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A resume at 5000 meets a 302. Both requests carry the same Range, and other.bin's bytes from
// 5000 on complete the file.
TEST_F(DownloaderTest, FollowsOneRedirectWithTheSameRange) {
  Serve("/patcher/other.bin", PatternBytes(10000));
  server_.SetFault("/patcher/file.bin", Fault([&](HttpFault& f) {
                     f.status = 302;
                     f.location = server_.Url("/patcher/other.bin");
                   }));
  // The first 5000 bytes are already in place and the rest are zeros, so the final comparison
  // shows the target's range landed at offset 5000.
  std::string before = PatternBytes(10000).substr(0, 5000) + std::string(5000, '\0');
  WriteFileBytes(local_.Path() / "tempfile.dat", before);
  NoticeLog log;
  HttpDownloader downloader(server_.Url16("/patcher/file.bin"), Local(), log.Callback(), 5000,
                            clock_, {});
  (void)downloader.Run();

  EXPECT_EQ(log.Joined(), "3:3/0");
  EXPECT_EQ(downloader.Url(), server_.Url16("/patcher/file.bin"))
      << "the target does not replace url";
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/patcher/file.bin");
  EXPECT_EQ(requests[1].path, "/patcher/other.bin");
  EXPECT_EQ(requests[0].HeaderLine("Range"), "Range: bytes=5000-");
  EXPECT_EQ(requests[1].HeaderLine("Range"), "Range: bytes=5000-");
  EXPECT_EQ(ReadFileBytes(local_.Path() / "tempfile.dat"), PatternBytes(10000));
}

// A sink that keeps what it is given, and refuses more than `room` bytes.
struct KeptBody : BodySink {
  std::string bytes;
  // npos means no limit.
  std::size_t room = std::string::npos;
  bool Take(const char* data, std::size_t size) override {
    if (bytes.size() + size > room) {
      // fileError is set before refusing, so the result can name the full disk; the range test
      // checks it in its PATCH::kLocalFile case.
      fileError = platform::FileError::kNoSpace;
      return false;
    }
    bytes.append(data, size);
    return true;
  }
};

// A range download takes exactly its range, from a 206 answer that says so,
// into its sink; every other answer leaves the sink as it was (or with what
// arrived before the answer broke off).
TEST_F(DownloaderTest, RangeDownloadsTakeExactlyTheirRange) {
  // 300000 pattern bytes, also served as moved.bin, so the redirect case receives the same data.
  const std::string whole = PatternBytes(300000);
  Serve("/patcher/bundle.bin", whole);
  Serve("/patcher/moved.bin", whole);
  struct RangeCase {
    const char* name;
    HttpFault fault;
    // An inclusive range: {1000, 200999} is 200000 bytes.
    ByteRange range;
    std::size_t room = std::string::npos;
    std::int32_t state;
    std::int32_t errorCode;
    std::size_t kept;  // bytes the sink holds afterwards, from range.first on
    // How many fewer it may hold: the last read of a body that breaks off
    // (up to one read size) is not handed on.
    std::size_t slack = 0;
  };
  // A 200 answer to a range request is refused with status 200. A 206 for another range, or
  // without Content-Range, fails with code 3. A cut body keeps what arrived, less up to one read.
  const RangeCase cases[] = {
      {"served", {}, {1000, 200999}, std::string::npos, kStateComplete, 0, 200000},
      {"to the last byte", {}, {299000, 299999}, std::string::npos, kStateComplete, 0, 1000},
      {"followed through a redirect",
       Fault([&](HttpFault& f) {
         f.status = 302;
         f.location = server_.Url("/patcher/moved.bin");
       }),
       {5, 9},
       std::string::npos,
       kStateComplete,
       0,
       5},
      {"a server that ignores ranges",
       Fault([](HttpFault& f) { f.ignoreRange = true; }),
       {1000, 1999},
       std::string::npos,
       kStateRefused,
       200,
       0},
      {"another range than the one asked for",
       Fault([](HttpFault& f) { f.rangeShift = 10; }),
       {1000, 1999},
       std::string::npos,
       kStateFailed,
       PATCH::kPastSizeLimit,
       0},
      {"no Content-Range",
       Fault([](HttpFault& f) { f.omitContentRange = true; }),
       {1000, 1999},
       std::string::npos,
       kStateFailed,
       PATCH::kPastSizeLimit,
       0},
      {"past the end", {}, {300000, 300100}, std::string::npos, kStateRefused, 416, 0},
      {"missing",
       Fault([](HttpFault& f) { f.status = 404; }),
       {0, 9},
       std::string::npos,
       kStateRefused,
       404,
       0},
      {"cut off",
       Fault([](HttpFault& f) { f.cutAfterBytes = 70000; }),
       {0, 199999},
       std::string::npos,
       kStateRefused,
       CURLE_PARTIAL_FILE,
       70000,
       HttpDownloader::kReadSize},
      {"a sink that cannot take it", {}, {0, 199999}, 50000, kStateFailed, PATCH::kLocalFile, 0},
  };
  DownloadManager downloads(clock_);
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and the request log are cleared, so each case sees only its own fault and requests.
    server_.ClearFaults();
    server_.ClearRequests();
    server_.SetFault("/patcher/bundle.bin", c.fault);
    KeptBody sink;
    sink.room = c.room;
    const DownloadResult result =
        downloads.StartRangeDownload(server_.Url16("/patcher/bundle.bin"), c.range, sink);
    EXPECT_EQ(result.State(), c.state);
    EXPECT_EQ(CodeOf(result), c.errorCode);
    // With a limited sink the held bytes are not compared with kept; only the prefix check below
    // applies.
    if (c.room == std::string::npos) {
      EXPECT_LE(sink.bytes.size(), c.kept);
      EXPECT_GE(sink.bytes.size() + c.slack, c.kept);
      // Position counts exactly the bytes handed to the sink.
      EXPECT_EQ(static_cast<std::size_t>(result.Position()), sink.bytes.size());
    }
    // Whatever the sink holds must be the server's bytes from range.first on.
    EXPECT_TRUE(sink.bytes ==
                whole.substr(static_cast<std::size_t>(c.range.first), sink.bytes.size()));
    if (c.errorCode == PATCH::kLocalFile) {
      EXPECT_EQ(result.FileError(), platform::FileError::kNoSpace);
    }
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    // Every request, including the second one after a redirect, asks for the same inclusive range.
    for (const auto& request : requests) {
      EXPECT_EQ(request.HeaderLine("Range"), "Range: bytes=" + std::to_string(c.range.first) + "-" +
                                                 std::to_string(c.range.last));
    }
  }
  // The connection stays for the next download after a whole range.
  server_.ClearFaults();
  server_.ClearRequests();
  KeptBody first;
  KeptBody second;
  ASSERT_EQ(
      downloads.StartRangeDownload(server_.Url16("/patcher/bundle.bin"), {0, 99}, first).State(),
      kStateComplete);
  ASSERT_EQ(downloads.StartRangeDownload(server_.Url16("/patcher/bundle.bin"), {100, 199}, second)
                .State(),
            kStateComplete);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two ranges fetched back to back share one connection.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

// A download that fails says why in words: the transport's own account for
// a failure to reach the server or to read its answer, what the error means
// for a download error; nothing when the server answered (its status says
// it) or the body ended.
TEST_F(DownloaderTest, EveryFailureSaysWhyInWords) {
  Serve("/patcher/file.bin", PatternBytes(20000));
  struct ReasonCase {
    const char* name;
    std::u16string url;
    HttpFault fault;
    std::int32_t state;
    std::string reason;  // a part of it; "" for none at all
    std::uint32_t receiveTimeout = 90000;
  };
  const std::u16string file = server_.Url16("/patcher/file.bin");
  // A URL on the closed port, which libcurl reports as a refused connection.
  const std::u16string closed =
      u"http://127.0.0.1:" + Widen(std::to_string(ClosedPort())) + u"/patcher/file.bin";
  const ReasonCase cases[] = {
      {"body received", file, {}, kStateComplete, ""},
      {"the server refused", file, Fault([](HttpFault& f) { f.status = 404; }), kStateRefused, ""},
      {"connection refused", closed, {}, kStateRefused, "Connection refused"},
      {"TLS to a server that speaks plain HTTP",
       u"https://127.0.0.1:" + Widen(std::to_string(server_.Port())) + u"/patcher/file.bin",
       {},
       kStateRefused,
       "SSL"},
      {"no data in time", file, Fault([](HttpFault& f) { f.stallAfterBytes = 9000; }),
       kStateRefused, "no data for 1000 ms", 1000},
      {"redirect without a target", file, Fault([](HttpFault& f) { f.status = 302; }), kStateFailed,
       "a redirect without a target"},
      {"connection cut", file, Fault([](HttpFault& f) { f.cutAfterBytes = 10000; }), kStateRefused,
       "transfer closed"},
  };
  // The TLS greeting is no request: the server drops it soon.
  server_.SetFirstRequestTimeout(std::chrono::milliseconds(300));
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetFault("/patcher/file.bin", c.fault);
    DownloadOptions options;
    options.receiveTimeoutMilliseconds = c.receiveTimeout;
    // A new manager per case, carrying that case's receive time-out.
    const DownloadResult result =
        DownloadManager(clock_, options).StartDownload(c.url, Local(), nullptr, 0);
    EXPECT_EQ(result.State(), c.state);
    // When the server answered or the body ended, there is no reason at all and no transport
    // failure.
    if (c.reason.empty()) {
      EXPECT_EQ(result.Reason(), "");
      EXPECT_FALSE(result.TransportFailed());
    } else {
      EXPECT_NE(result.Reason().find(c.reason), std::string::npos) << result.Reason();
      // The reason needs only to contain the case's text. A refused state with a reason is a
      // transport failure, while the redirect without a target is a download error with a reason.
      EXPECT_EQ(result.TransportFailed(), c.state == kStateRefused);
    }
  }
}

// A download that can be given up at little cost has bounds of its own: a
// shorter wait for data, and a body no longer than a set length (refused
// before the local file is made when the length is announced).
TEST_F(DownloaderTest, BoundsOfOneDownload) {
  // A 20000-byte body, so a maxLength of 20000 just fits and 19999 is one byte short.
  Serve("/patcher/file.bin", PatternBytes(20000));
  struct BoundCase {
    const char* name;
    HttpFault fault;
    DownloadBounds bounds;
    std::uint32_t receiveTimeout;
    std::int32_t state;
    std::int32_t errorCode;
    bool stalled;
    std::string reason;               // a part of it
    std::optional<std::size_t> most;  // the local file's length at most; none: no file
  };
  constexpr std::int32_t kTimedOut = 28;  // libcurl's CURLE_OPERATION_TIMEDOUT
  // Builds bounds from a stall time and a length; each case passes 0 for the one it does not test.
  const auto bounds = [](std::uint32_t stall, std::uint32_t length) {
    DownloadBounds b;
    b.stallMilliseconds = stall;
    b.maxLength = length;
    return b;
  };
  // The shorter of the bound's stall and the options' time-out applies, which is 1000 ms in every
  // stall case. An announced length past the bound is refused before the file exists; a body
  // without a length, or a chunked one, stops once it passes 10000 bytes.
  const BoundCase cases[] = {
      {"a body just within", {}, bounds(0, 20000), 90000, kStateComplete, 0, false, "", 20000},
      {"an announced body one byte past",
       {},
       bounds(0, 19999),
       90000,
       kStateFailed,
       PATCH::kPastSizeLimit,
       false,
       "does not fit",
       std::nullopt},
      {"a body without a length, past", Fault([](HttpFault& f) { f.omitContentLength = true; }),
       bounds(0, 10000), 90000, kStateFailed, PATCH::kPastSizeLimit, false, "does not fit", 10000},
      {"a chunked body, past", Fault([](HttpFault& f) { f.chunked = true; }), bounds(0, 10000),
       90000, kStateFailed, PATCH::kPastSizeLimit, false, "does not fit", 10000},
      {"a stall past its own bound", Fault([](HttpFault& f) { f.stallAfterBytes = 9000; }),
       bounds(1000, 0), 90000, kStateRefused, kTimedOut, true, "no data for 1000 ms", 20000},
      {"the options' time-out when it is shorter",
       Fault([](HttpFault& f) { f.stallAfterBytes = 9000; }), bounds(60000, 0), 1000, kStateRefused,
       kTimedOut, true, "no data for 1000 ms", 20000},
      {"an answer that never comes", Fault([](HttpFault& f) { f.silent = true; }), bounds(1000, 0),
       90000, kStateRefused, kTimedOut, true, "no data for 1000 ms", std::nullopt},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an error code fs::remove returns false for a missing file, so the first case, with
    // no file yet, goes through.
    fs::remove(local_.Path() / "tempfile.dat");
    server_.SetFault("/patcher/file.bin", c.fault);
    DownloadOptions options;
    options.receiveTimeoutMilliseconds = c.receiveTimeout;
    const auto started = std::chrono::steady_clock::now();
    const DownloadResult result = DownloadManager(clock_, options)
                                      .StartDownload(server_.Url16("/patcher/file.bin"), Local(),
                                                     nullptr, 0, nullptr, nullptr, c.bounds);
    // The 10 second bound shows that the shorter wait took effect, not the 60000 ms or 90000 ms
    // one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.State(), c.state);
    EXPECT_EQ(CodeOf(result), c.errorCode);
    EXPECT_EQ(result.Stalled(), c.stalled);
    // An empty reason always matches, since find("") returns 0.
    EXPECT_NE(result.Reason().find(c.reason), std::string::npos) << result.Reason();
    const fs::path local = local_.Path() / "tempfile.dat";
    if (c.most) {
      ASSERT_TRUE(fs::exists(local));
      // A stalled download keeps its file pre-sized to 20000 bytes; a length-bounded one never
      // holds more than its bound.
      EXPECT_LE(fs::file_size(local), *c.most);
    } else {
      EXPECT_FALSE(fs::exists(local));
    }
  }
}

// A local file that is a link is no partial file of the launcher's: a resume
// into it starts afresh, and the link is replaced, never written through.
TEST_F(DownloaderTest, AResumeIntoALinkStartsAfresh) {
  const std::string body = PatternBytes(20000);
  Serve("/patcher/file.bin", body);
  // Files outside the download directory, whose changes the test can list afterwards.
  const testing::OutsideThings outside;
  const fs::path local = local_.Path() / "tempfile.dat";
  fs::create_symlink(outside.File(), local);
  NoticeLog log;
  const DownloadResult result = DownloadManager(clock_).StartDownload(
      server_.Url16("/patcher/file.bin"), Local(), log.Callback(), 5000);
  EXPECT_EQ(result.State(), kStateComplete);
  // The resume at 5000 was dropped: the last request carries no Range.
  EXPECT_EQ(server_.RequestsFor("/patcher/file.bin").back().Header("Range"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(local));
  EXPECT_EQ(ReadFileBytes(local), body);
  // Nothing was written through the link.
  EXPECT_EQ(outside.Changes(), std::vector<std::string>{});
}

TEST_F(DownloaderTest, RunsTheSameWithoutACallback) {
  const std::string body = PatternBytes(20000);
  Serve("/patcher/file.bin", body);
  DownloadManager downloads(clock_);
  // With a null callback only the result carries the outcome, with the same position and length as
  // a logged run.
  const DownloadResult result =
      downloads.StartDownload(server_.Url16("/patcher/file.bin"), Local(), nullptr, 0);
  EXPECT_EQ(result.State(), kStateComplete);
  EXPECT_EQ(result.Position(), 20000);
  EXPECT_EQ(result.ContentLength(), 20000);
  EXPECT_EQ(ReadFileBytes(local_.Path() / "tempfile.dat"), body);
}

TEST_F(DownloaderTest, ReadOnlyLocalFileIsReplacedOnAFreshDownload) {
  const std::string body = PatternBytes(5000);
  Serve("/patcher/file.bin", body);
  const fs::path local = local_.Path() / "tempfile.dat";
  WriteFileBytes(local, "old");
  // Only the owner may read, so the old file cannot be opened for writing and the download must
  // replace it.
  fs::permissions(local, fs::perms::owner_read, fs::perm_options::replace);
  NoticeLog log;
  EXPECT_EQ(DownloadManager(clock_)
                .StartDownload(server_.Url16("/patcher/file.bin"), Local(), log.Callback(), 0)
                .State(),
            kStateComplete);
  // 5000 bytes take two reads, 4096 and 904, so no progress notice is sent.
  EXPECT_EQ(log.Joined(), "1:5000 3:3/0");
  EXPECT_EQ(ReadFileBytes(local), body);
}

TEST_F(DownloaderTest, PresizingOnAFullDiskIsADownloadError) {
  Serve("/patcher/file.bin", PatternBytes(20000));
  NoticeLog log;
  // Writes to /dev/full fail for lack of space, so pre-sizing fails before the started notice.
  const DownloadResult result = DownloadManager(clock_).StartDownload(
      server_.Url16("/patcher/file.bin"), u"/dev/full", log.Callback(), 0);
  EXPECT_EQ(log.Joined(), "4:4") << "no notice speaks of a file that is not there";
  EXPECT_EQ(result.ErrorCode(), PATCH::kLocalFile);
  EXPECT_EQ(result.FileError(), platform::FileError::kNoSpace) << "the full disk is named";
}

// A write that fails halfway (the file-size limit stands in for a full disk):
// the download ends with code 4 and `position` counts only what is on disk.
TEST_F(DownloaderTest, FailedWriteEndsTheDownloadAndCountsOnlyWrittenBytes) {
  const std::string body = PatternBytes(20000);
  Serve("/patcher/file.bin", body);
  const fs::path local = local_.Path() / "tempfile.dat";
  // The local file is pre-sized to 20000 with its first 100 bytes correct, so the resume at 100
  // continues it.
  WriteFileBytes(local, body.substr(0, 100) + std::string(19900, '\0'));
  const std::string url = server_.Url("/patcher/file.bin");

  // The limit applies in a child process, and the outcome comes back as text: the notices and the
  // final position.
  const std::string report = testing::RunInChildWithFileLimit(14000, [&] {
    NoticeLog log;
    SystemClock clock;
    HttpDownloader downloader(Utf8ToUtf16(url), Utf8ToUtf16(local.string()), log.Callback(), 100,
                              clock, {});
    const DownloadResult result = downloader.Run();
    return log.Joined() + " @" + std::to_string(result.Position());
  });

  // Reads end at 4196, 8292, 12388 (notice 2), then 16484 would cross 14000.
  EXPECT_EQ(report, "2:12388 4:4 @14000");
  const std::string after = ReadFileBytes(local);
  // The file keeps its 20000 bytes: bytes 100 to 13999 were written, and the rest are still zeros.
  ASSERT_EQ(after.size(), 20000u);
  EXPECT_TRUE(after.substr(0, 14000) == body.substr(0, 14000));
  EXPECT_EQ(after.substr(14000), std::string(6000, '\0'));
}

// A 206 answer that does not continue the file where the resume asked (its
// range starts elsewhere, or it names none) cannot be taken; resuming from the
// same offset would get the same answer forever, so the result sends the next
// attempt back to the beginning, where a whole file is fetched.
TEST_F(DownloaderTest, UnusableRangeAnswerSendsTheNextAttemptToTheStart) {
  const std::string body = PatternBytes(10000);
  Serve("/patcher/file.bin", body);
  // One pass shifts the answered range by 100, the other drops Content-Range; only one fault is
  // active at a time.
  for (const bool omitRange : {false, true}) {
    SCOPED_TRACE(omitRange ? "206 without Content-Range" : "206 for another offset");
    const fs::path local = local_.Path() / "tempfile.dat";
    const std::string before = body.substr(0, 5000) + std::string(5000, '\0');
    WriteFileBytes(local, before);
    server_.SetFault("/patcher/file.bin", Fault([&](HttpFault& f) {
                       f.rangeShift = omitRange ? 0 : 100;
                       f.omitContentRange = omitRange;
                     }));
    NoticeLog log;
    DownloadManager downloads(clock_);
    const DownloadResult first =
        downloads.StartDownload(server_.Url16("/patcher/file.bin"), Local(), log.Callback(), 5000);
    EXPECT_EQ(first.State(), kStateFailed);
    EXPECT_EQ(first.ErrorCode(), PATCH::kPastSizeLimit);
    EXPECT_EQ(first.Position(), 0) << "the next attempt starts from the beginning";
    EXPECT_EQ(ReadFileBytes(local), before) << "nothing of the answer was written";

    // The fault stays set, but the retry from position 0 sends no Range and gets the whole file.
    server_.ClearRequests();
    const DownloadResult next = downloads.StartDownload(server_.Url16("/patcher/file.bin"), Local(),
                                                        log.Callback(), first.Position());
    EXPECT_EQ(next.State(), kStateComplete);
    EXPECT_EQ(ReadFileBytes(local), body);
    const auto requests = server_.RequestsFor("/patcher/file.bin");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Range"), std::nullopt);
  }
}

// A stop request thrown from a callback passes through untouched: no final
// notice, and the exception reaches the caller of StartDownload.
TEST_F(DownloaderTest, StopInsideACallbackEndsTheDownloadWithoutFinalNotice) {
  Serve("/patcher/file.bin", PatternBytes(20000));
  // A 20000-byte download sends all three notices (started, progress, ended), so each stop point
  // is reached.
  for (const std::int32_t stopAt : {kNoticeStarted, kNoticeProgress, kNoticeEnded}) {
    SCOPED_TRACE(stopAt);
    testing::FakeClock fakeClock;
    // A BusySection on a fake clock provides the stop request that the callback throws.
    BusySection busy(fakeClock);
    std::vector<std::int32_t> seen;
    const DownloadCallback callback = [&](std::int32_t notice, const DownloadResult&) {
      seen.push_back(notice);
      if (notice == stopAt) {
        busy.RequestStop();
        busy.EnterBusySection();  // throws StopRequested
      }
      return 0;
    };
    DownloadManager downloads(clock_);
    EXPECT_THROW(
        (void)downloads.StartDownload(server_.Url16("/patcher/file.bin"), Local(), callback, 0),
        StopRequested);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), stopAt) << "nothing is delivered after the stop";
    // No failed notice either: after the exception the downloader reports nothing further.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kNoticeFailed), 0);
  }
}

}  // namespace
}  // namespace launcher
