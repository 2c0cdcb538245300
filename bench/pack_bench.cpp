// Packing and digest throughput on a mixed corpus of about 100 MB (real
// binaries of the system, random bytes, text), each figure side by side with
// the stock command doing the same work on the same files in the same run:
//
//   Md5OfFile                      against  md5sum FILE...
//   CalcCompressFile + Md5OfBuffer against  zstd -3 --no-check -c FILE | md5sum
//   DecompressFile                 against  zstd -d -q -f -o OUT FILE
//
// and the peak memory of CalcCompressFile on a 200 MB file, measured in a
// child process, against the budget file size + zstd's bound + 16 MB.
//
//   pack_bench [rounds=5]
//   pack_bench --peak FILE     (the child: packs FILE once)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "integrity/md5_digest.h"
#include "pack/pack.h"
#include "platform/clock.h"
#include "support/busy_section.h"
#include "support/status_display.h"
#include "support/text.h"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;

class NoDisplay final : public StatusDisplay {
 public:
  explicit NoDisplay(BusySection& busy) : StatusDisplay(busy) {}

 protected:
  void ShowStatusText(std::u16string_view) override {}
  void ShowSecondStatusText(std::u16string_view) override {}
  void ShowUpperProgress(std::int32_t) override {}
  void ShowLowerProgress(std::int32_t) override {}
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
  std::fclose(file);
}

std::string ReadFile(const fs::path& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      bytes.append(buffer, got);
    }
    std::fclose(file);
  }
  return bytes;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(data.data() + i, &value, 8);
  }
  return data;
}

std::string Text(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"patcher", "update",   "server", "version",  "file",
                                       "digest",  "list",     "packed", "launcher", "error",
                                       "status",  "progress", "window", "thread",   "offset"};
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size + 200);
  for (std::size_t line = 0; data.size() < size; ++line) {
    data += "2007/3/5 09:04:" + std::to_string(line % 60) + " ";
    for (int word = 0; word < 9; ++word) {
      data += kWords[random() % 15];
      data += ' ';
    }
    data += std::to_string(random() % 100000) + "\n";
  }
  data.resize(size);
  return data;
}

// About 100 MB: 40 MB of system binaries, 30 MB random, 30 MB text.
std::vector<fs::path> MakeCorpus(const fs::path& dir) {
  std::vector<fs::path> files;
  std::uintmax_t binaries = 0;
  for (const char* source : {"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(source, ec)) {
      if (binaries >= (40u << 20)) {
        break;
      }
      std::error_code sizeError;
      if (!entry.is_regular_file(sizeError) || entry.is_symlink(sizeError)) {
        continue;
      }
      const auto size = entry.file_size(sizeError);
      if (sizeError || size < (1u << 20) || size > (12u << 20)) {
        continue;
      }
      const fs::path copy = dir / ("bin-" + std::to_string(files.size()));
      WriteFile(copy, ReadFile(entry.path()));
      binaries += size;
      files.push_back(copy);
    }
  }
  for (unsigned i = 0; i < 3; ++i) {
    files.push_back(dir / ("random-" + std::to_string(i)));
    WriteFile(files.back(), RandomBytes(10u << 20, i + 1));
    files.push_back(dir / ("text-" + std::to_string(i)));
    WriteFile(files.back(), Text(10u << 20, i + 7));
  }
  return files;
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a command through the shell; its status.
int Shell(const std::string& command) {
  pid_t child = 0;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Best of `rounds` runs of each side, the two sides taking turns so that a
// busy moment of the machine hits both alike.
std::pair<double, double> BestOfTurns(int rounds, const std::function<void()>& ours,
                                      const std::function<void()>& peer) {
  double bestOurs = 1e30;
  double bestPeer = 1e30;
  for (int i = 0; i < rounds; ++i) {
    bestOurs = std::min(bestOurs, Seconds(ours));
    bestPeer = std::min(bestPeer, Seconds(peer));
  }
  return {bestOurs, bestPeer};
}

void PrintPair(const char* what, const char* ours, double oursSeconds, const char* peer,
               double peerSeconds, double megabytes) {
  const double oursRate = megabytes / oursSeconds;
  const double peerRate = megabytes / peerSeconds;
  std::printf("%s\n", what);
  std::printf("  %-34s %8.1f MB/s  (%.3f s)\n", ours, oursRate, oursSeconds);
  std::printf("  %-34s %8.1f MB/s  (%.3f s)\n", peer, peerRate, peerSeconds);
  std::printf("  ratio ours/peer: %.2f\n", oursRate / peerRate);
}

int PeakChild(const char* file) {
  std::int32_t length = 0;
  std::uint8_t* buffer = nullptr;
  if (!CalcCompressFile(Utf8ToUtf16(file), length, buffer)) {
    return 1;
  }
  ReleasePackBuf(buffer);
  return 0;
}

// Peak resident memory of a child that packs `file`, in bytes.
long PeakOfPacking(const std::string& self, const fs::path& file) {
  pid_t child = 0;
  const std::string path = file.string();
  const char* argv[] = {self.c_str(), "--peak", path.c_str(), nullptr};
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss * 1024L;
}

int Main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") {
    return PeakChild(argv[2]);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/pack-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    return 2;
  }
  const fs::path dir = pattern;
  const fs::path corpusDir = dir / "corpus";
  fs::create_directories(corpusDir);
  const std::vector<fs::path> files = MakeCorpus(corpusDir);
  std::uintmax_t total = 0;
  for (const fs::path& file : files) {
    total += fs::file_size(file);
  }
  const double megabytes = static_cast<double>(total) / (1 << 20);
  std::printf("corpus: %zu files, %.1f MB (binaries, random, text); best of %d rounds\n\n",
              files.size(), megabytes, rounds);

  SystemClock clock;
  BusySection busy(clock);
  NoDisplay display(busy);
  std::string digest;
  // Progress goes to a display, as in the launcher (each report a busy section).
  const DigestProgress lowerBar = [&](std::int32_t percent) { display.SetLowerProgress(percent); };

  // Warm the page cache so that both sides read from memory.
  for (const fs::path& file : files) {
    digest = Md5OfFile(Utf8ToUtf16(file.string()), lowerBar);
  }

  std::string allFiles;
  for (const fs::path& file : files) {
    allFiles += " " + Quoted(file);
  }
  const auto [md5Ours, md5Peer] = BestOfTurns(
      rounds,
      [&] {
        for (const fs::path& file : files) {
          digest = Md5OfFile(Utf8ToUtf16(file.string()), lowerBar);
        }
      },
      [&] { Shell("md5sum" + allFiles + " > /dev/null"); });
  PrintPair("file digest", "Md5OfFile", md5Ours, "md5sum", md5Peer, megabytes);

  const auto [packOurs, packPeer] = BestOfTurns(
      rounds,
      [&] {
        for (const fs::path& file : files) {
          std::int32_t length = 0;
          std::uint8_t* buffer = nullptr;
          if (CalcCompressFile(Utf8ToUtf16(file.string()), length, buffer)) {
            const PackBuffer owner(buffer);
            digest = Md5OfBuffer(buffer, static_cast<std::size_t>(length), lowerBar);
          }
        }
      },
      [&] {
        for (const fs::path& file : files) {
          Shell("zstd -q -3 --no-check -c " + Quoted(file) + " | md5sum > /dev/null");
        }
      });
  PrintPair("\npacked digest of a file", "CalcCompressFile + Md5OfBuffer", packOurs,
            "zstd -3 --no-check -c | md5sum", packPeer, megabytes);

  // Packed copies for the unpacking comparison, made by the command.
  std::vector<fs::path> packed;
  for (const fs::path& file : files) {
    packed.push_back(dir / (file.filename().string() + ".zst"));
    Shell("zstd -q -3 --no-check -f -o " + Quoted(packed.back()) + " " + Quoted(file));
  }
  const fs::path out = dir / "out";
  const auto [unpackOurs, unpackPeer] = BestOfTurns(
      rounds,
      [&] {
        for (const fs::path& file : packed) {
          if (DecompressFile(Utf8ToUtf16(file.string()), Utf8ToUtf16(out.string())) == 0) {
            std::fprintf(stderr, "DecompressFile failed on %s\n", file.c_str());
          }
        }
      },
      [&] {
        for (const fs::path& file : packed) {
          Shell("zstd -d -q -f -o " + Quoted(out) + " " + Quoted(file));
        }
      });
  PrintPair("\nunpacking (content MB/s, written to a file)", "DecompressFile", unpackOurs,
            "zstd -d -q -f -o OUT", unpackPeer, megabytes);

  std::printf("\npeak memory of CalcCompressFile on a 200 MB file (child process)\n");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const auto& [name, content] :
       std::vector<std::pair<const char*, std::function<std::string()>>>{
           {"random", [] { return RandomBytes(200u << 20, 99); }},
           {"text", [] { return Text(200u << 20, 98); }}}) {
    const fs::path big = dir / (std::string("big-") + name);
    WriteFile(big, content());
    const auto size = fs::file_size(big);
    const long peak = PeakOfPacking(self, big);
    const double budget = static_cast<double>(size + ZSTD_compressBound(size) + (16u << 20));
    std::printf("  %-7s peak %7.1f MB   budget (size + bound + 16 MB) %7.1f MB   %s\n", name,
                static_cast<double>(peak) / (1 << 20), budget / (1 << 20),
                peak > 0 && static_cast<double>(peak) <= budget ? "within" : "OVER");
    fs::remove(big);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  return launcher::Main(argc, argv);
}
