#include "update/state_files.h"

#include <gtest/gtest.h>

#include "support/line_readers.h"
#include "support/test_support.h"
#include "update/incremental_update.h"
#include "update/signed_list.h"

namespace launcher {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

TEST(NumberFiles, WrittenWithTextModeLineEnd) {
  TempDir dir;
  const auto path = dir.Path() / "version.sw";
  ASSERT_TRUE(WriteNumberFile(path.u16string(), 120));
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
  EXPECT_FALSE(ReadNumberFile((dir.Path() / "missing").u16string()).opened);
}

TEST(UpdateStateFile, RoundTripEndsInCrCrLf) {
  TempDir dir;
  const auto path = dir.Path() / "ustate.sw";
  ASSERT_TRUE(WriteUpdateState(path.u16string(), UpdateState{120, 3, 49152, 65536}));
  EXPECT_EQ(ReadFileBytes(path), "120 3 49152 65536\r\r\n");
  const auto state = ReadUpdateState(path.u16string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->targetVersion, 120);
  EXPECT_EQ(state->entriesFinished, 3);
  EXPECT_EQ(state->resumeOffset, 49152);
  EXPECT_EQ(state->fileSize, 65536);
}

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

TEST(ScanTwoTokens, ReadsLikeScanfStrings) {
  EXPECT_EQ(ScanTwoTokens("+abc  /x/y \n").count, 2);
  EXPECT_EQ(ScanTwoTokens("+abc  /x/y \n").second, "/x/y");
  EXPECT_EQ(ScanTwoTokens("  lonely\n").count, 1);
  EXPECT_EQ(ScanTwoTokens("\n").count, 0);
  EXPECT_EQ(ScanTwoTokens("a\tb c").second, "b");
}

TEST(SignedList, SkipsCommentsAndStopsAtMarker) {
  TempDir dir;
  const auto path = dir.Path() / "list";
  WriteFileBytes(path,
                 "# header\r\n+d1 /YQ==/Yg==\r\n#x\r\n\r\n-d2 Yw==\r\n"
                 "-----BEGIN SORVANE SIGNATURE-----\r\n+d3 /ZA==\r\n");
  SignedList list(path.u16string());
  ASSERT_TRUE(list.IsOpen());
  // The blank line counts as an entry; the line after the marker does not.
  EXPECT_EQ(list.CountEntries(), 3);
  TwoTokens tokens;
  ASSERT_EQ(list.Next(tokens), SignedList::Line::kEntry);
  EXPECT_EQ(tokens.first, "+d1");
  ASSERT_EQ(list.Next(tokens), SignedList::Line::kEntry);
  EXPECT_EQ(tokens.count, 0);
  ASSERT_EQ(list.Next(tokens), SignedList::Line::kEntry);
  EXPECT_EQ(tokens.second, "Yw==");
  EXPECT_EQ(list.Next(tokens), SignedList::Line::kMarker);
}

TEST(SignedList, MarkerMustBeTheWholeLine) {
  TempDir dir;
  const auto path = dir.Path() / "list";
  WriteFileBytes(path, "-----BEGIN SORVANE SIGNATURE----- \n+d /YQ==\n");
  SignedList list(path.u16string());
  EXPECT_EQ(list.CountEntries(), 2);
}

TEST(SignedList, UnsafePathRefusesTheList) {
  const auto encode = [](std::string_view name) {
    return ListPathDecoder::Base64VariantEncode(name);
  };
  TempDir dir;
  const auto path = dir.Path() / "list";
  ListPathDecoder decoder;
  WriteFileBytes(path, "+d /" + encode("data") + "/" + encode("a") + "\n+d " + encode("b") + "\n");
  {
    SignedList list(path.u16string());
    EXPECT_TRUE(list.PathsAreSafe(decoder));
  }
  WriteFileBytes(path, "+d /" + encode("data") + "/" + encode("a") + "\n+d /" + encode("..") + "/" +
                           encode("evil") + "\n");
  SignedList list(path.u16string());
  EXPECT_FALSE(list.PathsAreSafe(decoder));
  // The check leaves the decoder as it was and the list at its start.
  EXPECT_EQ(decoder.RememberedDirectory(), "");
  TwoTokens tokens;
  ASSERT_EQ(list.Next(tokens), SignedList::Line::kEntry);
  EXPECT_EQ(tokens.second, "/" + encode("data") + "/" + encode("a"));
}

}  // namespace
}  // namespace launcher
