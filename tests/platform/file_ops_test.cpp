/*
 * Tests the platform file operations against real files in a per-test temporary directory. Each
 * test checks the return value and what is then on disk: permissions, copy and move rules,
 * removal, atomic writes, close-on-exec streams, NUL-containing paths and UTF-8 names. The fixture
 * builds the UTF-16 path arguments with P and the std::filesystem paths for checking with F.
 * CopyFileTest runs a table of copy cases through the same fixture.
 */
#include "platform/file_ops.h"
#include "platform/posix/native_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

class FileOpsTest : public ::testing::Test {
 protected:
  // Builds the UTF-16 form of a name inside the test directory, while F gives the same file as an
  // fs::path for checks.
  std::u16string P(const char* name) const { return Utf8ToUtf16((dir_.Path() / name).string()); }
  fs::path F(const char* name) const { return dir_.Path() / name; }
  // Widens each byte to one UTF-16 unit, which matches UTF-8 only for ASCII. Non-ASCII names are
  // appended in UTF-16 after P("").
  static std::u16string Utf8ToUtf16(const std::string& s) {
    return std::u16string(s.begin(), s.end());  // test paths are ASCII
  }
  // Drops every write bit, leaving read access for owner, group and others.
  void MakeReadOnly(const char* name) const {
    fs::permissions(F(name),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  bool OwnerWritable(const char* name) const {
    return (fs::status(F(name)).permissions() & fs::perms::owner_write) != fs::perms::none;
  }

  // Each test gets its own temporary directory.
  testing::TempDir dir_;
};

TEST_F(FileOpsTest, AttributesToNormalMakesAReadOnlyFileWritable) {
  WriteFileBytes(F("ro"), "x");
  MakeReadOnly("ro");
  ASSERT_FALSE(OwnerWritable("ro"));
  EXPECT_TRUE(SetFileAttributesNormal(P("ro")));
  EXPECT_TRUE(OwnerWritable("ro"));
  // already writable: nothing to do, still success
  EXPECT_TRUE(SetFileAttributesNormal(P("ro")));
  // A missing file reports failure.
  EXPECT_FALSE(SetFileAttributesNormal(P("missing")));
}

TEST_F(FileOpsTest, ReadOnlyDestinationCanBeCopiedOverAfterAttributesToNormal) {
  // Root's writes ignore permission bits, so the first copy would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes read-only files anyway";
  }
  WriteFileBytes(F("src"), "new");
  WriteFileBytes(F("dst"), "old");
  MakeReadOnly("dst");
  // The failed copy must leave the old content intact.
  EXPECT_FALSE(CopyFileTo(P("src"), P("dst"), false));
  EXPECT_EQ(ReadFileBytes(F("dst")), "old");
  ASSERT_TRUE(SetFileAttributesNormal(P("dst")));
  EXPECT_TRUE(CopyFileTo(P("src"), P("dst"), false));
  EXPECT_EQ(ReadFileBytes(F("dst")), "new");
}

TEST_F(FileOpsTest, MoveNeverReplacesAnExistingDestination) {
  WriteFileBytes(F("a"), "from a");
  WriteFileBytes(F("b"), "keep b");
  EXPECT_FALSE(MoveFileNoReplace(P("a"), P("b")));
  EXPECT_EQ(ReadFileBytes(F("a")), "from a");
  EXPECT_EQ(ReadFileBytes(F("b")), "keep b");
}

TEST_F(FileOpsTest, MoveToAFreeNameMovesTheFile) {
  WriteFileBytes(F("a"), "from a");
  // Renaming needs write access to the directory, not to the file, so a read-only source still
  // moves.
  MakeReadOnly("a");
  EXPECT_TRUE(MoveFileNoReplace(P("a"), P("c")));
  EXPECT_FALSE(fs::exists(F("a")));
  EXPECT_EQ(ReadFileBytes(F("c")), "from a");
}

TEST_F(FileOpsTest, MoveErrorsAreReported) {
  EXPECT_FALSE(MoveFileNoReplace(P("missing"), P("c")));
  EXPECT_FALSE(fs::exists(F("c")));
  WriteFileBytes(F("a"), "x");
  EXPECT_FALSE(MoveFileNoReplace(P("a"), P("no/such/dir/c")));
  EXPECT_TRUE(fs::exists(F("a")));
}

TEST_F(FileOpsTest, MoveAcrossFileSystemsCopiesAndDeletes) {
  // /dev/shm is a tmpfs of its own on Linux; skip where it is the same device.
  struct stat shm {};
  struct stat here {};
  // Skips if either stat fails, if both are on the same device, or if /dev/shm is not writable.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.Path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at hand";
  }
  // The process id keeps parallel runs from sharing a name in /dev/shm.
  const std::string far = "/dev/shm/launcher-move-" + std::to_string(::getpid());
  WriteFileBytes(F("a"), "travels");
  // rename cannot cross file systems, so success here means the file was carried over and the
  // source removed.
  EXPECT_TRUE(MoveFileNoReplace(P("a"), Utf8ToUtf16(far)));
  EXPECT_FALSE(fs::exists(F("a")));
  EXPECT_EQ(ReadFileBytes(far), "travels");
  // and never over an existing file there either
  WriteFileBytes(F("b"), "stays");
  EXPECT_FALSE(MoveFileNoReplace(P("b"), Utf8ToUtf16(far)));
  EXPECT_EQ(ReadFileBytes(F("b")), "stays");
  EXPECT_EQ(ReadFileBytes(far), "travels");
  // Removed by hand, because it lies outside the temporary directory.
  fs::remove(far);
}

struct CopyCase {
  const char* name;
  bool sourceExists;
  bool destinationExists;
  bool failIfExists;
  bool expectSuccess;
  const char* expectedDestination;  // null: no destination file
};

// Joins the fixture's helpers with the CopyCase parameters.
class CopyFileTest : public FileOpsTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyFileTest, HonoursFailIfExists) {
  const auto& c = GetParam();
  if (c.sourceExists) {
    WriteFileBytes(F("src"), "source bytes");
  }
  if (c.destinationExists) {
    WriteFileBytes(F("dst"), "old");
  }
  EXPECT_EQ(CopyFileTo(P("src"), P("dst"), c.failIfExists), c.expectSuccess) << c.name;
  if (c.expectedDestination == nullptr) {
    EXPECT_FALSE(fs::exists(F("dst"))) << c.name;
  } else {
    EXPECT_EQ(ReadFileBytes(F("dst")), c.expectedDestination) << c.name;
  }
  if (c.sourceExists) {
    EXPECT_EQ(ReadFileBytes(F("src")), "source bytes") << c.name;
  }
}

// A destination that exists blocks the copy only when failIfExists is set. A missing source fails
// and leaves any destination as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFileTest,
    ::testing::Values(
        CopyCase{"new destination", true, false, true, true, "source bytes"},
        CopyCase{"new destination, may overwrite", true, false, false, true, "source bytes"},
        CopyCase{"existing, fail if exists", true, true, true, false, "old"},
        CopyCase{"existing, overwrite", true, true, false, true, "source bytes"},
        CopyCase{"missing source", false, false, false, false, nullptr},
        CopyCase{"missing source keeps destination", false, true, false, false, "old"}));

TEST_F(FileOpsTest, CopyOverALongerFileLeavesNoTail) {
  WriteFileBytes(F("src"), "ab");
  WriteFileBytes(F("dst"), "a much longer old content");
  EXPECT_TRUE(CopyFileTo(P("src"), P("dst"), false));
  EXPECT_EQ(ReadFileBytes(F("dst")), "ab");
}

// Opening the destination for writing would truncate the source, so the copy must notice that they
// are one file.
TEST_F(FileOpsTest, CopyOntoItselfFailsAndKeepsTheFile) {
  WriteFileBytes(F("same"), "precious");
  EXPECT_FALSE(CopyFileTo(P("same"), P("same"), false));
  EXPECT_EQ(ReadFileBytes(F("same")), "precious");
  // The hard link is the same file under another name, so a comparison of names alone would not
  // catch it.
  fs::create_hard_link(F("same"), F("alias"));
  EXPECT_FALSE(CopyFileTo(P("same"), P("alias"), false));
  EXPECT_EQ(ReadFileBytes(F("same")), "precious");
}

TEST_F(FileOpsTest, CopyRefusesDirectoriesAndSpecialFiles) {
  fs::create_directory(F("dir"));
  EXPECT_FALSE(CopyFileTo(P("dir"), P("dst"), false));
  EXPECT_FALSE(fs::exists(F("dst")));
  WriteFileBytes(F("src"), "x");
  EXPECT_FALSE(CopyFileTo(P("src"), P("dir"), false));
  ASSERT_EQ(::mkfifo(F("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(CopyFileTo(P("fifo"), P("dst"), false));  // does not hang either
  EXPECT_FALSE(CopyFileTo(P("src"), P("fifo"), false));
}

TEST_F(FileOpsTest, CopyKeepsLargeContentWhole) {
  // A byte pattern with period 251 over 300000 bytes makes any dropped, repeated or shifted chunk
  // change the content.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 % 251);
  }
  WriteFileBytes(F("big"), big);
  EXPECT_TRUE(CopyFileTo(P("big"), P("copy"), true));
  EXPECT_EQ(ReadFileBytes(F("copy")), big);
}

// Each of these calls must fail on the wrong kind of target or a missing parent, not just on a
// missing path.
TEST_F(FileOpsTest, DeleteCreateAndRemoveReportErrors) {
  EXPECT_FALSE(RemoveFile(P("missing")));
  WriteFileBytes(F("f"), "x");
  EXPECT_TRUE(RemoveFile(P("f")));
  EXPECT_FALSE(FileExists(P("f")));

  EXPECT_TRUE(MakeDirectory(P("d")));
  EXPECT_FALSE(MakeDirectory(P("d")));  // exists
  EXPECT_FALSE(MakeDirectory(P("no/parent")));
  EXPECT_FALSE(RemoveFile(P("d")));  // not a file
  WriteFileBytes(F("d/inside"), "x");
  EXPECT_FALSE(RemoveEmptyDirectory(P("d")));  // not empty
  EXPECT_TRUE(RemoveFile(P("d/inside")));
  EXPECT_TRUE(RemoveEmptyDirectory(P("d")));
  EXPECT_FALSE(FileExists(P("d")));
}

// The replace succeeds over an existing file. A second attempt fails once the source is gone and
// keeps the result.
TEST_F(FileOpsTest, ReplaceFileTakesTheDestinationsPlace) {
  WriteFileBytes(F("new"), "new");
  WriteFileBytes(F("old"), "old");
  EXPECT_TRUE(MoveFileReplacing(P("new"), P("old")));
  EXPECT_EQ(ReadFileBytes(F("old")), "new");
  EXPECT_FALSE(fs::exists(F("new")));
  EXPECT_FALSE(MoveFileReplacing(P("new"), P("old")));
  EXPECT_EQ(ReadFileBytes(F("old")), "new");
}

// Links are followed, so a link to a file counts as one. A link to a directory, a dangling link
// and a FIFO do not.
TEST_F(FileOpsTest, IsRegularFileTellsFilesFromEverythingElse) {
  WriteFileBytes(F("file"), "x");
  fs::create_directory(F("dir"));
  fs::create_symlink(F("file"), F("to-file"));
  fs::create_symlink(F("dir"), F("to-dir"));
  fs::create_symlink(F("missing"), F("dangling"));
  ASSERT_EQ(::mkfifo(F("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(IsRegularFile(P("file")));
  EXPECT_TRUE(IsRegularFile(P("to-file")));
  EXPECT_FALSE(IsRegularFile(P("dir")));
  EXPECT_FALSE(IsRegularFile(P("to-dir")));
  EXPECT_FALSE(IsRegularFile(P("dangling")));
  EXPECT_FALSE(IsRegularFile(P("fifo")));
  EXPECT_FALSE(IsRegularFile(P("missing")));
}

// Three writes, the last one empty, must leave exactly one entry: the state file, with no
// temporary beside it.
TEST_F(FileOpsTest, WriteFileAtomicallyReplacesAndLeavesNoTemporary) {
  EXPECT_TRUE(WriteFileAtomically(P("state"), "1\n"));
  EXPECT_EQ(ReadFileBytes(F("state")), "1\n");
  EXPECT_TRUE(WriteFileAtomically(P("state"), "22\n"));
  EXPECT_EQ(ReadFileBytes(F("state")), "22\n");
  EXPECT_TRUE(WriteFileAtomically(P("state"), ""));
  EXPECT_EQ(ReadFileBytes(F("state")), "");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Both failures must leave only the "taken" directory, with no temporary file beside it.
TEST_F(FileOpsTest, WriteFileAtomicallyFailsCleanly) {
  EXPECT_FALSE(WriteFileAtomically(P("no/such/dir/state"), "1"));
  fs::create_directory(F("taken"));
  WriteFileBytes(F("taken/inner"), "x");
  EXPECT_FALSE(WriteFileAtomically(P("taken"), "1"));  // a non-empty directory is there
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Every mode must set FD_CLOEXEC, so programs started later do not inherit the descriptor.
TEST_F(FileOpsTest, OpenedStreamsAreNotInheritedByStartedPrograms) {
  WriteFileBytes(F("f"), "x");
  for (const char* mode : {"rb", "ab", "wb"}) {
    const UniqueFile file = OpenFile(P("f"), mode);
    ASSERT_TRUE(file) << mode;
    const int flags = ::fcntl(::fileno(file.get()), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << mode;
  }
  EXPECT_FALSE(OpenFile(P("missing"), "rb"));
}

// Cut at the NUL, `a` would name file a and `b` would name file b. Every call must fail instead,
// and the checks at the end confirm that a and b are unchanged and c was never made.
TEST_F(FileOpsTest, PathWithANulNamesNoFile) {
  WriteFileBytes(F("a"), "a");
  WriteFileBytes(F("b"), "b");
  const std::u16string a = P("a") + std::u16string(u"\0/../b", 6);
  const std::u16string b = P("b") + std::u16string(u"\0x", 2);
  // NativePath gives an empty string for such a path.
  EXPECT_EQ(NativePath(a), "");
  EXPECT_FALSE(FileExists(a));
  EXPECT_FALSE(OpenFile(a, "rb"));
  EXPECT_FALSE(OpenFile(b, "wb"));
  EXPECT_FALSE(RemoveFile(a));
  EXPECT_FALSE(CopyFileTo(P("a"), b, false));
  EXPECT_FALSE(CopyFileTo(a, P("c"), false));
  EXPECT_FALSE(MoveFileNoReplace(P("a"), b));
  EXPECT_FALSE(MoveFileReplacing(P("a"), b));
  EXPECT_FALSE(SetFileAttributesNormal(a));
  EXPECT_FALSE(WriteFileAtomically(b, "new"));
  EXPECT_EQ(ReadFileBytes(F("a")), "a");
  EXPECT_EQ(ReadFileBytes(F("b")), "b");
  EXPECT_FALSE(fs::exists(F("c")));
}

// Appends UTF-16 characters to the ASCII directory part.
TEST_F(FileOpsTest, NonAsciiNamesReachTheFileSystemAsUtf8) {
  const std::u16string name = P("") + u"\u5B8B\u4F53.txt";
  {
    const UniqueFile file = OpenFile(name, "wb");
    ASSERT_TRUE(file);
  }
  // The name on disk must be the UTF-8 encoding of the UTF-16 name.
  EXPECT_TRUE(fs::exists(dir_.Path() / "\xE5\xAE\x8B\xE4\xBD\x93.txt"));
  EXPECT_TRUE(FileExists(name));
}

}  // namespace
}  // namespace launcher::platform
