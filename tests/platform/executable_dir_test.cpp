/*
 * Tests that ExecutablePath matches /proc/self/exe, that DirectoryOfPath cuts at the last slash or
 * backslash, and that the working-directory functions move to and report the right place. A guard
 * restores the working directory after each test, and one test forks so a child can change its own
 * directory freely.
 */
#include "platform/executable_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_ops.h"
#include "support/test_support.h"
#include "text/text.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

// Puts the working directory back whatever the test did to it.
class KeepWorkingDirectory {
 public:
  // Saves the current directory at construction and returns to it on destruction. The error_code
  // overload keeps the destructor from throwing if that directory is gone.
  KeepWorkingDirectory() : saved_(fs::current_path()) {}
  ~KeepWorkingDirectory() {
    std::error_code ignored;
    fs::current_path(saved_, ignored);
  }
  // Not copyable, so only one guard restores a saved directory.
  KeepWorkingDirectory(const KeepWorkingDirectory&) = delete;
  KeepWorkingDirectory& operator=(const KeepWorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

TEST(ExecutablePathTest, IsTheRunningProgram) {
  const std::u16string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), u'/');
  EXPECT_EQ(fs::path(Utf16ToUtf8(path)), fs::read_symlink("/proc/self/exe"));
}

struct DirectoryCase {
  const char16_t* path;
  const char16_t* directory;
};

class DirectoryOfPathTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryOfPathTest, CutsAtTheLastSeparator) {
  const auto& c = GetParam();
  EXPECT_EQ(DirectoryOfPath(c.path), c.directory) << testing::Narrow(c.path);
}

// Whichever separator comes last wins. A root-level name gives an empty string, a trailing
// separator is dropped, and a name with no separator comes back whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryOfPathTest,
    ::testing::Values(DirectoryCase{u"/opt/game/launcher/launcher", u"/opt/game/launcher"},
                      DirectoryCase{u"C:\\Game\\launcher.exe", u"C:\\Game"},
                      DirectoryCase{u"/a/b\\c", u"/a/b"}, DirectoryCase{u"/a\\b/c", u"/a\\b"},
                      DirectoryCase{u"/launcher", u""}, DirectoryCase{u"dir/", u"dir"},
                      DirectoryCase{u"launcher", u"launcher"}, DirectoryCase{u"", u""}));

TEST(WorkingDirectoryTest, BecomesTheExecutablesDirectoryFromAnywhere) {
  const KeepWorkingDirectory keep;
  const testing::TempDir elsewhere;
  fs::current_path(elsewhere.Path());
  // Starting from an unrelated temporary directory proves the change does not depend on where the
  // process was.
  ASSERT_TRUE(SetWorkingDirectoryToExecutable());
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::current_path(), exe.parent_path());
  // relative paths now resolve beside the executable
  EXPECT_TRUE(FileExists(Utf8ToUtf16(exe.filename().string())));
  EXPECT_EQ(WorkingDirectory(), Utf8ToUtf16(exe.parent_path().string()));
}

TEST(WorkingDirectoryTest, ChildStartedElsewhereFindsFilesBesideItself) {
  const KeepWorkingDirectory keep;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const std::string name = exe.filename().string();
  // The child changes its own directory to "/" and leaves the parent's directory alone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A relative "proc/self/exe" would resolve only if the directory had stayed "/". The child
    // uses _exit so the test framework's teardown does not run twice.
    const bool ok = ::chdir("/") == 0 && SetWorkingDirectoryToExecutable() &&
                    FileExists(Utf8ToUtf16(name)) && !FileExists(u"proc/self/exe");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // The child's exit status carries its result.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkingDirectoryTest, SetAndGetRoundTripNonAsciiNames) {
  const KeepWorkingDirectory keep;
  const testing::TempDir base;
  // Uses a directory name with multi-byte UTF-8 characters to check the UTF-16 round trip.
  const fs::path target = base.Path() / "\xE5\xAE\x8B\xE4\xBD\x93 game";
  fs::create_directory(target);
  const std::u16string wide = Utf8ToUtf16(target.string());
  ASSERT_TRUE(ChangeWorkingDirectory(wide));
  EXPECT_EQ(fs::current_path(), target);
  EXPECT_EQ(WorkingDirectory(), wide);
  // A failed change must leave the working directory where it was.
  EXPECT_FALSE(ChangeWorkingDirectory(wide + u"/missing"));
  EXPECT_EQ(WorkingDirectory(), wide);
}

}  // namespace
}  // namespace launcher::platform
