/*
 * Checks the platform file wrapper against a real temporary directory. It covers which kinds of
 * path open for reading, and how positioned reads and writes report the bytes that got through. It
 * also covers how a write to a full device names its failure through LastFileError, how a
 * TemporaryFile vanishes unless committed over its destination, and how a FileLock admits one
 * holder at a time.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

TEST(FileTest, OpensOnlyRegularFilesForReadingAndNeverBlocks) {
  TempDir dir;
  WriteFileBytes(dir.Path() / "file", "12345");
  fs::create_directory(dir.Path() / "directory");
  // The FIFO has no writer, so an open that waited for one would hang; the loop below needs it to
  // come back closed at once.
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  File file = File::OpenRegularForReading((dir.Path() / "file").u16string());
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.Size(), 5u);
  char buffer[8] = {};
  // Eight bytes are asked for but the file holds five, so the count is 5 and a short file is not
  // an error.
  EXPECT_EQ(file.ReadFull(buffer, sizeof buffer), 5u);
  // ReadAt uses its own offset, so the read gives the third and fourth bytes, "34", wherever
  // ReadFull left off.
  EXPECT_EQ(file.ReadAt(2, buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "34");
  for (const char* other : {"directory", "fifo", "missing"}) {
    EXPECT_FALSE(File::OpenRegularForReading((dir.Path() / other).u16string()).IsOpen()) << other;
  }
  // Three code units with a NUL in the middle; the open must fail and open nothing.
  EXPECT_FALSE(File::OpenRegularForReading(std::u16string(u"a\0b", 3)).IsOpen());
}

TEST(FileTest, WritesAtOffsetsAndTellsHowMuchReachedTheFile) {
  TempDir dir;
  const fs::path path = dir.Path() / "file";
  File file = File::CreateTruncated(path.u16string());
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.WriteAt(4, "abc", 3), 3u);
  // WriteAll starts at offset 0, so WriteAt did not move the file position: x, y, NUL, NUL, a, b,
  // c, until Truncate(6) cuts the c.
  EXPECT_TRUE(file.WriteAll("xy"));
  EXPECT_TRUE(file.Truncate(6));
  EXPECT_TRUE(file.SyncData());
  file.Close();
  EXPECT_EQ(ReadFileBytes(path), std::string("xy\0\0ab", 6));

  // A full disk: nothing reaches it, and the reason is named.
  File full = File::OpenForUpdate(u"/dev/full");
  ASSERT_TRUE(full.IsOpen());
  // Writes to /dev/full always fail for lack of space, so nothing is counted as written.
  EXPECT_EQ(full.WriteAt(0, "abc", 3), 0u);
  EXPECT_EQ(LastFileError(), FileError::kNoSpace);
  EXPECT_FALSE(full.WriteAll("abc"));
  EXPECT_EQ(LastFileError(), FileError::kNoSpace);

  EXPECT_FALSE(File::CreateNew(path.u16string()).IsOpen()) << "it exists";
  EXPECT_FALSE(File::OpenForUpdate((dir.Path() / "missing").u16string()).IsOpen());
}

TEST(TemporaryFileTest, IsRemovedUnlessCommitted) {
  TempDir dir;
  const std::u16string destination = (dir.Path() / "target").u16string();
  {
    TemporaryFile temporary(destination, ".unpack-");
    ASSERT_TRUE(temporary.IsOpen());
    EXPECT_TRUE(temporary.Get().WriteAll("never seen"));
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 1);
    EXPECT_TRUE(fs::directory_iterator(dir.Path())
                    ->path()
                    .filename()
                    .string()
                    .starts_with("target.unpack-"));
  }
  // Destroying an uncommitted TemporaryFile removes its file.
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  {
    TemporaryFile temporary(destination, ".unpack-");
    EXPECT_TRUE(temporary.Get().WriteAll("content"));
    EXPECT_TRUE(temporary.CommitAs(destination));
  }
  EXPECT_EQ(ReadFileBytes(dir.Path() / "target"), "content");
  // One entry after CommitAs: no temporary name is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 1);
  // Beside a destination whose directory is missing, nothing is made.
  EXPECT_FALSE(TemporaryFile((dir.Path() / "missing/target").u16string(), ".x").IsOpen());
}

TEST(FileLockTest, OneHolderAtATime) {
  TempDir dir;
  const std::u16string path = (dir.Path() / "lock").u16string();
  {
    const FileLock first(path);
    EXPECT_TRUE(first.Locked());
    // A second lock on the path fails even in the same process while the first lives.
    EXPECT_FALSE(FileLock(path).Locked());
  }
  EXPECT_TRUE(FileLock(path).Locked()) << "released with its holder";
  EXPECT_FALSE(FileLock((dir.Path() / "missing/lock").u16string()).Locked());
}

}  // namespace
}  // namespace launcher::platform
