/*
 * Gives the end-to-end tests their process and file helpers: starting programs, waiting for them
 * with a timeout, and building a temporary installation with its configuration files. Spawn is the
 * one place a child is made: it forks, then in the child sets output, mount namespace, group,
 * user, process limit, input, environment and directory, in that order, before it execs.
 * RunProgram, StartProgram, Installation::Start and StartPatcher all go through Spawn.
 * RunningProcess owns a child's pid until Wait reaps it or the destructor kills it. Installation
 * writes its text files as UTF-16LE with a byte-order mark, and UpdateLogLines decodes that form
 * again.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/signed_lists.h"
#include "support/test_support.h"
#include "text/text.h"

#ifndef WINE_PROGRAM
// The Wine command used when the build names none.
#define WINE_PROGRAM "wine"
#endif

namespace launcher::e2e {

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the trailing XXXXXX in the buffer itself, so the returned path is the directory
// it created; a failure throws instead of returning a pattern.
fs::path MakeTempDirectory(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // Readable by nginx's worker whatever user it runs as.
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return pattern;
}

// The Windows programs run under Wine, the others as they are.
std::vector<std::string> CommandFor(std::vector<std::string> argv) {
  // argv must not be empty. "a.exe" (five characters) gets Wine in front; a bare ".exe" does not.
  const std::string& program = argv.front();
  if (ProgramsRunUnderWine() && program.size() > 4 &&
      program.compare(program.size() - 4, 4, ".exe") == 0) {
    // Wine becomes the program, and the Windows program becomes its first argument.
    argv.insert(argv.begin(), WINE_PROGRAM);
  }
  return argv;
}

// Starts `argv` with its output going to `outputPath`; extra environment set.
pid_t Spawn(const std::vector<std::string>& programArgv, const fs::path& outputPath,
            const std::map<std::string, std::string>& environment, const fs::path& directory = {},
            const SpawnOptions& options = {}) {
  const std::vector<std::string> argv = CommandFor(programArgv);
  // The parent returns at once with the child's pid; everything below runs only in the child.
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  // If the output file cannot be opened, the child keeps the test's own standard output and error.
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    ::dup2(options.standardOutput >= 0 ? options.standardOutput : out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
  }
  // This has to run before the user changes, since it needs root. Making "/" recursively private
  // keeps the bind mount inside the new namespace. Any failing step exits with 124.
  if (options.trustStore &&
      (::unshare(CLONE_NEWNS) != 0 ||
       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount(options.trustStore->c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)) {
    ::_exit(124);
  }
  // The user first (the limit is then the new user's own), the limit last.
  if (options.group && (::setgroups(0, nullptr) != 0 || ::setgid(*options.group) != 0)) {
    ::_exit(125);
  }
  // The group goes first: once the process runs as another user, it may no longer change its
  // groups.
  if (options.user && ::setuid(*options.user) != 0) {
    ::_exit(125);
  }
  if (options.processLimit) {
    // The hard limit equals the soft one, so the program cannot raise it again.
    const rlimit limit{*options.processLimit, *options.processLimit};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
      ::_exit(125);
    }
  }
  // With input from /dev/null, a program that reads its input gets end of file instead of waiting
  // on the test's terminal.
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, STDIN_FILENO);
  // Overwrite is on, so given values replace inherited ones; every other variable is inherited.
  for (const auto& [name, value] : environment) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
    ::_exit(126);
  }
  // The pointers stay valid because argv outlives the exec. The array needs the null at its end.
  std::vector<char*> words;
  for (const auto& word : argv) {
    words.push_back(const_cast<char*>(word.c_str()));
  }
  words.push_back(nullptr);
  ::execv(words[0], words.data());
  ::_exit(127);
}

// Polls every 10 ms without blocking. At the deadline it kills the child, reaps it and returns -1.
int WaitFor(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Trailing carriage returns are dropped, so CRLF text from Windows programs compares equal to
// plain lines. A last line without a newline is still kept; empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The byte-order mark comes first. UpdateLogLines skips those two bytes when reading a file of
// this form.
std::string Utf16LeFile(std::u16string_view text) {
  return testing::Utf16Le(u"\uFEFF") + testing::Utf16Le(text);
}

// A path a Windows program recorded ("Z:\tmp\x") as this machine's ("/tmp/x").
std::string HostPath(std::string path) {
  // Only drive Z: is translated: "z:\run\a" becomes "/run/a", and any other text comes back
  // unchanged.
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
    path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
  }
  return path;
}

// The file name of a program in an installation: Windows programs keep their
// ".exe".
std::string ProgramName(const std::string& stem) {
  return ProgramsRunUnderWine() ? stem + ".exe" : stem;
}

}  // namespace

// Decided when the tests are built, not at run time.
bool ProgramsRunUnderWine() {
#ifdef WINDOWS_PROGRAMS
  return true;
#else
  return false;
#endif
}

std::string ProgramPath(const fs::path& path) {
  // Slashes are kept: "/tmp/i" becomes "Z:/tmp/i". WaitForStartedPatchers turns them into
  // backslashes itself.
  return ProgramsRunUnderWine() ? "Z:" + path.string() : path.string();
}

fs::path WindowsPublishProgram() {
#ifdef WINDOWS_PUBLISH_PROGRAM
  return WINDOWS_PUBLISH_PROGRAM;
#else
  return {};
#endif
}

// The path macros come from the build.
fs::path LauncherProgram() {
  return LAUNCHER_PROGRAM;
}
fs::path PublishProgram() {
  return PUBLISH_PROGRAM;
}
fs::path DemoPatcherProgram() {
  return DEMO_PATCHER_PROGRAM;
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Parent directories are made first; any old content is replaced. Write errors are not reported.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output,
               std::chrono::seconds timeout,
               const std::map<std::string, std::string>& environment) {
  // Each run gets its own directory for its output, which is removed once the output has been
  // read.
  const fs::path log = MakeTempDirectory("run") / "output";
  // The output is read only after the child is reaped, so it is complete unless the timeout killed
  // the child.
  const int code = WaitFor(Spawn(argv, log, environment), timeout);
  if (output != nullptr)
    *output = ReadFile(log);
  fs::remove_all(log.parent_path());
  return code;
}

RunningProcess::~RunningProcess() {
  // A child never waited for, and not moved away, is killed and reaped, so no test leaves it
  // running.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(other.pid_), output_(std::move(other.output_)) {
  // With the source's pid set to -1, only one object kills the child.
  other.pid_ = -1;
}

void RunningProcess::Signal(int number) const {
  ::kill(pid_, number);
}

void RunningProcess::Close(const std::string& image) const {
  if (!ProgramsRunUnderWine()) {
    Signal(SIGTERM);
    return;
  }
  // taskkill names the process by its Windows id: the program is the one
  // process of its image name in the test.
  std::string output;
  // Runs without /F, so the program is asked to close rather than ended. A nonzero exit records a
  // test failure but lets the test go on.
  const int code = RunProgram({WINE_PROGRAM, "taskkill", "/IM", image}, &output);
  if (code != 0) {
    ADD_FAILURE() << "taskkill: " << output;
  }
}

RunningProcess StartProgram(const std::vector<std::string>& argv, const fs::path& output) {
  return RunningProcess(Spawn(argv, output, {}), output);
}

int RunningProcess::Wait(std::chrono::seconds timeout) {
  const int code = WaitFor(pid_, timeout);
  // Cleared even after a timeout: WaitFor has already killed and reaped the child.
  pid_ = -1;
  return code;
}

std::string RunningProcess::Output() const {
  return ReadFile(output_);
}

Installation::Installation(Programs programs) : root_(MakeTempDirectory("install")) {
  // The directories come first, because copy_file does not create the parents of its target.
  fs::create_directories(Launcher());
  fs::create_directories(Config());
  fs::create_directories(Patcher() / "server");
  fs::create_directories(RuntimeDir());
  if (programs == Programs::kCopied) {
    fs::copy_file(LauncherProgram(), Launcher() / ProgramName("launcher"));
    fs::copy_file(DemoPatcherProgram(), Patcher() / "patcher.exe");
  }
  std::u16string table;
  // Writes 47 entries, 0 to 46, each like "7 E7" and ending in CRLF.
  for (int entry = 0; entry <= 46; ++entry) {
    table += Widen(std::to_string(entry)) + u" E" + Widen(std::to_string(entry)) + u"\r\n";
  }
  WriteFile(Launcher() / "stringtab.txt", Utf16LeFile(table));
}

Installation::~Installation() {
  std::error_code ignored;
  // Errors are swallowed, so the destructor never throws.
  fs::remove_all(root_, ignored);
}

fs::path Installation::LauncherFile() const {
  return Launcher() / ProgramName("launcher");
}

void Installation::UseServer(const std::string& baseUrl) {
  UseServerTable("test", {{"test", baseUrl}});
}

void Installation::UseServerTable(const std::string& chosen,
                                  const std::vector<std::pair<std::string, std::string>>& servers) {
  // update.cfg names the chosen server. Each table line holds the quoted name and base URL, for
  // example "a" "b".
  WriteFile(Config() / "update.cfg", Utf16LeFile(u"UpdateServerSelect " + Widen(chosen) + u"\r\n"));
  std::u16string table;
  for (const auto& [name, baseUrl] : servers) {
    table += u"\"" + Widen(name) + u"\" \"" + Widen(baseUrl) + u"\"\r\n";
  }
  WriteFile(Patcher() / "server/updateserver.txt", Utf16LeFile(table));
}

void Installation::SetInstalledVersion(int version) {
  // Plain ASCII with CRLF, not UTF-16.
  WriteFile(Config() / "version.sw", std::to_string(version) + "\r\n");
}

RunningProcess Installation::Start(const std::vector<std::string>& words,
                                   const std::map<std::string, std::string>& environment,
                                   const SpawnOptions& options) const {
  std::vector<std::string> argv{(Launcher() / ProgramName("launcher")).string()};
  argv.insert(argv.end(), words.begin(), words.end());
  // Defaults the caller's environment can override, because it is copied over them afterwards.
  std::map<std::string, std::string> env{
      {"LAUNCHER_UI", "plain"},
      {"XDG_RUNTIME_DIR", RuntimeDir().string()},
      {"DEMO_PATCHER_RECORD", ProgramPath(root_ / "patcher-starts.txt")},
  };
  for (const auto& [name, value] : environment)
    env[name] = value;
  // The counter spans every installation in the process, so each start writes to its own output
  // file.
  static int runs = 0;
  const fs::path output = root_ / ("launcher-output-" + std::to_string(++runs) + ".txt");
  // Started from elsewhere: the launcher must find its files by itself.
  return RunningProcess(Spawn(argv, output, env, root_, options), output);
}

int Installation::Run(const std::vector<std::string>& words, std::string* output,
                      const std::map<std::string, std::string>& environment,
                      const SpawnOptions& options) const {
  RunningProcess launcher = Start(words, environment, options);
  const int code = launcher.Wait();
  if (output != nullptr)
    *output = launcher.Output();
  return code;
}

void Installation::GiveTo(uid_t user, gid_t group) const {
  const auto give = [&](const fs::path& path) {
    // lchown changes a symlink itself, not its target. The first failure throws, leaving the rest
    // unchanged.
    if (::lchown(path.c_str(), user, group) != 0) {
      throw std::runtime_error("cannot hand " + path.string() + " over");
    }
  };
  give(root_);
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    give(entry.path());
  }
}

void Installation::WaitForStartedPatchers() const {
  // The patchers a launcher started: Wine processes (their command line is
  // the Windows one) of this installation's patcher.exe that the test did not
  // start itself. They were made before the launcher ended.
  std::string root = ProgramPath(root_);
  // Under Wine the command line holds the Windows form, such as "Z:\tmp\install-ab".
  std::replace(root.begin(), root.end(), '/', '\\');
  const auto running = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // A process gone since the listing reads as empty and is skipped.
      const std::string cmdline = ReadFile(entry.path() / "cmdline");
      if (cmdline.find(root) == std::string::npos ||
          cmdline.find("patcher.exe") == std::string::npos) {
        continue;
      }
      const std::string status = ReadFile(entry.path() / "stat");
      // The name in parentheses may hold spaces or ')', so parsing starts after the last ')': %*c
      // skips the state, then the parent pid is read. Patchers whose parent is the test itself are
      // left out.
      const std::size_t close = status.rfind(')');
      int parent = 0;
      if (close != std::string::npos &&
          std::sscanf(status.c_str() + close + 1, " %*c %d", &parent) == 1 &&
          parent != ::getpid()) {
        return true;
      }
    }
    return false;
  };
  // Waits at most 1000 steps of 10 ms, about 10 s, and returns whether or not the patchers have
  // ended.
  for (int step = 0; step < 1000 && running(); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunningProcess Installation::StartPatcher(std::chrono::milliseconds hold) const {
  static int starts = 0;
  // A counter separate from the launcher's names the patcher output files.
  const fs::path output = root_ / ("patcher-output-" + std::to_string(++starts) + ".txt");
  RunningProcess patcher(Spawn({(Patcher() / "patcher.exe").string()}, output,
                               {{"XDG_RUNTIME_DIR", RuntimeDir().string()},
                                {"DEMO_PATCHER_HOLD_MS", std::to_string(hold.count())},
                                {"DEMO_PATCHER_RECORD", ProgramPath(root_ / "patcher-starts.txt")}},
                               Patcher()),
                         output);
  // Held once it has said so.
  for (int step = 0; step < 500 && ReadFile(output).empty(); ++step) {
    // Waits up to 500 steps of 10 ms, about 5 s, for the patcher's first output. It returns even
    // if none has come.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return patcher;
}

std::vector<std::string> Installation::UpdateLogLines() const {
  const std::string bytes = ReadFile(Config() / "update.log");
  std::u16string text;
  // Starting at 2 skips the byte-order mark. Bytes 'A', 0 make u'A'; a lone trailing byte is
  // dropped.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return Lines(Utf16ToUtf8(text));
}

std::vector<std::string> Installation::PatcherStarts() const {
  if (ProgramsRunUnderWine()) {
    WaitForStartedPatchers();
  }
  std::vector<std::string> starts = Lines(ReadFile(root_ / "patcher-starts.txt"));
  // "arguments|directory", the directory as this machine names it.
  for (auto& start : starts) {
    // Only the first '|' splits; the arguments and the bar stay as written, and a line without a
    // bar is unchanged.
    const std::size_t bar = start.find('|');
    if (bar != std::string::npos) {
      start = start.substr(0, bar + 1) + HostPath(start.substr(bar + 1));
    }
  }
  return starts;
}

std::map<std::string, std::string> Installation::PatcherFiles() const {
  // The installation's own files are removed, so only what an update wrote remains.
  auto tree = TreeContents(Patcher());
  tree.erase("patcher.exe");
  tree.erase("server/updateserver.txt");
  tree.erase("server/pid.ini");
  return tree;
}

bool PublishRelease(const fs::path& server, const fs::path& tree,
                    const std::map<std::string, std::string>& files, std::string* output,
                    const std::vector<std::string>& options) {
  // Files already in the tree stay, so a release carries everything written there so far.
  for (const auto& [path, content] : files) {
    WriteFile(tree / path, content);
  }
  std::vector<std::string> command{PublishProgram().string(),
                                   "release",
                                   "--server",
                                   server.string(),
                                   "--key",
                                   testing::TestPrivateKeyPath().string(),
                                   "--tree",
                                   tree.string()};
  // The extra options come after the fixed arguments. Success means only exit code 0.
  command.insert(command.end(), options.begin(), options.end());
  return RunProgram(command, output) == 0;
}

std::map<std::string, std::string> TreeContents(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map instead of an exception from the iterator.
  if (!fs::exists(root))
    return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Keys are relative to root, such as "server/updateserver.txt". Directories themselves are
      // left out.
      files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

}  // namespace launcher::e2e
