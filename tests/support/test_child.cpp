/*
 * Runs test code in a forked child and hands back what it reports. RunInChild has the child write
 * the string from `body` into a pipe and _exit, while the parent reads the pipe to its end and
 * then checks the exit status. RunInChildWithFileLimit and PeakMemoryGrowth wrap it and prepare
 * the child first. OutsideThings snapshots each entry of a temporary directory, and Changes()
 * compares a fresh snapshot with the first.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "support/test_support.h"

namespace launcher::testing {

std::string RunInChild(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  // The child never leaves this branch: _exit skips atexit handlers and the flushing of stdio
  // buffers copied from the test process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    const std::string report = body();
    [[maybe_unused]] const ssize_t put = ::write(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent closed its own write end just above, so read returns 0 once the child exits; with
  // that end open the loop would never end.
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal or ending nonzero fails the test here, but what it wrote before is
  // still returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end well";
  return report;
}

std::string RunInChildWithFileLimit(std::uint64_t limit, const std::function<std::string()>& body) {
  return RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored before the limit is set, so an oversize write fails rather than ending
    // the child.
    const rlimit fileLimit{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &fileLimit);
    return body();
  });
}

OutsideThings::OutsideThings() {
  WriteFileBytes(File(), "precious: never to change");
  std::filesystem::permissions(File(), std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  for (const char* name :
       {"0123456789abcdef0123456789abcdef.part", "0123456789abcdef0123456789abcdef.resume",
        "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210.delta.part",
        "x.unpack-12345", "staged.bin", "photo.jpg"}) {
    WriteFileBytes(Folder() / name, std::string("the player's ") + name);
  }
  WriteFileBytes(Folder() / "sub" / "deeper.txt", "deeper");
  std::filesystem::permissions(Folder() / "photo.jpg", std::filesystem::perms::owner_read);
  before_ = Snapshot();
}

std::map<std::string, std::string> OutsideThings::Snapshot() const {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
    // lstat describes a link itself, not its target, and st_mode holds the file type with the
    // permissions, so a file swapped for a link shows as a change.
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string description = "mode " + std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode)) {
      description += " content " + ReadFileBytes(entry.path());
    }
    entries[std::filesystem::relative(entry.path(), dir_.Path()).string()] = description;
  }
  return entries;
}

std::vector<std::string> OutsideThings::Changes() const {
  std::vector<std::string> changes;
  const auto now = Snapshot();
  // Removed or changed paths come first, then added ones, each group in path order; an empty
  // result means nothing differs.
  for (const auto& [path, was] : before_) {
    const auto found = now.find(path);
    if (found == now.end()) {
      changes.push_back(path + ": gone");
    } else if (found->second != was) {
      changes.push_back(path + ": was " + was + ", is " + found->second);
    }
  }
  for (const auto& [path, is] : now) {
    if (before_.count(path) == 0) {
      changes.push_back(path + ": added");
    }
  }
  return changes;
}

std::uint64_t PeakMemoryGrowth(const std::function<void()>& body) {
  const auto residentKilobytes = [](const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // A line such as "VmRSS:   20480 kB" matches; stoull skips the spaces and stops at " kB",
      // giving 20480. A missing field gives 0.
      if (line.rfind(field, 0) == 0) {
        return std::stoull(line.substr(std::string(field).size()));
      }
    }
    return 0ull;
  };
  const std::string report = RunInChild([&] {
    // The peak starts again from what the child holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t start = residentKilobytes("VmRSS:");
    body();
    const std::uint64_t peak = residentKilobytes("VmHWM:");
    // E.g. a start of 20480 kB and a peak of 22528 kB give 2048 * 1024 = 2097152 bytes.
    return std::to_string(peak > start ? (peak - start) * 1024 : 0);
  });
  // A child that wrote nothing gives ~0ull, the largest value.
  return report.empty() ? ~0ull : std::stoull(report);
}

}  // namespace launcher::testing
