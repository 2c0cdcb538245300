#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher::e2e {

// The programs under test, as the build placed them: this build's own, or
// (in the tests built with WINDOWS_PROGRAMS) the Windows build's launcher.exe
// and demo-patcher.exe, run under Wine. The servers' releases are published
// by this build's patch-publish in both.
std::filesystem::path LauncherProgram();
std::filesystem::path PublishProgram();
std::filesystem::path DemoPatcherProgram();
// The Windows build's patch-publish.exe; empty where there is none.
std::filesystem::path WindowsPublishProgram();

// Whether the launcher and the demo patcher are Windows programs run under
// Wine.
bool ProgramsRunUnderWine();
// A path of this machine as the programs under test name it: as it stands,
// or under Wine on drive Z: (the machine's root).
std::string ProgramPath(const std::filesystem::path& path);

// How a started program's process differs from the test's own.
struct SpawnOptions {
  // Standard output goes to this descriptor (standard error still goes to the
  // output file); -1: both go to the output file.
  int standardOutput = -1;
  // The user and group it runs as; by default the test's own.
  std::optional<uid_t> user;
  std::optional<gid_t> group;
  // Its RLIMIT_NPROC (soft and hard): 0 lets it start no thread and no process.
  std::optional<rlim_t> processLimit;
  // The certificates it trusts: this directory takes the place of the
  // system's store (/etc/ssl/certs) in a mount namespace of the process's own
  // (needs root), so that it trusts a test's authority while nothing outside
  // the process, and nothing in the program, changes.
  std::optional<std::filesystem::path> trustStore;
};

// Runs a program to its end; its standard output and error go to `output`.
// `environment` is set on top of the test's own.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::seconds timeout = std::chrono::seconds(120),
               const std::map<std::string, std::string>& environment = {});

// A process of the test started in the background.
class RunningProcess {
 public:
  RunningProcess(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  ~RunningProcess();
  RunningProcess(RunningProcess&& other) noexcept;
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int number) const;
  // Asks the program to close the way its system does: SIGTERM; under Wine
  // WM_CLOSE to the windows of the Windows program named `image` (`taskkill`
  // without /F).
  void Close(const std::string& image = "launcher.exe") const;
  // Waits for the end; the exit code, or 128 + signal. Kills it after `timeout`.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(120));
  std::string Output() const;

 private:
  pid_t pid_;
  std::filesystem::path output_;
};

// Starts a program in the background (a Windows one under Wine); its standard
// output and error go to `output`.
RunningProcess StartProgram(const std::vector<std::string>& argv,
                            const std::filesystem::path& output);

// An installation in a temporary directory: launcher/ with a copy of the
// launcher program and a string table whose entry N reads "E<N>", config/,
// and patcher/ with the demo patcher as "patcher.exe". Without the programs
// (for tests that run the engine by other means) only the directories and
// the string table are made.
class Installation {
 public:
  enum class Programs { kCopied, kNone };
  explicit Installation(Programs programs = Programs::kCopied);
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Launcher() const { return root_ / "launcher"; }
  // The launcher's program file in launcher/.
  std::filesystem::path LauncherFile() const;
  std::filesystem::path Config() const { return root_ / "config/patcher"; }
  std::filesystem::path Patcher() const { return root_ / "patcher"; }
  // Where the process markers of this installation's programs live.
  std::filesystem::path RuntimeDir() const { return root_ / "run"; }

  // Points the installation at a server (update.cfg and updateserver.txt).
  void UseServer(const std::string& baseUrl);
  // A server table of (name, base URL) in order, `chosen` chosen.
  void UseServerTable(const std::string& chosen,
                      const std::vector<std::pair<std::string, std::string>>& servers);
  void SetInstalledVersion(int version);

  // Starts the launcher in plain mode with `words` after the program.
  RunningProcess Start(const std::vector<std::string>& words = {},
                       const std::map<std::string, std::string>& environment = {},
                       const SpawnOptions& options = {}) const;
  // Starts the demo patcher as a running patcher: it holds the patcher's
  // marker for `hold`; returns once the marker is held.
  RunningProcess StartPatcher(std::chrono::milliseconds hold) const;
  // Runs it to its end; the exit code.
  int Run(const std::vector<std::string>& words = {}, std::string* output = nullptr,
          const std::map<std::string, std::string>& environment = {},
          const SpawnOptions& options = {}) const;
  // Hands the whole installation to another user, for a launcher run as that
  // user.
  void GiveTo(uid_t user, gid_t group) const;

  // The files of the patcher tree with their contents, without the demo
  // patcher and the server settings the installation was made with.
  std::map<std::string, std::string> PatcherFiles() const;
  // The update log's lines, time stamps included (UTF-8).
  std::vector<std::string> UpdateLogLines() const;
  // The lines that the demo patcher recorded ("arguments|directory"). Under
  // Wine, once the patchers the launchers started have ended (the shell
  // starts one and returns at once).
  std::vector<std::string> PatcherStarts() const;

 private:
  void WaitForStartedPatchers() const;

  std::filesystem::path root_;
};

// Writes `files` (relative path -> content) into `tree` and publishes them
// with patch-publish, signed with the test key, as the next version of the
// server tree `server`, with the tool's options `options` added. False when
// the tool failed; `output` gets what it said.
bool PublishRelease(const std::filesystem::path& server, const std::filesystem::path& tree,
                    const std::map<std::string, std::string>& files, std::string* output,
                    const std::vector<std::string>& options = {});

// All regular files under `root` with their contents, by relative path.
std::map<std::string, std::string> TreeContents(const std::filesystem::path& root);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace launcher::e2e
