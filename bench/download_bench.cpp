// Throughput and CPU time of one large download from nginx on loopback: our
// downloader without a callback and with the incremental update's notices (which rewrite the
// update state file at every progress notice), against `curl -s -o FILE URL`
// in the same run. Also the cost of the state-file rewrite alone.
//
//   download_bench [megabytes=200] [rounds=3]

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "net/download_manager.h"
#include "platform/file_ops.h"
#include "support/busy_section.h"
#include "support/logs.h"
#include "support/nginx_server.h"
#include "support/status_display.h"
#include "support/string_table.h"
#include "support/test_support.h"
#include "text/text.h"
#include "update/state_files.h"
#include "update/transfer_notices.h"

// Passed to posix_spawnp so curl inherits this process's environment, including the no_proxy value
// set in Main.
extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Takes a copy so sorting leaves the caller's vector untouched. For an even count it returns the
// upper of the two middle values. Rounds is at least 1, so each vector it is given has at least
// one entry.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A display that shows nothing, so the figures are the transfer's own.
class NullDisplay final : public StatusDisplay {
 public:
  using StatusDisplay::StatusDisplay;

 protected:
  // Every override drops its argument, so no drawing cost is added to the callback timing.
  void ShowStatusText(std::u16string_view) override {}
  void ShowSecondStatusText(std::u16string_view) override {}
  void ShowUpperProgress(std::int32_t) override {}
  void ShowLowerProgress(std::int32_t) override {}
};

// Wall time runs from just before the spawn to the end of wait4, so it includes curl's process
// start. CPU time comes from the child's rusage, so it covers only curl itself.
Sample RunCurl(const std::string& url, const fs::path& out) {
  std::vector<std::string> words = {"curl", "-s", "-o", out.string(), url};
  std::vector<char*> argv;
  for (auto& word : words) {
    // The pointers point into `words`, which stays alive until the spawn has used them.
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const auto start = Steady::now();
  pid_t child = -1;
  if (::posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start curl\n");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Sample sample;
  sample.wall = std::chrono::duration<double>(Steady::now() - start).count();
  sample.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  // A failed or killed curl ends the whole benchmark, since its figures would be meaningless.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return sample;
}

// The CPU figure is the difference of RUSAGE_SELF before and after. It therefore counts every
// thread of this process, including any the download starts, but not nginx, which is a separate
// process.
Sample RunOurs(const std::function<void()>& download) {
  rusage before{};
  rusage after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Steady::now();
  download();
  Sample sample;
  sample.wall = std::chrono::duration<double>(Steady::now() - start).count();
  ::getrusage(RUSAGE_SELF, &after);
  sample.cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) -
               Seconds(before.ru_stime);
  return sample;
}

int Main(int argc, char** argv) {
  // Megabytes are decimal: 200 gives a 200,000,000-byte file.
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto size = static_cast<std::size_t>(megabytes) * 1000 * 1000;
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  testing::TempDir root;
  testing::TempDir scratch;
  {
    std::ofstream out(root.Path() / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    // Repeats a 1 MiB patterned block, writing a shorter last block. For 200 MB that is 190 full
    // blocks plus 770,560 bytes.
    for (std::size_t done = 0; done < size; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
  }
  testing::NginxServer nginx(root.Path());
  const std::string url = nginx.Url("/big.bin");
  const fs::path local = scratch.Path() / "tempfile.dat";
  const std::u16string local16 = Utf8ToUtf16(local.string());
  const std::u16string state16 = Utf8ToUtf16((scratch.Path() / "ustate.sw").string());

  SystemClock clock;
  BusySection busy(clock);
  NullDisplay display(busy);
  StringTable strings;
  LogFiles logs(busy, clock, strings, LogPaths::In(Utf8ToUtf16(scratch.Path().string() + "/")));
  // The incremental update's notices: the bar, and "ustate.sw" at every
  // progress notice through its one writer.
  UpdateStateFile stateFile(state16);
  // The callback passes fixed fields together with the current offset and size. It ignores the
  // write's result and always reports a default WriteOutcome.
  TransferNotices notices(display, logs, strings, [&](std::int32_t offset, std::int32_t fileSize) {
    static_cast<void>(stateFile.Write(UpdateState{120, 3, offset, fileSize}));
    return WriteOutcome{};
  });
  DownloadManager downloads(clock);
  std::int64_t progressNotices = 0;
  // Counts progress notices, then forwards every notice unchanged, so the counter does not alter
  // what the update sees.
  const DownloadCallback update = [&](std::int32_t notice, const DownloadResult& d) {
    progressNotices += notice == kNoticeProgress ? 1 : 0;
    return notices.OnNotice(notice, d);
  };
  DownloadResult result;

  // This run's file is overwritten by the first timed curl run and is not recorded.
  RunCurl(url, local);  // warms the page cache of the served file
  std::vector<double> curlRate, curlCpu, plainRate, plainCpu, updateRate, updateCpu;
  const double mb = static_cast<double>(size) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    // Each run starts with no write-back of the previous one pending.
    ::sync();
    const Sample c = RunCurl(url, local);
    fs::remove(local);
    ::sync();
    // The run without a callback is checked only by file size. The run with the callback, below,
    // also has to report kStateComplete.
    const Sample p =
        RunOurs([&] { result = downloads.StartDownload(Utf8ToUtf16(url), local16, nullptr, 0); });
    if (fs::file_size(local) != size) {
      std::fprintf(stderr, "download incomplete\n");
      return 1;
    }
    fs::remove(local);
    ::sync();
    // The counter is reset every round, so after the loop it holds the last round's count.
    progressNotices = 0;
    // Resets the notices before each run with a callback.
    notices.Begin(0, 0);
    const Sample u =
        RunOurs([&] { result = downloads.StartDownload(Utf8ToUtf16(url), local16, update, 0); });
    if (result.State() != kStateComplete || fs::file_size(local) != size) {
      std::fprintf(stderr, "download with callback incomplete\n");
      return 1;
    }
    fs::remove(local);
    // Rates are decimal megabytes divided by wall seconds.
    curlRate.push_back(mb / c.wall);
    curlCpu.push_back(c.cpu);
    plainRate.push_back(mb / p.wall);
    plainCpu.push_back(p.cpu);
    updateRate.push_back(mb / u.wall);
    updateCpu.push_back(u.cpu);
  }

  // The state-file rewrite alone, as often as one download does it; and the
  // same with the data flushed to disk before the rename.
  const auto rewrites = progressNotices;
  const UpdateState sample{120, 3, 49152, 65536};
  // The exact text a state write produces, reused by the variants that write the file by other
  // means.
  const std::string line = UpdateStateLine(sample);
  auto start = Steady::now();
  for (std::int64_t i = 0; i < rewrites; ++i) {
    static_cast<void>(stateFile.Write(sample));
  }
  const double rewriteSeconds = std::chrono::duration<double>(Steady::now() - start).count();
  // Capped at 2000, because flushed writes are slow. The per-download figure is scaled up: 2000
  // writes in 4 s is 2 ms each, and for 10,000 rewrites that gives 20 s.
  const std::int64_t syncedRewrites = std::min<std::int64_t>(rewrites, 2000);
  start = Steady::now();
  for (std::int64_t i = 0; i < syncedRewrites; ++i) {
    static_cast<void>(platform::WriteFileAtomically(state16, line));
  }
  const double syncedSeconds = std::chrono::duration<double>(Steady::now() - start).count();
  // The same line swapped in with RENAME_EXCHANGE and the old file unlinked:
  // ext4 then pushes no data to the disk at the rename, which is what the
  // plain rename over an existing file costs there.
  const std::string stateNative = Utf16ToUtf8(state16);
  const std::string swapNative = stateNative + ".swap";
  start = Steady::now();
  for (std::int64_t i = 0; i < rewrites; ++i) {
    std::FILE* out = std::fopen(swapNative.c_str(), "wb");
    if (out == nullptr) {
      break;
    }
    std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
    // RENAME_EXCHANGE swaps the two names atomically and requires both to exist, so the old
    // contents end up under ".swap" and are unlinked. Any failure stops the loop early.
    if (::syscall(SYS_renameat2, AT_FDCWD, swapNative.c_str(), AT_FDCWD, stateNative.c_str(),
                  RENAME_EXCHANGE) != 0) {
      break;
    }
    ::unlink(swapNative.c_str());
  }
  const double exchangeSeconds = std::chrono::duration<double>(Steady::now() - start).count();
  // The same state-file rewrite on a memory file system, where no data is
  // pushed to a disk at the rename.
  double memorySeconds = -1;
  // When /dev/shm is absent, memorySeconds stays -1 and its output line is skipped.
  if (fs::is_directory("/dev/shm")) {
    UpdateStateFile memoryState(u"/dev/shm/launcher-bench-ustate.sw");
    start = Steady::now();
    for (std::int64_t i = 0; i < rewrites; ++i) {
      static_cast<void>(memoryState.Write(sample));
    }
    memorySeconds = std::chrono::duration<double>(Steady::now() - start).count();
    // Removes the file so the benchmark leaves nothing behind in /dev/shm.
    memoryState.Delete();
  }

  // Every "vs curl" column divides by this median, which is why curl's own row shows 1.0.
  const double curlMedian = Median(curlRate);
  std::printf("download of %ld MB from nginx on loopback, median of %d rounds\n", megabytes,
              rounds);
  std::printf("%-34s %10s %8s %10s\n", "", "MB/s", "CPU s", "vs curl");
  std::printf("%-34s %10.1f %8.3f %10.2f\n", "curl -s -o FILE URL", curlMedian, Median(curlCpu),
              1.0);
  std::printf("%-34s %10.1f %8.3f %10.2f\n", "DownloadManager, no callback", Median(plainRate),
              Median(plainCpu), Median(plainRate) / curlMedian);
  std::printf("%-34s %10.1f %8.3f %10.2f\n", "DownloadManager + update notices", Median(updateRate),
              Median(updateCpu), Median(updateRate) / curlMedian);
  std::printf("state file rewrites per download: %lld\n", static_cast<long long>(rewrites));
  std::printf("  state-file rewrite as the callback does it: %.1f us each, %.3f s per download\n",
              rewriteSeconds / static_cast<double>(std::max<std::int64_t>(rewrites, 1)) * 1e6,
              rewriteSeconds);
  std::printf("  rewrite with fdatasync: %.1f us each, %.3f s per download (estimated from %lld)\n",
              syncedSeconds / static_cast<double>(std::max<std::int64_t>(syncedRewrites, 1)) * 1e6,
              syncedSeconds / static_cast<double>(std::max<std::int64_t>(syncedRewrites, 1)) *
                  static_cast<double>(rewrites),
              static_cast<long long>(syncedRewrites));
  std::printf("  exchange+unlink rewrite: %.1f us each, %.3f s per download\n",
              exchangeSeconds / static_cast<double>(std::max<std::int64_t>(rewrites, 1)) * 1e6,
              exchangeSeconds);
  if (memorySeconds >= 0) {
    std::printf("  state-file rewrite on /dev/shm: %.1f us each, %.3f s per download\n",
                memorySeconds / static_cast<double>(std::max<std::int64_t>(rewrites, 1)) * 1e6,
                memorySeconds);
  }
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  return launcher::Main(argc, argv);
}
