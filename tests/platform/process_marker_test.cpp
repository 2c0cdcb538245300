/*
 * Tests ProcessMarker, a named marker file whose lock only one Create holds at a time, within one
 * process and across forked ones. Holding ends with the object or with a killed process, and
 * IsHeld probes without making the file. An exec'd child inherits no lock, a link planted at the
 * path is not followed, and PathFor falls back to /tmp plus the uid when XDG_RUNTIME_DIR is unset
 * or empty. Fixture tests point that variable at their own temporary directory.
 */
#include "platform/process_marker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

// Puts XDG_RUNTIME_DIR where the test wants it and restores it afterwards.
class RuntimeDirOverride {
 public:
  // Saves the old value first so the destructor restores the environment exactly; a null value
  // unsets the variable.
  explicit RuntimeDirOverride(const char* value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
      previous_ = old;
    }
    if (value != nullptr) {
      ::setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDirOverride() {
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeDirOverride(const RuntimeDirOverride&) = delete;
  RuntimeDirOverride& operator=(const RuntimeDirOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A name no other test process uses at the same time.
std::string UniqueName(const char* what) {
  // The pid in the name keeps test processes running at once from sharing one marker.
  return std::string("TarnholtTest") + what + std::to_string(::getpid());
}

// Runs `child` in a forked process and gives its exit status (or -1).
template <typename Child>
int ExitStatusOfChild(Child child) {
  // The child hands child()'s int to _exit, which keeps only the low 8 bits and skips the exit
  // handlers, so the lambdas return just 0 or 1.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(child());
  }
  int status = 0;
  // A failed fork, a failed wait or a child ended by a signal all give -1, which no exit status
  // equals.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

class ProcessMarkerTest : public ::testing::Test {
 protected:
  testing::TempDir runtimeDir_;
  // Members start in declaration order, so the directory exists before the variable points at it.
  // The override is destroyed first, restoring the variable before the directory goes.
  RuntimeDirOverride override_{runtimeDir_.Path().c_str()};
  std::string name_ = UniqueName("Marker");
};

TEST_F(ProcessMarkerTest, HeldForTheObjectsLifetimeOnly) {
  {
    const ProcessMarker first = ProcessMarker::Create(name_);
    EXPECT_TRUE(first.Holds());
    EXPECT_FALSE(first.AlreadyExists());
    EXPECT_TRUE(ProcessMarker::IsHeld(name_));

    const ProcessMarker second = ProcessMarker::Create(name_);
    // Even in the same process, a second Create on a held name gets no lock and reports the marker
    // as existing.
    EXPECT_TRUE(second.AlreadyExists());
    EXPECT_FALSE(second.Holds());
  }
  EXPECT_FALSE(ProcessMarker::IsHeld(name_));
  const ProcessMarker again = ProcessMarker::Create(name_);
  EXPECT_TRUE(again.Holds());
  EXPECT_FALSE(again.AlreadyExists());
}

TEST_F(ProcessMarkerTest, MovedMarkerKeepsTheLock) {
  ProcessMarker first = ProcessMarker::Create(name_);
  // The lock moves with the object: the new one holds it and the marker still reads as held.
  ProcessMarker moved = std::move(first);
  EXPECT_TRUE(moved.Holds());
  EXPECT_TRUE(ProcessMarker::IsHeld(name_));
}

TEST_F(ProcessMarkerTest, ProbingNeverCreatesTheMarkerFile) {
  EXPECT_FALSE(ProcessMarker::IsHeld(name_));
  // IsHeld on a name never created must not leave a file behind.
  EXPECT_FALSE(fs::exists(ProcessMarker::PathFor(name_)));
}

TEST_F(ProcessMarkerTest, SecondProcessSeesAlreadyExists) {
  const std::string name = name_;
  {
    const ProcessMarker held = ProcessMarker::Create(name);
    ASSERT_TRUE(held.Holds());
    // The forked child sees the parent's lock as someone else's: the name already exists, and the
    // child cannot hold it.
    EXPECT_EQ(ExitStatusOfChild([&name] {
                const ProcessMarker other = ProcessMarker::Create(name);
                return other.AlreadyExists() && !other.Holds() && ProcessMarker::IsHeld(name) ? 0
                                                                                              : 1;
              }),
              0);
  }
  // Released: the next process gets it.
  EXPECT_EQ(ExitStatusOfChild([&name] {
              const ProcessMarker other = ProcessMarker::Create(name);
              return other.Holds() && !other.AlreadyExists() ? 0 : 1;
            }),
            0);
}

TEST_F(ProcessMarkerTest, LockDiesWithAKilledProcess) {
  // The child reports over this pipe once Create has run, so the parent never checks before the
  // lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string name = name_;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const ProcessMarker held = ProcessMarker::Create(name);
    const char ok = held.Holds() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Waits for the SIGKILL below without ever ending on its own, so no destructor runs in the
    // child.
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  EXPECT_TRUE(ProcessMarker::IsHeld(name));
  EXPECT_TRUE(ProcessMarker::Create(name).AlreadyExists());

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The marker file is still there, but nobody holds it any more.
  EXPECT_TRUE(fs::exists(ProcessMarker::PathFor(name)));
  // SIGKILL ran no destructor, so only the process's end released the lock the file still carries.
  EXPECT_FALSE(ProcessMarker::IsHeld(name));
  const ProcessMarker next = ProcessMarker::Create(name);
  EXPECT_TRUE(next.Holds());
}

// A program the launcher starts (the patcher) must not keep the launcher's
// marker alive after the launcher has ended.
TEST_F(ProcessMarkerTest, StartedProgramDoesNotInheritTheLock) {
  std::optional<ProcessMarker> held = ProcessMarker::Create(name_);
  ASSERT_TRUE(held->Holds());
  int execed[2];
  // With O_CLOEXEC, the exec closes the child's write end, so the read below sees end of file only
  // once sleep is running (or the child has exited).
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(execed[1]);
  char byte = 0;
  EXPECT_EQ(::read(execed[0], &byte, 1), 0);  // end of file: the child has exec'd
  ::close(execed[0]);

  // Releasing while the exec'd child still runs: IsHeld being false shows the child holds no copy
  // of the lock.
  held.reset();
  EXPECT_FALSE(ProcessMarker::IsHeld(name_));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ProcessMarkerTest, NeverFollowsAPlantedLink) {
  const fs::path target = runtimeDir_.Path() / "victim";
  testing::WriteFileBytes(target, "keep");
  // A link at the marker's own path points at an ordinary file elsewhere in the directory.
  fs::create_symlink(target, ProcessMarker::PathFor(name_));
  const ProcessMarker marker = ProcessMarker::Create(name_);
  EXPECT_FALSE(marker.Holds());
  EXPECT_FALSE(ProcessMarker::IsHeld(name_));
  // Create refuses to hold the marker, and the file behind the link keeps its bytes.
  EXPECT_EQ(testing::ReadFileBytes(target), "keep");
}

TEST(ProcessMarkerPathTest, LivesInTheRuntimeDirectoryWhenSet) {
  const testing::TempDir dir;
  const RuntimeDirOverride override(dir.Path().c_str());
  const std::string name = UniqueName("Runtime");
  EXPECT_EQ(ProcessMarker::PathFor(name), dir.Path().string() + "/" + name);
  const ProcessMarker marker = ProcessMarker::Create(name);
  EXPECT_TRUE(marker.Holds());
  EXPECT_TRUE(fs::exists(dir.Path() / name));
}

TEST(ProcessMarkerPathTest, FallsBackToTmpWithTheUidWhenUnsetOrEmpty) {
  // Both an unset variable and an empty one must take the same /tmp path.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const RuntimeDirOverride override(value);
    const std::string name = UniqueName("Fallback");
    const std::string expected = "/tmp/" + name + "-" + std::to_string(::getuid());
    EXPECT_EQ(ProcessMarker::PathFor(name), expected);
    {
      const ProcessMarker marker = ProcessMarker::Create(name);
      EXPECT_TRUE(marker.Holds());
      EXPECT_TRUE(fs::exists(expected));
      EXPECT_TRUE(ProcessMarker::IsHeld(name));
    }
    EXPECT_FALSE(ProcessMarker::IsHeld(name));
    // The fallback file lies in /tmp, outside any temporary directory, so the test removes it
    // itself.
    fs::remove(expected);
  }
}

}  // namespace
}  // namespace launcher::platform
