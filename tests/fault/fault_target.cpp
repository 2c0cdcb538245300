// A program of known behaviour for the tests of fault_inject: it runs the
// steps given as arguments, one after the other, and prints one line per
// system call it makes, "<step> <path> ok" or "<step> <path> <ERRNO>".
//
//   write PATH N         open for writing (created, truncated), N one-byte writes
//   pwrite PATH N        the same with pwrite at offsets 0..N-1
//   stdio PATH TEXT      fopen "w", fputs, fclose
//   read PATH            open read-only and read (never counted)
//   append PATH          open O_WRONLY|O_APPEND without creating, one write
//   rename A B | renameat2 A B (RENAME_NOREPLACE through syscall())
//   unlink P | mkdir P | rmdir P | unlinkat DIR NAME (relative to an open DIR)
//   ftruncate P | fsync P | fdatasync P  (on P opened read-write)
//   chdir DIR            later relative paths start there
//   thread STEP...       the rest of the steps on a second thread (joined)
//   child STEP...        the rest of the steps in a forked child (waited for)
//   sleep MS
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void Print(const std::string& step, const std::string& path, bool ok) {
  const int error = errno;
  std::printf("%s %s %s\n", step.c_str(), path.c_str(), ok ? "ok" : strerrorname_np(error));
  std::fflush(stdout);
}

int OpenReadWrite(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  Print("open", path, fd >= 0);
  return fd;
}

void Writes(const std::string& path, int count, bool positioned) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Print("open", path, fd >= 0);
  for (int i = 0; i < count; ++i) {
    const ssize_t put = positioned ? ::pwrite(fd, "x", 1, i) : ::write(fd, "x", 1);
    Print(positioned ? "pwrite" : "write", path, put == 1);
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

// Runs steps[first..]; returns normally at the end.
void Run(const std::vector<std::string>& steps, std::size_t first) {
  for (std::size_t i = first; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= steps.size()) {
        std::fprintf(stderr, "fault_target: %s needs more arguments\n", step.c_str());
        std::exit(2);
      }
      return steps[++i];
    };
    if (step == "write" || step == "pwrite") {
      const std::string path = next();
      Writes(path, std::atoi(next().c_str()), step == "pwrite");
    } else if (step == "stdio") {
      const std::string path = next();
      const std::string text = next();
      std::FILE* file = std::fopen(path.c_str(), "w");
      Print("fopen", path, file != nullptr);
      if (file != nullptr) {
        std::fputs(text.c_str(), file);
        Print("fclose", path, std::fclose(file) == 0);
      }
    } else if (step == "read") {
      const std::string path = next();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[64];
      Print("read", path, fd >= 0 && ::read(fd, buffer, sizeof buffer) >= 0);
      if (fd >= 0) {
        ::close(fd);
      }
    } else if (step == "append") {
      const std::string path = next();
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      Print("append", path, fd >= 0 && ::write(fd, "y", 1) == 1);
      if (fd >= 0) {
        ::close(fd);
      }
    } else if (step == "rename") {
      const std::string from = next();
      const std::string to = next();
      Print(step, from, ::rename(from.c_str(), to.c_str()) == 0);
    } else if (step == "renameat2") {
      const std::string from = next();
      const std::string to = next();
      Print(step, from,
            ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                      RENAME_NOREPLACE) == 0);
    } else if (step == "unlink") {
      const std::string path = next();
      Print(step, path, ::unlink(path.c_str()) == 0);
    } else if (step == "mkdir") {
      const std::string path = next();
      Print(step, path, ::mkdir(path.c_str(), 0755) == 0);
    } else if (step == "rmdir") {
      const std::string path = next();
      Print(step, path, ::rmdir(path.c_str()) == 0);
    } else if (step == "unlinkat") {
      const std::string directory = next();
      const std::string name = next();
      const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      Print(step, name, fd >= 0 && ::unlinkat(fd, name.c_str(), 0) == 0);
      if (fd >= 0) {
        ::close(fd);
      }
    } else if (step == "ftruncate" || step == "fsync" || step == "fdatasync") {
      const std::string path = next();
      const int fd = OpenReadWrite(path);
      const int result = step == "ftruncate" ? ::ftruncate(fd, 0)
                         : step == "fsync"   ? ::fsync(fd)
                                             : ::fdatasync(fd);
      Print(step, path, result == 0);
      if (fd >= 0) {
        ::close(fd);
      }
    } else if (step == "chdir") {
      const std::string path = next();
      Print(step, path, ::chdir(path.c_str()) == 0);
    } else if (step == "thread") {
      std::thread([&steps, i] { Run(steps, i + 1); }).join();
      return;
    } else if (step == "child") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        Run(steps, i + 1);
        std::fflush(stdout);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      return;
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next().c_str())));
    } else {
      std::fprintf(stderr, "fault_target: unknown step %s\n", step.c_str());
      std::exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Run(std::vector<std::string>(argv + 1, argv + argc), 0);
  return 0;
}
