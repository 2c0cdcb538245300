/*
 * Tests the file helpers that take UTF-16 relative paths: file size, forced delete, and creating
 * and removing the directory levels of a path. Each test runs inside a TempInstallation. Relative
 * names resolve inside install.Launcher(), as the checks made both ways show. MakeDirectories and
 * RemoveDirectories consider only the first `length` characters of the path and never touch its
 * last name.
 */
#include "support/file_utils.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::WriteFileBytes;

TEST(FileSizeOfTest, SizesExistingFilesOnly) {
  const testing::TempInstallation install;
  // A size is reported only for regular files. A missing name, the directory "../config" and a
  // FIFO all give -1.
  EXPECT_EQ(FileSizeOf(u"missing"), -1);
  WriteFileBytes(install.Launcher() / "empty", "");
  EXPECT_EQ(FileSizeOf(u"empty"), 0);
  WriteFileBytes(install.Launcher() / "five", "12345");
  EXPECT_EQ(FileSizeOf(u"five"), 5);
  EXPECT_EQ(FileSizeOf(u"../config"), -1);  // a directory
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  EXPECT_EQ(FileSizeOf(u"fifo"), -1);  // and it does not hang
}

TEST(DeleteFileForcedTest, DeletesReadOnlyFiles) {
  const testing::TempInstallation install;
  WriteFileBytes(install.Launcher() / "ro", "x");
  // With only the owner-read permission the delete still succeeds. A second delete returns false
  // because the file is gone.
  fs::permissions(install.Launcher() / "ro", fs::perms::owner_read);
  EXPECT_TRUE(DeleteFileForced(u"ro"));
  EXPECT_FALSE(fs::exists(install.Launcher() / "ro"));
  EXPECT_FALSE(DeleteFileForced(u"ro"));
}

struct DirectoriesCase {
  const char16_t* path;
  std::vector<const char*> created;  // relative to the scratch directory
  std::vector<const char*> notCreated;
};

class MakeDirectoriesTest : public ::testing::TestWithParam<DirectoriesCase> {};

// Every level ending in '/' or '\\' within the given length is created, and the final name never
// is.
TEST_P(MakeDirectoriesTest, CreatesEveryLevelButTheFileName) {
  const auto& c = GetParam();
  const testing::TempInstallation install;
  const std::u16string path = c.path;
  MakeDirectories(path, path.size());
  for (const char* dir : c.created) {
    EXPECT_TRUE(fs::is_directory(install.Launcher() / dir)) << dir;
  }
  for (const char* name : c.notCreated) {
    EXPECT_FALSE(fs::exists(install.Launcher() / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeDirectoriesTest,
    ::testing::Values(DirectoriesCase{u"a/b/c.txt", {"a", "a/b"}, {"a/b/c.txt"}},
                      DirectoriesCase{u"a/b/", {"a", "a/b"}, {}},
                      // "\\" also ends a level; the names reach the file system as they stand
                      DirectoriesCase{u"a\\b\\c.txt", {"a", "a\\b"}, {"a\\b\\c.txt"}},
                      DirectoriesCase{u"plain.txt", {}, {"plain.txt"}},
                      DirectoriesCase{u"../patcher/x/y/z.dat",
                                      {"../patcher/x", "../patcher/x/y"},
                                      {"../patcher/x/y/z.dat"}}));

TEST(MakeDirectoriesTest, OnlyTheGivenLengthCounts) {
  const testing::TempInstallation install;
  const std::u16string path = u"a/b/c/d.txt";
  // A length of 4 covers "a/b/", so only a and a/b are made. A length past the end is treated as
  // the whole path.
  MakeDirectories(path, 4);  // "a/b/"
  EXPECT_TRUE(fs::is_directory("a/b"));
  EXPECT_FALSE(fs::exists("a/b/c"));
  MakeDirectories(path, 100);  // a length past the end is the whole path
  EXPECT_TRUE(fs::is_directory("a/b/c"));
}

TEST(MakeDirectoriesTest, ExistingLevelsAndFilesInTheWayAreIgnored) {
  const testing::TempInstallation install;
  fs::create_directories("a/b");
  WriteFileBytes(install.Launcher() / "f", "x");
  // 11 is the whole of "a/b/c/d.txt". The existing a and a/b are passed over and only c is added.
  MakeDirectories(u"a/b/c/d.txt", 11);
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  // Creating "f/g" fails because "f" is a file, and the call returns without an exception.
  MakeDirectories(u"f/g/h.txt", 9);  // "f" is a file: nothing below it
  EXPECT_FALSE(fs::exists("f/g"));
}

TEST(MakeDirectoriesTest, VeryLongPathsAreCreatedWhole) {
  const testing::TempInstallation install;
  std::u16string path;
  for (int i = 0; i < 100; ++i) {
    path += u"dir/";
  }
  path += u"file.txt";
  // Each of the 100 nested levels must exist, so the path is not cut short.
  MakeDirectories(path, path.size());
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    expected += "dir/";
  }
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(RemoveDirectoriesTest, RemovesEmptyLevelsInnermostFirst) {
  const testing::TempInstallation install;
  fs::create_directories("a/b");
  // 9 is the whole path. b is removed, then a, and the absent file c.txt does not matter.
  RemoveDirectories(u"a/b/c.txt", 9);
  EXPECT_FALSE(fs::exists("a"));
}

TEST(RemoveDirectoriesTest, LevelsThatStillHoldFilesStay) {
  const testing::TempInstallation install;
  fs::create_directories("a/b");
  WriteFileBytes(install.Launcher() / "a/keep", "x");
  RemoveDirectories(u"a/b/c.txt", 9);
  EXPECT_FALSE(fs::exists("a/b"));
  EXPECT_TRUE(fs::exists("a/keep"));

  fs::create_directories("p/q");
  WriteFileBytes(install.Launcher() / "p/q/file", "x");
  // q still holds a file, so it stays, and p above it stays too.
  RemoveDirectories(u"p/q/file", 8);
  EXPECT_TRUE(fs::exists("p/q/file"));
}

}  // namespace
}  // namespace launcher
