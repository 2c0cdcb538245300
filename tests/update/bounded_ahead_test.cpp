// Whatever a server sends, what an update holds stays bounded: deltas that
// declare or make huge results, delta bodies that run on, packed files whose
// length nobody announced. The disk used ahead of the entry being handled
// stays within the budget and that entry's own file, the memory within a
// little of what the program needs anyway, with one transfer and with
// sixteen. And nothing optional holds the update: deltas that never answer
// cost the stall bound once, and a transfer fetched ahead that stalls is left
// to the pass, which fetches that file itself.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "engine_fixture.h"
#include "pack/delta.h"
#include "protocol/server_layout.h"
#include "support/packed_digest.h"
#include "update/incremental_update.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

constexpr std::size_t kLiveSize = 100 * 1024;  // worth a delta
constexpr int kDeltaFiles = 6;
constexpr int kPlainFiles = 7;

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes a run holds on disk ahead of the entry it handles: the files of
// the fetch-ahead folder, and a delta with its result (the entry's own when
// one transfer runs). Counted by the blocks they take.
std::uint64_t DiskAhead(const fs::path& patcherConfig) {
  std::uint64_t bytes = 0;
  const auto count = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
  };
  std::error_code ignored;
  for (fs::directory_iterator it(patcherConfig / "ahead", ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    count(it->path());
  }
  count(patcherConfig / "delta.dat");
  count(patcherConfig / "delta.out");
  return bytes;
}

class BoundedAheadTest : public EngineFixture {
 protected:
  // Installed 100, server 105: six files of `bigSize` bytes, worth a delta
  // (their deltas are whatever a case serves; with `similar`, each new one
  // differs from the old one in a few bytes), and seven small ones that are
  // not.
  void Release(std::size_t bigSize = kLiveSize, bool similar = false) {
    fs::remove_all(Root() / "patcher");
    fs::remove_all(Root() / "config/patcher");
    fs::create_directories(Root() / "config/patcher");
    fs::remove_all(ServerFile("patcher/delta"));
    server_.ClearFaults();
    server_.ClearRequests();
    contents_.clear();
    olds_.clear();
    deltaPaths_.clear();
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
    std::string body;
    for (int i = 0; i < kDeltaFiles + kPlainFiles; ++i) {
      const bool delta = i < kDeltaFiles;
      const std::string name = (delta ? "big" : "small") + std::to_string(i) + ".bin";
      const std::string old = RandomBytes(delta ? bigSize : 3000, 100U + static_cast<unsigned>(i));
      WriteLive(name, old);
      olds_[name] = old;
      contents_[name] = RandomBytes(delta ? bigSize : 3000, 200U + static_cast<unsigned>(i));
      if (delta && similar) {
        contents_[name] = old;
        contents_[name].replace(old.size() / 2, 8, "changed!");
      }
      const std::string digest = PublishPacked(name, contents_[name]);
      body += "+" + digest + " " + EncodedListPath(name) + "\n";
      if (delta) {
        deltaPaths_.push_back(
            "/patcher/delta/" +
            server_layout::DeltaName(PackedDigestOf(old, Root() / "scratch"), digest));
      }
    }
    ServeList("v-5.inc", body);
  }
  void ServeDeltas(const std::string& bytes) {
    for (const auto& path : deltaPaths_) {
      WriteFileBytes(ServerFile(path.substr(1)), bytes);
    }
  }
  void ExpectReleaseInstalled() {
    for (const auto& [name, content] : contents_) {
      ASSERT_TRUE(fs::exists(Live(name))) << name;
      EXPECT_TRUE(ReadFileBytes(Live(name)) == content) << name;
    }
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
  }
  std::size_t DeltaRequests() const {
    std::size_t count = 0;
    for (const auto& path : deltaPaths_) {
      count += server_.RequestsFor(path).size();
    }
    return count;
  }

  std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> olds_;
  std::vector<std::string> deltaPaths_;  // big0.bin's first
};

struct Bounded {
  std::uint64_t memoryGrowth = 0;
  std::uint64_t diskAhead = 0;
};

class HostileAnswersTest : public BoundedAheadTest,
                           public ::testing::WithParamInterface<std::int32_t> {
 protected:
  // The normal run in a child process (so that its memory can be told from
  // the test's): how far its memory rose, and the most it held on disk ahead
  // (looked at every few milliseconds).
  Bounded RunMeasured() {
    const fs::path report = Root() / "disk-ahead";
    Bounded measured;
    measured.memoryGrowth = PeakMemoryGrowth([&] {
      std::atomic<bool> done{false};
      std::uint64_t most = 0;
      std::thread watcher([&] {
        while (!done) {
          most = std::max(most, DiskAhead(Root() / "config/patcher"));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      NormalUpdateRun(*context_);
      done = true;
      watcher.join();
      std::ofstream(report) << most;
    });
    std::ifstream(report) >> measured.diskAhead;
    return measured;
  }
};

TEST_P(HostileAnswersTest, DiskAndMemoryStayBounded) {
  if (!launcher::testing::kThreadsInForkedChildren) {
    GTEST_SKIP() << "the engine runs in a forked child here";
  }
  constexpr std::uint64_t kBudget = 4u << 20;
  constexpr std::uint64_t kHuge = 96u << 20;  // one "file" of a bomb
  constexpr std::uint64_t kSlack = 512u << 10;
  // What the program takes whatever it fetches (its packers above all):
  // well below this, while one result of the size above kept mapped as it is
  // made would take more.
  constexpr std::uint64_t kMemory = 80u << 20;
  struct Case {
    const char* name;
    std::size_t bigSize;
    bool similar;
    std::function<void()> serve;
    // The most one entry's own files may hold (beyond the budget).
    std::uint64_t ownFile;
  };
  const Case cases[] = {
      {"deltas that declare a huge result and hold far less", kLiveSize, false,
       [&] { ServeDeltas(RunLengthFrame(kHuge, 'd', kHuge / 4 * 3)); }, kHuge},
      {"deltas that make a huge result of the wrong content", kLiveSize, false,
       [&] { ServeDeltas(RunLengthFrame(kHuge, 'm')); }, kHuge},
      {"delta bodies that run on without a length", kLiveSize, false,
       [&] {
         ServeDeltas(RandomBytes(8u << 20, 5));
         for (const auto& path : deltaPaths_) {
           HttpFault chunked;
           chunked.chunked = true;
           server_.SetFault(path, chunked);
         }
       },
       kLiveSize},
      {"delta bodies that announce a huge length", kLiveSize, false,
       [&] {
         ServeDeltas(RandomBytes(4000, 6));
         for (const auto& path : deltaPaths_) {
           HttpFault lying;
           lying.announcedLength = 700ull << 20;
           server_.SetFault(path, lying);
         }
       },
       kLiveSize},
      {"right deltas whose results wait ahead while the first file is slow", 2u << 20, true,
       [&] {
         // big0.bin has none: the pass fetches its packed file, slowly.
         for (int i = 1; i < kDeltaFiles; ++i) {
           const std::string name = "big" + std::to_string(i) + ".bin";
           WriteFileBytes(ServerFile(deltaPaths_[static_cast<std::size_t>(i)].substr(1)),
                          *MakeDelta(AsBytes(olds_[name]), AsBytes(contents_[name])));
         }
         HttpFault slow;
         slow.pieceBytes = 128 * 1024;
         slow.pieceDelayMilliseconds = 60;
         server_.SetFault("/patcher/patcher" + EncodedListPath("big0.bin"), slow);
       },
       2u << 20},
      {"packed files without a length, the first one slow", 2u << 20, false,
       [&] {
         for (const auto& [name, content] : contents_) {
           HttpFault unannounced;
           unannounced.omitContentLength = true;
           if (name.starts_with("big")) {
             // All under way before much arrived; the pass waits on the
             // first one while the others are fetched ahead.
             unannounced.pieceBytes = 256 * 1024;
             unannounced.pieceDelayMilliseconds = name == "big0.bin" ? 120 : 30;
           }
           server_.SetFault("/patcher/patcher" + EncodedListPath(name), unannounced);
         }
       },
       2u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release(c.bigSize, c.similar);
    c.serve();
    SetConnections(GetParam());
    context_->settings.maxBytesAhead = kBudget;
    const Bounded measured = RunMeasured();
    const std::uint64_t ahead = GetParam() > 1 ? kBudget : 0;
    EXPECT_LE(measured.diskAhead, ahead + c.ownFile + kSlack)
        << (measured.diskAhead >> 10) << " KiB on disk ahead";
    if (kMemoryMeasurable) {
      EXPECT_LT(measured.memoryGrowth, kMemory) << (measured.memoryGrowth >> 20) << " MiB";
    }
    std::cout << c.name << ": " << (measured.diskAhead >> 10) << " KiB ahead, "
              << (measured.memoryGrowth >> 20) << " MiB more memory\n";
    ExpectReleaseInstalled();
    EXPECT_FALSE(fs::exists(Config("ahead")));
    EXPECT_FALSE(fs::exists(Config("delta.dat")));
    EXPECT_FALSE(fs::exists(Config("delta.out")));
  }
}

INSTANTIATE_TEST_SUITE_P(Transfers, HostileAnswersTest, ::testing::Values(1, 16),
                         [](const auto& param) {
                           return std::to_string(param.param) + "Transfers";
                         });

// Six deltas that never answer: the run gives them up once the stall bound
// passed on its clock (the test moves the clock once, by that much) and
// fetches the packed files instead; the other files do not wait for them
// longer, and no other delta is asked for.
class StalledProbesTest : public BoundedAheadTest,
                          public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(StalledProbesTest, CostTheStallBoundOnce) {
  Release();
  ServeDeltas("never sent");
  for (const auto& path : deltaPaths_) {
    HttpFault silent;
    silent.silent = true;
    silent.stallMilliseconds = 60000;
    server_.SetFault(path, silent);
  }
  SetConnections(GetParam());
  // The time-out of the entry's own transfers as the program has it: only
  // the bound of optional transfers gives the probes up.
  context_->downloadOptions.receiveTimeoutMilliseconds = 90000;
  const std::uint32_t bound = context_->settings.optionalStallMilliseconds;
  const auto probesAtOnce = static_cast<std::size_t>(std::min(kDeltaFiles, GetParam()));

  std::packaged_task<bool()> task([&] {
    context_->CreateDownloadManager();
    return VersionCheck(*context_) == VersionCheckResult::kUpdateNeeded &&
           IncrementalUpdate(*context_).done;
  });
  std::future<bool> done = task.get_future();
  std::thread worker(std::move(task));
  const auto waitReal = [](const std::function<bool()>& until, std::chrono::seconds most) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return until();
  };
  EXPECT_TRUE(waitReal([&] { return DeltaRequests() >= probesAtOnce; }, std::chrono::seconds(20)));
  // Held, as long as the run's clock stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const std::uint32_t before = clock_.TickCount();
  clock_.Advance(bound);
  const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) {
    server_.Stop();  // let the worker go before failing
  }
  worker.join();
  ASSERT_TRUE(ended) << "the probes held the update past the stall bound";
  EXPECT_TRUE(done.get());
  ExpectReleaseInstalled();
  EXPECT_EQ(DeltaRequests(), probesAtOnce) << "no delta asked for after one stalled";
  // The run's clock moved by the bound and by nothing else: no attempt
  // failed, no retry waited.
  EXPECT_EQ(clock_.TickCount() - before, bound);
  EXPECT_THAT(LogLines(), Not(Contains(E(Message::kFetchAttempt))));
}

INSTANTIATE_TEST_SUITE_P(Connections, StalledProbesTest, ::testing::Values(1, 6, 16),
                         [](const auto& param) {
                           return std::to_string(param.param) + "Connections";
                         });

// A packed file fetched ahead whose server stalls is given up after the stall
// bound, and its slot goes to the next: the pass fetches that file itself when
// it gets there, continuing what arrived, as its first attempt.
TEST_F(BoundedAheadTest, ATransferAheadThatStallsIsLeftToThePass) {
  Release();
  const std::string stalled = "/patcher/patcher" + EncodedListPath("big1.bin");
  HttpFault stall;
  stall.stallAfterBytes = 40000;
  stall.stallMilliseconds = 60000;
  stall.times = 1;
  server_.SetFault(stalled, stall);
  // No deltas on the server: every big file falls back to its packed file.
  SetConnections(2);
  context_->downloadOptions.receiveTimeoutMilliseconds = 90000;
  std::packaged_task<bool()> task([&] {
    context_->CreateDownloadManager();
    return VersionCheck(*context_) == VersionCheckResult::kUpdateNeeded &&
           IncrementalUpdate(*context_).done;
  });
  std::future<bool> done = task.get_future();
  std::thread worker(std::move(task));
  for (int step = 0; step < 2000 && server_.RequestsFor(stalled).empty(); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock_.Advance(context_->settings.optionalStallMilliseconds);
  const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) {
    server_.Stop();
  }
  worker.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(done.get()) << ::testing::PrintToString(LogLines());
  ExpectReleaseInstalled();
  // Asked for twice: ahead, then by the pass, which continued it.
  const auto requests = server_.RequestsFor(stalled);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), std::nullopt);
  ASSERT_TRUE(requests[1].Header("Range"));
  EXPECT_NE(*requests[1].Header("Range"), "bytes=0-");
  EXPECT_THAT(LogLines(), Not(Contains(E(Message::kFetchAttempt))));
}

}  // namespace
}  // namespace launcher::testing
