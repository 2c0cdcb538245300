#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/status_display.h"

#include "support/logs.h"

namespace launcher::testing {

// A clock whose time moves only when the code under test sleeps (or the test
// advances it). Safe to share between threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint32_t startTick = 0) : tick_(startTick) {}
  std::uint32_t TickCount() override { return tick_.load(); }
  void Sleep(std::uint32_t milliseconds) override;
  LocalTime Now() override;

  void Advance(std::uint32_t milliseconds) { tick_ += milliseconds; }
  void SetLocalTime(const LocalTime& time);
  std::vector<std::uint32_t> Sleeps() const;
  std::uint64_t TotalSlept() const;

 private:
  std::atomic<std::uint32_t> tick_;
  mutable std::mutex mutex_;
  LocalTime now_{2007, 3, 5, 9, 4, 7};
  std::vector<std::uint32_t> sleeps_;
};

// Records every value shown, in order, as "status: ...", "status2: ...",
// "upper: N", "lower: N".
class RecordingDisplay final : public StatusDisplay {
 public:
  using StatusDisplay::StatusDisplay;
  std::vector<std::string> Events() const;
  // Forgets the events so far (the values shown stay).
  void Clear();
  std::u16string StatusText() const;
  std::u16string SecondStatusText() const;
  std::int32_t UpperProgress() const;
  std::int32_t LowerProgress() const;

 protected:
  void ShowStatusText(std::u16string_view text) override;
  void ShowSecondStatusText(std::u16string_view text) override;
  void ShowUpperProgress(std::int32_t percent) override;
  void ShowLowerProgress(std::int32_t percent) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::u16string status_, second_;
  std::int32_t upper_ = 0, lower_ = 0;
};

// A fresh installation in a temporary directory: root/launcher, root/config/
// patcher and root/patcher. By default root/launcher is the working directory
// for the object's lifetime, as for the launcher program; the update engine
// needs no working directory (Enter::kNothing), so several can live at once.
class TempInstallation {
 public:
  enum class Enter { kLauncherDirectory, kNothing };
  explicit TempInstallation(Enter enter = Enter::kLauncherDirectory);
  ~TempInstallation();
  TempInstallation(const TempInstallation&) = delete;
  TempInstallation& operator=(const TempInstallation&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Launcher() const { return root_ / "launcher"; }

 private:
  std::filesystem::path root_;
  bool entered_;
  std::filesystem::path previousDirectory_;
};

// The logs of a TempInstallation, as seen from its launcher directory.
LogPaths InstallationLogs();

// A fresh temporary directory, removed with the object.
// A new, empty directory of a random name under the system's temporary folder,
// left for the caller to remove. (A name from the process id alone may be a
// dead process's leftover: ids come round again.)
std::filesystem::path MakeTempDirectory();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFileBytes(const std::filesystem::path& path);
// Every regular file below `root` with its bytes, by relative path.
std::map<std::string, std::string> TreeOf(const std::filesystem::path& root);
void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes);
// `size` bytes of a fixed random stream (incompressible content).
std::string RandomBytes(std::size_t size, unsigned seed);
// `size` bytes that differ at every offset modulo a prime, so a copy shifted
// by any offset shows.
std::string PatternBytes(std::size_t size);
// UTF-16LE bytes of `text` (no byte-order mark).
std::string Utf16Le(std::u16string_view text);
// POSIX only: runs `body` in a forked child process, for limits (RLIMIT_FSIZE, say) that
// must not touch the test process, and returns what it returned. The child
// must end by itself with status 0; a failure of that is reported.
std::string RunInChild(const std::function<std::string()>& body);
// POSIX only: RunInChild with the child's files unable to grow past `limit`
// bytes: a write beyond fails with EFBIG, as one on a full disk fails, instead
// of ending the child.
std::string RunInChildWithFileLimit(std::uint64_t limit, const std::function<std::string()>& body);
// Sets the environment variable `name` (UTF-8) to `value`, or removes it
// when there is none: setenv/unsetenv, SetEnvironmentVariableW on Windows.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value);
// A path as UTF-8 text with "/" separators, on every system (a Windows path's
// string() is in the ANSI code page, with backslashes).
std::string GenericUtf8(const std::filesystem::path& path);
// Narrow view of UTF-16 text for assertion messages.
std::string Narrow(std::u16string_view text);

// POSIX only: things outside any installation to point links at: a read-only file and a
// folder whose files carry names the launcher itself gives its files (a
// partial packed file and its record, a delta, an unpack temporary, a staged
// copy). Changes() lists every difference from how they began (content,
// mode, existence, anything added), so that a test can show that nothing
// outside changed through a link.
class OutsideThings {
 public:
  OutsideThings();
  OutsideThings(const OutsideThings&) = delete;
  OutsideThings& operator=(const OutsideThings&) = delete;

  std::filesystem::path File() const { return dir_.Path() / "precious.txt"; }
  std::filesystem::path Folder() const { return dir_.Path() / "folder"; }
  std::vector<std::string> Changes() const;

 private:
  // Relative path -> its kind, permissions and content.
  std::map<std::string, std::string> Snapshot() const;

  TempDir dir_;
  std::map<std::string, std::string> before_;
};

// One zstd frame that declares `size` bytes of content and holds `held` of
// them (all, by default) as run-length blocks of `byte`: four bytes for each
// 128 KiB, so a small delta that makes a large result. One that holds fewer
// than it declares is refused once its blocks run out.
std::string RunLengthFrame(std::uint64_t size, char byte, std::optional<std::uint64_t> held = {});

// Whether memory figures mean anything in this build: a sanitizer's own
// memory (shadow, quarantine) swamps them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif

// Whether a forked child may start threads in this build: ThreadSanitizer
// cannot follow the threads of a child forked from a process that has some.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadsInForkedChildren = false;
#else
inline constexpr bool kThreadsInForkedChildren = true;
#endif

// POSIX only: runs `body` in a forked child (as RunInChild) and returns how far the
// child's resident memory rose above what it held when `body` began, at its
// highest, in bytes (the peak as the kernel records it, VmHWM).
std::uint64_t PeakMemoryGrowth(const std::function<void()>& body);

}  // namespace launcher::testing
