// fault_inject: runs a program under ptrace and counts the file-changing
// system calls that it (every thread, every child) makes below a root
// directory; it can kill the program's process group at the K-th call of a
// kind, before that call runs, or make the K-th call (or every call from the
// K-th on) fail with an errno without running it.
//
//   fault_inject --root DIR [--report FILE] [--log FILE] [--timeout SECONDS]
//                [--kill KIND:K] [--fail KIND:K:ERRNO] [--fail-from KIND:K:ERRNO]
//                -- PROGRAM [ARGUMENT...]
//
// A kind is the name of a system call: write, pwrite64, writev, pwritev,
// pwritev2, ftruncate, fallocate, fsync, fdatasync, open, creat, openat,
// openat2, rename, renameat, renameat2, link, linkat, unlink, unlinkat, rmdir,
// mkdir, mkdirat, truncate. Calls on a descriptor are judged by what
// /proc/<tid>/fd/<fd> names, calls on paths by their path arguments (resolved
// against the thread's working directory or the directory descriptor, then
// normalised without following links); the opens only when they create,
// truncate or open for writing. ERRNO is one of ENOSPC, EIO, EACCES, EPERM,
// EROFS.
//
// Only the traced calls stop the program: a seccomp filter hands exactly
// those to the tracer (SECCOMP_RET_TRACE) and lets every other call run at
// full speed. Wrappers that reach the kernel another way (stdio, syscall())
// are seen all the same, which an LD_PRELOAD shim would miss.
//
// The report (default: standard error) holds one line per fired rule as it
// fires and the counts at the end, tab-separated:
//   kill  KIND  K  PATH...             fail  KIND  K  ERRNO  PATH...
//   count KIND  N                      end   exit CODE | signal N | timeout
// The log (--log) holds every counted call: "call KIND K PATH...". Paths are
// relative to the root. The exit status is the program's (128 + N when a
// signal N ended it), 124 after the time-out, 125 when tracing failed.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#if !defined(__x86_64__)
#error "fault_inject reads x86-64 registers"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kToolFailure = 125;
constexpr int kTimedOut = 124;

// Where a traced call's target is found among its arguments.
enum class Target : std::uint8_t {
  kFd,        // argument 0 is a descriptor
  kPath,      // path arguments, see the dirfd/path indexes
  kOpenFlags  // a path that counts only with writing flags
};

// One traced system call. `dirfd` is the argument index of the directory
// descriptor of each path (-1: relative to the working directory).
struct Kind {
  const char* name;
  long number;
  Target target;
  int dirfd[2];
  int path[2];  // -1: no second path
  int flags;    // argument index of the open flags; -1: creat (always), -2: openat2
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"write", SYS_write, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"pwrite64", SYS_pwrite64, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"writev", SYS_writev, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"pwritev", SYS_pwritev, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"pwritev2", SYS_pwritev2, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"ftruncate", SYS_ftruncate, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"fallocate", SYS_fallocate, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"fsync", SYS_fsync, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"fdatasync", SYS_fdatasync, Target::kFd, {-1, -1}, {-1, -1}, 0},
      {"open", SYS_open, Target::kOpenFlags, {-1, -1}, {0, -1}, 1},
      {"creat", SYS_creat, Target::kOpenFlags, {-1, -1}, {0, -1}, -1},
      {"openat", SYS_openat, Target::kOpenFlags, {0, -1}, {1, -1}, 2},
      {"openat2", SYS_openat2, Target::kOpenFlags, {0, -1}, {1, -1}, -2},
      {"rename", SYS_rename, Target::kPath, {-1, -1}, {0, 1}, 0},
      {"renameat", SYS_renameat, Target::kPath, {0, 2}, {1, 3}, 0},
      {"renameat2", SYS_renameat2, Target::kPath, {0, 2}, {1, 3}, 0},
      {"link", SYS_link, Target::kPath, {-1, -1}, {0, 1}, 0},
      {"linkat", SYS_linkat, Target::kPath, {0, 2}, {1, 3}, 0},
      {"unlink", SYS_unlink, Target::kPath, {-1, -1}, {0, -1}, 0},
      {"unlinkat", SYS_unlinkat, Target::kPath, {0, -1}, {1, -1}, 0},
      {"rmdir", SYS_rmdir, Target::kPath, {-1, -1}, {0, -1}, 0},
      {"mkdir", SYS_mkdir, Target::kPath, {-1, -1}, {0, -1}, 0},
      {"mkdirat", SYS_mkdirat, Target::kPath, {0, -1}, {1, -1}, 0},
      {"truncate", SYS_truncate, Target::kPath, {-1, -1}, {0, -1}, 0},
  };
  return kinds;
}

const Kind* FindKind(std::string_view name) {
  for (const Kind& kind : Kinds()) {
    if (name == kind.name) {
      return &kind;
    }
  }
  return nullptr;
}

const Kind* KindOfNumber(long number) {
  for (const Kind& kind : Kinds()) {
    if (kind.number == number) {
      return &kind;
    }
  }
  return nullptr;
}

constexpr std::uint32_t kWritingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

struct ErrorName {
  const char* name;
  int number;
};
constexpr ErrorName kErrors[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EACCES", EACCES}, {"EPERM", EPERM}, {"EROFS", EROFS},
};

const char* ErrorText(int number) {
  for (const auto& error : kErrors) {
    if (error.number == number) {
      return error.name;
    }
  }
  return "?";
}

enum class Action : std::uint8_t { kKill, kFailOnce, kFailFrom };

struct Rule {
  const Kind* kind = nullptr;
  std::uint64_t at = 0;  // 1-based call number of that kind
  Action action = Action::kKill;
  int error = 0;
};

// --- The seccomp filter: a tiny assembler with forward labels.

class FilterBuilder {
 public:
  void Load(std::uint32_t offset) { Add(BPF_LD | BPF_W | BPF_ABS, offset); }
  void Return(std::uint32_t value) { Add(BPF_RET | BPF_K, value); }
  // Jumps to `label` when (A == k) [or (A & k) != 0 with `test`], else falls through.
  void JumpIf(std::uint32_t k, int label, bool test = false) {
    jumps_.push_back({code_.size(), label, true});
    Add(BPF_JMP | (test ? BPF_JSET : BPF_JEQ) | BPF_K, k);
  }
  // Jumps to `label` unless A == k.
  void JumpUnless(std::uint32_t k, int label) {
    jumps_.push_back({code_.size(), label, false});
    Add(BPF_JMP | BPF_JEQ | BPF_K, k);
  }
  void Place(int label) { labels_[label] = code_.size(); }

  std::vector<sock_filter> Finish() {
    for (const auto& jump : jumps_) {
      const auto distance = labels_.at(jump.label) - jump.at - 1;
      (jump.whenTrue ? code_[jump.at].jt : code_[jump.at].jf) = static_cast<std::uint8_t>(distance);
    }
    return code_;
  }

 private:
  void Add(int code, std::uint32_t k) {
    code_.push_back({static_cast<std::uint16_t>(code), 0, 0, k});
  }
  struct Jump {
    std::size_t at;
    int label;
    bool whenTrue;
  };
  std::vector<sock_filter> code_;
  std::vector<Jump> jumps_;
  std::map<int, std::size_t> labels_;
};

std::uint32_t ArgumentLow(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                    sizeof(std::uint64_t) * static_cast<std::size_t>(index));
}

std::vector<sock_filter> BuildFilter() {
  enum { kAllow, kTrace, kFirstOpen };
  FilterBuilder f;
  f.Load(offsetof(seccomp_data, arch));
  f.JumpUnless(AUDIT_ARCH_X86_64, kAllow);
  f.Load(offsetof(seccomp_data, nr));
  int label = kFirstOpen;
  std::vector<std::pair<int, const Kind*>> opens;
  for (const Kind& kind : Kinds()) {
    if (kind.target == Target::kOpenFlags && kind.flags >= 0) {
      opens.emplace_back(label, &kind);
      f.JumpIf(static_cast<std::uint32_t>(kind.number), label++);
    } else {
      f.JumpIf(static_cast<std::uint32_t>(kind.number), kTrace);
    }
  }
  f.Place(kAllow);
  f.Return(SECCOMP_RET_ALLOW);
  // Read-only opens are the most frequent calls of all: judged here, in the
  // kernel, so they never stop the program.
  for (const auto& [openLabel, kind] : opens) {
    f.Place(openLabel);
    f.Load(ArgumentLow(kind->flags));
    f.JumpIf(kWritingFlags, kTrace, true);
    f.Return(SECCOMP_RET_ALLOW);
  }
  f.Place(kTrace);
  f.Return(SECCOMP_RET_TRACE);
  return f.Finish();
}

// --- Reading the tracee.

std::optional<std::string> ReadString(pid_t tid, std::uint64_t address) {
  std::string text;
  constexpr std::size_t kPage = 4096;
  while (text.size() < 8 * kPage) {
    char chunk[kPage];
    // Never read across a page boundary: the next page may not be mapped.
    const std::size_t length = kPage - (address % kPage);
    iovec local{chunk, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    const ssize_t got = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (got <= 0) {
      return std::nullopt;
    }
    const std::size_t size = static_cast<std::size_t>(got);
    const void* end = std::memchr(chunk, '\0', size);
    if (end != nullptr) {
      text.append(chunk, static_cast<std::size_t>(static_cast<const char*>(end) - chunk));
      return text;
    }
    text.append(chunk, size);
    address += size;
  }
  return std::nullopt;
}

std::optional<std::string> ReadLink(const std::string& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) {
    return std::nullopt;
  }
  return target.string();
}

std::uint64_t Argument(const user_regs_struct& regs, int index) {
  switch (index) {
    case 0:
      return regs.rdi;
    case 1:
      return regs.rsi;
    case 2:
      return regs.rdx;
    case 3:
      return regs.r10;
    case 4:
      return regs.r8;
    default:
      return regs.r9;
  }
}

class Tracer {
 public:
  Tracer(fs::path root, std::vector<Rule> rules, std::FILE* report, std::FILE* log)
      : root_(std::move(root)), rules_(std::move(rules)), report_(report), log_(log) {}

  int Run(char** argv, unsigned timeoutSeconds);

 private:
  void OnSeccompStop(pid_t tid);
  // The counted paths of a call, relative to the root; empty when it is not
  // counted.
  std::vector<std::string> PathsBelowRoot(pid_t tid, const Kind& kind,
                                          const user_regs_struct& regs);
  std::optional<std::string> Relative(const fs::path& absolute) const;
  void Resume(pid_t tid, int signal = 0);
  void KillAll();
  void Line(std::FILE* out, const std::vector<std::string>& fields);

  fs::path root_;
  std::vector<Rule> rules_;
  std::FILE* report_;
  std::FILE* log_;
  pid_t leader_ = -1;
  bool killed_ = false;
  std::map<std::string, std::uint64_t> counts_;
  std::set<pid_t> seen_;
};

std::optional<std::string> Tracer::Relative(const fs::path& absolute) const {
  std::string text = absolute.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') {
    text.pop_back();  // "temp/" names the directory "temp"
  }
  const std::string root = root_.string();
  if (text == root) {
    return std::string(".");
  }
  if (text.size() > root.size() && text.compare(0, root.size(), root) == 0 &&
      text[root.size()] == '/') {
    return text.substr(root.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> Tracer::PathsBelowRoot(pid_t tid, const Kind& kind,
                                                const user_regs_struct& regs) {
  const std::string proc = "/proc/" + std::to_string(tid);
  std::vector<std::string> paths;
  if (kind.target == Target::kFd) {
    const auto fd = static_cast<int>(Argument(regs, 0));
    auto target = ReadLink(proc + "/fd/" + std::to_string(fd));
    if (!target) {
      return paths;
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (target->ends_with(kDeleted)) {
      target->resize(target->size() - kDeleted.size());
    }
    if (const auto relative = Relative(*target)) {
      paths.push_back(*relative);
    }
    return paths;
  }
  if (kind.target == Target::kOpenFlags) {
    std::uint64_t flags = O_CREAT;  // creat
    if (kind.flags >= 0) {
      flags = Argument(regs, kind.flags);
    } else if (kind.flags == -2) {
      open_how how{};
      iovec local{&how, sizeof how};
      iovec remote{reinterpret_cast<void*>(Argument(regs, 2)), sizeof how};
      if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof how)) {
        return paths;
      }
      flags = how.flags;
    }
    if ((flags & kWritingFlags) == 0) {
      return paths;
    }
  }
  bool any = false;
  std::vector<std::string> all;
  for (int i = 0; i < 2 && kind.path[i] >= 0; ++i) {
    const auto text = ReadString(tid, Argument(regs, kind.path[i]));
    if (!text) {
      continue;
    }
    fs::path absolute(*text);
    if (absolute.is_relative()) {
      const int dirfd =
          kind.dirfd[i] < 0 ? AT_FDCWD : static_cast<int>(Argument(regs, kind.dirfd[i]));
      const auto base =
          ReadLink(dirfd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd));
      if (!base) {
        continue;
      }
      absolute = fs::path(*base) / absolute;
    }
    const auto relative = Relative(absolute);
    any = any || relative.has_value();
    all.push_back(relative.value_or(absolute.lexically_normal().string()));
  }
  // A rename into or out of the root counts; both names are shown.
  if (any) {
    paths = std::move(all);
  }
  return paths;
}

void Tracer::Line(std::FILE* out, const std::vector<std::string>& fields) {
  if (out == nullptr) {
    return;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::fputs(fields[i].c_str(), out);
    std::fputc(i + 1 < fields.size() ? '\t' : '\n', out);
  }
  std::fflush(out);
}

void Tracer::Resume(pid_t tid, int signal) {
  // ESRCH: the thread was killed meanwhile; its exit is reported later.
  ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(signal)));
}

void Tracer::KillAll() {
  killed_ = true;
  ::kill(-leader_, SIGKILL);
  ::kill(leader_, SIGKILL);
}

void Tracer::OnSeccompStop(pid_t tid) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
    return;
  }
  const Kind* kind = KindOfNumber(static_cast<long>(regs.orig_rax));
  if (kind == nullptr) {
    Resume(tid);
    return;
  }
  const std::vector<std::string> paths = PathsBelowRoot(tid, *kind, regs);
  if (paths.empty()) {
    Resume(tid);
    return;
  }
  const std::uint64_t number = ++counts_[kind->name];
  std::vector<std::string> fields{"call", kind->name, std::to_string(number)};
  fields.insert(fields.end(), paths.begin(), paths.end());
  Line(log_, fields);

  for (const Rule& rule : rules_) {
    if (rule.kind != kind) {
      continue;
    }
    const bool hit = rule.action == Action::kFailFrom ? number >= rule.at : number == rule.at;
    if (!hit) {
      continue;
    }
    if (rule.action == Action::kKill) {
      fields[0] = "kill";
      Line(report_, fields);
      // The thread stays stopped before its call; SIGKILL ends it there.
      KillAll();
      return;
    }
    fields[0] = "fail";
    fields.insert(fields.begin() + 3, ErrorText(rule.error));
    Line(report_, fields);
    // Syscall number -1: the kernel skips the call and returns rax as is.
    regs.orig_rax = static_cast<unsigned long long>(-1LL);
    regs.rax = static_cast<unsigned long long>(-static_cast<long long>(rule.error));
    if (::ptrace(PTRACE_SETREGS, tid, nullptr, &regs) != 0) {
      std::fprintf(stderr, "fault_inject: PTRACE_SETREGS: %s\n", std::strerror(errno));
      KillAll();
      return;
    }
    break;
  }
  Resume(tid);
}

volatile sig_atomic_t timedOut = 0;
void OnAlarm(int) {
  timedOut = 1;
}

int Tracer::Run(char** argv, unsigned timeoutSeconds) {
  const std::vector<sock_filter> filter = BuildFilter();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fault_inject: fork");
    return kToolFailure;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      std::perror("fault_inject: PTRACE_TRACEME");
      ::_exit(kToolFailure);
    }
    // Wait until the tracer has set its options: a filter that returns
    // SECCOMP_RET_TRACE without a tracer makes the call fail with ENOSYS.
    ::raise(SIGSTOP);
    sock_fprog program{static_cast<unsigned short>(filter.size()),
                       const_cast<sock_filter*>(filter.data())};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
      std::perror("fault_inject: seccomp");
      ::_exit(kToolFailure);
    }
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "fault_inject: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  leader_ = child;
  int status = 0;
  if (::waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) {
    std::fprintf(stderr, "fault_inject: the program did not stop for tracing\n");
    return kToolFailure;
  }
  constexpr long kOptions = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                            PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(kOptions)) != 0) {
    std::perror("fault_inject: PTRACE_SETOPTIONS");
    ::kill(child, SIGKILL);
    return kToolFailure;
  }
  seen_.insert(child);
  if (timeoutSeconds > 0) {
    struct sigaction action {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: waitpid returns EINTR
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(timeoutSeconds);
  }
  Resume(child);

  std::optional<int> leaderEnd;
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) {
        if (timedOut != 0 && !killed_) {
          KillAll();
        }
        continue;
      }
      break;  // ECHILD: every tracee has ended
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == leader_) {
        leaderEnd = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      continue;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    const int event = status >> 16;
    const int signal = WSTOPSIG(status);
    const bool firstStop = seen_.insert(tid).second;
    if (killed_) {
      continue;  // stays stopped until SIGKILL takes it
    }
    if (event == PTRACE_EVENT_SECCOMP) {
      OnSeccompStop(tid);
    } else if (event != 0) {
      Resume(tid);  // clone, fork, vfork, exec
    } else if (firstStop && signal == SIGSTOP) {
      Resume(tid);  // a new thread or child starts stopped
    } else {
      siginfo_t info{};
      // A group stop is not a signal to pass on.
      const bool groupStop = ::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0;
      Resume(tid, groupStop ? 0 : signal);
    }
  }

  for (const Kind& kind : Kinds()) {
    const auto found = counts_.find(kind.name);
    if (found != counts_.end()) {
      Line(report_, {"count", kind.name, std::to_string(found->second)});
    }
  }
  if (timedOut != 0) {
    Line(report_, {"end", "timeout"});
    return kTimedOut;
  }
  const int code = leaderEnd.value_or(kToolFailure);
  Line(report_,
       {"end", code >= 128 ? "signal" : "exit", std::to_string(code >= 128 ? code - 128 : code)});
  return code;
}

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(
      stderr,
      "fault_inject: %s\n"
      "usage: fault_inject --root DIR [--report FILE] [--log FILE] [--timeout SECONDS]\n"
      "                    [--kill KIND:K] [--fail KIND:K:ERRNO] [--fail-from KIND:K:ERRNO]\n"
      "                    -- PROGRAM [ARGUMENT...]\n",
      problem.c_str());
  std::exit(kToolFailure);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::uint64_t PositiveNumber(const std::string& text, const std::string& option) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value == 0 || text[0] == '-') {
    Usage(option + ": not a positive number: " + text);
  }
  return value;
}

Rule ParseRule(const std::string& option, const std::string& value) {
  const auto parts = Split(value, ':');
  Rule rule;
  rule.action = option == "--kill"   ? Action::kKill
                : option == "--fail" ? Action::kFailOnce
                                     : Action::kFailFrom;
  const std::size_t expected = rule.action == Action::kKill ? 2 : 3;
  if (parts.size() != expected) {
    Usage(option + ": expected " + (expected == 2 ? "KIND:K" : "KIND:K:ERRNO"));
  }
  rule.kind = FindKind(parts[0]);
  if (rule.kind == nullptr) {
    Usage(option + ": unknown kind " + parts[0]);
  }
  rule.at = PositiveNumber(parts[1], option);
  if (expected == 3) {
    for (const auto& error : kErrors) {
      if (parts[2] == error.name) {
        rule.error = error.number;
      }
    }
    if (rule.error == 0) {
      Usage(option + ": unknown errno " + parts[2]);
    }
  }
  return rule;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

UniqueFile OpenOutput(const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "we"));
  if (!file) {
    Usage("cannot write " + path);
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::vector<Rule> rules;
  UniqueFile report;
  UniqueFile log;
  unsigned timeout = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      Usage(option + " needs a value");
    }
    const std::string value = argv[++i];
    if (option == "--root") {
      root = value;
    } else if (option == "--report") {
      report = OpenOutput(value);
    } else if (option == "--log") {
      log = OpenOutput(value);
    } else if (option == "--timeout") {
      timeout = static_cast<unsigned>(PositiveNumber(value, option));
    } else if (option == "--kill" || option == "--fail" || option == "--fail-from") {
      rules.push_back(ParseRule(option, value));
    } else {
      Usage("unknown option " + option);
    }
  }
  if (root.empty()) {
    Usage("--root is required");
  }
  if (i >= argc) {
    Usage("no program given");
  }
  std::error_code error;
  const fs::path canonicalRoot = fs::canonical(root, error);
  if (error) {
    Usage("no such root: " + root);
  }
  Tracer tracer(canonicalRoot, std::move(rules), report ? report.get() : stderr, log.get());
  return tracer.Run(argv + i, timeout);
}
