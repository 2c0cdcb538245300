// The run's servers: the chosen one first, then the table's others. A server
// that cannot serve (refused or unanswered connects, 5xx answers, a list that
// fails its check, a packed file that never comes) leaves the update to the
// next one that announces the same version; a stale server never serves; the
// log names the servers; final answers stay final.
#include <gmock/gmock.h>

#ifndef _WIN32
#endif

#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "protocol/transfer_index.h"
#include "support/dead_servers.h"
#include "update/full_check.h"
#include "update/update_worker.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A release: relative path -> content; nothing marks a file the increment
// list deletes.
using Release = std::map<std::string, std::optional<std::string>>;

const Release kInstalled{{"a.txt", "a v100"}, {"b.txt", "b v100"}, {"c.txt", "c"}, {"e.txt", "e"}};

Release Release120() {
  return Release{{"a.txt", RandomBytes(20000, 1)},
                 {"b.txt", RandomBytes(30000, 2)},
                 {"c.txt", "c"},
                 {"d.txt", RandomBytes(10000, 4)},
                 {"e.txt", std::nullopt}};
}

const Release kRelease118{{"a.txt", "a v118"},
                          {"b.txt", "b v118"},
                          {"c.txt", "c"},
                          {"d.txt", "d v118"},
                          {"e.txt", std::nullopt}};

// The files a release leaves in the patcher tree.
std::map<std::string, std::string> FilesOf(const Release& release) {
  std::map<std::string, std::string> tree;
  for (const auto& [path, content] : release) {
    if (content) {
      tree[path] = *content;
    }
  }
  return tree;
}

// Moves a fake clock on by itself, ten times as fast as real time, while the
// object lives: the time a server is given to connect passes without the test
// waiting for it.
class RunningClock {
 public:
  explicit RunningClock(FakeClock& clock)
      : thread_([this, &clock] {
          while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            clock.Advance(50);
          }
        }) {}
  ~RunningClock() {
    done_ = true;
    thread_.join();
  }
  RunningClock(const RunningClock&) = delete;
  RunningClock& operator=(const RunningClock&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ServerFallbackTest : public EngineFixture {
 protected:
  ServerFallbackTest() {
    // The stale server: release 118; the chosen server (the fixture's) and
    // the mirror: release 120.
    Publish(118, kRelease118);
    CopyServedTree(staleRoot_.Path());
    for (const auto& entry : fs::directory_iterator(serverRoot_.Path()))
      fs::remove_all(entry.path());
    Publish(120, Release120());
    CopyServedTree(mirrorRoot_.Path());
    for (const auto& [path, content] : kInstalled)
      WriteLive(path, *content);
    SetInstalledVersion(100);
    // Transfers that stall end on a clock that moves by itself only when a
    // test runs it; then they must not end for that.
    context_->downloadOptions.receiveTimeoutMilliseconds = 600000;
  }

  // Publishes `release` as `version` on the fixture's server: the pid, the
  // version, the packed files, the increment list from 100 and the full list.
  void Publish(int version, const Release& release) {
    ServePid(1);
    ServeVersion(std::to_string(version));
    std::string increment;
    std::string full;
    for (const auto& [path, content] : release) {
      if (!content) {
        increment += "-x " + EncodedListPath(path) + "\n";
        continue;
      }
      const std::string digest = PublishPacked(path, *content);
      digests_[version][path] = digest;
      increment += "+" + digest + " " + EncodedListPath(path) + "\n";
      full += digest + " " + EncodedListPath(path) + "\n";
    }
    ServeList(IncrementListName(version), increment);
    ServeList("files.md5", full);
  }

  static std::string IncrementListName(int version) {
    return version == 120 ? "v-24.inc" : "v-19.inc";
  }

  void CopyServedTree(const fs::path& to) {
    fs::copy(serverRoot_.Path(), to, fs::copy_options::recursive);
  }

  // The servers the run tries, in this order.
  void UseServers(const std::vector<std::string>& bases) {
    std::vector<std::u16string> order;
    for (const auto& base : bases)
      order.push_back(Widen(base));
    context_->urls = ServerUrls::FromBase(order.front());
    context_->servers.SetOrder(std::move(order));
  }

  std::string PackedPath(const std::string& relativePath) const {
    return "/patcher/patcher" + EncodedListPath(relativePath);
  }
  static std::vector<std::string> PathsOf(const HttpTestServer& server) {
    std::vector<std::string> paths;
    for (const auto& request : server.Requests())
      paths.push_back(request.path);
    return paths;
  }

  std::string ServerFailedLine(const std::string& base) const { return "E49 " + base + " "; }
  std::string ServesLine(const std::string& base) const { return "E50 " + base; }

  // Runs the update as the player's run does: the normal run, or the full
  // check; the real time it took.
  std::chrono::milliseconds RunUpdate(bool fullCheck) {
    const auto start = std::chrono::steady_clock::now();
    RunUpdateOrFullCheck(fullCheck);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  TempDir mirrorRoot_;
  TempDir staleRoot_;
  HttpTestServer mirror_{mirrorRoot_.Path()};
  HttpTestServer stale_{staleRoot_.Path()};
  std::map<int, std::map<std::string, std::string>> digests_;
};

// What is wrong with the chosen server.
enum class Chosen {
  kRefuses,         // nobody listens: connects are refused
  kNeverConnects,   // connects never complete
  kAnswers503,      // pid and version answered with 503
  kListFailsCheck,  // the list it serves is not the signed one
  kLacksAFile,      // one packed file is missing (404)
};

struct FallbackCase {
  const char* name;
  Chosen chosen;
  bool fullCheck;
  std::int32_t connections;
};

class ChosenServerFails : public ServerFallbackTest,
                          public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ChosenServerFails, TheNextServerServesTheRelease) {
  const FallbackCase& c = GetParam();
  SetConnections(c.connections);
  std::string chosenBase = server_.BaseUrl();
  std::optional<UnansweredPort> unanswered;
  std::optional<RunningClock> running;
  switch (c.chosen) {
    case Chosen::kRefuses:
      chosenBase = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
      break;
    case Chosen::kNeverConnects:
      unanswered.emplace();
      chosenBase = unanswered->BaseUrl();
      running.emplace(clock_);
      break;
    case Chosen::kAnswers503: {
      HttpFault unavailable;
      unavailable.status = 503;
      server_.SetFault("/info/pid", unavailable);
      server_.SetFault("/patcher/version", unavailable);
      break;
    }
    case Chosen::kListFailsCheck:
      // One digit of each list's body changed: the signature no longer fits.
      for (const char* list : {"patcher/v-24.inc", "patcher/files.md5"}) {
        std::string text = ReadFileBytes(ServerFile(list));
        text[1] = text[1] == '0' ? '1' : '0';
        WriteFileBytes(ServerFile(list), text);
      }
      break;
    case Chosen::kLacksAFile:
      fs::remove(ServerFile(PackedPath("b.txt").substr(1)));
      break;
  }
  UseServers({chosenBase, mirror_.BaseUrl(), stale_.BaseUrl()});

  const auto took = RunUpdate(c.fullCheck);
  running.reset();

  auto expected = FilesOf(Release120());
  if (c.fullCheck)
    expected["e.txt"] = "e";  // the full check repairs what its list names, nothing else
  EXPECT_EQ(TreeOf(Root() / "patcher"), expected);
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
  const auto lines = LogLines();
  EXPECT_THAT(lines, Contains(StartsWith(ServerFailedLine(chosenBase))));
  EXPECT_THAT(lines, Contains(ServesLine(mirror_.BaseUrl())));
  EXPECT_THAT(lines,
              Contains(c.fullCheck ? E(Message::kFullCheckSucceeded) : E(Message::kUpToDate)));
  // The stale server is never asked: the mirror served.
  EXPECT_THAT(PathsOf(stale_), IsEmpty());
  // The status lines tell nothing of the servers: no failure shows.
  for (const Message failure :
       {Message::kPidFetchFailed, Message::kNoServerVersion, Message::kListRefusedStatus,
        Message::kUpdateFailed, Message::kFullCheckFailed}) {
    EXPECT_THAT(StatusTexts(), Not(Contains(E(failure))));
  }
  // A dead server costs seconds, not the minute its connect may take.
  EXPECT_LT(took, std::chrono::seconds(30));
  if (c.chosen == Chosen::kNeverConnects) {
    EXPECT_THAT(lines, Contains(AllOf(StartsWith(ServerFailedLine(chosenBase)),
                                      HasSubstr("(no connection after "))));
  }
  if (c.chosen == Chosen::kAnswers503) {
    EXPECT_THAT(lines, Contains(ServerFailedLine(chosenBase) + E(Message::kPidFetchFailed) +
                                " (HTTP 503)"));
  }
  if (c.chosen == Chosen::kLacksAFile) {
    // What the chosen server gave before is kept: the mirror is asked only
    // for what was still to come.
    EXPECT_THAT(PathsOf(mirror_), Not(Contains(PackedPath("a.txt"))));
    EXPECT_THAT(PathsOf(mirror_), Contains(PackedPath("b.txt")));
    EXPECT_THAT(PathsOf(server_), Contains(PackedPath("a.txt")));
  }
}

std::string CaseName(const ::testing::TestParamInfo<FallbackCase>& info) {
  return std::string(info.param.name) + (info.param.fullCheck ? "_FullCheck" : "_Update") +
         (info.param.connections > 1 ? "_Parallel" : "_OneConnection");
}

::testing::internal::ParamGenerator<FallbackCase> AllCases() {
  std::vector<FallbackCase> cases;
  const std::pair<const char*, Chosen> kinds[] = {{"Refuses", Chosen::kRefuses},
                                                  {"NeverConnects", Chosen::kNeverConnects},
                                                  {"Answers503", Chosen::kAnswers503},
                                                  {"ListFailsCheck", Chosen::kListFailsCheck},
                                                  {"LacksAFile", Chosen::kLacksAFile}};
  for (const auto& [name, chosen] : kinds) {
    for (const bool fullCheck : {false, true}) {
      for (const std::int32_t connections : {1, 6})
        cases.push_back(FallbackCase{name, chosen, fullCheck, connections});
    }
  }
  return ::testing::ValuesIn(cases);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChosenServerFails, AllCases(), CaseName);

#ifndef _WIN32
// A packed file that cannot be written (the disk is full) is no fault of the
// server: once its entry ran out of time, the run takes no other server's
// answer and ends naming the installation. The next server is asked for its
// pid and version, as when it is moved to, but for no file.
TEST_F(ServerFallbackTest, AFileThatCannotBeWrittenMovesToNoOtherServer) {
  if (!launcher::testing::kThreadsInForkedChildren) {
    GTEST_SKIP() << "the engine runs in a forked child here";
  }
  UseServers({server_.BaseUrl(), mirror_.BaseUrl(), stale_.BaseUrl()});
  for (const std::int32_t connections : {1, 6}) {
    for (const bool fullCheck : {false, true}) {
      SCOPED_TRACE(std::to_string(connections) + (fullCheck ? " full check" : " update"));
      SetConnections(connections);
      server_.ClearRequests();
      mirror_.ClearRequests();
      display_.Clear();
      // Files may not grow past 15000 bytes: a.txt's packed file (20000
      // random bytes) cannot be written; the lists and the numbers can.
      const std::string last = RunInChildWithFileLimit(15000, [&] {
        RunUpdate(fullCheck);
        return LastStatusText();
      });
      EXPECT_EQ(last, E(Message::kCannotWrite));
      EXPECT_THAT(PathsOf(server_), Contains(PackedPath("a.txt")));
      EXPECT_THAT(PathsOf(mirror_), Contains("/info/pid"));
      for (const auto& [path, content] : Release120()) {
        EXPECT_THAT(PathsOf(mirror_), Not(Contains(PackedPath(path))));
      }
      EXPECT_THAT(PathsOf(stale_), IsEmpty());
      EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
      EXPECT_EQ(TreeOf(Root() / "patcher"), FilesOf(kInstalled));
    }
  }
}
#endif

// With transfers in parallel, packed files come from ranges of the release's
// bundle, as the list's transfer index says. A chosen server that answers
// neither its bundle nor its packed files (503) is left as it would be
// without bundles, once an entry ran out of time there; the next server's
// work ahead takes the same index, and what is still to come comes with
// ranges of the next server's bundle.
TEST_F(ServerFallbackTest, BundleRangesFollowTheRunToTheNextServer) {
  const std::string bundleName = "00112233445566778899aabbccddeeff";
  TransferIndex index;
  index.version = 120;
  index.bundles = {{bundleName, 0}};
  std::string bundle;
  for (const auto& [path, content] : Release120()) {
    if (content && *content != "c") {  // c.txt is installed as it is
      const std::string packed = ReadFileBytes(ServerFile(PackedPath(path).substr(1)));
      index.pieces.push_back({digests_[120][path], 0, bundle.size(), packed.size()});
      bundle += packed;
    }
  }
  index.bundles[0].size = bundle.size();
  for (const fs::path& root : {serverRoot_.Path(), mirrorRoot_.Path()}) {
    WriteFileBytes(root / "patcher/bundle" / bundleName, bundle);
    for (const char* list : {"patcher/v-24.inc.idx", "patcher/files.md5.idx"}) {
      WriteFileBytes(root / list, FormatTransferIndex(index));
    }
  }
  for (const bool fullCheck : {false, true}) {
    SCOPED_TRACE(fullCheck ? "full check" : "update");
    if (fullCheck) {
      fs::remove_all(Root() / "patcher");
      for (const auto& [path, content] : kInstalled)
        WriteLive(path, *content);
      fs::remove_all(Root() / "config/patcher");
      fs::create_directories(Root() / "config/patcher");
      SetInstalledVersion(100);
      display_.Clear();
      server_.ClearRequests();
      mirror_.ClearRequests();
      server_.ClearFaults();
    }
    SetConnections(6);
    HttpFault unavailable;
    unavailable.status = 503;
    server_.SetFault("/patcher/bundle/" + bundleName, unavailable);
    for (const char* path : {"a.txt", "b.txt", "d.txt"})
      server_.SetFault(PackedPath(path), unavailable);
    UseServers({server_.BaseUrl(), mirror_.BaseUrl(), stale_.BaseUrl()});

    RunUpdate(fullCheck);

    auto expected = FilesOf(Release120());
    if (fullCheck)
      expected["e.txt"] = "e";
    EXPECT_EQ(TreeOf(Root() / "patcher"), expected);
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
    const auto lines = LogLines();
    EXPECT_THAT(lines, Contains(StartsWith(ServerFailedLine(server_.BaseUrl()))));
    EXPECT_THAT(lines, Contains(ServesLine(mirror_.BaseUrl())));
    // The chosen server was asked for its bundle; the mirror served ranges of
    // its own.
    EXPECT_THAT(PathsOf(server_), Contains("/patcher/bundle/" + bundleName));
    const auto ranges = mirror_.RequestsFor("/patcher/bundle/" + bundleName);
    ASSERT_FALSE(ranges.empty());
    for (const auto& request : ranges)
      EXPECT_TRUE(request.Header("Range").has_value());
    EXPECT_THAT(PathsOf(stale_), IsEmpty());
  }
}

// Once the run took a version, a server that announces another is stale: it
// is passed over, and the next one with the run's version serves.
TEST_F(ServerFallbackTest, AStaleServerIsPassedOverForTheNextWithTheRunsVersion) {
  fs::remove(ServerFile(PackedPath("b.txt").substr(1)));
  UseServers({server_.BaseUrl(), stale_.BaseUrl(), mirror_.BaseUrl()});
  RunUpdate(false);
  EXPECT_EQ(TreeOf(Root() / "patcher"), FilesOf(Release120()));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
  // The stale server answered its pid and version, and served nothing.
  EXPECT_THAT(PathsOf(stale_), ::testing::UnorderedElementsAre("/info/pid", "/patcher/version"));
  const auto lines = LogLines();
  EXPECT_THAT(lines, Contains(ServerFailedLine(server_.BaseUrl()) + E(Message::kUpdateFailed) +
                              " (HTTP 404)"));
  EXPECT_THAT(lines, Contains(ServerFailedLine(stale_.BaseUrl()) + E(Message::kNoServerVersion) +
                              " (version 118, the run installs 120)"));
  EXPECT_THAT(lines, Contains(ServesLine(mirror_.BaseUrl())));
  EXPECT_THAT(lines, Not(Contains(ServesLine(stale_.BaseUrl()))));
}

// When only a stale server is left, the update fails as it would with the
// chosen server alone: nothing of the older release reaches the installation.
TEST_F(ServerFallbackTest, AStaleServerNeverServesTheRestOfAnUpdate) {
  fs::remove(ServerFile(PackedPath("b.txt").substr(1)));
  fs::remove(mirrorRoot_.Path() / PackedPath("b.txt").substr(1));
  UseServers({server_.BaseUrl(), mirror_.BaseUrl(), stale_.BaseUrl()});
  RunUpdate(false);
  EXPECT_EQ(TreeOf(Root() / "patcher"), FilesOf(kInstalled));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  EXPECT_THAT(PathsOf(stale_), ::testing::UnorderedElementsAre("/info/pid", "/patcher/version"));
  EXPECT_EQ(StatusTexts().back(), E(Message::kUpdateFailed));
  const auto lines = LogLines();
  EXPECT_THAT(lines, Contains(StartsWith(ServerFailedLine(mirror_.BaseUrl()))));
  EXPECT_THAT(lines, Contains(StartsWith(ServerFailedLine(stale_.BaseUrl()))));
  // The run's own last line is today's (a refusing answer has no words of
  // its own there).
  EXPECT_EQ(lines.back(), E(Message::kUpdateFailed));
}

// A server other than the chosen one that is behind the installed version
// never takes the installation back, though the chosen one could (its older
// version sends the run to the full check, as always).
TEST_F(ServerFallbackTest, AServerBehindTheInstallationIsNoServer) {
  for (const auto& [path, content] : FilesOf(Release120()))
    WriteLive(path, content);
  fs::remove(Live("e.txt"));
  SetInstalledVersion(120);
  UseServers({"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", stale_.BaseUrl()});
  RunUpdate(false);
  EXPECT_EQ(TreeOf(Root() / "patcher"), FilesOf(Release120()));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
  EXPECT_THAT(PathsOf(stale_), ::testing::UnorderedElementsAre("/info/pid", "/patcher/version"));
  EXPECT_EQ(StatusTexts().back(), E(Message::kNoServerVersion));
  EXPECT_EQ(LogLines().back(), E(Message::kNoServerVersion));
}

// Answers that say something of the installation end the run on the first
// server that gives them: the table's others are not asked.
TEST_F(ServerFallbackTest, APidMismatchOrUpToDateIsFinal) {
  UseServers({server_.BaseUrl(), mirror_.BaseUrl()});
  ServePid(7);
  RunUpdate(false);
  EXPECT_EQ(StatusTexts().back(), E(Message::kPidMismatch));
  EXPECT_EQ(LogLines().back(), E(Message::kPidMismatch));

  ServePid(1);
  ServeVersion("100");
  RunUpdate(false);
  EXPECT_EQ(StatusTexts().back(), E(Message::kUpToDate));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  EXPECT_THAT(PathsOf(mirror_), IsEmpty());
  EXPECT_THAT(LogLines(), Not(Contains(StartsWith("E49 "))));
}

// A server that answers a pid of 0, or no version, has nothing to offer: the
// next one serves.
TEST_F(ServerFallbackTest, AServerWithNothingToOfferIsLeft) {
  for (const char* pid : {"0", "1"}) {
    ServePid(std::stoi(pid));
    ServeVersion(std::string(pid) == "0" ? "120" : "0");
    UseServers({server_.BaseUrl(), mirror_.BaseUrl()});
    RunUpdate(false);
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n") << pid;
    EXPECT_THAT(LogLines(),
                Contains(ServerFailedLine(server_.BaseUrl()) + E(Message::kNoServerVersion)))
        << pid;
    SetInstalledVersion(100);
  }
}

// The race waits for a server whose connection is up, however long its
// answer takes: the next server is asked only when a connect is not done.
TEST_F(ServerFallbackTest, AConnectedServerThatAnswersSlowlyIsNotOvertaken) {
  HttpFault slow;
  slow.delayMilliseconds = 1500;
  server_.SetFault("/info/pid", slow);
  UseServers({server_.BaseUrl(), mirror_.BaseUrl()});
  {
    const RunningClock running(clock_);
    RunUpdate(false);
  }
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
  EXPECT_THAT(PathsOf(mirror_), IsEmpty());
  EXPECT_THAT(LogLines(), Not(Contains(StartsWith("E49 "))));
}

// Servers whose connects never complete are each given their time in turn;
// the first that answers serves.
TEST_F(ServerFallbackTest, EachUnansweredServerGetsItsTimeInTurn) {
  const UnansweredPort first;
  const UnansweredPort second;
  UseServers({first.BaseUrl(), second.BaseUrl(), mirror_.BaseUrl()});
  const auto start = std::chrono::steady_clock::now();
  {
    const RunningClock running(clock_);
    RunUpdate(false);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
  const auto lines = LogLines();
  // The first waited for its own time and the second's; the second for its own.
  for (const auto& [base, least] : {std::pair{first.BaseUrl(), 2 * kConnectPatience},
                                    std::pair{second.BaseUrl(), kConnectPatience}}) {
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& text) {
      return text.rfind(
                 ServerFailedLine(base) + E(Message::kPidFetchFailed) + " (no connection after ",
                 0) == 0;
    });
    ASSERT_NE(line, lines.end()) << base;
    EXPECT_GE(std::stoul(line->substr(line->find("after ") + 6)), least) << *line;
  }
  EXPECT_THAT(lines, Contains(ServesLine(mirror_.BaseUrl())));
}

// While the chosen server is asked, connections to the next one are opened:
// a refusal costs the next server's requests no handshake.
TEST_F(ServerFallbackTest, TheNextServersConnectionsAreReadyWhenTheChosenRefuses) {
  HttpFault unavailable;
  unavailable.status = 503;
  unavailable.delayMilliseconds = 300;
  server_.SetFault("/info/pid", unavailable);
  server_.SetFault("/patcher/version", unavailable);
  UseServers({server_.BaseUrl(), mirror_.BaseUrl()});
  RunUpdate(false);
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
  const auto refused = server_.RequestsFor("/info/pid");
  const auto asked = mirror_.RequestsFor("/info/pid");
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  const auto answered = refused[0].received + std::chrono::milliseconds(300);
  EXPECT_LT(asked[0].connectionAccepted, answered);
  EXPECT_GE(asked[0].received, answered);
}

// Every server down: the run ends as it does with one, the last server's
// failure its last word, and the patcher is started; "update.cfg" and the
// server table stay as they were.
TEST_F(ServerFallbackTest, AllServersDownEndsAsTodayAndHandsOver) {
  const UnansweredPort unanswered;
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const std::string config = Utf16Le(u"\uFEFFUpdateServerSelect first\r\nMaxConnections 2\r\n");
  const std::string table =
      Utf16Le(u"\uFEFF\"first\" \"" + Widen(refused) + u"\"\r\n\"second\" \"" +
              Widen(unanswered.BaseUrl()) + u"\"\r\n");
  WriteFileBytes(Config("update.cfg"), config);
  WriteFileBytes(Live("server/updateserver.txt"), table);
  // The fixture's server is the compiled-in default, last in the order.
  server_.Stop();
  context_->maxConnectionsOverride.reset();
  // The connect that never completes ends at its time-out (shortened here).
  context_->downloadOptions.connectTimeoutMilliseconds = 3000;
  {
    const RunningClock running(clock_);
    UpdateWorker(*context_);
  }
  EXPECT_EQ(host_.starts.size(), 1u);
  EXPECT_EQ(host_.closes, 1);
  EXPECT_EQ(StatusTexts().back(), E(Message::kPidFetchFailed));
  EXPECT_THAT(StatusTexts(), Not(Contains(StartsWith("E49"))));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(
      std::vector(lines.begin(), lines.begin() + 3),
      ElementsAre(std::string(69, '='), E(Message::kRunStarts), E(Message::kUpdateRunStarts)));
  // The second server's connect was under way when the default one was
  // asked as well, and ended last.
  EXPECT_THAT(lines[3], AllOf(StartsWith(ServerFailedLine(refused) + E(Message::kPidFetchFailed)),
                              HasSubstr("Connection refused")));
  EXPECT_THAT(lines[4],
              AllOf(StartsWith(ServerFailedLine(server_.BaseUrl()) + E(Message::kPidFetchFailed)),
                    HasSubstr("Connection refused")));
  EXPECT_THAT(lines[5],
              AllOf(StartsWith(E(Message::kPidFetchFailed) + " ("), HasSubstr("timed out")));
  EXPECT_EQ(ReadFileBytes(Config("update.cfg")), config);
  EXPECT_EQ(ReadFileBytes(Live("server/updateserver.txt")), table);
}

}  // namespace
}  // namespace launcher::testing
