// The launcher program end to end: lists made by patch-publish, served by
// nginx on loopback, the launcher run as a separate process in plain mode in
// a temporary installation. Built twice: for this build's programs, and (as
// e2e_wine_tests) for the Windows build's, run under Wine.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "e2e_support.h"
#include "platform/unique_fd.h"
#include "protocol/list_path.h"
#include "support/dead_servers.h"
#include "support/nginx_server.h"
#include "support/signed_lists.h"
#include "support/test_support.h"

namespace launcher::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NginxOptions;
using testing::NginxServer;
using ::testing::Not;
using testing::RandomBytes;
using ::testing::UnorderedElementsAre;

// The length of the time stamp "y/m/d hh:mm:ss" at the start of a log line
// (year, month and day without leading zeros), or 0 when there is none.
std::size_t StampLength(const std::string& line) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, length = 0;
  if (std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &length) != 6 ||
      year < 2000 || month < 1 || month > 12 || day < 1 || day > 31) {
    return 0;
  }
  // Hours, minutes and seconds always take two digits.
  const std::size_t time = line.find(' ');
  if (time == std::string::npos || static_cast<std::size_t>(length) != time + 9)
    return 0;
  return static_cast<std::size_t>(length);
}

// Log lines without their time stamps; every stamp is checked on the way.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    const std::size_t stamp = StampLength(line);
    EXPECT_GT(stamp, 0u) << line;
    messages.push_back(line.substr(stamp));
  }
  return messages;
}

// "a b c d\r\r\n" with four decimal numbers, as the state file is written.
bool IsStateLine(const std::string& text, int version) {
  int fields[4] = {};
  int length = 0;
  return std::sscanf(text.c_str(), "%d %d %d %d%n", &fields[0], &fields[1], &fields[2], &fields[3],
                     &length) == 4 &&
         fields[0] == version && text.substr(static_cast<std::size_t>(length)) == "\r\r\n";
}

// The messages of the last run in the update log: from its separator line on.
std::vector<std::string> LastRun(const std::vector<std::string>& messages) {
  const std::string separator(69, '=');
  auto start = std::find(messages.rbegin(), messages.rend(), separator);
  if (start == messages.rend())
    return messages;
  return std::vector<std::string>(start.base() - 1, messages.end());
}

class LauncherE2eTest : public ::testing::Test {
 protected:
  LauncherE2eTest() {
    fs::create_directories(server_);
    ::setenv("XDG_RUNTIME_DIR", installation_.RuntimeDir().c_str(), 1);
  }
  ~LauncherE2eTest() override { fs::remove_all(work_); }

  // A release tree: writes `files` (relative path -> content) and publishes it
  // as the next version.
  void Publish(const std::map<std::string, std::string>& files) {
    std::string output;
    ASSERT_TRUE(
        PublishRelease(server_, work_ / ("tree-" + std::to_string(++releases_)), files, &output))
        << output;
    release_ = files;
  }

  void InstallRelease(const std::map<std::string, std::string>& files, int version) {
    for (const auto& [path, content] : files)
      WriteFile(installation_.Patcher() / path, content);
    installation_.SetInstalledVersion(version);
  }

  std::map<std::string, std::string> PatcherTree() const { return installation_.PatcherFiles(); }

  // Bytes of packed files the server sent: from their own URLs and from
  // ranges of bundles.
  static std::uint64_t PackedBytesSent(const NginxServer& nginx) {
    std::uint64_t bytes = 0;
    for (const auto& line : nginx.AccessLog()) {
      if (line.rfind("GET /patcher/patcher/", 0) == 0 ||
          line.rfind("GET /patcher/bundle/", 0) == 0) {
        bytes += std::stoull(line.substr(line.rfind('|') + 1));
      }
    }
    return bytes;
  }
  // The size of the packed file the server holds for `path`.
  std::uint64_t PackedSize(const std::string& path) const {
    return fs::file_size(server_ / ("patcher/patcher" + testing::EncodedListPath(path)));
  }

  std::vector<std::string> RequestsTo(const NginxServer& nginx, const std::string& prefix) const {
    std::vector<std::string> requests;
    for (const auto& line : nginx.AccessLog()) {
      if (line.rfind("GET " + prefix, 0) == 0)
        requests.push_back(line);
    }
    return requests;
  }

  fs::path work_ = testing::MakeTempDirectory();
  fs::path server_ = work_ / "server";
  Installation installation_;
  std::map<std::string, std::string> release_;
  int releases_ = 0;
};

const std::map<std::string, std::string> kRelease1{
    {"patcher.dat", "core v1"},       {"data/maps/one.map", "map one"},
    {"data/maps/two.map", "map two"}, {"data/old/legacy.txt", "legacy"},
    {"文本/说明.txt", "说明 v1"},
};

TEST_F(LauncherE2eTest, FreshInstallationGetsTheWholeRelease) {
  Publish(kRelease1);
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  std::string output;
  ASSERT_EQ(installation_.Run({}, &output), 0) << output;
  EXPECT_EQ(PatcherTree(), kRelease1);
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "1\r\n");
  // No version.sw: the version check sends the run to the full check.
  const auto run = LastRun(Messages(installation_.UpdateLogLines()));
  ASSERT_GE(run.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(run.begin(), run.begin() + 4),
              ElementsAre(std::string(69, '='), "E42", "E37", "E24"));
  EXPECT_EQ(run.back(), "E30");
  EXPECT_THAT(output, HasSubstr("status: E38\n"));
  EXPECT_THAT(output, HasSubstr("status2: E39\n"));
  EXPECT_THAT(installation_.PatcherStarts(),
              ElementsAre("/update|" + fs::canonical(installation_.Patcher()).string()));
  EXPECT_FALSE(fs::exists(installation_.Config() / "Check"));
}

TEST_F(LauncherE2eTest, IncrementalUpdateFromThreeVersionsBack) {
  Publish(kRelease1);
  auto release2 = kRelease1;
  release2["data/maps/one.map"] = "map one v2";
  Publish(release2);
  auto release3 = release2;
  release3.erase("data/old/legacy.txt");
  release3["文本/说明.txt"] = "说明 v3";
  Publish(release3);
  auto release4 = release3;
  release4["data/new/fresh.bin"] = RandomBytes(5000, 4);
  Publish(release4);
  InstallRelease(kRelease1, 1);

  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_EQ(PatcherTree(), release4);
  EXPECT_FALSE(fs::exists(installation_.Patcher() / "data/old"));
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "4\r\n");
  // One list, the one for three steps, and its transfer index with it.
  EXPECT_THAT(
      RequestsTo(nginx, "/patcher/v-"),
      UnorderedElementsAre(HasSubstr("/patcher/v-3.inc "), HasSubstr("/patcher/v-3.inc.idx ")));
  // Only the three changed or new files are fetched (each lies in the bundle
  // of version 4, one after the other).
  EXPECT_EQ(PackedBytesSent(nginx), PackedSize("data/maps/one.map") + PackedSize("文本/说明.txt") +
                                        PackedSize("data/new/fresh.bin"));
  EXPECT_LE(
      RequestsTo(nginx, "/patcher/patcher/").size() + RequestsTo(nginx, "/patcher/bundle/").size(),
      3u);
  const auto run = LastRun(Messages(installation_.UpdateLogLines()));
  EXPECT_THAT(run, Not(Contains("E33./patcher.dat")));
  EXPECT_THAT(run, Contains("E33./data/maps/one.map"));
  EXPECT_THAT(run, Contains("E36./data/old/legacy.txt"));
  EXPECT_THAT(run, Contains("E21./文本/说明.txt"));
  EXPECT_EQ(run.back(), "E41");
}

// A table of three servers whose chosen one never completes a connect: the
// update comes from the second within seconds, never from the third (which
// is behind); the log names both in the program's own words (the table has
// no texts for them), and the player's choice stays as it was.
TEST_F(LauncherE2eTest, AChosenServerThatNeverConnectsLeavesTheUpdateToTheNext) {
  Publish(kRelease1);
  const fs::path stale = work_ / "stale";
  fs::copy(server_, stale, fs::copy_options::recursive);
  auto release2 = kRelease1;
  release2["data/maps/two.map"] = "map two v2";
  release2["data/new/fresh.bin"] = RandomBytes(20000, 9);
  Publish(release2);
  InstallRelease(kRelease1, 1);

  const testing::UnansweredPort dead;
  NginxServer mirror(server_);
  NginxServer behind(stale);
  installation_.UseServerTable(
      "dead",
      {{"dead", dead.BaseUrl()}, {"mirror", mirror.BaseUrl()}, {"behind", behind.BaseUrl()}});
  const std::string choice = ReadFile(installation_.Config() / "update.cfg");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(installation_.Run(), 0);
  // Its connect alone could take a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(PatcherTree(), release2);
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "2\r\n");
  EXPECT_TRUE(behind.AccessLog().empty());
  const auto run = LastRun(Messages(installation_.UpdateLogLines()));
  EXPECT_THAT(
      run,
      Contains(::testing::StartsWith("The update server " + dead.BaseUrl() +
                                     " failed; trying the next one: E26 (no connection after ")));
  EXPECT_THAT(run, Contains("The update comes from the update server " + mirror.BaseUrl()));
  EXPECT_EQ(run.back(), "E41");
  EXPECT_EQ(ReadFile(installation_.Config() / "update.cfg"), choice);
  EXPECT_EQ(installation_.PatcherStarts().size(), 1u);
}

// A changed file large enough to be asked for a delta: the delta is fetched
// and applied to the installed file, the packed file is not fetched.
TEST_F(LauncherE2eTest, IncrementalUpdateAppliesADelta) {
  auto release1 = kRelease1;
  std::string data = RandomBytes(256 * 1024, 11);
  release1["data/world.pak"] = data;
  Publish(release1);
  auto release2 = release1;
  data.replace(100 * 1024, 6, "edited");
  release2["data/world.pak"] = data;
  Publish(release2);
  InstallRelease(release1, 1);

  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_TRUE(PatcherTree() == release2);
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "2\r\n");
  const auto deltas = RequestsTo(nginx, "/patcher/delta/");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_THAT(deltas.front(), HasSubstr("|200|"));
  EXPECT_TRUE(RequestsTo(nginx, "/patcher/patcher/").empty());
}

TEST_F(LauncherE2eTest, UpToDateFetchesOnlyPidAndVersion) {
  Publish(kRelease1);
  InstallRelease(kRelease1, 1);
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_EQ(nginx.AccessLog().size(), 2u);
  EXPECT_EQ(LastRun(Messages(installation_.UpdateLogLines())).back(), "E41");
  EXPECT_EQ(installation_.PatcherStarts().size(), 1u);
}

TEST_F(LauncherE2eTest, PidMismatchFetchesNothingButThePidAndTheVersion) {
  Publish(kRelease1);
  WriteFile(installation_.Patcher() / "server/pid.ini", "[Version]\npid=9\n");
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run(), 0);
  // Both are asked for at once; nothing else follows the mismatch.
  EXPECT_THAT(nginx.AccessLog(),
              ::testing::UnorderedElementsAre(HasSubstr("GET /info/pid "),
                                              HasSubstr("GET /patcher/version ")));
  EXPECT_EQ(LastRun(Messages(installation_.UpdateLogLines())).back(), "E27");
  EXPECT_TRUE(PatcherTree().empty());
  EXPECT_EQ(installation_.PatcherStarts().size(), 1u);
}

TEST_F(LauncherE2eTest, TamperedListChangesNothing) {
  Publish(kRelease1);
  auto release2 = kRelease1;
  release2["patcher.dat"] = "core v2";
  Publish(release2);
  InstallRelease(kRelease1, 1);
  std::string list = ReadFile(server_ / "patcher/v-1.inc");
  list.insert(0, "# not from the publisher\n");
  WriteFile(server_ / "patcher/v-1.inc", list);
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_EQ(PatcherTree(), kRelease1);
  EXPECT_TRUE(RequestsTo(nginx, "/patcher/patcher/").empty());
  const auto run = LastRun(Messages(installation_.UpdateLogLines()));
  EXPECT_THAT(run, Contains("E11"));
  EXPECT_EQ(run.back(), "E40");
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "1\r\n");
}

TEST_F(LauncherE2eTest, SignedListWithUnsafePathIsRefused) {
  Publish(kRelease1);
  InstallRelease(kRelease1, 1);
  // A list signed with the right key that would delete the launcher itself.
  const std::string encode = ListPathDecoder::Base64VariantEncode("..");
  WriteFile(server_ / "patcher/v-1.inc",
            testing::SignedListText("-x /" + encode + "/" +
                                    ListPathDecoder::Base64VariantEncode("launcher") + "/" +
                                    ListPathDecoder::Base64VariantEncode("launcher") + "\n"));
  WriteFile(server_ / "patcher/version", "2\n");
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_TRUE(fs::exists(installation_.LauncherFile()));
  EXPECT_EQ(PatcherTree(), kRelease1);
  EXPECT_THAT(LastRun(Messages(installation_.UpdateLogLines())), Contains("E11"));
}

TEST_F(LauncherE2eTest, FullCheckRepairsCorruptedAndMissingFiles) {
  Publish(kRelease1);
  InstallRelease(kRelease1, 1);
  WriteFile(installation_.Patcher() / "data/maps/one.map", "damaged");
  fs::remove(installation_.Patcher() / "文本/说明.txt");
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run({"FullCheck"}), 0);
  EXPECT_EQ(PatcherTree(), kRelease1);
  EXPECT_EQ(PackedBytesSent(nginx), PackedSize("data/maps/one.map") + PackedSize("文本/说明.txt"));
  EXPECT_LE(
      RequestsTo(nginx, "/patcher/patcher/").size() + RequestsTo(nginx, "/patcher/bundle/").size(),
      2u);
  const auto run = LastRun(Messages(installation_.UpdateLogLines()));
  EXPECT_THAT(run, Contains("E21./data/maps/one.map"));
  EXPECT_THAT(run, Contains("E21./文本/说明.txt"));
  EXPECT_EQ(run.back(), "E30");
}

TEST_F(LauncherE2eTest, RunningPatcherMeansNoUpdate) {
  Publish(kRelease1);
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess patcher = installation_.StartPatcher(std::chrono::seconds(30));
  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_TRUE(nginx.AccessLog().empty());
  EXPECT_EQ(LastRun(Messages(installation_.UpdateLogLines())).back(), "E46");
  // Only the patcher started by the test itself.
  EXPECT_EQ(installation_.PatcherStarts().size(), 1u);
}

TEST_F(LauncherE2eTest, HandOffWaitsForThePatcherToLetGo) {
  Publish(kRelease1);
  InstallRelease(kRelease1, 1);
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess patcher = installation_.StartPatcher(std::chrono::seconds(2));
  std::string output;
  ASSERT_EQ(installation_.Run({"/update"}, &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("status: E43\n"));
  EXPECT_EQ(LastRun(Messages(installation_.UpdateLogLines())).back(), "E41");
  // The test's patcher, then the one the launcher started.
  EXPECT_THAT(installation_.PatcherStarts(), ElementsAre(HasSubstr("|"), HasSubstr("/update|")));
  EXPECT_EQ(patcher.Wait(), 0);
}

TEST_F(LauncherE2eTest, HandOffGivesUpOnAPatcherThatStays) {
  Publish(kRelease1);
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess patcher = installation_.StartPatcher(std::chrono::seconds(60));
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(installation_.Run({"/update"}, &output), 0) << output;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000));
  EXPECT_THAT(output, HasSubstr("status: E44\n"));
  EXPECT_THAT(output, HasSubstr("status2: E45\n"));
  EXPECT_TRUE(nginx.AccessLog().empty());
  EXPECT_EQ(installation_.PatcherStarts().size(), 1u);
}

// A program that may start no thread and no process: the launcher run as an
// unprivileged user with a process limit of 0 (root's limit is not enforced).
// It must end normally and say why there was no update.
TEST_F(LauncherE2eTest, NoThreadToStartEndsNormallyAndSaysWhy) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's runtime needs a thread of its own";
#endif
  if (ProgramsRunUnderWine()) {
    GTEST_SKIP() << "a process limit and another user are POSIX means";
  }
  Publish(kRelease1);
  InstallRelease(kRelease1, 1);
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  SpawnOptions options;
  options.processLimit = 0;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
      GTEST_SKIP() << "no user nobody to run as";
    }
    options.user = nobody->pw_uid;
    options.group = nobody->pw_gid;
    installation_.GiveTo(nobody->pw_uid, nobody->pw_gid);
  }
  std::map<std::string, std::string> environment;
  // LeakSanitizer's check at exit needs a thread of its own too.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    environment["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
  }
  std::string output;
  ASSERT_EQ(installation_.Run({}, &output, environment, options), 0) << output;
  EXPECT_THAT(output, HasSubstr("status: E40\n"));
  const auto run = LastRun(Messages(installation_.UpdateLogLines()));
  ASSERT_EQ(run.size(), 4u);
  EXPECT_EQ(run[0], std::string(69, '='));
  EXPECT_EQ(run[1], "E42");
  EXPECT_THAT(run[2], ::testing::StartsWith("E40 "));
  EXPECT_THAT(run[2], HasSubstr("thread"));
  // The patcher cannot be started either, under the same limit: said too.
  EXPECT_THAT(run[3], ::testing::StartsWith("cannot start "));
  EXPECT_TRUE(nginx.AccessLog().empty());
  EXPECT_EQ(PatcherTree(), kRelease1);
}

// A release with one large file, served slowly, so a run can be caught in the
// middle of its transfer. The runs caught use one connection, so that the
// transfer is the one the update state file follows.
class InterruptedTransferTest : public LauncherE2eTest {
 protected:
  const std::map<std::string, std::string> oneConnection_ = {{"LAUNCHER_MAX_CONNECTIONS", "1"}};

  void SetUp() override {
    Publish(kRelease1);
    auto release2 = kRelease1;
    release2["big.bin"] = RandomBytes(6 * 1024 * 1024, 9);
    Publish(release2);
    InstallRelease(kRelease1, 1);
  }

  // Waits until the scratch file of the transfer has grown past `bytes`
  // worth of progress, as the state file records it.
  bool WaitForProgress(std::int32_t bytes) const {
    for (int step = 0; step < 3000; ++step) {
      const std::string state = ReadFile(installation_.Config() / "ustate.sw");
      int version = 0, finished = 0, offset = 0, size = 0;
      if (std::sscanf(state.c_str(), "%d %d %d %d", &version, &finished, &offset, &size) == 4 &&
          offset > bytes) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(InterruptedTransferTest, KilledRunResumesWhereItStopped) {
  NginxServer nginx(server_, NginxOptions{"2m"});
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess first = installation_.Start({}, oneConnection_);
  ASSERT_TRUE(WaitForProgress(1024 * 1024));
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  int version = 0, finished = 0, offset = 0, size = 0;
  ASSERT_EQ(std::sscanf(ReadFile(installation_.Config() / "ustate.sw").c_str(), "%d %d %d %d",
                        &version, &finished, &offset, &size),
            4);
  EXPECT_EQ(version, 2);
  EXPECT_GT(offset, 1024 * 1024);
  EXPECT_TRUE(installation_.PatcherStarts().empty());

  // The next run, with files fetched ahead, resumes the interrupted transfer
  // where it stood.
  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_EQ(PatcherTree(), release_);
  // The list is not fetched again (its transfer index is), and the big file
  // is asked for from the recorded offset on.
  EXPECT_EQ(RequestsTo(nginx, "/patcher/v-1.inc ").size(), 1u);
  EXPECT_EQ(RequestsTo(nginx, "/patcher/v-1.inc.idx ").size(), 1u);
  // The killed run's request is logged once the server sees its connection
  // close, which under Wine (whose server process holds the sockets) may come
  // after the second run: the two lines in either order.
  const std::string bigPath = "/patcher/patcher/" + ListPathDecoder::Base64VariantEncode("big.bin");
  auto big = RequestsTo(nginx, bigPath);
  for (int wait = 0; wait < 100 && big.size() < 2; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    big = RequestsTo(nginx, bigPath);
  }
  ASSERT_EQ(big.size(), 2u) << ::testing::PrintToString(big);
  EXPECT_THAT(big, Contains(HasSubstr("|206|bytes=" + std::to_string(offset) + "-|")));
  EXPECT_THAT(LastRun(Messages(installation_.UpdateLogLines())), Contains("E32./big.bin"));
  EXPECT_FALSE(fs::exists(installation_.Config() / "ustate.sw"));
  EXPECT_FALSE(fs::exists(installation_.Config() / "ustate.sw.new"));
}

TEST_F(InterruptedTransferTest, SigtermStopsCleanlyWithoutHandOff) {
  NginxServer nginx(server_, NginxOptions{"2m"});
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess launcher = installation_.Start({}, oneConnection_);
  ASSERT_TRUE(WaitForProgress(256 * 1024));
  const auto asked = std::chrono::steady_clock::now();
  launcher.Close();
  EXPECT_EQ(launcher.Wait(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_TRUE(installation_.PatcherStarts().empty());
  // Every file it was writing is whole: the state file holds one full line
  // and the update log ends with a complete line.
  const std::string state = ReadFile(installation_.Config() / "ustate.sw");
  EXPECT_TRUE(IsStateLine(state, 2)) << state;
  const std::string log = ReadFile(installation_.Config() / "update.log");
  EXPECT_EQ(log.substr(log.size() - 4), std::string("\r\0\n\0", 4));
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "1\r\n");
}

// Ctrl-C at a terminal: SIGINT, a console's CTRL_C_EVENT on Windows (Wine
// turns the signal into one).
TEST_F(InterruptedTransferTest, InterruptStopsCleanlyWithoutHandOff) {
  NginxServer nginx(server_, NginxOptions{"2m"});
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess launcher = installation_.Start({}, oneConnection_);
  ASSERT_TRUE(WaitForProgress(256 * 1024));
  launcher.Signal(SIGINT);
  EXPECT_EQ(launcher.Wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(installation_.PatcherStarts().empty());
  const std::string state = ReadFile(installation_.Config() / "ustate.sw");
  EXPECT_TRUE(IsStateLine(state, 2)) << state;
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "1\r\n");
}

TEST_F(InterruptedTransferTest, SecondLauncherEndsAtOnce) {
  NginxServer nginx(server_, NginxOptions{"2m"});
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess first = installation_.Start({}, oneConnection_);
  ASSERT_TRUE(WaitForProgress(64 * 1024));
  const auto logBefore = installation_.UpdateLogLines().size();
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(installation_.Run({}, &output), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(output, "");
  EXPECT_EQ(installation_.UpdateLogLines().size(), logBefore);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(PatcherTree(), release_);
  EXPECT_EQ(installation_.PatcherStarts().size(), 1u);
}

// Waits until a packed file is being fetched ahead: a partial file of more
// than `bytes` in the fetch-ahead directory.
bool WaitForFetchAhead(const fs::path& directory, std::uintmax_t bytes) {
  for (int step = 0; step < 3000; ++step) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
      if (entry.path().extension() == ".part" && entry.file_size(ec) > bytes) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(InterruptedTransferTest, KilledWhileFetchingAheadTheNextRunConverges) {
  NginxServer nginx(server_, NginxOptions{"2m"});
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess first = installation_.Start();
  ASSERT_TRUE(WaitForFetchAhead(installation_.Config() / "ahead", 256 * 1024));
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(installation_.PatcherStarts().empty());
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "1\r\n");

  ASSERT_EQ(installation_.Run(), 0);
  EXPECT_EQ(PatcherTree(), release_);
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "2\r\n");
  EXPECT_FALSE(fs::exists(installation_.Config() / "ahead")) << "scratch space is cleaned";
}

TEST_F(InterruptedTransferTest, SigtermWhileFetchingAheadStopsPromptly) {
  NginxServer nginx(server_, NginxOptions{"2m"});
  installation_.UseServer(nginx.BaseUrl());
  RunningProcess launcher = installation_.Start();
  ASSERT_TRUE(WaitForFetchAhead(installation_.Config() / "ahead", 128 * 1024));
  const auto asked = std::chrono::steady_clock::now();
  launcher.Close();
  EXPECT_EQ(launcher.Wait(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_TRUE(installation_.PatcherStarts().empty());
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "1\r\n");
  const std::string log = ReadFile(installation_.Config() / "update.log");
  EXPECT_EQ(log.substr(log.size() - 4), std::string("\r\0\n\0", 4));
}

// A pipe that nobody reads and that is already full, for the launcher's
// standard output: every write to it waits forever.
class FullPipe {
 public:
  FullPipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    read_.Reset(ends[0]);
    write_.Reset(ends[1]);
    (void)::fcntl(write_.Get(), F_SETPIPE_SZ, 4096);  // quicker to fill
    const int flags = ::fcntl(write_.Get(), F_GETFL);
    ::fcntl(write_.Get(), F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write_.Get(), block.data(), block.size()) > 0) {
    }
    // The launcher shares this open file: it must find it blocking.
    ::fcntl(write_.Get(), F_SETFL, flags);
  }
  int WriteEnd() const { return write_.Get(); }
  // Reads what is in the pipe now, without waiting.
  std::string ReadAvailable() const {
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd ready{read_.Get(), POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0)
        return text;
      const ssize_t got = ::read(read_.Get(), buffer, sizeof buffer);
      if (got <= 0)
        return text;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  UniqueFd read_;  // kept open: a pipe without a reader would not block
  UniqueFd write_;
};

class BlockedOutputTest : public InterruptedTransferTest,
                          public ::testing::WithParamInterface<const char*> {
 protected:
  RunningProcess StartWithFullOutput(const FullPipe& pipe) const {
    SpawnOptions options;
    options.standardOutput = pipe.WriteEnd();
    return installation_.Start({}, {{"LAUNCHER_UI", GetParam()}, {"LAUNCHER_MAX_CONNECTIONS", "1"}},
                               options);
  }
};

// The bounds below are hang checks, not speed goals.
TEST_P(BlockedOutputTest, CloseEndsTheRunWhateverStdoutDoes) {
  NginxServer nginx(server_, NginxOptions{"2m"});
  installation_.UseServer(nginx.BaseUrl());
  FullPipe pipe;
  RunningProcess launcher = StartWithFullOutput(pipe);
  // The run goes on although nothing it shows can be written.
  ASSERT_TRUE(WaitForProgress(256 * 1024));
  launcher.Close();
  EXPECT_EQ(launcher.Wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(installation_.PatcherStarts().empty());
  const std::string state = ReadFile(installation_.Config() / "ustate.sw");
  EXPECT_TRUE(IsStateLine(state, 2)) << state;
}

TEST_P(BlockedOutputTest, RunEndsAndHandsOverWhileStdoutTakesNothing) {
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  FullPipe pipe;
  RunningProcess launcher = StartWithFullOutput(pipe);
  EXPECT_EQ(launcher.Wait(std::chrono::seconds(120)), 0);
  EXPECT_TRUE(PatcherTree() == release_);  // not printed: it holds 6 MB
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "2\r\n");
  // The patcher was started with the same standard output and waits to write
  // its first line: read the pipe until it has recorded its start.
  for (int step = 0; step < 3000 && installation_.PatcherStarts().empty(); ++step) {
    (void)pipe.ReadAvailable();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(installation_.PatcherStarts(), ElementsAre(HasSubstr("/update|")));
}

INSTANTIATE_TEST_SUITE_P(Displays, BlockedOutputTest, ::testing::Values("plain", "terminal"));

}  // namespace
}  // namespace launcher::e2e
