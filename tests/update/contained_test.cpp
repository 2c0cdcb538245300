// Whatever the installation holds, nothing outside it changes: a patcher file
// that is a link to a file elsewhere, a scratch folder of the launcher that is
// a link to a folder elsewhere (moved to another disk), a scratch file or a
// log that is a link. The launcher acts on the links themselves, the things
// they point to keep their content, their modes and their existence, and the
// installation converges by the next clean run. A folder where the list wants
// a file is removed when empty; one that holds files stays, and the run names
// an installation that cannot be written.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <functional>

#include "engine_fixture.h"
#include "integrity/md5_digest.h"
#include "support/signed_lists.h"
#include "update/full_check.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

class ContainedTest : public EngineFixture {
 protected:
  // Installed 100, server 105: "data/a.bin" and "b.txt" change, "gone.txt" is
  // deleted, "c.txt" is current.
  void Release() {
    fs::remove_all(Root() / "patcher");
    fs::remove_all(Root() / "config/patcher");
    fs::create_directories(Root() / "config/patcher");
    fs::create_directories(Root() / "patcher/server");
    server_.ClearFaults();
    server_.ClearRequests();
    display_.Clear();
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
    WriteLive("data/a.bin", RandomBytes(90000, 1));
    WriteLive("b.txt", "old b");
    WriteLive("c.txt", "same c");
    WriteLive("gone.txt", "bye");
    expected_ = {{"data/a.bin", RandomBytes(90000, 2)}, {"b.txt", "new b"}, {"c.txt", "same c"}};
    list_.clear();
    for (const auto& [name, content] : expected_) {
      list_ += "+" + PublishPacked(name, content) + " " + EncodedListPath(name) + "\n";
    }
    list_ += "-x " + EncodedListPath("gone.txt") + "\n";
    ServeList("v-5.inc", list_);
    ServeList("files.md5", FullListBody());
  }
  std::string FullListBody() const {
    std::string body;
    for (const auto& [name, content] : expected_) {
      const std::string published =
          ReadFileBytes(ServerFile("patcher/patcher" + EncodedListPath(name)));
      body += Md5Text(published) + " " + EncodedListPath(name) + "\n";
    }
    return body;
  }
  static std::string Md5Text(const std::string& bytes) {
    Md5Digest digest;
    digest.Update(bytes.data(), bytes.size());
    digest.Finish();
    return digest.HexText();
  }
  // An update interrupted before its first entry: its state and list kept.
  void Interrupted() {
    WriteFileBytes(Config("ustate.sw"), "105 0 0 0\r\r\n");
    WriteFileBytes(Config("inc.sw"), SignedListText(list_));
  }
  // The installation at release 105, every file a regular file (the full
  // check repairs what its list names and deletes nothing).
  std::vector<std::string> Differences(bool fullCheck = false) const {
    std::vector<std::string> differences;
    for (const auto& [name, content] : expected_) {
      const fs::path live = Live(name);
      if (fs::is_symlink(live) || !fs::is_regular_file(live)) {
        differences.push_back(name + ": no file of its own");
      } else if (ReadFileBytes(live) != content) {
        differences.push_back(name + ": other content");
      }
    }
    if (!fullCheck && fs::exists(fs::symlink_status(Live("gone.txt")))) {
      differences.push_back("gone.txt: still there");
    }
    if (ReadFileBytes(Config("version.sw")) != "105\r\n") {
      differences.push_back("version.sw: " + ReadFileBytes(Config("version.sw")));
    }
    return differences;
  }
  // A run of `mode` as a new start of the program.
  void RunAsNewStart(bool fullCheck) {
    SetMode(RunMode{});
    SetConnections(connections_);
    if (fullCheck) {
      RunFullCheck(*context_);
    } else {
      NormalUpdateRun(*context_);
    }
  }

  std::map<std::string, std::string> expected_;
  std::string list_;
  std::int32_t connections_ = 1;
};

struct LinkCase {
  const char* name;
  // Puts the links in place, given the things outside.
  std::function<void(const OutsideThings&)> arrange;
  bool fullCheck = false;
};

TEST_F(ContainedTest, NothingOutsideChangesThroughALink) {
  const auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    fs::create_symlink(target, at);
  };
  const LinkCase cases[] = {
      {"a patcher file that is a link to a read-only file",
       [&](const OutsideThings& o) { link(o.File(), Live("b.txt")); }},
      {"a patcher file the list deletes that is a link",
       [&](const OutsideThings& o) { link(o.File(), Live("gone.txt")); }},
      {"a link to a folder where the list wants a file",
       [&](const OutsideThings& o) { link(o.Folder(), Live("data/a.bin")); }},
      {"a current patcher file that is a link, in the full check",
       [&](const OutsideThings& o) { link(o.File(), Live("c.txt")); }, true},
      {"the fetch-ahead folder a link while an update resumes",
       [&](const OutsideThings& o) {
         Interrupted();
         link(o.Folder(), Config("ahead"));
       }},
      {"the staging folder a link while an update resumes",
       [&](const OutsideThings& o) {
         Interrupted();
         link(o.Folder(), Config("temp"));
       }},
      {"the full check's staging folder a link",
       [&](const OutsideThings& o) { link(o.Folder(), Config("Check")); }, true},
      {"the scratch file a link, with a resume recorded",
       [&](const OutsideThings& o) {
         Interrupted();
         WriteFileBytes(Config("ustate.sw"), "105 0 20 30000\r\r\n");
         link(o.File(), Config("tempfile.dat"));
       }},
      {"the update log and the error log links",
       [&](const OutsideThings& o) {
         link(o.File(), Config("update.log"));
         link(o.Folder() / "photo.jpg", Config("fileerr.log"));
       }},
      {"the state file's spare a link",
       [&](const OutsideThings& o) {
         Interrupted();
         link(o.File(), Config("ustate.sw.new"));
       }},
  };
  for (const std::int32_t connections : {1, 6}) {
    for (const LinkCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(connections) + " connections");
      const OutsideThings outside;
      connections_ = connections;
      Release();
      c.arrange(outside);
      RunAsNewStart(c.fullCheck);
      EXPECT_EQ(outside.Changes(), std::vector<std::string>{});
      if (!Differences(c.fullCheck).empty()) {
        // Not done in one run: the next clean one converges.
        RunAsNewStart(c.fullCheck);
      }
      EXPECT_EQ(Differences(c.fullCheck), std::vector<std::string>{});
      EXPECT_EQ(outside.Changes(), std::vector<std::string>{});
    }
  }
}

// A folder where the list wants a file: an empty one holds nothing to lose
// and goes; one that holds files stays as it is, and the run says the
// installation cannot be written (entry 47), in the update and in the full
// check alike. Once the folder is gone, the next run converges.
TEST_F(ContainedTest, AFolderWhereAFileGoes) {
  strings_.SetEntry(0, u"move %s -> %s failed");
  for (const bool fullCheck : {false, true}) {
    for (const std::int32_t connections : {1, 6}) {
      SCOPED_TRACE(std::string(fullCheck ? "full check" : "update") + ", " +
                   std::to_string(connections) + " connections");
      connections_ = connections;

      Release();
      fs::remove(Live("b.txt"));
      fs::create_directories(Live("b.txt"));
      RunAsNewStart(fullCheck);
      EXPECT_EQ(Differences(fullCheck), std::vector<std::string>{});

      Release();
      fs::remove(Live("b.txt"));
      WriteLive("b.txt/player's.txt", "the player's own");
      RunAsNewStart(fullCheck);
      EXPECT_EQ(display_.StatusText(), Widen(E(Message::kCannotWrite)));
      EXPECT_EQ(ReadFileBytes(Live("b.txt/player's.txt")), "the player's own");
      EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
      EXPECT_NE(ReadFileBytes(Config("fileerr.log")).find(Utf16Le(u"b.txt")), std::string::npos)
          << "the error log names the file";
      RunAsNewStart(fullCheck);
      EXPECT_EQ(display_.StatusText(), Widen(E(Message::kCannotWrite))) << "on every run";
      EXPECT_EQ(ReadFileBytes(Live("b.txt/player's.txt")), "the player's own");

      fs::remove_all(Live("b.txt"));
      RunAsNewStart(fullCheck);
      EXPECT_EQ(Differences(fullCheck), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace launcher::testing
