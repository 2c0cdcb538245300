// Connections opened ahead of parallel transfers: the transfers that follow
// start on them, and one the server closed or that waited too long is never
// handed out.
#include "net/connections_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/download_manager.h"
#include "support/http_test_server.h"
#include "support/test_support.h"
#include "text/text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::HttpFault;
using testing::HttpTestServer;
using testing::PatternBytes;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

class ConnectionsAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "no connections are opened ahead on Windows: libcurl 7.88.1 connects a "
                    "socket handed over as connected once more, which Winsock refuses";
#endif
    testing::SetEnvironment("no_proxy", "127.0.0.1,localhost");
    WriteFileBytes(root_.Path() / "patcher/list", "list");
    for (int i = 0; i < 4; ++i) {
      WriteFileBytes(root_.Path() / ("patcher/f" + std::to_string(i)),
                     PatternBytes(3000 + static_cast<std::size_t>(i)));
    }
    SlowDown(server_);
  }

  // The files come late enough that downloads started together overlap, even
  // when their threads start late (sanitizer builds on a busy machine).
  static void SlowDown(HttpTestServer& server) {
    HttpFault slow;
    slow.delayMilliseconds = 800;
    for (int i = 0; i < 4; ++i) {
      server.SetFault("/patcher/f" + std::to_string(i), slow);
    }
  }

  std::u16string Local(const std::string& name) const {
    return Utf8ToUtf16((local_.Path() / name).string());
  }
  DownloadResult Fetch(DownloadManager& downloads, HttpTestServer& server,
                       const std::string& path) {
    return downloads.StartDownload(server.Url16(path), Local(path.substr(path.rfind('/') + 1)),
                                   nullptr, 0);
  }
  // The first `count` files at once from `server`, each on a thread of its
  // own; each must arrive whole and without an error.
  void FetchAtOnce(DownloadManager& downloads, HttpTestServer& server, int count) {
    std::vector<std::thread> threads;
    std::vector<DownloadResult> results(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] =
            Fetch(downloads, server, "/patcher/f" + std::to_string(i));
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(results[static_cast<std::size_t>(i)].State(), kStateComplete) << i;
      EXPECT_EQ(results[static_cast<std::size_t>(i)].ErrorCode(), 0) << i;
      EXPECT_EQ(ReadFileBytes(local_.Path() / ("f" + std::to_string(i))),
                PatternBytes(3000 + static_cast<std::size_t>(i)));
    }
  }
  void FetchFourAtOnce(DownloadManager& downloads) {
    FetchAtOnce(downloads, server_, 4);
  }
  // Waits (a bounded while) until the server has accepted `count` connections.
  bool WaitForAccepted(HttpTestServer& server, int count) {
    for (int i = 0; i < 200 && server.AcceptedConnections() < count; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return server.AcceptedConnections() == count;
  }
  // The connections that carried a request.
  static std::set<int> UsedConnections(const HttpTestServer& server) {
    std::set<int> used;
    for (const auto& request : server.Requests()) {
      used.insert(request.connection);
    }
    return used;
  }
  std::set<int> UsedConnections() const {
    return UsedConnections(server_);
  }

  testing::TempDir root_;
  testing::TempDir local_;
  HttpTestServer server_{root_.Path()};
};

TEST_F(ConnectionsAheadTest, TheTransfersThatFollowStartOnThem) {
  SystemClock clock;
  DownloadManager downloads(clock);
  ASSERT_EQ(Fetch(downloads, server_, "/patcher/list").State(), kStateComplete);
  downloads.OpenConnectionsAhead(4);
  // Three more, opened before any request needs them (the pool's one counts).
  EXPECT_TRUE(WaitForAccepted(server_, 4)) << server_.AcceptedConnections();
  std::this_thread::sleep_for(milliseconds(150));
  FetchFourAtOnce(downloads);
  EXPECT_EQ(server_.AcceptedConnections(), 4);
  EXPECT_EQ(UsedConnections(), (std::set<int>{1, 2, 3, 4}));
  for (const auto& request : server_.Requests()) {
    if (request.connection > 1) {
      EXPECT_GE(request.received - request.connectionAccepted, milliseconds(150))
          << "connection " << request.connection << " was opened when its request came";
    }
  }
  // Asking again while the pool holds four connections opens none.
  downloads.OpenConnectionsAhead(4);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server_.AcceptedConnections(), 4);
}

// Connections that cannot serve any more are dropped, and the downloads
// connect as usual: nothing fails.
TEST_F(ConnectionsAheadTest, OnesTheServerClosedOrThatWaitedTooLongAreNotUsed) {
  struct Case {
    const char* name;
    milliseconds serverWaitsForARequest;
    std::uint32_t clockMovesOn;  // ms on the run's clock before the transfers
  };
  for (const Case& c :
       {Case{"closed by the server", milliseconds(100), 0},
        Case{"waited too long", milliseconds(5000), ConnectionsAhead::kMaxAgeMilliseconds + 1}}) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(root_.Path());
    SlowDown(server);
    server.SetFirstRequestTimeout(c.serverWaitsForARequest);
    testing::FakeClock clock;
    DownloadManager downloads(clock);
    ASSERT_EQ(Fetch(downloads, server, "/patcher/list").State(), kStateComplete);
    downloads.OpenConnectionsAhead(3);
    ASSERT_TRUE(WaitForAccepted(server, 3));
    std::this_thread::sleep_for(milliseconds(400));  // the server closes its idle ones
    clock.Advance(c.clockMovesOn);
    FetchAtOnce(downloads, server, 3);
    // The list's connection and two new ones; the two opened ahead got nothing.
    EXPECT_EQ(UsedConnections(server), (std::set<int>{1, 4, 5}));
  }
}

TEST_F(ConnectionsAheadTest, NothingBeforeTheFirstDownloadAndOnlyForItsServer) {
  SystemClock clock;
  DownloadManager downloads(clock);
  downloads.OpenConnectionsAhead(4);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server_.AcceptedConnections(), 0) << "no server is known yet";

  ASSERT_EQ(Fetch(downloads, server_, "/patcher/list").State(), kStateComplete);
  downloads.OpenConnectionsAhead(2);
  ASSERT_TRUE(WaitForAccepted(server_, 2));
  // A download from another server (another port) connects there itself.
  HttpTestServer other(root_.Path());
  ASSERT_EQ(Fetch(downloads, other, "/patcher/list").State(), kStateComplete);
  EXPECT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.AcceptedConnections(), 1);
  EXPECT_EQ(server_.Requests().size(), 1u);
  // The one opened ahead still serves its own server.
  FetchFourAtOnce(downloads);
  EXPECT_EQ(UsedConnections(), (std::set<int>{1, 2, 3, 4}));
}

// Connections to a server no download went to yet, by its URL: its first
// requests start on them. Once the run keeps to another server, those and the
// idle ones to other servers are closed, and nothing of them is used.
TEST_F(ConnectionsAheadTest, ToAnotherServerByItsUrlUntilTheRunKeepsToOne) {
  SystemClock clock;
  DownloadManager downloads(clock);
  downloads.ConnectAhead(server_.Url16("/"), 2);
  ASSERT_TRUE(WaitForAccepted(server_, 2));
  std::this_thread::sleep_for(milliseconds(150));
  FetchAtOnce(downloads, server_, 2);
  EXPECT_EQ(server_.AcceptedConnections(), 2);
  for (const auto& request : server_.Requests()) {
    EXPECT_GE(request.received - request.connectionAccepted, milliseconds(150));
  }

  HttpTestServer other(root_.Path());
  downloads.ConnectAhead(other.Url16("/"), 2);
  ASSERT_TRUE(WaitForAccepted(other, 2));
  // The run keeps to the first server: the other one's wait no more, and the
  // pool's connections to the first still serve.
  downloads.KeepConnectionsTo(server_.Url16("/patcher/list"));
  ASSERT_EQ(Fetch(downloads, other, "/patcher/list").State(), kStateComplete);
  EXPECT_EQ(other.AcceptedConnections(), 3);
  EXPECT_EQ(UsedConnections(other), (std::set<int>{3}));
  ASSERT_EQ(Fetch(downloads, server_, "/patcher/list").State(), kStateComplete);
  EXPECT_EQ(server_.AcceptedConnections(), 2);

  // Idle connections to a server the run left are closed: its next download
  // connects anew.
  downloads.KeepConnectionsTo(other.Url16("/"));
  ASSERT_EQ(Fetch(downloads, server_, "/patcher/list").State(), kStateComplete);
  EXPECT_EQ(server_.AcceptedConnections(), 3);
  // A name that does not resolve opens nothing.
  downloads.ConnectAhead(u"http://name.invalid/", 2);
}

}  // namespace
}  // namespace launcher
