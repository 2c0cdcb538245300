// The incremental update against the loopback server: list choice and
// verification, the download pass with resume and retry budget, the apply pass.
#include <gmock/gmock.h>

#include <random>

#include "engine_fixture.h"
#include "protocol/list_path.h"
#include "update/incremental_update.h"
#include "update/state_files.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

std::string Bare(const std::string& name) {
  return ListPathDecoder::Base64VariantEncode(name);
}

class IncrementalUpdateTest : public EngineFixture {
 protected:
  // Installed 100, server 105: the list is "v-5.inc".
  void SetUpVersions() {
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
  }

  // The release of the main scenario: one changed file, one current file, one
  // new file with a non-ASCII name, one deletion that empties two directories.
  std::string ScenarioBody() {
    WriteLive("data/a.txt", "old a");
    WriteLive("data/keep.txt", "same");
    WriteLive("gone/sub/x.bin", "bye");
    WriteLive("other.txt", "o");
    return "# release 105\n+" + PublishPacked("data/a.txt", "new a") + " " +
           EncodedListPath("data/a.txt") + "\n+" + PublishPacked("data/keep.txt", "same") + " " +
           Bare("keep.txt") + "\n#x\n+" + PublishPacked("data/新.txt", "fresh") + " " +
           Bare("新.txt") + "\n-x " + EncodedListPath("gone/sub/x.bin") + "\n";
  }

  // Runs the version check and the incremental update as the normal run does.
  bool RunUpdate() {
    context_->CreateDownloadManager();
    EXPECT_EQ(VersionCheck(*context_), VersionCheckResult::kUpdateNeeded);
    return IncrementalUpdate(*context_);
  }

  std::map<std::string, std::string> LiveTree() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(Root() / "patcher")) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), Root() / "patcher").string()] =
            ReadFileBytes(entry.path());
      }
    }
    return files;
  }
};

TEST_F(IncrementalUpdateTest, AppliesTheListAndRecordsTheVersion) {
  SetUpVersions();
  ServeList("v-5.inc", ScenarioBody());
  EXPECT_TRUE(RunUpdate());

  const std::map<std::string, std::string> expected{{"data/a.txt", "new a"},
                                                    {"data/keep.txt", "same"},
                                                    {"data/新.txt", "fresh"},
                                                    {"other.txt", "o"}};
  EXPECT_EQ(LiveTree(), expected);
  EXPECT_FALSE(fs::exists(Live("gone")));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
  EXPECT_FALSE(fs::exists(Config("inc.sw")));
  EXPECT_FALSE(fs::exists(Config("ustate.sw")));
  EXPECT_FALSE(fs::exists(Config("temp/data")));
  // Only the two files that differ are fetched.
  EXPECT_THAT(PackedRequests(),
              ElementsAre("/patcher/patcher/" + Bare("data") + "/" + Bare("a.txt"),
                          "/patcher/patcher/" + Bare("data") + "/" + Bare("新.txt")));
  EXPECT_THAT(LogLines(),
              ElementsAre("E33./data/a.txt", "E31./data/keep.txt", "E33./data/新.txt",
                          "E21./data/a.txt", "E21./data/新.txt", "E36./gone/sub/x.bin"));
  EXPECT_EQ(display_.UpperProgress(), 100);
  EXPECT_THAT(StatusTexts(), Contains("E34"));
  EXPECT_EQ(display_.SecondStatusText(), u"");
}

struct StepCase {
  int server, local;
  const char* list;
};

class ListNameTest : public IncrementalUpdateTest,
                     public ::testing::WithParamInterface<StepCase> {};

TEST_P(ListNameTest, FetchesTheListForTheStep) {
  ServePid(1);
  ServeVersion(std::to_string(GetParam().server));
  SetInstalledVersion(GetParam().local);
  // No list on the server: the update fails with the list messages.
  EXPECT_FALSE(RunUpdate());
  EXPECT_THAT(RequestedPaths(), Contains(std::string("/patcher/") + GetParam().list));
  EXPECT_THAT(LogLines(), ElementsAre("E11"));
  EXPECT_EQ(display_.StatusText(), u"E12");
}

INSTANTIATE_TEST_SUITE_P(Steps, ListNameTest,
                         ::testing::Values(StepCase{105, 100, "v-5.inc"},
                                           StepCase{120, 100, "v-24.inc"},
                                           StepCase{111, 100, "v-12.inc"},
                                           StepCase{201, 100, "v-114.inc"}));

TEST_F(IncrementalUpdateTest, TamperedListChangesNothing) {
  SetUpVersions();
  const std::string body = ScenarioBody();
  ServeList("v-5.inc", body);
  std::string text = ReadFileBytes(ServerFile("patcher/v-5.inc"));
  text.replace(text.find("-x"), 2, "-y");
  WriteFileBytes(ServerFile("patcher/v-5.inc"), text);
  const auto before = LiveTree();

  EXPECT_FALSE(RunUpdate());
  EXPECT_EQ(LiveTree(), before);
  EXPECT_TRUE(PackedRequests().empty());
  EXPECT_THAT(LogLines(), ElementsAre("E11"));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
}

TEST_F(IncrementalUpdateTest, SignedListWithUnsafePathIsRefusedWhole) {
  SetUpVersions();
  WriteLive("a.txt", "old");
  const std::string good = PublishPacked("a.txt", "new");
  // A correctly signed list whose second entry climbs out of the patcher tree.
  ServeList("v-5.inc", "+" + good + " " + EncodedListPath("a.txt") + "\n+" + good + " /" +
                           Bare("..") + "/" + Bare("evil.txt") + "\n-x /" + Bare("..") + "/" +
                           Bare("launcher") + "/" + Bare("launcher") + "\n");
  EXPECT_FALSE(RunUpdate());
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "old");
  EXPECT_FALSE(fs::exists(Root() / "evil.txt"));
  EXPECT_TRUE(PackedRequests().empty());
  EXPECT_THAT(LogLines(), ElementsAre("E11"));
  EXPECT_EQ(display_.StatusText(), u"E12");
}

TEST_F(IncrementalUpdateTest, ResumesAnInterruptedTransfer) {
  SetUpVersions();
  WriteLive("one.bin", "old one");
  WriteLive("two.bin", "old two");
  WriteLive("three.bin", "old three");
  const std::string big = RandomBytes(60000, 7);
  const std::string body =
      "+" + PublishPacked("one.bin", "new one") + " " + EncodedListPath("one.bin") + "\n+" +
      PublishPacked("two.bin", big) + " " + EncodedListPath("two.bin") + "\n+" +
      PublishPacked("three.bin", "new three") + " " + EncodedListPath("three.bin") + "\n";
  // The earlier run finished entry 1, staged it, and had 49152 bytes of entry 2.
  WriteFileBytes(Config("inc.sw"), SignedListText(body));
  const std::string packedTwo =
      ReadFileBytes(ServerFile("patcher/patcher" + EncodedListPath("two.bin")));
  ASSERT_GT(packedTwo.size(), 49152u);
  // The fresh download had pre-sized the file to its full length.
  WriteFileBytes(Config("tempfile.dat"),
                 packedTwo.substr(0, 49152) + std::string(packedTwo.size() - 49152, '\0'));
  WriteFileBytes(Config("temp/one.bin"), "new one");
  WriteFileBytes(Config("ustate.sw"), "105 1 49152 " + std::to_string(packedTwo.size()) + "\r\r\n");

  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  // The kept list is used, not fetched again; entry 1 is skipped.
  EXPECT_THAT(RequestedPaths(), Not(Contains("/patcher/v-5.inc")));
  const auto requests = server_.RequestsFor("/patcher/patcher" + EncodedListPath("two.bin"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].HeaderLine("Range"), "RANGE: bytes= 49152 -");
  EXPECT_EQ(display_.Events().front(), "upper: 33");
  EXPECT_THAT(LogLines(), Contains("E32./two.bin"));
  EXPECT_EQ(ReadFileBytes(Live("one.bin")), "new one");
  EXPECT_EQ(ReadFileBytes(Live("two.bin")), big);
  EXPECT_EQ(ReadFileBytes(Live("three.bin")), "new three");
}

TEST_F(IncrementalUpdateTest, ProgressIsRecordedInTheStateFile) {
  SetUpVersions();
  const std::string big = RandomBytes(70000, 3);
  const std::string body = "+" + PublishPacked("big.bin", big) + " " + EncodedListPath("big.bin") +
                           "\n+" + PublishPacked("small.txt", "s") + " " +
                           EncodedListPath("small.txt") + "\n";
  ServeList("v-5.inc", body);
  // The connection breaks after 50000 bytes of the big file, every time: the
  // update runs out of its budget and keeps its state for the next run.
  HttpFault cut;
  cut.cutAfterBytes = 50000;
  server_.SetFault("/patcher/patcher" + EncodedListPath("big.bin"), cut);
  EXPECT_FALSE(RunUpdate());
  const auto state = ReadUpdateState(files::kUpdateState);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->targetVersion, 105);
  EXPECT_EQ(state->entriesFinished, 0);
  // The last progress notice came at a multiple of 4096 above 8192 steps.
  EXPECT_GT(state->resumeOffset, 0);
  EXPECT_LE(state->resumeOffset, 50000);
  EXPECT_EQ(state->resumeOffset % 4096, 0);
  EXPECT_TRUE(fs::exists(Config("inc.sw")));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
}

TEST_F(IncrementalUpdateTest, RetryBudgetGivesTwoAttempts) {
  SetUpVersions();
  WriteLive("a.txt", "old");
  ServeList("v-5.inc", "+" + PublishPacked("a.txt", "new") + " " + EncodedListPath("a.txt") + "\n");
  HttpFault missing;
  missing.status = 404;
  server_.SetFault("/patcher/patcher" + EncodedListPath("a.txt"), missing);
  context_->CreateDownloadManager();
  ASSERT_EQ(VersionCheck(*context_), VersionCheckResult::kUpdateNeeded);
  EXPECT_FALSE(IncrementalUpdate(*context_));
  EXPECT_EQ(PackedRequests().size(), 2u);
  // Every wait is made of 200 ms steps: more than 10 s after the first
  // attempt the second one starts, and 20 s after it the entry gives up.
  const auto sleeps = clock_.Sleeps();
  EXPECT_EQ(sleeps.size(), 102u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto s) { return s == 200; }));
  EXPECT_THAT(LogLines(), ElementsAre("E33./a.txt", "E15", "E33./a.txt", "E15"));
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "old");
  EXPECT_TRUE(fs::exists(Config("inc.sw")));
}

TEST_F(IncrementalUpdateTest, UnreplaceableLiveFileIsNotASuccess) {
  SetUpVersions();
  WriteLive("ok.txt", "old ok");
  // A directory with a file in it where the list wants a file: no rename can
  // put the new file there.
  WriteLive("stuck/inside.txt", "in the way");
  ServeList("v-5.inc", "+" + PublishPacked("ok.txt", "new ok") + " " + EncodedListPath("ok.txt") +
                           "\n+" + PublishPacked("stuck", "new stuck") + " " +
                           EncodedListPath("stuck") + "\n");
  strings_.SetEntry(0, u"move %s -> %s failed");
  EXPECT_FALSE(RunUpdate());
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  EXPECT_TRUE(fs::exists(Config("inc.sw")));
  EXPECT_EQ(ReadUpdateState(files::kUpdateState)->entriesFinished, 2);
  const std::string errors = ReadFileBytes(Config("fileerr.log"));
  EXPECT_NE(
      errors.find(Utf16Le(u"move ../config/patcher/temp/./stuck -> ../patcher/./stuck failed")),
      std::string::npos);
  EXPECT_EQ(ReadFileBytes(Live("ok.txt")), "new ok");

  // Once the obstacle is gone, the next run repeats only the apply pass.
  fs::remove_all(Live("stuck"));
  server_.ClearRequests();
  EXPECT_TRUE(RunUpdate());
  EXPECT_TRUE(PackedRequests().empty());
  EXPECT_THAT(RequestedPaths(), Not(Contains("/patcher/v-5.inc")));
  EXPECT_EQ(ReadFileBytes(Live("stuck")), "new stuck");
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
}

TEST_F(IncrementalUpdateTest, StateOfALongerListRestartsFromTheFirstEntry) {
  SetUpVersions();
  const std::string body = "+" + PublishPacked("a.txt", "A") + " " + EncodedListPath("a.txt") +
                           "\n\n+" + PublishPacked("b.txt", "B") + " " + EncodedListPath("b.txt") +
                           "\n";
  WriteFileBytes(Config("inc.sw"), SignedListText(body));
  WriteFileBytes(Config("ustate.sw"), "105 9 0 0\r\r\n");
  EXPECT_TRUE(RunUpdate());
  EXPECT_EQ(PackedRequests().size(), 2u);
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "A");
  EXPECT_EQ(ReadFileBytes(Live("b.txt")), "B");
}

TEST_F(IncrementalUpdateTest, StateForAnotherTargetDropsTheKeptList) {
  SetUpVersions();
  // Left by an unfinished update to 104: a list that would delete a.txt.
  WriteLive("a.txt", "keep me");
  WriteFileBytes(Config("inc.sw"), SignedListText("-x " + EncodedListPath("a.txt") + "\n"));
  WriteFileBytes(Config("ustate.sw"), "104 0 0 0\r\r\n");
  ServeList("v-5.inc", "+" + PublishPacked("b.txt", "B") + " " + EncodedListPath("b.txt") + "\n");
  EXPECT_TRUE(RunUpdate());
  EXPECT_THAT(RequestedPaths(), Contains("/patcher/v-5.inc"));
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "keep me");
  EXPECT_EQ(ReadFileBytes(Live("b.txt")), "B");
}

TEST_F(IncrementalUpdateTest, FailedFetchNeverAppliesAListForAnotherTarget) {
  SetUpVersions();
  WriteLive("a.txt", "keep me");
  WriteFileBytes(Config("inc.sw"), SignedListText("-x " + EncodedListPath("a.txt") + "\n"));
  WriteFileBytes(Config("ustate.sw"), "104 0 0 0\r\r\n");
  // v-5.inc is not on the server.
  EXPECT_FALSE(RunUpdate());
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "keep me");
  EXPECT_THAT(LogLines(), ElementsAre("E11"));
}

}  // namespace
}  // namespace launcher::testing
