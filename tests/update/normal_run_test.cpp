// The worker's run and the normal update run against the loopback server:
// pid check, version check, hand-off and the patcher probe.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>

#include "engine_fixture.h"
#include "protocol/server_layout.h"
#include "update/update_worker.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Calls NormalUpdateRun directly, without the worker's log opening, patcher probe and hand-off, so
// the status texts and log lines begin with the run's own first message.
class NormalRunTest : public EngineFixture {};

// The served pid 2 does not match the run's pid, so the run stops right after the pid request.
TEST_F(NormalRunTest, PidMismatchFetchesNothingElse) {
  ServePid(2);
  ServeVersion("120");
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), ElementsAre(E(Message::kUpdateRunStarts), E(Message::kPidMismatch)));
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kUpdateRunStarts), E(Message::kPidMismatch)));
  // The version is served but never asked for: a mismatch ends the run before the version check.
  EXPECT_THAT(RequestedPaths(), ElementsAre("/info/pid"));
  // The final display is skipped: bars and second line untouched.
  EXPECT_FALSE(Shown("upper: 100"));
  // The pid's copy on disk must not be left behind, even when the run stops this early.
  EXPECT_FALSE(std::filesystem::exists(Root() / "config/pid.sw"));
}

// Without a served pid the fetch fails, which gives a different message from a mismatch.
TEST_F(NormalRunTest, MissingPidFileStopsTheRun) {
  ServeVersion("120");  // no info/pid: the server answers 404
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(),
              ElementsAre(E(Message::kUpdateRunStarts), E(Message::kPidFetchFailed)));
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kUpdateRunStarts), E(Message::kPidFetchFailed)));
}

// A server the run cannot reach, or whose answers break off: the failure's
// log line says why after the message, the status line shows the message as
// it stands.
TEST_F(NormalRunTest, TheFailureLineNamesTheTransportsReason) {
  // Nobody listens on the server's port.
  HttpTestServer gone(serverRoot_.Path());
  // Take a port the test server really bound, then stop that server, so connecting to the port is
  // refused.
  const std::uint16_t closedPort = gone.Port();
  gone.Stop();
  // Only the URLs are redirected; the fixture's own server keeps running for the second half of
  // the test.
  context_->urls =
      ServerUrls::FromBase(u"http://127.0.0.1:" + Widen(std::to_string(closedPort)) + u"/");
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(),
              ElementsAre(E(Message::kUpdateRunStarts), E(Message::kPidFetchFailed)));
  auto lines = LogLines();
  // Two lines only: the run stops at the failed pid fetch and writes nothing after it.
  ASSERT_EQ(lines.size(), 2u);
  // The log line is the plain message, then the transport's reason in parentheses, e.g. the
  // message followed by " (" and "...Connection refused)".
  EXPECT_THAT(lines[1], ::testing::StartsWith(E(Message::kPidFetchFailed) + " ("));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("Connection refused)"));

  // The packed file's every answer breaks off: the update fails, and says so.
  context_->urls = ServerUrls::FromBase(Widen(server_.BaseUrl()));
  ServePid(1);
  ServeVersion("105");
  SetInstalledVersion(100);
  WriteLive("a.txt", "old");
  // One list entry adds a.txt from its packed file; 40000 random bytes compress poorly, so the
  // packed file stays well above the 10000-byte cut.
  ServeList("v-5.inc", "+" + PublishPacked("a.txt", RandomBytes(40000, 3)) + " " +
                           EncodedListPath("a.txt") + "\n");
  HttpFault cut;
  cut.cutAfterBytes = 10000;
  // The fault is set on the packed file's path, so each answer for it breaks off after 10000
  // bytes.
  server_.SetFault("/patcher/patcher" + EncodedListPath("a.txt"), cut);
  // Only the display is cleared; the log keeps the first half's lines, which is why the checks
  // below look at its last line.
  display_.Clear();
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpdateFailed)));
  lines = LogLines();
  EXPECT_THAT(lines.back(), ::testing::StartsWith(E(Message::kUpdateFailed) + " ("));
  // Here the reason comes from the cut transfer, not from a refused connection.
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("transfer closed"));
}

// A pid of 0 from the server counts as no server version, not as a pid mismatch, so no mismatch
// message is shown.
TEST_F(NormalRunTest, ZeroPidIsNoServer) {
  ServePid(0);
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(),
              ElementsAre(E(Message::kUpdateRunStarts), E(Message::kNoServerVersion)));
}

// "120\n" matches the installed 120 once the newline is dropped, so only the pid and the version
// are fetched and no list.
TEST_F(NormalRunTest, UpToDateFetchesNoList) {
  ServePid(1);
  ServeVersion("120\n");
  SetInstalledVersion(120);
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), ElementsAre(E(Message::kUpdateRunStarts), E(Message::kUpToDate)));
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kUpdateRunStarts), E(Message::kUpToDate)));
  EXPECT_THAT(RequestedPaths(), ElementsAre("/info/pid", "/patcher/version"));
  // The final display fills both bars and empties the second status line.
  EXPECT_EQ(display_.UpperProgress(), 100);
  EXPECT_EQ(display_.LowerProgress(), 100);
  EXPECT_EQ(display_.SecondStatusText(), u"");
  EXPECT_FALSE(std::filesystem::exists(Root() / "config/pid.sw"));
  EXPECT_FALSE(std::filesystem::exists(Config("newver.sw")));
  // version.sw keeps its CRLF form and its value when nothing changes.
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "120\r\n");
  // The run's single pause is 300 ms, at its end.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::uint32_t>{300});
}

// An empty version file is treated like a missing one, even though a usable local version exists.
TEST_F(NormalRunTest, EmptyServerVersionIsNoVersion) {
  ServePid(1);
  ServeVersion("");
  SetInstalledVersion(120);
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(),
              ElementsAre(E(Message::kUpdateRunStarts), E(Message::kNoServerVersion)));
  EXPECT_EQ(display_.UpperProgress(), 100);
}

// One row of the version decision: what the server serves, what lies on disk, and the result
// VersionCheck must give.
struct VersionCase {
  const char* name;
  const char* server;                // the server's "version" file; null: none
  std::optional<std::string> local;  // "version.sw"; nothing: no file
  VersionCheckResult expected;
};

class VersionCheckTest : public EngineFixture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheckTest, Decides) {
  const VersionCase& c = GetParam();
  if (c.server != nullptr)
    ServeVersion(c.server);
  if (c.local)
    WriteFileBytes(Config("version.sw"), *c.local);
  // VersionCheck is called on its own here, so the download manager it uses is created first.
  context_->CreateDownloadManager();
  EXPECT_EQ(VersionCheck(*context_), c.expected);
  // Whatever the result, the server's version is not left on disk as newver.sw.
  EXPECT_FALSE(std::filesystem::exists(Config("newver.sw")));
}

// Local versions of zero, below zero, not a number, missing, or above the server's are all
// unusable; a server version that is missing or 0 is no version; "  \n 7 x" reads as 7, leading
// blanks skipped and the trailing text ignored, and 7 > 5 needs an update.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCheckTest,
    ::testing::Values(
        VersionCase{"Equal", "120", "120\r\n", VersionCheckResult::kUpToDate},
        VersionCase{"ServerAhead", "121", "120\r\n", VersionCheckResult::kUpdateNeeded},
        VersionCase{"LocalAhead", "118", "120\r\n", VersionCheckResult::kLocalVersionUnusable},
        VersionCase{"LocalZero", "120", "0\r\n", VersionCheckResult::kLocalVersionUnusable},
        VersionCase{"LocalNegative", "120", "-4", VersionCheckResult::kLocalVersionUnusable},
        VersionCase{"LocalNotANumber", "120", "x", VersionCheckResult::kLocalVersionUnusable},
        VersionCase{"LocalMissing", "120", std::nullopt, VersionCheckResult::kLocalVersionUnusable},
        VersionCase{"ServerMissing", nullptr, "120\r\n", VersionCheckResult::kNoServerVersion},
        VersionCase{"ServerZero", "0", "120\r\n", VersionCheckResult::kNoServerVersion},
        VersionCase{"ServerWithBlanks", "  \n 7 x", "5", VersionCheckResult::kUpdateNeeded}),
    [](const auto& param) { return std::string(param.param.name); });

// Runs UpdateWorker, the whole worker: log opening, patcher probe, the run and the hand-off to the
// patcher.
class WorkerTest : public EngineFixture {};

TEST_F(WorkerTest, OpensTheRunInTheLogsAndHandsOff) {
  ServePid(1);
  ServeVersion("5");
  SetInstalledVersion(5);
  UpdateWorker(*context_);
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  // The run opens with a line of 69 '=' characters, then the run's start, then the update run's
  // start.
  EXPECT_EQ(lines[0], std::string(69, '='));
  EXPECT_EQ(lines[1], E(Message::kRunStarts));
  EXPECT_EQ(lines[2], E(Message::kUpdateRunStarts));
  // The error log is created with its byte-order mark.
  EXPECT_EQ(ReadFileBytes(Config("fileerr.log")).substr(0, 2), "\xFF\xFE");
  ASSERT_EQ(host_.starts.size(), 1u);
  const auto& start = host_.starts[0];
  // The hand-off starts patcher/patcher.exe with "/update", from inside the patcher directory.
  EXPECT_EQ(Narrow(start.program), Root().string() + "/patcher/patcher.exe");
  EXPECT_EQ(start.parameters, u"/update");
  EXPECT_EQ(Narrow(start.directory), Root().string() + "/patcher");
  // The window is hidden once and closed once around the start.
  EXPECT_EQ(host_.hides, 1);
  EXPECT_EQ(host_.closes, 1);
  // The patcher probe waits 30 ms; the hand-off 200 and 100 ms around the start.
  const auto sleeps = clock_.Sleeps();
  EXPECT_EQ(sleeps.front(), 30u);
  // The last two sleeps come from the hand-off, with the 30 ms patcher probe first, so the run's
  // own pauses lie in between.
  EXPECT_EQ(sleeps[sleeps.size() - 2], 200u);
  EXPECT_EQ(sleeps.back(), 100u);
}

TEST_F(WorkerTest, UnreachableServerStillHandsOff) {
  // With the server gone the pid fetch fails, yet the worker still starts the patcher and closes.
  server_.Stop();
  UpdateWorker(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kPidFetchFailed)));
  EXPECT_EQ(host_.starts.size(), 1u);
  EXPECT_EQ(host_.closes, 1);
}

TEST_F(WorkerTest, RunningPatcherEndsTheRunWithoutDownloads) {
  ServePid(1);
  // Every probe finds the patcher running, so the worker raises it once and ends before any
  // request, with no start but one close.
  host_.patcherRunningProbes = 1000;
  UpdateWorker(*context_);
  EXPECT_TRUE(RequestedPaths().empty());
  EXPECT_EQ(LogLines().back(), E(Message::kPatcherAlreadyRunning));
  EXPECT_EQ(host_.raises, 1);
  EXPECT_TRUE(host_.starts.empty());
  EXPECT_EQ(host_.closes, 1);
}

TEST_F(WorkerTest, HandOffWaitsForThePatcherToEnd) {
  // In this mode the worker first waits for the patcher: probes one to three report it running,
  // the fourth finds it gone, so four probes.
  SetMode(RunMode{0, 1});
  ServePid(1);
  ServeVersion("5");
  SetInstalledVersion(5);
  host_.patcherRunningProbes = 3;
  UpdateWorker(*context_);
  EXPECT_EQ(StatusTexts().at(1), E(Message::kWaitingForPatcher));
  EXPECT_EQ(host_.probes, 4);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpToDate)));
  ASSERT_EQ(host_.starts.size(), 1u);
  // 1000 ms, then one 300 ms wait after each of the four probes.
  const auto sleeps = clock_.Sleeps();
  // The waits are 1000 ms at first, then 300 ms after each of the four probes.
  EXPECT_THAT(std::vector<std::uint32_t>(sleeps.begin(), sleeps.begin() + 5),
              ElementsAre(1000, 300, 300, 300, 300));
}

TEST_F(WorkerTest, HandOffGivesUpAfterTwentyAttempts) {
  SetMode(RunMode{0, 1});
  ServePid(1);
  // The patcher never ends, so the probe count reaches the limit of 20.
  host_.patcherRunningProbes = 1000;
  UpdateWorker(*context_);
  EXPECT_EQ(host_.probes, 20);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kPatcherDidNotEnd)));
  EXPECT_EQ(display_.SecondStatusText(), Widen(E(Message::kPatcherDidNotEndDetail)));
  EXPECT_TRUE(RequestedPaths().empty());
  EXPECT_TRUE(host_.starts.empty());
  EXPECT_EQ(host_.closes, 1);
  EXPECT_EQ(clock_.Sleeps().back(), 500u);
  // Total waiting is 1000 + 20 × 300 + 500 = 7500 ms, with the 500 ms as the last pause, after the
  // give-up message.
  EXPECT_EQ(clock_.TotalSlept(), 1000u + 20u * 300u + 500u);
}

TEST_F(WorkerTest, FullCheckModeRunsTheFullCheck) {
  // This mode runs the full check in place of the normal update run, then hands off as usual.
  SetMode(RunMode{1, 0});
  ServePid(1);
  ServeVersion("3");
  const std::string digest = PublishPacked("a.txt", "alpha");
  // The full list names a.txt with the digest of its published content, so the check fetches and
  // writes "alpha".
  ServeList("files.md5", digest + " " + EncodedListPath("a.txt") + "\n");
  UpdateWorker(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kFullCheckStarts)));
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kFullCheckSucceeded)));
  EXPECT_THAT(StatusTexts(), Not(Contains(E(Message::kUpdateRunStarts))));
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "alpha");
  EXPECT_EQ(host_.starts.size(), 1u);
}

// An installation without a usable version gets the full check in the same
// run, over the connection the version check opened.
TEST_F(WorkerTest, TheFullCheckAfterAnUnusableVersionKeepsTheConnection) {
  // No installed version is set, so the version check finds the local version unusable and the run
  // turns to the full check.
  ServePid(1);
  ServeVersion("3");
  const std::string digest = PublishPacked("a.txt", "alpha");
  ServeList("files.md5", digest + " " + EncodedListPath("a.txt") + "\n");
  UpdateWorker(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kFullCheckSucceeded)));
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "alpha");
  // The full check takes the pid and the version the run has: nothing is
  // fetched twice.
  EXPECT_THAT(RequestedPaths(), ElementsAre("/info/pid", "/patcher/version", "/patcher/files.md5",
                                            "/patcher/patcher" + EncodedListPath("a.txt")));
  const auto requests = server_.Requests();
  for (const auto& request : requests) {
    // Each request, named by its path on failure, must travel on the connection the first request
    // opened.
    EXPECT_EQ(request.connection, requests[0].connection) << request.path;
  }
  // One accepted connection in all proves no reconnect happened between the version check and the
  // full check.
  EXPECT_EQ(server_.AcceptedConnections(), 1);
}

// With more than one connection, the pid and the version are asked for at
// once; what the player sees and the log records stays as it was, and
// neither copy stays on disk, whichever way the run ends.
struct AtOnceCase {
  const char* name;
  // The pid the server answers with; a value other than the run's pid stops the run.
  int serverPid;
  const char* serverVersion;
  // Nothing here means no version.sw is written, which makes the local version unusable.
  std::optional<int> installedVersion;
  // Only the first entries are compared, since a full check adds more texts and lines after these.
  std::vector<Message> statusTexts;
  std::vector<Message> logLines;
  // Requested after the pid and the version; a name without "/" in front is
  // a list path, whose packed file is meant.
  std::vector<std::string> laterPaths;
};

class PidAndVersionAtOnceTest : public EngineFixture,
                                public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(PidAndVersionAtOnceTest, BothAreAskedForTogether) {
  const AtOnceCase& c = GetParam();
  // Four connections allow the pid and version requests to go out side by side.
  SetConnections(4);
  ServePid(c.serverPid);
  ServeVersion(c.serverVersion);
  if (c.installedVersion)
    SetInstalledVersion(*c.installedVersion);
  ServeList("files.md5", PublishPacked("a.txt", "alpha") + " " + EncodedListPath("a.txt") + "\n");
  // Each answer comes late: asked one after the other, the second request
  // would come only after the first answer.
  HttpFault late;
  // With 400 ms of delay per answer, requests sent one after the other would arrive at least 400
  // ms apart; the 300 ms bound below only holds if both go out together.
  late.delayMilliseconds = 400;
  server_.SetFault("/info/pid", late);
  server_.SetFault("/patcher/version", late);
  NormalUpdateRun(*context_);

  const auto pid = server_.RequestsFor("/info/pid");
  const auto version = server_.RequestsFor("/patcher/version");
  ASSERT_EQ(pid.size(), 1u);
  ASSERT_EQ(version.size(), 1u);
  // Concurrent requests must use two different connections.
  EXPECT_NE(pid[0].connection, version[0].connection);
  // The gap is taken in whichever order the two times fall, so it is never negative.
  const auto apart = pid[0].received > version[0].received ? pid[0].received - version[0].received
                                                           : version[0].received - pid[0].received;
  EXPECT_LT(apart, std::chrono::milliseconds(300));
  // Drop the pid and version requests; the rest must follow in the case's order.
  std::vector<std::string> later = RequestedPaths();
  later.erase(std::remove_if(later.begin(), later.end(),
                             [](const std::string& path) {
                               return path == "/info/pid" || path == "/patcher/version";
                             }),
              later.end());
  std::vector<std::string> expectedLater;
  for (const std::string& path : c.laterPaths)
    expectedLater.push_back(path.front() == '/' ? path
                                                : "/patcher/patcher" + EncodedListPath(path));
  EXPECT_EQ(later, expectedLater);

  std::vector<std::string> texts;
  for (const Message message : c.statusTexts)
    texts.push_back(E(message));
  std::vector<std::string> lines;
  for (const Message message : c.logLines)
    lines.push_back(E(message));
  // The run's first texts and lines (the full check's transfers follow).
  const auto first = [](std::vector<std::string> all, std::size_t count) {
    all.resize(std::min(all.size(), count));
    return all;
  };
  EXPECT_EQ(first(StatusTexts(), texts.size()), texts);
  EXPECT_EQ(first(LogLines(), lines.size()), lines);
  // Neither the pid's copy nor the server version's copy may remain, whichever case ended the run.
  EXPECT_FALSE(std::filesystem::exists(Root() / "config/pid.sw"));
  EXPECT_FALSE(std::filesystem::exists(Config("newver.sw")));
}

// In the last case the status line and the log differ: the log records the server version being
// obtained and the repair starting, while the status shows the list being fetched and compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, PidAndVersionAtOnceTest,
    ::testing::Values(
        AtOnceCase{"UpToDate",
                   1,
                   "5",
                   5,
                   {Message::kUpdateRunStarts, Message::kUpToDate},
                   {Message::kUpdateRunStarts, Message::kUpToDate},
                   {}},
        AtOnceCase{"PidMismatch",
                   2,
                   "5",
                   4,
                   {Message::kUpdateRunStarts, Message::kPidMismatch},
                   {Message::kUpdateRunStarts, Message::kPidMismatch},
                   {}},
        AtOnceCase{"NoServerVersion",
                   1,
                   "0",
                   4,
                   {Message::kUpdateRunStarts, Message::kNoServerVersion},
                   {Message::kUpdateRunStarts, Message::kNoServerVersion},
                   {}},
        // The full check that follows takes the pid and the version the run
        // has, and says so in the same words and order as before.
        AtOnceCase{"UnusableVersionThenFullCheck",
                   1,
                   "3",
                   std::nullopt,
                   {Message::kUpdateRunStarts, Message::kLocalVersionUnusable,
                    Message::kFullCheckStarts, Message::kFetchingFullList, Message::kComparing},
                   {Message::kUpdateRunStarts, Message::kFullCheckStarts,
                    Message::kServerVersionObtained, Message::kCheckAndRepairStarts},
                   {"/patcher/files.md5", "a.txt"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(WorkerTest, PidFromTheIniFile) {
  // The ini file under patcher/server sets the run's pid to 7, which then matches the served pid
  // 7.
  WriteFileBytes(Root() / "patcher/server/pid.ini", "[Version]\r\npid=7\r\n");
  ServePid(7);
  ServeVersion("5");
  SetInstalledVersion(5);
  UpdateWorker(*context_);
  EXPECT_EQ(context_->pidNumber, 7);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpToDate)));
}

TEST_F(WorkerTest, PendingStopEndsTheWorkerAtItsFirstBusySection) {
  ServePid(1);
  // The stop is requested before the worker starts, so it ends at its first busy section.
  busy_.RequestStop();
  UpdateWorker(*context_);
  // Nothing is logged, shown, requested or started, and unlike the other worker tests the window
  // is never closed.
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(display_.Events().empty());
  EXPECT_TRUE(host_.starts.empty());
  EXPECT_EQ(host_.closes, 0);
  EXPECT_TRUE(RequestedPaths().empty());
}

}  // namespace
}  // namespace launcher::testing
