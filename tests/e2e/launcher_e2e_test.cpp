// The launcher program end to end: lists made by patch-publish, served by
// nginx on loopback, the launcher run as a separate process in plain mode in
// a temporary installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include "e2e_support.h"
#include "protocol/list_path.h"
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
    const fs::path tree = work_ / ("tree-" + std::to_string(++releases_));
    for (const auto& [path, content] : files)
      WriteFile(tree / path, content);
    std::string output;
    ASSERT_EQ(RunProgram({PublishProgram().string(), "release", "--server", server_.string(),
                          "--key", testing::TestPrivateKeyPath().string(), "--tree", tree.string()},
                         &output),
              0)
        << output;
    release_ = files;
  }

  void InstallRelease(const std::map<std::string, std::string>& files, int version) {
    for (const auto& [path, content] : files)
      WriteFile(installation_.Patcher() / path, content);
    installation_.SetInstalledVersion(version);
  }

  std::map<std::string, std::string> PatcherTree() const {
    auto tree = TreeContents(installation_.Patcher());
    tree.erase("patcher.exe");
    tree.erase("server/updateserver.txt");
    tree.erase("server/pid.ini");
    return tree;
  }

  std::vector<std::string> RequestsTo(const NginxServer& nginx, const std::string& prefix) const {
    std::vector<std::string> requests;
    for (const auto& line : nginx.AccessLog()) {
      if (line.rfind("GET " + prefix, 0) == 0)
        requests.push_back(line);
    }
    return requests;
  }

  fs::path work_ = fs::temp_directory_path() / ("e2e-" + std::to_string(::getpid()));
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
  EXPECT_EQ(RequestsTo(nginx, "/patcher/v-").size(), 1u);
  EXPECT_THAT(RequestsTo(nginx, "/patcher/v-").front(), HasSubstr("/patcher/v-3.inc "));
  // Only the three changed or new files are fetched.
  EXPECT_EQ(RequestsTo(nginx, "/patcher/patcher/").size(), 3u);
  const auto run = LastRun(Messages(installation_.UpdateLogLines()));
  EXPECT_THAT(run, Not(Contains("E33./patcher.dat")));
  EXPECT_THAT(run, Contains("E33./data/maps/one.map"));
  EXPECT_THAT(run, Contains("E36./data/old/legacy.txt"));
  EXPECT_THAT(run, Contains("E21./文本/说明.txt"));
  EXPECT_EQ(run.back(), "E41");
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

TEST_F(LauncherE2eTest, PidMismatchFetchesNothingButThePid) {
  Publish(kRelease1);
  WriteFile(installation_.Patcher() / "server/pid.ini", "[Version]\npid=9\n");
  NginxServer nginx(server_);
  installation_.UseServer(nginx.BaseUrl());
  ASSERT_EQ(installation_.Run(), 0);
  ASSERT_EQ(nginx.AccessLog().size(), 1u);
  EXPECT_THAT(nginx.AccessLog()[0], HasSubstr("GET /info/pid "));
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
  EXPECT_TRUE(fs::exists(installation_.Launcher() / "launcher"));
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
  EXPECT_EQ(RequestsTo(nginx, "/patcher/patcher/").size(), 2u);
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
  // The list is not fetched again, and the big file is asked for from the
  // recorded offset on.
  EXPECT_EQ(RequestsTo(nginx, "/patcher/v-1.inc").size(), 1u);
  const auto big =
      RequestsTo(nginx, "/patcher/patcher/" + ListPathDecoder::Base64VariantEncode("big.bin"));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_THAT(big[1], HasSubstr("|206|bytes= " + std::to_string(offset) + " -|"));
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
  launcher.Signal(SIGTERM);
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
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_TRUE(installation_.PatcherStarts().empty());
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "1\r\n");
  const std::string log = ReadFile(installation_.Config() / "update.log");
  EXPECT_EQ(log.substr(log.size() - 4), std::string("\r\0\n\0", 4));
}

}  // namespace
}  // namespace launcher::e2e
