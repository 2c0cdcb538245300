// The full check against the loopback server: compare every listed file,
// fetch what differs, install it, record the version.
#include <gmock/gmock.h>

#include <random>

#include "engine_fixture.h"
#include "protocol/list_path.h"
#include "update/full_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

// Each test starts the server with a pid and a version, runs RunFullCheck on the shared context,
// then checks the live tree, the config files, the display and the log.
class FullCheckTest : public EngineFixture {
 protected:
  // The default server version is "7". A test that passes "0" gets the server-without-version
  // outcome instead.
  void SetUpServer(const std::string& version = "7") {
    ServePid(1);
    ServeVersion(version);
  }
};

TEST_F(FullCheckTest, RepairsMissingAndChangedFiles) {
  SetUpServer();
  WriteLive("bin/good.dat", "good");
  WriteLive("bin/bad.dat", "corrupted");
  // The bare "bad.dat" entry comes after the full path "bin/good.dat", and the log expects
  // "./bin/bad.dat". So a bare name is placed in the directory of the full path before it.
  const std::string body =
      "# full list\n" + PublishPacked("bin/good.dat", "good") + " " +
      EncodedListPath("bin/good.dat") + "\n" + PublishPacked("bin/bad.dat", "fixed") + " " +
      ListPathDecoder::Base64VariantEncode("bad.dat") + "\n" +
      PublishPacked("doc/missing.txt", "here") + " " + EncodedListPath("doc/missing.txt") + "\n";
  ServeList("files.md5", body);
  // This is a leftover state file. A successful check must remove it, as it must remove
  // tempfile.dat and Check.
  WriteFileBytes(Config("ustate.sw"), "3 1 0 0\r\r\n");

  RunFullCheck(*context_);
  EXPECT_EQ(ReadFileBytes(Live("bin/good.dat")), "good");
  EXPECT_EQ(ReadFileBytes(Live("bin/bad.dat")), "fixed");
  EXPECT_EQ(ReadFileBytes(Live("doc/missing.txt")), "here");
  // Only bad.dat and missing.txt are fetched. good.dat already hashes to its listed digest, so it
  // is never requested.
  EXPECT_EQ(PackedRequests().size(), 2u);
  // Both version files record the server's "7" followed by CRLF.
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "7\r\n");
  EXPECT_EQ(ReadFileBytes(Config("Listver.sw")), "7\r\n");
  EXPECT_FALSE(fs::exists(Config("ustate.sw")));
  EXPECT_FALSE(fs::exists(Config("tempfile.dat")));
  EXPECT_FALSE(fs::exists(Config("Check")));
  EXPECT_TRUE(fs::exists(Config("FullList.sw")));
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckSucceeded)));
  EXPECT_EQ(display_.UpperProgress(), 100);
  // Each entry is compared and, if it differs, fetched in list order. A separate install pass then
  // follows, and it installs only the fetched entries.
  EXPECT_THAT(
      LogLines(),
      ElementsAre(E(Message::kFullCheckStarts), E(Message::kServerVersionObtained),
                  E(Message::kCheckAndRepairStarts), E(Message::kComparingFile) + "./bin/good.dat",
                  E(Message::kComparingFile) + "./bin/bad.dat", E(Message::kFetchAttempt),
                  E(Message::kTransferStarts) + "./bin/bad.dat",
                  E(Message::kComparingFile) + "./doc/missing.txt", E(Message::kFetchAttempt),
                  E(Message::kTransferStarts) + "./doc/missing.txt", E(Message::kInstallPassStarts),
                  E(Message::kInstalled) + "./bin/bad.dat",
                  E(Message::kInstalled) + "./doc/missing.txt", E(Message::kFullCheckSucceeded)));
}

TEST_F(FullCheckTest, EverythingCurrentFetchesNothing) {
  SetUpServer();
  WriteLive("a.txt", "a");
  ServeList("files.md5", PublishPacked("a.txt", "a") + " " + EncodedListPath("a.txt") + "\n");
  RunFullCheck(*context_);
  // All digests match, so the server sees no packed-file request at all.
  EXPECT_TRUE(PackedRequests().empty());
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "7\r\n");
  EXPECT_FALSE(fs::exists(Config("Check")));
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckSucceeded)));
}

// A list with only comment lines still counts as success. Yet version.sw stays at "3" and
// tempfile.dat survives, unlike the cleanup when the list has entries.
TEST_F(FullCheckTest, CommentsOnlyListSucceedsWithoutWritingTheVersion) {
  SetUpServer();
  SetInstalledVersion(3);
  WriteFileBytes(Config("tempfile.dat"), "left over");
  ServeList("files.md5", "# nothing\n# at all\n");
  RunFullCheck(*context_);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckSucceeded)));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "3\r\n");
  EXPECT_TRUE(fs::exists(Config("tempfile.dat")));
}

TEST_F(FullCheckTest, UpperCaseDigestNeverMatches) {
  SetUpServer();
  SetInstalledVersion(3);
  WriteLive("a.txt", "a");
  std::string digest = PublishPacked("a.txt", "a");
  // The upper-cased hex digest never equals the live file's digest, and it never equals a fetched
  // copy's digest either.
  for (auto& c : digest)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ServeList("files.md5", digest + " " + EncodedListPath("a.txt") + "\n");
  RunFullCheck(*context_);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckFailed)));
  // The entry is fetched twice before it gives up, and the check fails while the live file stays
  // untouched.
  EXPECT_EQ(PackedRequests().size(), 2u);
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "3\r\n");
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "a");
}

TEST_F(FullCheckTest, TamperedListTouchesNothing) {
  SetUpServer();
  SetInstalledVersion(3);
  WriteLive("a.txt", "a");
  ServeList("files.md5", PublishPacked("a.txt", "b") + " " + EncodedListPath("a.txt") + "\n");
  std::string text = ReadFileBytes(ServerFile("patcher/files.md5"));
  // The served text is changed after ServeList prepared it, so the list fails its check before any
  // entry is used.
  text.insert(0, "# sneaked in\n");
  WriteFileBytes(ServerFile("patcher/files.md5"), text);
  RunFullCheck(*context_);
  EXPECT_THAT(LogLines(),
              ElementsAre(E(Message::kFullCheckStarts), E(Message::kServerVersionObtained),
                          E(Message::kCheckAndRepairStarts), E(Message::kListRefused),
                          E(Message::kFullCheckFailed)));
  EXPECT_TRUE(PackedRequests().empty());
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "a");
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "3\r\n");
  // After the refusal the run waits exactly once, for 300 ms.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::uint32_t>{300});
}

TEST_F(FullCheckTest, ServerWithoutVersionStops) {
  SetUpServer("0");
  RunFullCheck(*context_);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kNoServerVersion)));
  // Once the version is missing, the check stops at the version request and never asks for the
  // list.
  EXPECT_THAT(RequestedPaths(), ElementsAre("/info/pid", "/patcher/version"));
}

TEST_F(FullCheckTest, FailedInstallKeepsTheOldVersion) {
  SetUpServer();
  SetInstalledVersion(3);
  // A directory with a file inside now sits where the list wants a plain file named "blocked".
  WriteLive("blocked/inner.txt", "in the way");
  ServeList("files.md5",
            PublishPacked("blocked", "file") + " " + EncodedListPath("blocked") + "\n");
  RunFullCheck(*context_);
  // A folder that holds files where a file goes: the installation cannot be
  // written there, and nothing of the folder is lost.
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kCannotWrite)));
  // When the install fails, the recorded version stays at the old "3".
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "3\r\n");
  EXPECT_TRUE(fs::is_directory(Live("blocked")));
  EXPECT_EQ(ReadFileBytes(Live("blocked/inner.txt")), "in the way");
}

TEST_F(FullCheckTest, BareNameBeforeAnyFullPath) {
  SetUpServer();
  // The first entry is a bare name with no full path before it, so it resolves to the tree root.
  ServeList("files.md5", PublishPacked("b.txt", "bee") + " " +
                             ListPathDecoder::Base64VariantEncode("b.txt") + "\n");
  RunFullCheck(*context_);
  EXPECT_EQ(ReadFileBytes(Live("b.txt")), "bee");
  // The log shows this entry as "b.txt", without the "./" prefix that full-path entries get.
  EXPECT_THAT(LogLines(), Contains(E(Message::kComparingFile) + "b.txt"));
}

TEST_F(FullCheckTest, CutConnectionRetriesFromTheStart) {
  SetUpServer();
  // The fixed seed makes the 100000 bytes the same on every run.
  std::mt19937 generator(11);
  std::string big(100000, '\0');
  for (auto& byte : big)
    byte = static_cast<char>(generator());
  ServeList("files.md5", PublishPacked("big.bin", big) + " " + EncodedListPath("big.bin") + "\n");
  // A broken connection is no download error: the copy's digest decides, and
  // the second attempt starts over.
  HttpFault cut;
  // The connection is cut once, after 30000 bytes, and later requests are served whole.
  cut.cutAfterBytes = 30000;
  cut.times = 1;
  server_.SetFault("/patcher/patcher" + EncodedListPath("big.bin"), cut);
  RunFullCheck(*context_);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckSucceeded)));
  EXPECT_EQ(ReadFileBytes(Live("big.bin")), big);
  const auto requests = server_.RequestsFor("/patcher/patcher" + EncodedListPath("big.bin"));
  ASSERT_EQ(requests.size(), 2u);
  // Neither request has a Range header, so the retry fetches from byte 0 instead of resuming at
  // 30000.
  EXPECT_FALSE(requests[0].HeaderLine("Range"));
  EXPECT_FALSE(requests[1].HeaderLine("Range"));
}

// Both the compare pass and the install pass decode a bare name before any
// full path to the same file, and a file the list names twice ends up with
// the last entry's content.
TEST_F(FullCheckTest, EveryPassAgreesOnEachEntrysFile) {
  SetUpServer();
  SetInstalledVersion(3);
  WriteLive("d/x.txt", "stale");
  const std::string bee = PublishPacked("b.txt", "bee");
  const std::string older = PublishPacked("d/x.txt", "older");
  const std::string newer = PublishPacked("d/x.txt", "newer");
  // The list holds bare b.txt, then d/x.txt with "older", then bare x.txt with "newer". The last
  // entry resolves under d/, so it names the same file as the second.
  ServeList("files.md5", bee + " " + ListPathDecoder::Base64VariantEncode("b.txt") + "\n" + older +
                             " " + EncodedListPath("d/x.txt") + "\n" + newer + " " +
                             ListPathDecoder::Base64VariantEncode("x.txt") + "\n");
  RunFullCheck(*context_);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckSucceeded)));
  EXPECT_EQ(ReadFileBytes(Live("b.txt")), "bee");
  // The file ends with the last entry's content, "newer", not "older".
  EXPECT_EQ(ReadFileBytes(Live("d/x.txt")), "newer");
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "7\r\n");
  // The install pass logs the bare entry as "b.txt", the same way the compare pass does.
  EXPECT_THAT(LogLines(), Contains(E(Message::kInstalled) + "b.txt"));
  // The superseded entry is neither compared nor fetched.
  EXPECT_EQ(PackedRequests().size(), 2u);
}

}  // namespace
}  // namespace launcher::testing
