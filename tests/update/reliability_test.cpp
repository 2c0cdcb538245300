// What an interrupted or failing run must not leave behind, and what it must
// not record: garbage that no later run removes, a delete that failed taken
// for done, a list the server no longer serves, a version that is no version,
// and a full disk blamed on the server.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "update/full_check.h"
#include "update/incremental_update.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

class ReliabilityTest : public EngineFixture {
 protected:
  // Installed 100, server 105.
  void SetUpVersions() {
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
  }
  // Every file and directory below config/patcher, directories ending in "/".
  std::set<std::string> ConfigEntries() const {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(Config(""))) {
      entries.insert(GenericUtf8(fs::relative(entry.path(), Config(""))) +
                     (entry.is_directory() ? "/" : ""));
    }
    return entries;
  }
};

TEST_F(ReliabilityTest, LeftoversOfInterruptedRunsGoAtTheNextRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below config/patcher
    std::set<std::string> remaining;
  };
  const std::set<std::string> always = {"update.log", "version.sw"};
  const auto with = [&](std::set<std::string> more) {
    more.insert(always.begin(), always.end());
    return more;
  };
  const Case cases[] = {
      {"temporaries of unpacks and state-file writes, empty staging directories",
       {{"temp/a/b.unpack-12345", "x"},
        {"Check/d/e.bin.unpack-99", "y"},
        {"Check/empty/deeper/.keep-not", ""},
        {"version.sw.tmpAb12Cd", "105\r\n"},
        {"Listver.sw.tmpXyZ987", "3"},
        {"listidx.sw", "transfer-index 1\nversion 100\n"},
        {"tempfile.dat", "kept for a resume"}},
       with({"tempfile.dat"})},
      {"the state of an update that was recorded as installed",
       {{"ustate.sw", "100 3 0 0\r\r\n"},
        {"ustate.sw.new", "100 2 0 0\r\r\n"},
        {"inc.sw", "list"},
        {"temp/staged.bin", "s"}},
       with({})},
      {"a list or a spare without its state",
       {{"inc.sw", "list"}, {"ustate.sw.new", "x"}},
       with({})},
      {"an update to resume keeps its state and staged copies",
       {{"ustate.sw", "105 1 0 0\r\r\n"},
        {"inc.sw", "list"},
        {"temp/d/staged.bin", "s"},
        {"temp/d/other.bin.unpack-7", "half"},
        {"ahead/0123456789abcdef0123456789abcdef.part", "half fetched, no record"},
        {"ahead/notes.txt", "not the launcher's: kept"}},
       with({"ustate.sw", "inc.sw", "temp/", "temp/d/", "temp/d/staged.bin", "ahead/",
             "ahead/notes.txt"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Config(""));
    fs::create_directories(Config(""));
    ServePid(1);
    ServeVersion("100");
    SetInstalledVersion(100);
    WriteLive("keep/patcher.dat", "the patcher's own");
    WriteLive("keep/x.unpack-1", "a patcher file with an unlucky name");
    for (const auto& [name, bytes] : c.files) {
      WriteFileBytes(Config(name), bytes);
    }
    fs::remove(Config("Check/empty/deeper/.keep-not"));
    NormalUpdateRun(*context_);
    EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpToDate)));
    EXPECT_EQ(ConfigEntries(), c.remaining);
    EXPECT_EQ(ReadFileBytes(Live("keep/x.unpack-1")), "a patcher file with an unlucky name");
  }
}

// Requests to several servers at once take numbered copies of the pid and
// version files; a run cut short leaves them, and the next one removes them
// (and nothing else of a similar name).
TEST_F(ReliabilityTest, NumberedCopiesOfThePidAndVersionGoAtTheNextRun) {
  const fs::path config = Root() / "config";
  WriteFileBytes(config / "pid.sw.2", "1");
  WriteFileBytes(config / "pid.sw.2x", "someone else's");
  WriteFileBytes(Config("newver.sw.13"), "120");
  WriteFileBytes(Config("newver.sw.old"), "someone else's");
  WriteFileBytes(Config("newver.sw."), "someone else's");
  ServePid(1);
  ServeVersion("100");
  SetInstalledVersion(100);
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpToDate)));
  EXPECT_FALSE(fs::exists(config / "pid.sw.2"));
  EXPECT_FALSE(fs::exists(Config("newver.sw.13")));
  EXPECT_TRUE(fs::exists(config / "pid.sw.2x"));
  EXPECT_TRUE(fs::exists(Config("newver.sw.old")));
  EXPECT_TRUE(fs::exists(Config("newver.sw.")));
}

// A file a "-" entry names that cannot be deleted (something else in its
// place here) is no success: the failure is logged, "version.sw" is not
// written, entry 40 is shown, and the next run tries again.
TEST_F(ReliabilityTest, AFailedDeleteIsNotRecordedAsDone) {
  SetUpVersions();
  WriteLive("gone/x.bin", "placeholder");
  fs::remove(Live("gone/x.bin"));
  WriteLive("gone/x.bin/held.txt", "in the way");
  WriteLive("a.txt", "old");
  ServeList("v-5.inc", "+" + PublishPacked("a.txt", "new") + " " + EncodedListPath("a.txt") +
                           "\n-x " + EncodedListPath("gone/x.bin") + "\n");
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpdateFailed)));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  EXPECT_TRUE(fs::exists(Config("inc.sw")));
  const std::string errors = ReadFileBytes(Config("fileerr.log"));
  EXPECT_NE(errors.find(Utf16Le(u"E48")), std::string::npos);

  fs::remove_all(Live("gone/x.bin"));
  WriteLive("gone/x.bin", "deletable now");
  display_.Clear();
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpToDate)));
  EXPECT_FALSE(fs::exists(Live("gone")));
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "new");
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
  EXPECT_FALSE(fs::exists(Config("inc.sw")));
}

// An operator publishes a broken list and fixes it in place under the same
// version. A run that saw whole files refused by the broken list fetches the
// list again next time instead of failing on it forever.
TEST_F(ReliabilityTest, AListFixedInPlaceIsFetchedAgain) {
  SetUpVersions();
  WriteLive("a.txt", "old");
  const std::string good = PublishPacked("a.txt", "new");
  const std::string wrong = std::string(32, 'a');
  ServeList("v-5.inc", "+" + wrong + " " + EncodedListPath("a.txt") + "\n");
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpdateFailed)));
  EXPECT_EQ(server_.RequestsFor("/patcher/v-5.inc").size(), 1u);

  ServeList("v-5.inc", "+" + good + " " + EncodedListPath("a.txt") + "\n");
  display_.Clear();
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpToDate)));
  EXPECT_EQ(server_.RequestsFor("/patcher/v-5.inc").size(), 2u);
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "new");
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
}

// Only a positive number is a server version: anything else is "no server
// version", never recorded as installed, in either mode.
TEST_F(ReliabilityTest, AVersionThatIsNotPositiveIsNoVersion) {
  for (const char* version : {"-3", "0", "-2147483648"}) {
    SCOPED_TRACE(version);
    ServePid(1);
    ServeVersion(version);
    SetInstalledVersion(7);
    ServeList("files.md5", "# nothing\n");
    display_.Clear();
    NormalUpdateRun(*context_);
    EXPECT_THAT(StatusTexts(),
                ElementsAre(E(Message::kUpdateRunStarts), E(Message::kNoServerVersion)));
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "7\r\n");
    display_.Clear();
    RunFullCheck(*context_);
    EXPECT_THAT(StatusTexts(), Contains(E(Message::kNoServerVersion)));
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "7\r\n");
    EXPECT_FALSE(fs::exists(Config("FullList.sw")));
  }
}

// A run whose writes fail for lack of space names that, not the server; the
// run still ends and hands over. The child process below may write files of
// at most `limit` bytes.
class FullDiskTest : public ReliabilityTest {
 protected:
  // Runs the normal update run in a child whose files cannot grow past
  // `limit` bytes; the status texts it showed.
  std::vector<std::string> RunWithFileLimit(std::uint64_t limit) {
    const std::string report = RunInChildWithFileLimit(limit, [&] {
      NormalUpdateRun(*context_);
      std::string texts;
      for (const auto& text : StatusTexts()) {
        texts += text + "\n";
      }
      return texts;
    });
    std::vector<std::string> texts;
    for (std::size_t start = 0; start < report.size();) {
      const std::size_t end = report.find('\n', start);
      texts.push_back(report.substr(start, end - start));
      start = end + 1;
    }
    return texts;
  }
};

TEST_F(FullDiskTest, TheFirstDownloadThatCannotBeWrittenIsNotBlamedOnTheServer) {
  if (!launcher::testing::kThreadsInForkedChildren) {
    GTEST_SKIP() << "the engine runs in a forked child here";
  }
  SetUpVersions();
  EXPECT_THAT(RunWithFileLimit(0),
              ElementsAre(E(Message::kUpdateRunStarts), E(Message::kCannotWrite)));
}

TEST_F(FullDiskTest, AnUpdateThatCannotBeWrittenSaysSo) {
  if (!launcher::testing::kThreadsInForkedChildren) {
    GTEST_SKIP() << "the engine runs in a forked child here";
  }
  SetUpVersions();
  WriteLive("big.bin", "old");
  ServeList("v-5.inc", "+" + PublishPacked("big.bin", RandomBytes(200000, 4)) + " " +
                           EncodedListPath("big.bin") + "\n");
  const auto texts = RunWithFileLimit(100000);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), E(Message::kCannotWrite));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  EXPECT_EQ(ReadFileBytes(Live("big.bin")), "old");
}

// A list whose copy cannot be written is refused as a list that fails its
// check is; the run names the installation, not the server, in both modes.
TEST_F(FullDiskTest, AListThatCannotBeWrittenSaysSo) {
  if (!launcher::testing::kThreadsInForkedChildren) {
    GTEST_SKIP() << "the engine runs in a forked child here";
  }
  struct Case {
    const char* name;
    bool fullCheck;
    const char* list;
    Message failure;  // what the run would say of a list that fails its check
  };
  const Case cases[] = {
      {"update", false, "v-5.inc", Message::kUpdateFailed},
      {"full check", true, "files.md5", Message::kFullCheckFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpVersions();
    WriteLive("a.txt", "old");
    // Comment lines make the list longer than any file may grow; the pid and
    // the version fit.
    std::string body;
    for (int line = 0; line < 500; ++line) {
      body += "# a comment line that takes up room in the list\n";
    }
    ServeList(c.list,
              body + "+" + PublishPacked("a.txt", "new") + " " + EncodedListPath("a.txt") + "\n");
    display_.Clear();
    const std::string last = RunInChildWithFileLimit(15000, [&] {
      RunUpdateOrFullCheck(c.fullCheck);
      return LastStatusText();
    });
    EXPECT_EQ(last, E(Message::kCannotWrite)) << "not " << E(c.failure);
    EXPECT_TRUE(PackedRequests().empty());
    EXPECT_EQ(ReadFileBytes(Live("a.txt")), "old");
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  }
}

TEST(BuiltInTexts, MessagesNewerThanTheInstallationsTableHaveAText) {
  StringTable table;
  EXPECT_FALSE(table.Entry(Message::kCannotWrite).empty());
  EXPECT_FALSE(table.Entry(Message::kDeleteFailed).empty());
  EXPECT_TRUE(table.Entry(Message::kUpToDate).empty()) << "the rest come from the table";
  table.SetEntry(EntryOf(Message::kCannotWrite), u"own text");
  EXPECT_EQ(table.Entry(Message::kCannotWrite), u"own text");
}

}  // namespace
}  // namespace launcher::testing
