// The update engine end to end, the launcher program run as a player runs it
// (plain mode, nginx on loopback, lists made by patch-publish), against the
// same work done by stock tools in the same run:
//
//   (a) an up-to-date run: launcher start to patcher start, against the fixed
//       pauses on that path;
//   (b) "FullCheck" of an unchanged tree, less its fixed pauses, against
//       `zstd -3 --no-check` and `md5sum` over the same files;
//   (c) an incremental update 1 -> 2 (5% of the files changed): the bytes of
//       packed files requested from the server (from nginx's access log)
//       against the changed files' packed sizes, and the wall time less the
//       fixed pauses against curl + zstd -d + zstd -3 + md5sum.
//
// The tree (about 400 files / 120 MB: binaries, random data, text, nested
// directories, non-ASCII names) is generated from a fixed seed. Every figure
// is taken with warm page caches; engine and tools take turns in each round.
//
//   engine_bench [rounds=5] [megabytes=120] [files=400]
//
//   engine_bench hostile: (d) what a hostile server makes the launcher hold,
//       with 1 and 16 transfers: its peak memory and the most it keeps on
//       disk ahead of the entry it handles, against deltas that declare or
//       make a 480 MiB result and delta bodies of 700 MiB, beside zstd
//       applying such a delta and curl fetching such bodies; and what delta
//       probes that a server never answers cost the update.
//
// ENGINE_BENCH_WINDOWS_BIN=DIR (the bin/ of a Windows build) measures its
// launcher.exe too, under Wine, in the same rounds (run under
// scripts/with-wine): each ratio is then given for both builds, and the
// Windows build's against the Linux build's.
//
// ENGINE_BENCH_LAUNCHER_PREFIX="strace -f -o F" (words split at spaces) runs
// every launcher under that command, to see where its time goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "support/nginx_server.h"
#include "support/test_support.h"
#include "text/text.h"

extern char** environ;

namespace launcher::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The fixed pauses the launcher sleeps on each measured path (start to the
// patcher's start): the probe for a running patcher, the pause after the
// version check's result, the pause before the hand-off.
constexpr double kProbePause = 0.030;
constexpr double kResultPause = 0.300;
constexpr double kBeforeHandOff = 0.200;
constexpr double kUpToDatePauses = kProbePause + kResultPause + kBeforeHandOff;
constexpr double kFullCheckPauses = kProbePause + kBeforeHandOff;
constexpr double kIncrementalPauses = kProbePause + kResultPause + kBeforeHandOff;

// Goals.
constexpr double kUpToDateSlack = 0.150;
constexpr double kFullCheckRatio = 1.2;
constexpr double kIncrementalRatio = 1.5;
// The Windows build under Wine against the Linux build, ratio for ratio.
constexpr double kWineRatio = 1.5;

// Ends the benchmark (the work directory and nginx are cleaned up on the way).
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// `head` followed by `tail`: a command and its file arguments.
std::vector<std::string> Command(std::vector<std::string> head,
                                 const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A directory that nginx's worker can read whatever user it runs as.
fs::path MakeWorkDirectory() {
  std::string pattern = (fs::temp_directory_path() / "engine-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    Fail("mkdtemp failed");
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return pattern;
}

// Removes the work directory on every way out of Main.
class WorkDirectory {
 public:
  WorkDirectory() : path_(MakeWorkDirectory()) {}
  ~WorkDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------
// Child processes.

struct SpawnOptions {
  fs::path output = "/dev/null";                   // standard output and error
  fs::path directory;                              // working directory; empty: ours
  std::map<std::string, std::string> environment;  // set on top of ours
};

class SpawnActions {
 public:
  SpawnActions() {
    if (::posix_spawn_file_actions_init(&actions_) != 0)
      Fail("posix_spawn_file_actions_init");
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Starts `argv` (looked up in PATH when it has no "/"); the child's pid.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  SpawnActions actions;
  const std::string output = options.output.string();
  const std::string directory = options.directory.string();
  if (::posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      ::posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.Get(), STDOUT_FILENO, STDERR_FILENO) != 0 ||
      (!directory.empty() &&
       ::posix_spawn_file_actions_addchdir_np(actions.Get(), directory.c_str()) != 0)) {
    Fail("cannot prepare the start of " + argv.front());
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (options.environment.count(text.substr(0, text.find('='))) == 0) {
      environment.push_back(text);
    }
  }
  for (const auto& [name, value] : options.environment)
    environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& word : words)
    args.push_back(word.data());
  args.push_back(nullptr);
  pid_t child = -1;
  if (::posix_spawnp(&child, args[0], actions.Get(), nullptr, args.data(), envp.data()) != 0) {
    Fail("cannot start " + argv.front());
  }
  return child;
}

// Waits for the end of `child`; its exit code, or 128 + signal. Its CPU time
// (user + system) goes to `cpuSeconds` and its peak resident memory to
// `peakKilobytes` when given.
int WaitExit(pid_t child, double* cpuSeconds = nullptr, long* peakKilobytes = nullptr) {
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) {
    Fail("wait4 failed");
  }
  if (cpuSeconds != nullptr) {
    *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  if (peakKilobytes != nullptr) {
    *peakKilobytes = usage.ru_maxrss;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Timing {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};

// Runs a stock tool to its end and times it. A failure ends the benchmark,
// with the tool's output shown.
Timing TimeTool(const std::vector<std::string>& argv, const fs::path& scratch,
                const fs::path& output = {}) {
  SpawnOptions options;
  const fs::path log = scratch / "tool-output.txt";
  options.output = output.empty() ? log : output;
  const auto start = Steady::now();
  Timing timing;
  const int code = WaitExit(Spawn(argv, options), &timing.cpu);
  timing.wall = SecondsSince(start);
  if (code != 0) {
    Fail(argv.front() + " ended with " + std::to_string(code) + ": " +
         (output.empty() ? ReadFile(log) : std::string()));
  }
  return timing;
}

// ---------------------------------------------------------------------------
// Server, lists and installations.

void Publish(const fs::path& server, const fs::path& tree, const fs::path& scratch) {
  TimeTool({PUBLISH_PROGRAM, "release", "--server", server.string(), "--key", TEST_PRIVATE_KEY,
            "--tree", tree.string()},
           scratch);
}

// The body entries of a signed list: first token, path completed with the
// remembered directory (still encoded, "./" first).
std::vector<std::pair<std::string, std::string>> ListEntries(const fs::path& list) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream in(ReadFile(list));
  std::string remembered;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line == "-----BEGIN SORVANE SIGNATURE-----")
      break;
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    std::string first;
    std::string path;
    if (!(words >> first >> path))
      continue;
    std::string completed;
    if (path[0] == '/') {
      completed = "." + path;
      remembered = completed.substr(0, completed.rfind('/') + 1);
    } else {
      completed = remembered + path;
    }
    entries.emplace_back(first, completed);
  }
  return entries;
}

// A build of the launcher and the demo patcher: this one's, or a Windows
// build's run under Wine.
struct Programs {
  std::string name;
  fs::path launcher;
  fs::path patcher;
  bool underWine = false;

  std::string LauncherFile() const { return underWine ? "launcher.exe" : "launcher"; }
  // A path of this machine as the programs name it.
  std::string PathFor(const fs::path& path) const {
    return underWine ? "Z:" + path.string() : path.string();
  }
};

class Installation {
 public:
  Installation(const fs::path& root, const std::string& serverUrl, const Programs& programs)
      : root_(root), programs_(programs) {
    fs::create_directories(root_ / "launcher");
    fs::create_directories(root_ / "config/patcher");
    fs::create_directories(root_ / "patcher/server");
    fs::create_directories(root_ / "run");
    fs::copy_file(programs_.launcher, root_ / "launcher" / programs_.LauncherFile());
    fs::copy_file(programs_.patcher, root_ / "patcher/patcher.exe");
    std::u16string table = u"\uFEFF";
    for (int entry = 0; entry <= 46; ++entry) {
      table += Widen(std::to_string(entry)) + u" E" + Widen(std::to_string(entry)) + u"\r\n";
    }
    WriteFile(root_ / "launcher/stringtab.txt", ToUtf16LeBytes(table));
    WriteFile(root_ / "config/patcher/update.cfg",
              ToUtf16LeBytes(u"\uFEFFUpdateServerSelect bench\r\n"));
    WriteFile(root_ / "patcher/server/updateserver.txt",
              ToUtf16LeBytes(u"\uFEFF\"bench\" \"" + Widen(serverUrl) + u"\"\r\n"));
  }

  fs::path Patcher() const { return root_ / "patcher"; }
  fs::path Config() const { return root_ / "config/patcher"; }

  void SetInstalledVersion(int version) const {
    WriteFile(Config() / "version.sw", std::to_string(version) + "\r\n");
  }

  struct Run {
    double toPatcher = 0;  // seconds from the launcher's start to the patcher's
    double toExit = 0;
    double cpu = 0;          // the launcher's CPU seconds (not its patcher's)
    long peakKilobytes = 0;  // the launcher's peak resident memory
  };

  // Runs the launcher in plain mode with `words` (and `environment` on top of
  // the bench's); fails unless it handed over.
  Run RunLauncher(const std::vector<std::string>& words,
                  const std::map<std::string, std::string>& environment = {}) const {
    const fs::path stamp = root_ / "patcher-started.txt";
    fs::remove(stamp);
    SpawnOptions options;
    options.directory = root_;
    options.environment = {{"LAUNCHER_UI", "plain"},
                           {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                           {"DEMO_PATCHER_STARTED_AT", programs_.PathFor(stamp)}};
    options.environment.insert(environment.begin(), environment.end());
    std::vector<std::string> argv;
    if (const char* prefix = std::getenv("ENGINE_BENCH_LAUNCHER_PREFIX")) {
      std::istringstream prefixWords(prefix);
      for (std::string word; prefixWords >> word;)
        argv.push_back(word);
    }
    if (programs_.underWine) {
      argv.push_back("wine");
    }
    argv.push_back((root_ / "launcher" / programs_.LauncherFile()).string());
    argv.insert(argv.end(), words.begin(), words.end());
    // The wall clock, which the patcher reads too (a Windows program's
    // monotonic clock has another start).
    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    const auto start = Steady::now();
    const pid_t child = Spawn(argv, options);
    Run run;
    const int code = WaitExit(child, &run.cpu, &run.peakKilobytes);
    run.toExit = SecondsSince(start);
    if (code != 0)
      Fail(programs_.name + ": the launcher ended with " + std::to_string(code));
    // The patcher was started 100 ms before the launcher ended; it writes its
    // stamp first thing.
    std::string text;
    for (int step = 0; step < 200 && (text = ReadFile(stamp)).find('\n') == std::string::npos;
         ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (text.find('\n') == std::string::npos) {
      Fail(programs_.name +
           ": the launcher did not start the patcher; last log line: " + LastLogLine());
    }
    const long long begin = static_cast<long long>(started.tv_sec) * 1000000000LL + started.tv_nsec;
    run.toPatcher = static_cast<double>(std::stoll(text) - begin) / 1e9;
    return run;
  }

  // The last line of the update log without its time stamp (UTF-8).
  std::string LastLogLine() const {
    const std::string bytes = ReadFile(Config() / "update.log");
    std::u16string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    std::string lines = Utf16ToUtf8(text);
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == '\r'))
      lines.pop_back();
    std::string last =
        lines.substr(lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1);
    // "YYYY/M/D HH:MM:SS" comes first.
    const std::size_t space = last.find(' ');
    if (space != std::string::npos && last.size() > space + 9)
      last = last.substr(space + 9);
    return last;
  }

 private:
  fs::path root_;
  const Programs& programs_;
};

// The access-log lines written since `from` lines.
std::vector<std::string> NewRequests(const testing::NginxServer& nginx, std::size_t from) {
  const auto all = nginx.AccessLog();
  return std::vector<std::string>(
      all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

struct Requests {
  std::size_t packedCount = 0;
  std::uint64_t packedBytes = 0;
  std::vector<std::string> packedPaths;  // as requested
  std::vector<std::string> others;       // request lines of everything else
};

Requests Classify(const std::vector<std::string>& lines) {
  Requests requests;
  for (const auto& line : lines) {
    // "GET /path HTTP/1.1|status|range|bytes"
    const std::size_t bar = line.rfind('|');
    const std::string request = line.substr(0, line.find('|'));
    const std::string path = request.substr(4, request.rfind(' ') - 4);
    if (path.rfind("/patcher/patcher/", 0) == 0) {
      ++requests.packedCount;
      requests.packedBytes += std::stoull(line.substr(bar + 1));
      requests.packedPaths.push_back(path);
    } else {
      requests.others.push_back(path);
    }
  }
  return requests;
}

std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words)
    joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// The first three fields of /proc/loadavg: how busy the machine was.
std::string LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void Expect(bool condition, const std::string& what) {
  if (!condition)
    Fail(what);
}

// ---------------------------------------------------------------------------
// `engine_bench hostile`: what a hostile server can make the launcher hold.

// The launcher's limits this part measures against.
constexpr std::uint64_t kBudgetAhead = 256ull << 20;  // the default fetch-ahead budget
constexpr long kMemoryGoalKilobytes = 200 * 1000;     // 200 MB
constexpr double kStallGoal = 5.0;                    // seconds six stalled probes may cost

// The bytes (by the blocks they take) of what the launcher holds on disk ahead
// of the entry it handles: the fetch-ahead folder and the delta scratch files.
std::uint64_t DiskAhead(const fs::path& config) {
  std::uint64_t bytes = 0;
  const auto count = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
  };
  std::error_code ignored;
  for (fs::directory_iterator it(config / "ahead", ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    count(it->path());
  }
  count(config / "delta.dat");
  count(config / "delta.out");
  return bytes;
}

// A loopback port that takes connections (the kernel completes them) and
// never answers: a server that stalls.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail("cannot open a silent listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

struct Held {
  double seconds = 0;           // launcher start -> patcher start
  long peakKilobytes = 0;       // the launcher's peak resident memory
  std::uint64_t diskAhead = 0;  // the most on disk ahead, polled every 2 ms
};

int HostileMain() {
  constexpr int kBigFiles = 6;
  constexpr int kSmallFiles = 7;
  constexpr std::size_t kBigSize = 8u << 20;
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  WorkDirectory work;
  const fs::path scratch = work.Path() / "scratch";
  fs::create_directories(scratch);

  // Version 2 changes eight bytes in the middle of each big file (so that
  // patch-publish serves a delta for it) and every small file.
  const fs::path tree1 = work.Path() / "tree-1";
  const fs::path tree2 = work.Path() / "tree-2";
  std::vector<std::string> names;
  for (int i = 0; i < kBigFiles + kSmallFiles; ++i) {
    const bool big = i < kBigFiles;
    const std::string name = (big ? "data/big" : "small") + std::to_string(i) + ".bin";
    const TreeFile planned{name, Kind::kRandom, big ? kBigSize : 3000,
                           static_cast<std::uint64_t>(100 + i)};
    std::string old = Content(planned);
    WriteFile(tree1 / name, old);
    if (big) {
      old.replace(old.size() / 2, 8, "changed!");
    } else {
      old = Content(TreeFile{name, Kind::kRandom, 3000, static_cast<std::uint64_t>(200 + i)});
    }
    WriteFile(tree2 / name, old);
    names.push_back(name);
  }
  const fs::path server = work.Path() / "server";
  Publish(server, tree1, scratch);
  Publish(server, tree2, scratch);
  const Programs linux{"launcher", LAUNCHER_PROGRAM, DEMO_PATCHER_PROGRAM, false};
  std::vector<fs::path> deltas;
  for (const auto& entry : fs::directory_iterator(server / "patcher/delta"))
    deltas.push_back(entry.path());
  Expect(deltas.size() == kBigFiles,
         "patch-publish served " + std::to_string(deltas.size()) + " deltas");
  std::map<fs::path, std::string> goodDeltas;
  for (const auto& path : deltas)
    goodDeltas[path] = ReadFile(path);

  testing::NginxServer nginx(server);
  SilentListener silent;
  testing::NginxServer stallingNginx(server, {},
                                     "    location /patcher/delta/ { proxy_pass http://127.0.0.1:" +
                                         std::to_string(silent.Port()) +
                                         "; proxy_read_timeout 300s; }");

  const auto serve = [&](const std::function<void(const fs::path&)>& each) {
    for (const auto& path : deltas) {
      fs::remove(path);
      each(path);
    }
  };
  const auto run = [&](const testing::NginxServer& from, int transfers) {
    const fs::path root = work.Path() / "install";
    fs::remove_all(root);
    const Installation installation(root, from.BaseUrl(), linux);
    fs::copy(tree1, installation.Patcher(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    installation.SetInstalledVersion(1);
    std::atomic<bool> done{false};
    Held held;
    std::thread watcher([&] {
      while (!done) {
        held.diskAhead = std::max(held.diskAhead, DiskAhead(installation.Config()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    Installation::Run launched;
    try {
      launched =
          installation.RunLauncher({}, {{"LAUNCHER_MAX_CONNECTIONS", std::to_string(transfers)}});
    } catch (...) {
      done = true;
      watcher.join();
      throw;
    }
    done = true;
    watcher.join();
    Expect(installation.LastLogLine() == "E41",
           "the update ended with " + installation.LastLogLine());
    for (const auto& name : names) {
      Expect(ReadFile(installation.Patcher() / name) == ReadFile(tree2 / name),
             "the update left " + name + " unlike version 2");
    }
    held.seconds = launched.toPatcher;
    held.peakKilobytes = launched.peakKilobytes;
    return held;
  };

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> serve;
    bool stalls = false;
  };
  const std::uint64_t huge = 480ull << 20;
  const Case cases[] = {
      {"right deltas", [&](const fs::path& path) { WriteFile(path, goodDeltas[path]); }},
      {"no deltas (404)", [](const fs::path&) {}},
      {"deltas declaring a 480 MiB result, holding 4 MiB",
       [&](const fs::path& path) {
         WriteFile(path, testing::RunLengthFrame(huge, 'd', 4u << 20));
       }},
      {"deltas making a 480 MiB result (wrong content)",
       [&](const fs::path& path) { WriteFile(path, testing::RunLengthFrame(huge, 'm')); }},
      {"delta bodies of 700 MiB",
       [](const fs::path& path) {
         WriteFile(path, "");
         fs::resize_file(path, 700ull << 20);  // sparse: nginx sends zeros
       }},
      {"delta probes that are never answered", [](const fs::path&) {}, true},
  };
  std::printf(
      "\n(d) hostile deltas: %d files of %zu MiB worth a delta, %d small ones; budget "
      "ahead %llu MiB\n",
      kBigFiles, kBigSize >> 20, kSmallFiles, static_cast<unsigned long long>(kBudgetAhead >> 20));
  std::printf("    %-50s %9s %9s %9s %12s\n", "case", "transfers", "seconds", "peak MB",
              "ahead MiB");
  bool memoryMet = true;
  bool diskMet = true;
  std::map<int, double> withoutDeltas;
  std::map<int, double> stalledCost;
  for (const Case& c : cases) {
    serve(c.serve);
    for (const int transfers : {1, 16}) {
      const Held held = run(c.stalls ? stallingNginx : nginx, transfers);
      std::printf("    %-50s %9d %9.2f %9.1f %12.1f\n", c.name, transfers, held.seconds,
                  static_cast<double>(held.peakKilobytes) / 1000.0,
                  static_cast<double>(held.diskAhead) / 1048576.0);
      std::fflush(stdout);
      memoryMet = memoryMet && held.peakKilobytes < kMemoryGoalKilobytes;
      // The entry handled may go past the budget by its own file: its delta's
      // result as declared, at most.
      diskMet = diskMet && held.diskAhead <= kBudgetAhead + huge;
      if (std::string(c.name).starts_with("no deltas"))
        withoutDeltas[transfers] = held.seconds;
      if (c.stalls)
        stalledCost[transfers] = held.seconds - withoutDeltas[transfers];
    }
  }

  // The same bombs through stock tools: zstd applying one result bomb to the
  // old file, curl fetching the six 700 MiB bodies.
  serve([&](const fs::path& path) { WriteFile(path, testing::RunLengthFrame(huge, 'm')); });
  const fs::path bomb = deltas.front();
  const std::string patchFrom = "--patch-from=" + (tree1 / names.front()).string();
  long zstdPeak = 0;
  {
    SpawnOptions options;
    options.output = scratch / "zstd-output.txt";
    Expect(WaitExit(Spawn({"zstd", "-d", "-q", "-f", "--memory=2048MB", patchFrom, "-c",
                           bomb.string(), "-o", "/dev/null"},
                          options),
                    nullptr, &zstdPeak) == 0,
           "zstd did not apply the result bomb: " + ReadFile(options.output));
  }
  serve([](const fs::path& path) {
    WriteFile(path, "");
    fs::resize_file(path, 700ull << 20);
  });
  std::vector<std::string> curl{"curl", "-s", "--fail"};
  for (const auto& path : deltas)
    curl.insert(curl.end(), {"-o", "/dev/null", nginx.Url(fs::relative(path, server).string())});
  long curlPeak = 0;
  const auto curlStart = Steady::now();
  Expect(WaitExit(Spawn(curl, SpawnOptions{}), nullptr, &curlPeak) == 0, "curl failed");
  const double curlSeconds = SecondsSince(curlStart);
  std::printf("    %-50s %9s %9s %9.1f\n", "zstd -d --patch-from of one 480 MiB result bomb", "",
              "", static_cast<double>(zstdPeak) / 1000.0);
  std::printf("    %-50s %9s %9.2f %9.1f %12.1f\n", "curl, the six 700 MiB bodies (to /dev/null)",
              "", curlSeconds, static_cast<double>(curlPeak) / 1000.0,
              static_cast<double>(6 * (700ull << 20)) / 1048576.0);
  std::printf("    %-50s %s\n", "peak memory under 200 MB in every run",
              memoryMet ? "met" : "MISSED");
  std::printf("    %-50s %s\n", "ahead at most the budget + one result",
              diskMet ? "met" : "MISSED");
  for (const auto& [transfers, cost] : stalledCost) {
    std::printf("    six stalled probes cost, %2d transfers: %.2f s   goal <= %.0f s: %s\n",
                transfers, cost, kStallGoal, cost <= kStallGoal ? "met" : "MISSED");
  }
  return 0;
}

// ---------------------------------------------------------------------------

int Main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "hostile")
    return HostileMain();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long megabytes = argc > 2 ? std::max(1L, std::atol(argv[2])) : 120;
  const long fileCount = argc > 3 ? std::max(20L, std::atol(argv[3])) : 400;
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");

  const std::string loadBefore = LoadAverage();
  WorkDirectory work;
  const fs::path scratch = work.Path() / "scratch";
  fs::create_directories(scratch);

  // Two releases: version 2 changes 5% of the files.
  auto plan = PlanTree(static_cast<std::size_t>(fileCount),
                       static_cast<std::size_t>(megabytes) * 1000 * 1000);
  const fs::path tree1 = work.Path() / "tree-1";
  const fs::path tree2 = work.Path() / "tree-2";
  std::printf("generating %zu files ...\n", plan.size());
  std::fflush(stdout);
  WriteTree(tree1, plan);
  const std::vector<TreeFile> changed = ChangeForNextRelease(plan);
  fs::copy(tree1, tree2, fs::copy_options::recursive);
  WriteTree(tree2, changed);
  std::uint64_t treeBytes = 0;
  std::uint64_t changedBytes = 0;
  for (const auto& file : plan)
    treeBytes += file.size;
  for (const auto& file : changed)
    changedBytes += file.size;

  const fs::path server = work.Path() / "server";
  std::printf("publishing versions 1 and 2 ...\n");
  std::fflush(stdout);
  Publish(server, tree1, scratch);
  Publish(server, tree2, scratch);

  // The changed files' packed sizes, two ways: the packed files the server
  // lists for them in the increment list, and `zstd -3 --no-check` of the
  // new contents.
  const auto increment = ListEntries(server / "patcher/v-1.inc");
  std::uint64_t listedPackedBytes = 0;
  for (const auto& [first, completed] : increment) {
    if (first[0] == '-')
      continue;
    listedPackedBytes += fs::file_size(server / "patcher/patcher" / completed.substr(2));
  }
  Expect(increment.size() == changed.size(), "v-1.inc lists " + std::to_string(increment.size()) +
                                                 " entries, " + std::to_string(changed.size()) +
                                                 " files changed");
  std::uint64_t zstdPackedBytes = 0;
  for (const auto& file : changed) {
    const fs::path packed = scratch / "one.zst";
    TimeTool({"zstd", "-3", "--no-check", "-q", "-f", "-c", (tree2 / fs::path(file.path)).string()},
             scratch, packed);
    zstdPackedBytes += fs::file_size(packed);
  }

  testing::NginxServer nginx(server);
  std::vector<std::string> allFiles2;
  std::vector<std::string> changedLive1;
  for (const auto& file : plan)
    allFiles2.push_back((tree2 / fs::path(file.path)).string());
  for (const auto& file : changed)
    changedLive1.push_back((tree1 / fs::path(file.path)).string());

  // The builds measured: this one, and a Windows build under Wine when given.
  std::vector<Programs> builds{{"launcher", LAUNCHER_PROGRAM, DEMO_PATCHER_PROGRAM, false}};
  if (const char* windows = std::getenv("ENGINE_BENCH_WINDOWS_BIN")) {
    builds.push_back({"launcher.exe (Wine)", fs::path(windows) / "launcher.exe",
                      fs::path(windows) / "demo-patcher.exe", true});
  }

  // Per build: (a) and (b) run on an installation at version 2, (c) on one at
  // version 1, restored after every round.
  struct Measured {
    std::unique_ptr<Installation> current;
    std::unique_ptr<Installation> older;
    std::vector<double> upToDate, fullCheck, fullCheckCpu, incremental, incrementalCpu;
    std::uint64_t requestedBytes = 0;
    std::size_t requestedCount = 0;
    bool bytesEqualEveryRound = true;
  };
  std::printf("laying out the installations ...\n");
  std::fflush(stdout);
  std::vector<Measured> measured(builds.size());
  for (std::size_t b = 0; b < builds.size(); ++b) {
    const std::string suffix = std::to_string(b);
    measured[b].current = std::make_unique<Installation>(
        work.Path() / ("install-current-" + suffix), nginx.BaseUrl(), builds[b]);
    fs::copy(tree2, measured[b].current->Patcher(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    measured[b].current->SetInstalledVersion(2);
    measured[b].older = std::make_unique<Installation>(work.Path() / ("install-older-" + suffix),
                                                       nginx.BaseUrl(), builds[b]);
    fs::copy(tree1, measured[b].older->Patcher(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> currentFiles;
  for (const auto& file : plan)
    currentFiles.push_back((measured[0].current->Patcher() / fs::path(file.path)).string());
  const auto restoreOlder = [&](const Installation& older) {
    for (const auto& file : changed) {
      fs::copy_file(tree1 / fs::path(file.path), older.Patcher() / fs::path(file.path),
                    fs::copy_options::overwrite_existing);
    }
    older.SetInstalledVersion(1);
  };

  // Warm caches: every file read once, the launchers and tools loaded once.
  TimeTool(Command({"md5sum"}, currentFiles), scratch);
  TimeTool(Command({"md5sum"}, allFiles2), scratch);
  TimeTool(Command({"md5sum"}, changedLive1), scratch);
  for (auto& m : measured) {
    restoreOlder(*m.older);
    (void)m.current->RunLauncher({});
  }

  // (a) Up to date.
  for (int round = 0; round < rounds + 2; ++round) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const Installation& current = *measured[b].current;
      const std::size_t before = nginx.AccessLog().size();
      const auto run = current.RunLauncher({});
      const Requests requests = Classify(NewRequests(nginx, before));
      Expect(requests.packedCount == 0 && requests.others.size() == 2,
             builds[b].name + ": up-to-date run fetched: " + Join(requests.others));
      Expect(current.LastLogLine() == "E41",
             builds[b].name + ": up-to-date run ended with " + current.LastLogLine());
      measured[b].upToDate.push_back(run.toPatcher);
    }
  }

  // (b) Full check of the unchanged tree, and the stock tools over the same
  // files, taking turns.
  std::vector<double> md5Full, zstdFull, zstdFullTwo, floorCpuFull;
  for (int round = 0; round < rounds; ++round) {
    const auto tools = [&] {
      const Timing md5 = TimeTool(Command({"md5sum"}, currentFiles), scratch, "/dev/null");
      const Timing zstd = TimeTool(Command({"zstd", "-3", "--no-check", "-q", "-c"}, currentFiles),
                                   scratch, "/dev/null");
      md5Full.push_back(md5.wall);
      zstdFull.push_back(zstd.wall);
      floorCpuFull.push_back(md5.cpu + zstd.cpu);
      // The launcher packs with two zstd workers; the command's default is one.
      zstdFullTwo.push_back(
          TimeTool(Command({"zstd", "-3", "--no-check", "-T2", "-q", "-c"}, currentFiles), scratch,
                   "/dev/null")
              .wall);
    };
    if (round % 2 == 1)
      tools();
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const Installation& current = *measured[b].current;
      const std::size_t before = nginx.AccessLog().size();
      const auto run = current.RunLauncher({"FullCheck"});
      const Requests requests = Classify(NewRequests(nginx, before));
      Expect(requests.packedCount == 0, builds[b].name +
                                            ": full check of an unchanged tree fetched " +
                                            std::to_string(requests.packedCount) +
                                            " packed files: " + Join(requests.packedPaths));
      Expect(current.LastLogLine() == "E30",
             builds[b].name + ": full check ended with " + current.LastLogLine());
      Expect(ReadFile(current.Config() / "version.sw") == "2\r\n",
             builds[b].name + ": full check left another version");
      measured[b].fullCheck.push_back(run.toPatcher);
      measured[b].fullCheckCpu.push_back(run.cpu);
    }
    if (round % 2 == 0)
      tools();
  }

  // (c) Incremental update 1 -> 2, and the same work by stock tools.
  std::vector<double> floorCpuIncremental;
  std::vector<double> curlTimes, unzstdTimes, zstdLive, md5Live;
  for (int round = 0; round < rounds; ++round) {
    const auto engine = [&](std::size_t b) {
      Measured& m = measured[b];
      restoreOlder(*m.older);
      const std::size_t before = nginx.AccessLog().size();
      const auto run = m.older->RunLauncher({});
      const Requests requests = Classify(NewRequests(nginx, before));
      Expect(m.older->LastLogLine() == "E41",
             builds[b].name + ": incremental update ended with " + m.older->LastLogLine());
      Expect(ReadFile(m.older->Config() / "version.sw") == "2\r\n",
             builds[b].name + ": the update left another version");
      for (const auto& file : changed) {
        Expect(ReadFile(m.older->Patcher() / fs::path(file.path)) ==
                   ReadFile(tree2 / fs::path(file.path)),
               builds[b].name + ": the update left " + file.path + " unlike version 2");
      }
      m.incremental.push_back(run.toPatcher);
      m.incrementalCpu.push_back(run.cpu);
      m.requestedBytes = requests.packedBytes;
      m.requestedCount = requests.packedCount;
      m.bytesEqualEveryRound = m.bytesEqualEveryRound && requests.packedBytes == listedPackedBytes;
    };
    const auto tools = [&] {
      // The same packed files in one curl process (one connection).
      const fs::path downloads = scratch / "downloads";
      const fs::path unpacked = scratch / "unpacked";
      fs::remove_all(downloads);
      fs::remove_all(unpacked);
      fs::create_directories(downloads);
      fs::create_directories(unpacked);
      std::vector<std::string> curl{"curl", "-s", "--fail", "--path-as-is"};
      std::vector<std::string> packed;
      for (const auto& [first, completed] : increment) {
        if (first[0] == '-')
          continue;
        const std::string name = (downloads / (std::to_string(packed.size()) + ".zst")).string();
        curl.insert(curl.end(), {"-o", name, nginx.Url("patcher/patcher/" + completed)});
        packed.push_back(name);
      }
      const Timing fetch = TimeTool(curl, scratch);
      const Timing unpack = TimeTool(
          Command({"zstd", "-d", "-q", "-f", "--output-dir-flat", unpacked.string()}, packed),
          scratch);
      const Timing pack = TimeTool(Command({"zstd", "-3", "--no-check", "-q", "-c"}, changedLive1),
                                   scratch, "/dev/null");
      const Timing digest = TimeTool(Command({"md5sum"}, changedLive1), scratch, "/dev/null");
      curlTimes.push_back(fetch.wall);
      unzstdTimes.push_back(unpack.wall);
      zstdLive.push_back(pack.wall);
      md5Live.push_back(digest.wall);
      floorCpuIncremental.push_back(fetch.cpu + unpack.cpu + pack.cpu + digest.cpu);
      std::uint64_t fetched = 0;
      for (const auto& name : packed)
        fetched += fs::file_size(name);
      Expect(fetched == listedPackedBytes, "curl fetched another amount than the listed sizes");
    };
    if (round % 2 == 1)
      tools();
    for (std::size_t b = 0; b < builds.size(); ++b)
      engine(b);
    if (round % 2 == 0)
      tools();
  }

  // ---- The table.
  std::printf("\ntree: %zu files, %.1f MB; version 2 changes %zu files, %.1f MB\n", plan.size(),
              static_cast<double>(treeBytes) / 1e6, changed.size(),
              static_cast<double>(changedBytes) / 1e6);
  std::printf("load average before / after: %s / %s\n", loadBefore.c_str(), LoadAverage().c_str());
  std::printf("medians of %d rounds (a: %d runs), warm page cache, nginx on loopback\n", rounds,
              rounds + 2);
  const double bMd5 = Median(md5Full);
  const double bZstd = Median(zstdFull);
  const double bFloor = bMd5 + bZstd;
  const double cCurl = Median(curlTimes);
  const double cUnzstd = Median(unzstdTimes);
  const double cZstd = Median(zstdLive);
  const double cMd5 = Median(md5Live);
  const double cFloor = cCurl + cUnzstd + cZstd + cMd5;
  std::vector<double> fullCheckRatios, incrementalRatios;
  for (std::size_t b = 0; b < builds.size(); ++b) {
    const Measured& m = measured[b];
    std::printf("\n==== %s\n\n", builds[b].name.c_str());
    const double aMedian = Median(m.upToDate);
    const double aOver = aMedian - kUpToDatePauses;
    std::printf("(a) up to date: launcher start -> patcher start\n");
    std::printf("    %-44s %9.1f ms   (min %.1f, max %.1f)\n", "launcher", aMedian * 1e3,
                *std::min_element(m.upToDate.begin(), m.upToDate.end()) * 1e3,
                *std::max_element(m.upToDate.begin(), m.upToDate.end()) * 1e3);
    std::printf("    %-44s %9.1f ms\n", "fixed pauses (30 + 300 + 200)", kUpToDatePauses * 1e3);
    std::printf("    %-44s %9.1f ms   goal <= %.0f ms: %s\n\n", "over the pauses", aOver * 1e3,
                kUpToDateSlack * 1e3, aOver <= kUpToDateSlack ? "met" : "MISSED");

    const double bEngine = Median(m.fullCheck) - kFullCheckPauses;
    fullCheckRatios.push_back(bEngine / bFloor);
    std::printf("(b) FullCheck of an unchanged tree (%zu files)\n", plan.size());
    std::printf("    %-44s %9.1f ms\n", "launcher, start -> patcher start",
                Median(m.fullCheck) * 1e3);
    std::printf("    %-44s %9.1f ms\n", "  less fixed pauses (30 + 200)", bEngine * 1e3);
    std::printf("    %-44s %9.1f ms\n", "  launcher CPU time (user + system)",
                Median(m.fullCheckCpu) * 1e3);
    std::printf("    %-44s %9.1f ms\n", "md5sum FILES", bMd5 * 1e3);
    std::printf("    %-44s %9.1f ms\n", "zstd -3 --no-check -c FILES >/dev/null", bZstd * 1e3);
    std::printf("    %-44s %9.1f ms\n", "floor: zstd + md5sum", bFloor * 1e3);
    std::printf("    %-44s %9.2f      goal <= %.1f: %s\n", "launcher / floor", bEngine / bFloor,
                kFullCheckRatio, bEngine / bFloor <= kFullCheckRatio ? "met" : "MISSED");
    std::printf("    %-44s %9.2f\n", "launcher / zstd alone", bEngine / bZstd);
    std::printf("    %-44s %9.1f ms   (for comparison: the launcher's worker count)\n",
                "zstd -3 --no-check -T2 -c FILES >/dev/null", Median(zstdFullTwo) * 1e3);
    std::printf("    %-44s %9.2f\n", "launcher / (zstd -T2 + md5sum)",
                bEngine / (Median(zstdFullTwo) + bMd5));
    std::printf("    %-44s %9.2f\n", "launcher / md5sum alone", bEngine / bMd5);
    std::printf("    %-44s %9.2f      (CPU %.1f ms against %.1f ms)\n\n",
                "CPU time: launcher / floor", Median(m.fullCheckCpu) / Median(floorCpuFull),
                Median(m.fullCheckCpu) * 1e3, Median(floorCpuFull) * 1e3);

    const double cEngine = Median(m.incremental) - kIncrementalPauses;
    incrementalRatios.push_back(cEngine / cFloor);
    std::printf("(c) incremental update 1 -> 2 (%zu of %zu files)\n", changed.size(), plan.size());
    std::printf("    %-44s %9zu\n", "packed files requested", m.requestedCount);
    std::printf("    %-44s %9llu bytes\n", "bytes requested (nginx access log)",
                static_cast<unsigned long long>(m.requestedBytes));
    std::printf("    %-44s %9llu bytes\n", "packed sizes listed in v-1.inc",
                static_cast<unsigned long long>(listedPackedBytes));
    std::printf("    %-44s %9llu bytes\n", "zstd -3 --no-check of the new files",
                static_cast<unsigned long long>(zstdPackedBytes));
    const bool exact = m.bytesEqualEveryRound && m.requestedBytes == zstdPackedBytes &&
                       m.requestedCount == changed.size();
    std::printf("    %-44s %9s\n", "exact in every round", exact ? "met" : "MISSED");
    std::printf("    %-44s %9.1f ms\n", "launcher, start -> patcher start",
                Median(m.incremental) * 1e3);
    std::printf("    %-44s %9.1f ms\n", "  less fixed pauses (30 + 300 + 200)", cEngine * 1e3);
    std::printf("    %-44s %9.1f ms\n", "  launcher CPU time (user + system)",
                Median(m.incrementalCpu) * 1e3);
    std::printf("    %-44s %9.1f ms\n", "curl, the same packed files, one process", cCurl * 1e3);
    std::printf("    %-44s %9.1f ms\n", "zstd -d of them", cUnzstd * 1e3);
    std::printf("    %-44s %9.1f ms\n", "zstd -3 --no-check of the listed live files", cZstd * 1e3);
    std::printf("    %-44s %9.1f ms\n", "md5sum of the listed live files", cMd5 * 1e3);
    std::printf("    %-44s %9.1f ms\n", "floor: the four together", cFloor * 1e3);
    std::printf("    %-44s %9.2f      goal <= %.1f: %s\n", "launcher / floor", cEngine / cFloor,
                kIncrementalRatio, cEngine / cFloor <= kIncrementalRatio ? "met" : "MISSED");
    std::printf("    %-44s %9.2f      (CPU %.1f ms against %.1f ms)\n",
                "CPU time: launcher / floor",
                Median(m.incrementalCpu) / Median(floorCpuIncremental),
                Median(m.incrementalCpu) * 1e3, Median(floorCpuIncremental) * 1e3);
  }
  if (builds.size() > 1) {
    std::printf("\n==== %s against %s (ratios to the same stock tools)\n", builds[1].name.c_str(),
                builds[0].name.c_str());
    const double full = fullCheckRatios[1] / fullCheckRatios[0];
    const double incremental = incrementalRatios[1] / incrementalRatios[0];
    std::printf("    %-44s %9.2f      goal <= %.1f: %s\n", "(b) full check ratio, Wine / Linux",
                full, kWineRatio, full <= kWineRatio ? "met" : "MISSED");
    std::printf("    %-44s %9.2f      goal <= %.1f: %s\n", "(c) incremental ratio, Wine / Linux",
                incremental, kWineRatio, incremental <= kWineRatio ? "met" : "MISSED");
  }
  return 0;
}

}  // namespace
}  // namespace launcher::bench

int main(int argc, char** argv) {
  try {
    return launcher::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "engine_bench: %s\n", error.what());
    return 1;
  }
}
