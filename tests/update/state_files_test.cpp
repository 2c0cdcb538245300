/*
 * Checks the on-disk formats of the updater's state: single-number files, the four-number resume
 * record kept by UpdateStateFile and ReadUpdateState, and the file layout InstallationPaths builds
 * below a root. It also checks the TextModeReader and ScanTwoTokens line helpers. The tests write
 * raw bytes with WriteFileBytes and read them back with ReadFileBytes, so they pin exact line
 * endings. Each test works in its own TempDir.
 */
#include "update/state_files.h"

#include <gtest/gtest.h>

#include "support/line_readers.h"
#include "support/test_support.h"
#include "update/installation.h"

namespace launcher {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

TEST(NumberFiles, WrittenWithTextModeLineEnd) {
  TempDir dir;
  const auto path = dir.Path() / "version.sw";
  ASSERT_TRUE(WriteNumberFile(path.u16string(), 120));
  // The value is followed by a carriage return and a line feed.
  EXPECT_EQ(ReadFileBytes(path), "120\r\n");
  ASSERT_TRUE(WriteNumberFile(path.u16string(), -7));
  EXPECT_EQ(ReadFileBytes(path), "-7\r\n");
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(NumberFiles, ReadWithDecimalScan) {
  struct Case {
    const char* bytes;
    std::optional<std::int32_t> value;
  };
  // Leading whitespace is skipped and trailing text is ignored, and a sign is accepted only when a
  // digit follows it directly. Empty or non-numeric content still counts as opened but gives no
  // value. 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1.
  const Case cases[] = {
      {"120\r\n", 120},
      {"  \t\n 42 trailing", 42},
      {"-3", -3},
      {"+8", 8},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"- 5", std::nullopt},
      {"4294967297", 1},  // wraps as the platform's scan does
  };
  TempDir dir;
  const auto path = dir.Path() / "n.sw";
  for (const Case& c : cases) {
    WriteFileBytes(path, c.bytes);
    const NumberFile file = ReadNumberFile(path.u16string());
    EXPECT_TRUE(file.opened);
    EXPECT_EQ(file.value, c.value) << c.bytes;
  }
  // Only a file that cannot be opened reports opened as false; unreadable content leaves opened
  // true.
  EXPECT_FALSE(ReadNumberFile((dir.Path() / "missing").u16string()).opened);
}

TEST(UpdateStateFile, RoundTripEndsInCrCrLf) {
  TempDir dir;
  const auto path = dir.Path() / "ustate.sw";
  UpdateStateFile file(path.u16string());
  // The fields are, in order, the target version, entries finished, resume offset and file size,
  // as the checks below read them back.
  ASSERT_TRUE(file.Write(UpdateState{120, 3, 49152, 65536}));
  EXPECT_EQ(ReadFileBytes(path), "120 3 49152 65536\r\r\n");
  const auto state = file.Read();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->targetVersion, 120);
  EXPECT_EQ(state->entriesFinished, 3);
  EXPECT_EQ(state->resumeOffset, 49152);
  EXPECT_EQ(state->fileSize, 65536);
}

TEST(UpdateStateFile, LineIsFourNumbersEndedByCrCrLf) {
  EXPECT_EQ(UpdateStateLine(UpdateState{120, 3, 49152, 65536}), "120 3 49152 65536\r\r\n");
  EXPECT_EQ(UpdateStateLine(UpdateState{-1, 0, 0, 0}), "-1 0 0 0\r\r\n");
}

TEST(UpdateStateFile, WriteFailsWhereItCannotBeWrittenAndDeleteTakesTheSpare) {
  TempDir dir;
  // The parent directory does not exist, so writing fails, and reading finds nothing.
  UpdateStateFile nowhere((dir.Path() / "missing/ustate.sw").u16string());
  EXPECT_FALSE(nowhere.Write(UpdateState{1, 2, 3, 4}));
  EXPECT_FALSE(nowhere.Read());

  UpdateStateFile file((dir.Path() / "ustate.sw").u16string());
  ASSERT_TRUE(file.Write(UpdateState{1, 2, 3, 4}));
  // The second write replaces the first, and Read returns the latest record.
  ASSERT_TRUE(file.Write(UpdateState{1, 2, 5, 6}));
  EXPECT_EQ(file.Read(), (UpdateState{1, 2, 5, 6}));
#ifndef _WIN32
  // Linux exchanges the two names: the spare keeps the previous content.
  // (Windows has no exchange: there the spare is renamed over the file.)
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "ustate.sw.new"));
#endif
  // The directory is empty afterwards, so Delete removes both the file and its .new spare where
  // one exists.
  file.Delete();
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(InstallationPaths, FromTheLaunchersParentTheyAreTheWorkingFilesItKnows) {
  // Each path is the root joined with "/", and directory paths end in "/".
  const InstallationPaths paths = InstallationPaths::FromRoot(u"..");
  const std::pair<std::u16string, std::u16string> cases[] = {
      {paths.patcherDirectory, u"../patcher/"},
      {paths.serverTable, u"../patcher/server/updateserver.txt"},
      {paths.pidIni, u"../patcher/server/pid.ini"},
      {paths.localPidCopy, u"../config/pid.sw"},
      {paths.updateConfig, u"../config/patcher/update.cfg"},
      {paths.installedVersion, u"../config/patcher/version.sw"},
      {paths.serverVersionCopy, u"../config/patcher/newver.sw"},
      {paths.incrementListCopy, u"../config/patcher/inc.sw"},
      {paths.updateState, u"../config/patcher/ustate.sw"},
      {paths.downloadScratch, u"../config/patcher/tempfile.dat"},
      {paths.temporaryDirectory, u"../config/patcher/temp/"},
      {paths.fullListCopy, u"../config/patcher/FullList.sw"},
      {paths.fullListVersion, u"../config/patcher/Listver.sw"},
      {paths.checkDirectory, u"../config/patcher/Check/"},
      {paths.Logs().UpdateLog(), u"../config/patcher/update.log"},
      {paths.Logs().UpdateLogGeneration(6), u"../config/patcher/update.006"},
      {paths.Logs().errorLog, u"../config/patcher/fileerr.log"},
      {paths.Logs().previousErrorLog, u"../config/patcher/fileerr.001"},
  };
  for (const auto& [actual, expected] : cases) {
    EXPECT_EQ(actual, expected);
  }
  // Any other root: the same tree below it.
  EXPECT_EQ(InstallationPaths::FromRoot(u"/games/tarnholt").updateState,
            u"/games/tarnholt/config/patcher/ustate.sw");
}

// Fields that are missing at the end of the line read as zero rather than failing the whole read,
// while a missing file gives no state.
TEST(UpdateStateFile, ShortFileGivesZeros) {
  TempDir dir;
  const auto path = dir.Path() / "ustate.sw";
  WriteFileBytes(path, "105 4");
  const auto state = ReadUpdateState(path.u16string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->targetVersion, 105);
  EXPECT_EQ(state->entriesFinished, 4);
  EXPECT_EQ(state->resumeOffset, 0);
  EXPECT_EQ(state->fileSize, 0);
  EXPECT_FALSE(ReadUpdateState((dir.Path() / "none").u16string()));
}

TEST(TextModeReader, DropsCrBeforeLfAndCutsLongLines) {
  TempDir dir;
  const auto path = dir.Path() / "list";
  const std::string longLine(450, 'a');
  // A lone carriage return is kept and only one that comes right before a line feed is dropped.
  // The 450-unit line comes back as 399 units and then the remaining 51, and the last line, which
  // has no line feed, is returned without one.
  WriteFileBytes(path, "one\r\ntwo\rthree\n" + longLine + "\r\nlast");
  TextModeReader reader(path.u16string());
  ASSERT_TRUE(reader.IsOpen());
  EXPECT_EQ(reader.ReadLine(), "one\n");
  EXPECT_EQ(reader.ReadLine(), "two\rthree\n");
  EXPECT_EQ(reader.ReadLine(), std::string(399, 'a'));
  EXPECT_EQ(reader.ReadLine(), std::string(51, 'a') + "\n");
  EXPECT_EQ(reader.ReadLine(), "last");
  EXPECT_EQ(reader.ReadLine(), std::nullopt);
  reader.Rewind();
  EXPECT_EQ(reader.ReadLine(), "one\n");
}

// A carriage return read ahead to see what follows it is looked at again:
// "\r\r\n" keeps one carriage return, as the signature check reads the list.
TEST(TextModeReader, CrCrLfKeepsOneCrAndPiecesFollowTheirCapacity) {
  TempDir dir;
  const auto path = dir.Path() / "list";
  WriteFileBytes(path, "ab\r\r\ncd\r\r\r\nefgh\r");
  // With capacity 4, each piece holds at most 3 units.
  TextModeReader reader(path.u16string(), 4);
  // The first carriage return in "ab\r\r\n" is followed by another, so it is kept; the piece is
  // full at "ab\r", so the line feed comes alone.
  EXPECT_EQ(reader.ReadLine(), "ab\r");
  EXPECT_EQ(reader.ReadLine(), "\n");
  // In "cd\r\r\r\n", two carriage returns are kept and the third is dropped before the line feed,
  // giving "cd\r" and then "\r\n".
  EXPECT_EQ(reader.ReadLine(), "cd\r");
  EXPECT_EQ(reader.ReadLine(), "\r\n");
  EXPECT_EQ(reader.ReadLine(), "efg");
  // The final carriage return has no line feed after it, so Next keeps it before EOF.
  EXPECT_EQ(reader.Next(), 'h');
  EXPECT_EQ(reader.Next(), '\r');
  EXPECT_EQ(reader.Next(), EOF);
}

TEST(ScanTwoTokens, ReadsLikeScanfStrings) {
  // Tokens are separated by runs of whitespace, and the trailing space and newline belong to
  // neither token.
  EXPECT_EQ(ScanTwoTokens("+abc  /x/y \n").count, 2);
  EXPECT_EQ(ScanTwoTokens("+abc  /x/y \n").second, "/x/y");
  EXPECT_EQ(ScanTwoTokens("  lonely\n").count, 1);
  EXPECT_EQ(ScanTwoTokens("\n").count, 0);
  EXPECT_EQ(ScanTwoTokens("a\tb c").second, "b");
}

}  // namespace
}  // namespace launcher
