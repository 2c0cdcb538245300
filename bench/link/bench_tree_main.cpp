// Writes the two releases the link benchmark publishes: release 1, about
// FILES files of MEGABYTES MB (the generator of bench/engine_bench, fixed
// seed), and release 2, the same with 5 % of the files changed.
//
//   bench-tree [--megabytes 125] [--files 400] RELEASE1_DIR RELEASE2_DIR
//
// Both directories must not exist yet. Every file and directory gets a fixed
// modification time, and the files release 2 changes a later one, so that a
// copy made with `cp -a` and an rsync of the other release see exactly the
// changed files as changed. The last line printed is
// "files=N bytes=N changed_files=N changed_bytes=N" (bytes: release 1;
// changed_bytes: the changed files in release 2).

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_tree.h"

namespace {

namespace fs = std::filesystem;
using launcher::bench::TreeFile;

constexpr std::int64_t kRelease1Time = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr std::int64_t kRelease2Time = 1769904000;  // 2026-02-01 00:00:00 UTC

void SetTime(const fs::path& path, std::int64_t seconds) {
  timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_sec = static_cast<time_t>(seconds);
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + path.string() + ": " +
                             std::strerror(errno));
}

// Every file and directory under `root` (and `root`) gets `seconds`; files
// named in `later` get `laterSeconds`.
void SetTimes(const fs::path& root, const std::vector<TreeFile>& later, std::int64_t seconds,
              std::int64_t laterSeconds) {
  for (const auto& entry : fs::recursive_directory_iterator(root))
    SetTime(entry.path(), seconds);
  for (const auto& file : later)
    SetTime(root / fs::path(file.path), laterSeconds);
  SetTime(root, seconds);
}

std::uint64_t Bytes(const std::vector<TreeFile>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files)
    total += file.size;
  return total;
}

long Number(const std::string& option, const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1)
    throw std::runtime_error(option + " wants a whole number >= 1, not \"" + text + "\"");
  return value;
}

int Run(int argc, char** argv) {
  long megabytes = 125;
  long files = 400;
  std::vector<fs::path> directories;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if ((word == "--megabytes" || word == "--files") && i + 1 < argc) {
      (word == "--files" ? files : megabytes) = Number(word, argv[++i]);
    } else if (word.rfind("--", 0) == 0) {
      throw std::runtime_error("unknown option: " + word);
    } else {
      directories.emplace_back(word);
    }
  }
  if (directories.size() != 2)
    throw std::runtime_error(
        "usage: bench-tree [--megabytes 125] [--files 400] RELEASE1_DIR RELEASE2_DIR");
  for (const auto& directory : directories) {
    if (fs::exists(directory))
      throw std::runtime_error(directory.string() + " exists already");
  }

  auto plan = launcher::bench::PlanTree(static_cast<std::size_t>(files),
                                        static_cast<std::size_t>(megabytes) * 1000 * 1000);
  launcher::bench::WriteTree(directories[0], plan);
  SetTimes(directories[0], {}, kRelease1Time, kRelease1Time);
  const std::uint64_t release1Bytes = Bytes(plan);
  const std::vector<TreeFile> changed = launcher::bench::ChangeForNextRelease(plan);
  fs::copy(directories[0], directories[1], fs::copy_options::recursive);
  launcher::bench::WriteTree(directories[1], changed);
  SetTimes(directories[1], changed, kRelease1Time, kRelease2Time);

  std::printf("files=%zu bytes=%llu changed_files=%zu changed_bytes=%llu\n", plan.size(),
              static_cast<unsigned long long>(release1Bytes), changed.size(),
              static_cast<unsigned long long>(Bytes(changed)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-tree: %s\n", error.what());
    return 1;
  }
}
