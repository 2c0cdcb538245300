// The incremental update against the loopback server: list choice and
// verification, the download pass with resume and retry budget, the apply pass.
#include <gmock/gmock.h>

#include <functional>
#include <optional>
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
    return IncrementalUpdate(*context_).done;
  }

  std::map<std::string, std::string> LiveTree() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(Root() / "patcher")) {
      if (entry.is_regular_file()) {
        files[GenericUtf8(fs::relative(entry.path(), Root() / "patcher"))] =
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
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kTransferStartsFresh) + "./data/a.txt",
                                      E(Message::kFileCurrent) + "./data/keep.txt",
                                      E(Message::kTransferStartsFresh) + "./data/新.txt",
                                      E(Message::kInstalled) + "./data/a.txt",
                                      E(Message::kInstalled) + "./data/新.txt",
                                      E(Message::kDeleted) + "./gone/sub/x.bin"));
  EXPECT_EQ(display_.UpperProgress(), 100);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kApplyPassStarts)));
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
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kListRefused)));
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kListRefusedStatus)));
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
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kListRefused)));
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
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kListRefused)));
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kListRefusedStatus)));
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
  EXPECT_EQ(requests[0].HeaderLine("Range"), "Range: bytes=49152-");
  EXPECT_EQ(display_.Events().front(), "upper: 33");
  EXPECT_THAT(LogLines(), Contains(E(Message::kTransferResumes) + "./two.bin"));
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
  const auto state = ReadUpdateState(paths_.updateState);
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
  EXPECT_FALSE(IncrementalUpdate(*context_).done);
  EXPECT_EQ(PackedRequests().size(), 2u);
  // Every wait is made of 200 ms steps: more than 10 s after the first
  // attempt the second one starts, and 20 s after it the entry gives up.
  const auto sleeps = clock_.Sleeps();
  EXPECT_EQ(sleeps.size(), 102u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto s) { return s == 200; }));
  EXPECT_THAT(LogLines(),
              ElementsAre(E(Message::kTransferStartsFresh) + "./a.txt", E(Message::kFetchAttempt),
                          E(Message::kTransferStartsFresh) + "./a.txt", E(Message::kFetchAttempt)));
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
  EXPECT_EQ(ReadUpdateState(paths_.updateState)->entriesFinished, 2);
  const std::string errors = ReadFileBytes(Config("fileerr.log"));
  const std::u16string root = Root().u16string();
  EXPECT_NE(errors.find(Utf16Le(u"move " + root + u"/config/patcher/temp/./stuck -> " + root +
                                u"/patcher/./stuck failed")),
            std::string::npos);
  EXPECT_EQ(ReadFileBytes(Live("ok.txt")), "new ok");

  // Once the obstacle is gone, the next run (a new start of the program)
  // repeats only the apply pass.
  fs::remove_all(Live("stuck"));
  SetMode(RunMode{});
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
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kListRefused)));
}

// A publisher that joins single-step lists names a file once per step that
// changed it. The last entry decides what the file ends up holding: an earlier
// one neither installs its older content nor deletes the later one's staged
// copy, over this run and the next.
TEST_F(IncrementalUpdateTest, LastEntryForAPathDecidesWhatItHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> live;  // the installed file before; none: missing
    std::function<std::string()> list;
    std::optional<std::string> expected;  // none: the file must be gone
  };
  const std::string x = EncodedListPath("x.txt");
  const Case cases[] = {
      {"changed twice, live holds the first change", "first",
       [&] {
         // The server holds the last content published for the path.
         const std::string first = PublishPacked("x.txt", "first");
         const std::string second = PublishPacked("x.txt", "second");
         return "+" + first + " " + x + "\n+" + second + " " + x + "\n";
       },
       "second"},
      {"changed twice, live holds the old content", "old",
       [&] {
         // The server holds the last content published for the path.
         const std::string first = PublishPacked("x.txt", "first");
         const std::string second = PublishPacked("x.txt", "second");
         return "+" + first + " " + x + "\n+" + second + " " + x + "\n";
       },
       "second"},
      {"deleted, then added again, live current", "again",
       [&] { return "-x " + x + "\n+" + PublishPacked("x.txt", "again") + " " + x + "\n"; },
       "again"},
      {"deleted, then added again with other content", "old",
       [&] { return "-x " + x + "\n+" + PublishPacked("x.txt", "again") + " " + x + "\n"; },
       "again"},
      {"added, then deleted", std::nullopt,
       [&] { return "+" + PublishPacked("x.txt", "brief") + " " + x + "\n-x " + x + "\n"; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Root() / "patcher");
    fs::remove_all(Root() / "config/patcher");
    fs::create_directories(Root() / "config/patcher");
    SetUpVersions();
    if (c.live) {
      WriteLive("x.txt", *c.live);
    }
    ServeList("v-5.inc", c.list());
    EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
    if (c.expected) {
      ASSERT_TRUE(fs::exists(Live("x.txt")));
      EXPECT_EQ(ReadFileBytes(Live("x.txt")), *c.expected);
    } else {
      EXPECT_FALSE(fs::exists(Live("x.txt")));
    }
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
    // The next version's run finds the file as it must be.
    ServeVersion("106");
    ServeList("v-1.inc", "# nothing changed\n");
    EXPECT_TRUE(RunUpdate());
    EXPECT_EQ(fs::exists(Live("x.txt")), c.expected.has_value());
  }
}

// A list whose first entry is a bare name, before any full path, must decode
// to the same path in the download pass and in the apply pass; otherwise the
// staged copy is never found and every run fails the same way.
TEST_F(IncrementalUpdateTest, BareNameBeforeAnyFullPathIsFoundByBothPasses) {
  SetUpVersions();
  WriteLive("d/a.txt", "old a");
  ServeList("v-5.inc", "+" + PublishPacked("b.txt", "bee") + " " + Bare("b.txt") + "\n+" +
                           PublishPacked("d/a.txt", "new a") + " " + EncodedListPath("d/a.txt") +
                           "\n");
  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  EXPECT_EQ(ReadFileBytes(Live("b.txt")), "bee");
  EXPECT_EQ(ReadFileBytes(Live("d/a.txt")), "new a");
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
  EXPECT_THAT(LogLines(), Contains(E(Message::kInstalled) + "b.txt"));
}

// A 206 answer that does not continue the scratch file where the state file
// says (its range starts elsewhere) ends the attempt; the next attempt starts
// from the beginning, and so would the next run.
TEST_F(IncrementalUpdateTest, UnusableRangeAnswerRestartsTheTransferFromTheBeginning) {
  SetUpVersions();
  WriteLive("two.bin", "old two");
  const std::string big = RandomBytes(60000, 9);
  ServeList("v-5.inc",
            "+" + PublishPacked("two.bin", big) + " " + EncodedListPath("two.bin") + "\n");
  const std::string packed =
      ReadFileBytes(ServerFile("patcher/patcher" + EncodedListPath("two.bin")));
  WriteFileBytes(Config("tempfile.dat"),
                 packed.substr(0, 49152) + std::string(packed.size() - 49152, '\0'));
  ServeList("v-5.inc",
            "+" + PublishPacked("two.bin", big) + " " + EncodedListPath("two.bin") + "\n");
  WriteFileBytes(Config("inc.sw"), ReadFileBytes(ServerFile("patcher/v-5.inc")));
  WriteFileBytes(Config("ustate.sw"), "105 0 49152 " + std::to_string(packed.size()) + "\r\r\n");
  HttpFault shifted;
  shifted.rangeShift = 100;
  server_.SetFault("/patcher/patcher" + EncodedListPath("two.bin"), shifted);

  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  const auto requests = server_.RequestsFor("/patcher/patcher" + EncodedListPath("two.bin"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].HeaderLine("Range"), "Range: bytes=49152-");
  EXPECT_EQ(requests[1].Header("Range"), std::nullopt);
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kTransferResumes) + "./two.bin",
                                      E(Message::kDownloadPastSizeLimit), E(Message::kFetchAttempt),
                                      E(Message::kTransferResumes) + "./two.bin",
                                      E(Message::kInstalled) + "./two.bin"));
  EXPECT_EQ(ReadFileBytes(Live("two.bin")), big);
}

// The engine needs no working directory: two installations, each with its own
// paths, update side by side in one process, and neither touches the other.
TEST_F(IncrementalUpdateTest, TwoInstallationsInOneProcess) {
  SetUpVersions();
  WriteLive("a.txt", "old");
  ServeList("v-5.inc", "+" + PublishPacked("a.txt", "new") + " " + EncodedListPath("a.txt") + "\n");

  TempInstallation other(TempInstallation::Enter::kNothing);
  const InstallationPaths otherPaths = InstallationPaths::FromRoot(other.Root().u16string());
  WriteFileBytes(other.Root() / "patcher/a.txt", "other's own");
  WriteFileBytes(other.Root() / "config/patcher/version.sw", "104\r\n");
  ServeList("v-1.inc", "-x " + EncodedListPath("gone.txt") + "\n");
  WriteFileBytes(other.Root() / "patcher/gone.txt", "bye");
  LogFiles otherLogs(busy_, clock_, strings_, otherPaths.Logs());
  UpdateContext otherContext(otherPaths, display_, clock_, strings_, otherLogs, verifier_, host_,
                             RunMode{}, Widen(server_.BaseUrl()));
  otherContext.CreateDownloadManager();

  EXPECT_TRUE(RunUpdate());
  ASSERT_EQ(VersionCheck(otherContext), VersionCheckResult::kUpdateNeeded);
  EXPECT_TRUE(IncrementalUpdate(otherContext).done);

  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "new");
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
  EXPECT_EQ(ReadFileBytes(other.Root() / "patcher/a.txt"), "other's own");
  EXPECT_FALSE(fs::exists(other.Root() / "patcher/gone.txt"));
  EXPECT_EQ(ReadFileBytes(other.Root() / "config/patcher/version.sw"), "105\r\n");
  EXPECT_TRUE(fs::exists(other.Root() / "config/patcher/update.log"));
}

}  // namespace
}  // namespace launcher::testing
