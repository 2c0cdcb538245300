// Packed files fetched ahead of the passes, in parallel, over kept-alive
// connections: what the player and the logs see stays in list order, nothing
// unverified is ever used, and a stop ends it all promptly.
#include "update/fetch_ahead.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "update/full_check.h"
#include "update/incremental_update.h"
#include "update/partial_files.h"
#include "update/retry_pacing.h"
#include "update/server_selection.h"
#include "update/state_files.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

class FetchAheadTest : public EngineFixture {
 protected:
  // Installed 100, server 105 with the list "v-5.inc": `count` changed files
  // of `size` bytes, one current file and one deletion.
  void Release(int count, std::size_t size = 20000) {
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
    std::string body;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      WriteLive(name, "old " + name);
      contents_[name] = RandomBytes(size + static_cast<std::size_t>(i), static_cast<unsigned>(i));
      digests_[name] = PublishPacked(name, contents_[name]);
      body += "+" + digests_[name] + " " + EncodedListPath(name) + "\n";
      if (i == count / 2) {
        WriteLive("same.txt", "same");
        contents_["same.txt"] = "same";
        body += "+" + PublishPacked("same.txt", "same") + " " + EncodedListPath("same.txt") + "\n";
        WriteLive("gone.txt", "bye");
        body += "-x " + EncodedListPath("gone.txt") + "\n";
      }
    }
    ServeList("v-5.inc", body);
  }
  // An empty installation again, for a test that runs a release more than once.
  void StartAfresh() {
    fs::remove_all(Root() / "patcher");
    fs::remove_all(Root() / "config/patcher");
    fs::create_directories(Root() / "config/patcher");
    contents_.clear();
  }
  std::string PackedPath(const std::string& name) const {
    return "/patcher/patcher" + EncodedListPath(name);
  }
  bool RunUpdate() {
    context_->CreateDownloadManager();
    EXPECT_EQ(VersionCheck(*context_), VersionCheckResult::kUpdateNeeded);
    return IncrementalUpdate(*context_).done;
  }
  void ExpectReleaseInstalled() {
    for (const auto& [name, content] : contents_) {
      ASSERT_TRUE(fs::exists(Live(name))) << name;
      EXPECT_TRUE(ReadFileBytes(Live(name)) == content) << name;
    }
    EXPECT_FALSE(fs::exists(Live("gone.txt")));
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
    EXPECT_FALSE(fs::exists(Config("ahead"))) << "scratch space is cleaned";
  }
  // The partial file of a packed file fetched ahead, and where its record
  // says it stands (nothing when there is none).
  fs::path PartOf(const std::string& name) const {
    return Config("ahead/" + digests_.at(name) + ".part");
  }
  std::optional<ResumePoint> RecordOf(const std::string& name) const {
    return PartialFiles(Config("ahead/").u16string()).Recorded(digests_.at(name));
  }
  // A stop once every one of `names` has had a transfer running for a while
  // and recorded some progress.
  std::thread StopOnceRecorded(std::vector<std::string> names) {
    return std::thread([this, names] {
      for (int step = 0; step < 500; ++step) {
        bool all = true;
        for (const auto& name : names) {
          const auto record = RecordOf(name);
          all = all && record && record->offset > 0;
        }
        if (all) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      busy_.RequestStop();
    });
  }

  std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> digests_;
};

// The same release with one connection and with eight, the server answering
// the files in the reverse order: every log line and every status line comes
// in the same order.
TEST_F(FetchAheadTest, WhatThePlayerSeesStaysInListOrder) {
  std::vector<std::string> logs[2];
  std::vector<std::string> seen[2];
  for (const int connections : {1, 8}) {
    SCOPED_TRACE(connections);
    StartAfresh();
    display_.Clear();
    Release(8);
    if (connections > 1) {
      for (int i = 0; i < 8; ++i) {
        HttpFault late;
        late.delayMilliseconds = static_cast<std::uint32_t>((8 - i) * 60);
        server_.SetFault(PackedPath("f" + std::to_string(i) + ".bin"), late);
      }
    }
    SetConnections(connections);
    EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
    ExpectReleaseInstalled();
    logs[connections > 1] = LogLines();
    seen[connections > 1] = SeenWithoutLowerBar();
  }
  EXPECT_THAT(logs[1], ElementsAreArray(logs[0]));
  EXPECT_THAT(seen[1], ElementsAreArray(seen[0]));
}

TEST_F(FetchAheadTest, RequestsShareKeptAliveConnections) {
  Release(12);
  SetConnections(4);
  server_.ClearRequests();
  EXPECT_TRUE(RunUpdate());
  ExpectReleaseInstalled();
  std::set<int> connections;
  const auto requests = server_.Requests();
  for (const auto& request : requests) {
    connections.insert(request.connection);
  }
  // The version first; the list and its transfer index at once, one of them
  // on the version's connection, the other beside it; the twelve packed
  // files over at most four more (live files this small are not worth asking
  // a delta for).
  EXPECT_EQ(PackedRequests().size(), 12u);
  ASSERT_EQ(requests.size(), 3u + 12u);
  EXPECT_LE(connections.size(), 5u);
  const auto version = server_.RequestsFor("/patcher/version");
  ASSERT_EQ(version.size(), 1u);
  std::set<int> listConnections;
  for (const char* path : {"/patcher/v-5.inc", "/patcher/v-5.inc.idx"}) {
    const auto found = server_.RequestsFor(path);
    ASSERT_EQ(found.size(), 1u) << path;
    listConnections.insert(found[0].connection);
  }
  EXPECT_TRUE(listConnections.contains(version[0].connection));
}

// While the list is on its way, the connections of the transfers that follow
// are opened; with one connection allowed, none is.
TEST_F(FetchAheadTest, TransferConnectionsOpenWhileTheListIsFetched) {
#ifdef _WIN32
  GTEST_SKIP() << "no connections are opened ahead on Windows: libcurl 7.88.1 connects a "
                  "socket handed over as connected once more, which Winsock refuses";
#endif
  for (const int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    StartAfresh();
    Release(8);
    HttpFault slowList;
    slowList.delayMilliseconds = 400;
    server_.SetFault("/patcher/v-5.inc", slowList);
    SetConnections(connections);
    server_.ClearRequests();
    const int before = server_.AcceptedConnections();
    EXPECT_TRUE(RunUpdate());
    ExpectReleaseInstalled();
    EXPECT_EQ(server_.AcceptedConnections() - before, connections);
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
      // The pid, the version, the list and its transfer index come on the
      // connections the version check opened, or beside them at once; the
      // packed files on connections opened while the list was on its way.
      if (request.path.starts_with("/patcher/patcher/")) {
        EXPECT_GE(request.received - request.connectionAccepted, std::chrono::milliseconds(300))
            << request.path << " came on connection " << request.connection
            << ", which was not opened during the list's wait";
      }
    }
  }
}

// A packed file fetched ahead that is corrupt, missing, cut off, stalled or
// ended by a download error is never used: that transfer was the entry's first
// attempt, and it is logged in list order as the entry's own attempt would be
// (a run with one connection logs the very same lines); the next attempt
// fetches the right file.
TEST_F(FetchAheadTest, AFailedTransferAheadIsTheEntrysFirstAttempt) {
  struct Case {
    const char* name;
    HttpFault fault;
    std::optional<Message> error;  // the download error's own line
  };
  const auto make = [](auto set) {
    HttpFault f;
    set(f);
    f.times = 1;
    return f;
  };
  const Case cases[] = {
      {"corrupt", make([](HttpFault& f) { f.body = std::string(20000, 'x'); }), std::nullopt},
      {"missing", make([](HttpFault& f) { f.status = 404; }), std::nullopt},
      {"cut off", make([](HttpFault& f) { f.cutAfterBytes = 5000; }), std::nullopt},
      {"stalled", make([](HttpFault& f) {
         f.stallAfterBytes = 3000;
         f.stallMilliseconds = 800;
       }),
       std::nullopt},
      {"redirect without a target", make([](HttpFault& f) { f.status = 302; }),
       Message::kDownloadNoLocation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logs[2];
    for (const int connections : {1, 6}) {
      SCOPED_TRACE(connections);
      StartAfresh();
      Release(4);
      server_.ClearRequests();
      server_.SetFault(PackedPath("f2.bin"), c.fault);
      SetConnections(connections);
      EXPECT_TRUE(RunUpdate());
      ExpectReleaseInstalled();
      // The failed transfer, then the entry's next attempt.
      EXPECT_EQ(server_.RequestsFor(PackedPath("f2.bin")).size(), 2u);
      logs[connections > 1] = LogLines();
    }
    EXPECT_THAT(logs[1], ElementsAreArray(logs[0]));
    std::vector<std::string> attempt = {E(Message::kTransferStartsFresh) + "./f2.bin"};
    if (c.error) {
      attempt.push_back(E(*c.error));
    }
    attempt.push_back(E(Message::kFetchAttempt));
    attempt.push_back(E(Message::kTransferStartsFresh) + "./f2.bin");
    EXPECT_NE(std::search(logs[1].begin(), logs[1].end(), attempt.begin(), attempt.end()),
              logs[1].end())
        << ::testing::PrintToString(logs[1]);
  }
}

// The next attempt of an entry whose transfer failed ahead is spaced from
// that failure, not from when the pass reached the entry: f2's transfer fails
// at once, but the pass reaches f2 only after f0's retry waited out its
// spacing, so f2 is tried again at once.
TEST_F(FetchAheadTest, TheRetryOfAFailureAheadIsSpacedFromTheFailure) {
  for (const int connections : {1, 6}) {
    SCOPED_TRACE(connections);
    StartAfresh();
    Release(4);
    HttpFault late = HttpFault{};
    late.body = std::string(20000, 'x');
    late.delayMilliseconds = 300;  // f0 fails after f2 did
    late.times = 1;
    server_.SetFault(PackedPath("f0.bin"), late);
    HttpFault corrupt;
    corrupt.body = std::string(20000, 'x');
    corrupt.times = 1;
    server_.SetFault(PackedPath("f2.bin"), corrupt);
    SetConnections(connections);
    const std::uint64_t before = clock_.TotalSlept();
    EXPECT_TRUE(RunUpdate());
    ExpectReleaseInstalled();
    const std::uint64_t slept = clock_.TotalSlept() - before;
    if (connections == 1) {
      // Each entry waits out its own spacing.
      EXPECT_GT(slept, 2u * kRetrySpacing);
    } else {
      EXPECT_GT(slept, kRetrySpacing);
      EXPECT_LT(slept, kRetrySpacing + 1000u);
    }
  }
}

TEST_F(FetchAheadTest, AStopDuringManyTransfersEndsPromptly) {
  Release(8, 200000);
  for (int i = 0; i < 8; ++i) {
    HttpFault slow;
    slow.pieceBytes = 2000;
    slow.pieceDelayMilliseconds = 100;  // 20 kB/s: each transfer takes ~10 s
    server_.SetFault(PackedPath("f" + std::to_string(i) + ".bin"), slow);
  }
  SetConnections(8);
  const auto before = TreeOf(Root() / "patcher");
  std::thread stopper([&] {
    // Once all eight transfers run.
    for (int step = 0; step < 200 && PackedRequests().size() < 8u; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    busy_.RequestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(RunUpdate(), StopRequested);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(PackedRequests().size(), 8u) << "every transfer had begun";
  EXPECT_LT(took, std::chrono::seconds(5)) << "the transfers were not waited for";
  EXPECT_EQ(TreeOf(Root() / "patcher"), before);
  // What they fetched stays for the next run, each file with its record.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    EXPECT_TRUE(fs::exists(PartOf(name))) << name;
  }
}

// A stop while six transfers run, the first of them the entry being handled:
// each partial file stays with a record that never claims more than it holds,
// the state file follows the entry being handled, and the next run resumes
// every one of them with a range request from its record, fetching no byte
// twice.
TEST_F(FetchAheadTest, TransfersStoppedAheadResumeWhereTheirRecordsStand) {
  Release(6, 200000);
  for (int i = 0; i < 6; ++i) {
    HttpFault slow;
    slow.pieceBytes = 4000;
    slow.pieceDelayMilliseconds = 50;  // 80 kB/s each
    server_.SetFault(PackedPath("f" + std::to_string(i) + ".bin"), slow);
  }
  SetConnections(6);
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("f" + std::to_string(i) + ".bin");
  }
  std::thread stopper = StopOnceRecorded(names);
  EXPECT_THROW(RunUpdate(), StopRequested);
  stopper.join();

  std::map<std::string, ResumePoint> records;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto record = RecordOf(name);
    ASSERT_TRUE(record);
    ASSERT_GT(record->offset, 0);
    const std::string packed = ReadFileBytes(ServerFile("patcher/patcher" + EncodedListPath(name)));
    EXPECT_EQ(record->fileSize, static_cast<std::int32_t>(packed.size()));
    const std::string part = ReadFileBytes(PartOf(name));
    ASSERT_GE(part.size(), static_cast<std::size_t>(record->offset));
    EXPECT_TRUE(part.substr(0, static_cast<std::size_t>(record->offset)) ==
                packed.substr(0, static_cast<std::size_t>(record->offset)))
        << "the record claims only bytes that arrived";
    records[name] = *record;
  }
  // The state file describes the entry being handled: f0, whose bytes came
  // through a transfer started ahead.
  const auto state = ReadUpdateState(Config("ustate.sw").u16string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->entriesFinished, 0);
  EXPECT_GT(state->resumeOffset, 0);
  EXPECT_LE(state->resumeOffset, records["f0.bin"].offset);
  EXPECT_EQ(state->fileSize, records["f0.bin"].fileSize);

  server_.ClearFaults();
  server_.ClearRequests();
  busy_.ClearStopRequest();
  display_.Clear();
  EXPECT_TRUE(RunUpdate());
  ExpectReleaseInstalled();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto requests = server_.RequestsFor(PackedPath(name));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].HeaderLine("Range"),
              "Range: bytes=" + std::to_string(records[name].offset) + "-");
  }
  // The entry being handled when the run stopped resumes, as the state file
  // said; so do the others, whose transfers continue their partial files.
  const auto lines = LogLines();
  EXPECT_THAT(lines, ::testing::Contains(E(Message::kTransferResumes) + "./f0.bin"));
  EXPECT_THAT(lines, ::testing::Contains(E(Message::kTransferResumes) + "./f5.bin"));
}

// The full check's repairs fetch ahead too.
// A run interrupted while the state file followed the entry being handled,
// its bytes coming through a transfer ahead: that transfer may have ended
// whole before the run ended (the file waits in the fetch-ahead folder), or
// the run may have left nothing the offset could continue. Either way the next
// run completes, with one connection or with several: a whole file is taken
// as it is, and a resume that finds no data starts the file afresh.
TEST_F(FetchAheadTest, AnEntryTheStateFileResumesCompletesWhereverItsBytesAre) {
  struct Case {
    const char* name;
    bool wholeFileAhead;
    std::size_t requestsOfTheEntry;
  };
  // Nothing left: the resume is answered, finds no file to continue, and the
  // next attempt fetches the whole file.
  const Case cases[] = {{"its whole file fetched ahead", true, 0}, {"nothing left", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int connections : {1, 6}) {
      SCOPED_TRACE(connections);
      StartAfresh();
      Release(3);
      const std::string packed =
          ReadFileBytes(ServerFile("patcher/patcher" + EncodedListPath("f0.bin")));
      fs::copy_file(ServerFile("patcher/v-5.inc"), Config("inc.sw"));
      ASSERT_TRUE(UpdateStateFile(Config("ustate.sw").u16string())
                      .Write(UpdateState{105, 0, 8192, static_cast<std::int32_t>(packed.size())}));
      if (c.wholeFileAhead) {
        fs::create_directories(Config("ahead"));
        WriteFileBytes(Config("ahead/" + digests_.at("f0.bin")), packed);
      }
      server_.ClearRequests();
      SetConnections(connections);
      EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
      ExpectReleaseInstalled();
      EXPECT_EQ(server_.RequestsFor(PackedPath("f0.bin")).size(), c.requestsOfTheEntry);
    }
  }
}

// Whether a file of the fetch-ahead folder with this name appears while
// `running` holds, looked for every few milliseconds.
bool AppearsWhile(const fs::path& file, const std::atomic<bool>& running) {
  while (running) {
    if (fs::exists(file)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// While the pass waits for a slow first file, the files after it are fetched
// and unpacked ahead; two entries of one content take it from one transfer,
// each its own copy.
TEST_F(FetchAheadTest, FilesUnpackedAheadServeEveryEntryOfTheirContent) {
  ServePid(1);
  ServeVersion("105");
  SetInstalledVersion(100);
  std::string body;
  const auto add = [&](const std::string& name, const std::string& content) {
    contents_[name] = content;
    digests_[name] = PublishPacked(name, content);
    body += "+" + digests_[name] + " " + EncodedListPath(name) + "\n";
  };
  add("f0.bin", RandomBytes(20000, 1));
  add("f1.bin", RandomBytes(20000, 2));
  const std::string shared = RandomBytes(30000, 77);
  add("a/one.bin", shared);
  add("b/one.bin", shared);
  ASSERT_EQ(digests_["a/one.bin"], digests_["b/one.bin"]);
  const std::string sharedDigest = digests_["a/one.bin"];
  ServeList("v-5.inc", body);
  HttpFault slow;
  slow.pieceBytes = 2000;
  slow.pieceDelayMilliseconds = 400;  // 5 kB/s: the first file takes 4 s
  server_.SetFault(PackedPath("f0.bin"), slow);
  SetConnections(6);
  std::atomic<bool> running{true};
  std::future<bool> unpackedAhead = std::async(std::launch::async, [&] {
    return AppearsWhile(Config("ahead/" + sharedDigest + ".unpacked"), running);
  });
  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  running = false;
  EXPECT_TRUE(unpackedAhead.get());
  for (const auto& [name, content] : contents_) {
    EXPECT_TRUE(ReadFileBytes(Live(name)) == content) << name;
  }
  EXPECT_FALSE(fs::exists(Config("ahead")));
  EXPECT_EQ(server_.RequestsFor(PackedPath("a/one.bin")).size() +
                server_.RequestsFor(PackedPath("b/one.bin")).size(),
            1u);
}

// A stop while files wait unpacked ahead of the pass: their packed files stay
// (the content made ahead goes), and the next run takes them without fetching
// them again.
TEST_F(FetchAheadTest, AStopLeavesThePackedFilesOfContentUnpackedAhead) {
  Release(5, 50000);
  HttpFault slow;
  slow.pieceBytes = 2000;
  slow.pieceDelayMilliseconds = 300;  // the first file takes 7.5 s: the stop comes long before
  server_.SetFault(PackedPath("f0.bin"), slow);
  SetConnections(6);
  std::thread stopper([&] {
    for (int step = 0; step < 700; ++step) {
      bool all = true;
      for (int i = 1; i < 5; ++i) {
        all = all && fs::exists(Config("ahead/" + digests_.at("f" + std::to_string(i) + ".bin") +
                                       ".unpacked"));
      }
      if (all) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    busy_.RequestStop();
  });
  EXPECT_THROW(RunUpdate(), StopRequested);
  stopper.join();
  for (int i = 1; i < 5; ++i) {
    const std::string digest = digests_.at("f" + std::to_string(i) + ".bin");
    EXPECT_TRUE(fs::exists(Config("ahead/" + digest))) << i;
    EXPECT_FALSE(fs::exists(Config("ahead/" + digest + ".unpacked"))) << i;
  }
  server_.ClearFaults();
  server_.ClearRequests();
  busy_.ClearStopRequest();
  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  ExpectReleaseInstalled();
  EXPECT_EQ(PackedRequests(), std::vector<std::string>{PackedPath("f0.bin")});
}

TEST_F(FetchAheadTest, FullCheckRepairsFetchAhead) {
  ServePid(1);
  ServeVersion("7");
  std::string body;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "d/f" + std::to_string(i);
    contents_[name] = RandomBytes(30000, static_cast<unsigned>(i + 50));
    if (i % 3 == 0) {
      WriteLive(name, contents_[name]);
    }
    body += PublishPacked(name, contents_[name]) + " " + EncodedListPath(name) + "\n";
  }
  ServeList("files.md5", body);
  SetConnections(6);
  RunFullCheck(*context_);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckSucceeded)));
  for (const auto& [name, content] : contents_) {
    EXPECT_TRUE(ReadFileBytes(Live(name)) == content) << name;
  }
  EXPECT_EQ(PackedRequests().size(), 6u);
  EXPECT_FALSE(fs::exists(Config("ahead")));
}

TEST(MaxConnectionsSetting, ReadFromUpdateConfig) {
  TempDir dir;
  const auto path = dir.Path() / "update.cfg";
  struct Case {
    std::u16string text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {u"UpdateServerSelect north\r\nMaxConnections 4\r\n", 4},
      {u"MaxConnections 4\r\nMaxConnections 1\r\n", 1},
      {u"\tMaxConnections\t12\n", 12},
      {u"MaxConnections\r\n", std::nullopt},
      {u"MaxConnections four\r\n", std::nullopt},
      {u"MaxConnections -2\r\n", std::nullopt},
      {u"maxconnections 4\r\n", std::nullopt},
      {u"UpdateServerSelect north\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, Utf16Le(u"\uFEFF") + Utf16Le(c.text));
    EXPECT_EQ(ReadMaxConnections(path.u16string()), c.value) << Narrow(c.text);
  }
  EXPECT_EQ(ReadMaxConnections((dir.Path() / "missing").u16string()), std::nullopt);
}

}  // namespace
}  // namespace launcher::testing
