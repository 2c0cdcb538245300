// Packing and digest throughput on a mixed corpus of about 100 MB (real
// binaries of the system, random bytes, text), each figure side by side with
// the stock command doing the same work on the same files in the same run:
//
//   Md5OfFile                      against  md5sum FILE...
//   CalcCompressFile + Md5OfBuffer against  zstd -3 --no-check -c FILE | md5sum
//   DecompressFile                 against  zstd -d -q -f -o OUT FILE
//
// and the peak memory of CalcCompressFile on a 200 MB file, measured in a
// child process, against the budget file size + zstd's bound + 16 MB; and a
// delta of a 500 MB file (a few hundred edits at scattered places), made by
// MakeDelta and applied by ApplyDelta, then checked by packing the result as
// the launcher does, each in a child process (time, peak memory, and the peak
// less the two mapped files), against `zstd --patch-from` doing the same:
//
//   MakeDelta                      against  zstd -3 --patch-from=OLD NEW
//   ApplyDelta + PackFile + MD5    against  zstd -d --patch-from=OLD, then
//                                           zstd -3 --no-check -c | md5sum
//
//   pack_bench [rounds=5]
//   pack_bench --peak FILE     (the child: packs FILE once)
//   pack_bench --apply OLD DELTA OUT   (the child: applies and checks a delta)
//   pack_bench --make OLD NEW DELTA    (the child: makes a delta)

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
#include "pack/delta.h"
#include "pack/pack.h"
#include "platform/clock.h"
#include "platform/mapped_file.h"
#include "support/busy_section.h"
#include "support/status_display.h"
#include "text/text.h"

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

// The launcher's side of a delta: applied to the mapped old file, the result
// packed and digested as it is checked against the list.
int ApplyChild(const char* old, const char* delta, const char* out) {
  if (ApplyDelta(Utf8ToUtf16(old), Utf8ToUtf16(delta), Utf8ToUtf16(out)) !=
      DeltaOutcome::kApplied) {
    return 1;
  }
  Md5Digest digest;
  if (!PackFile(Utf8ToUtf16(out), [&](std::span<const std::uint8_t> piece) {
        digest.Update(piece.data(), piece.size());
        return true;
      })) {
    return 1;
  }
  digest.Finish();
  return digest.HexText().size() == 32 ? 0 : 1;
}

// The publisher's side: both versions mapped, the delta written whole.
int MakeChild(const char* old, const char* target, const char* out) {
  const platform::MappedFile reference = platform::MappedFile::Open(Utf8ToUtf16(old));
  const platform::MappedFile next = platform::MappedFile::Open(Utf8ToUtf16(target));
  if (!reference.IsOpen() || !next.IsOpen()) {
    return 1;
  }
  const auto delta =
      MakeDelta(std::span(reference.Data(), reference.Size()), std::span(next.Data(), next.Size()));
  if (!delta) {
    return 1;
  }
  WriteFile(out, *delta);
  return 0;
}

struct ChildRun {
  double seconds = 0;
  long peak = -1;  // bytes; -1 when it failed
};

// Runs `argv` as a child and measures it (wall time, peak resident memory).
ChildRun RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& word : argv) {
    pointers.push_back(const_cast<char*>(word.c_str()));
  }
  pointers.push_back(nullptr);
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (::posix_spawn(&child, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ) != 0) {
    return run;
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.peak = usage.ru_maxrss * 1024L;
  }
  return run;
}

// A 500 MB data file and its next version: records of text and binary
// fields, a few hundred of them changed, inserted or removed at places spread
// over the whole file.
void WriteDeltaPair(const fs::path& old, const fs::path& next) {
  const std::size_t size = 500u << 20;
  std::string data = Text(size / 2, 41);
  const std::string random = RandomBytes(size / 2, 42);
  std::string mixed;
  mixed.reserve(size + (1u << 20));
  for (std::size_t at = 0; at < data.size(); at += 96) {
    mixed.append(data, at, 96);
    mixed.append(random, at, 96);
  }
  WriteFile(old, mixed);
  std::mt19937_64 random64(43);
  for (int edit = 0; edit < 300; ++edit) {
    const std::size_t at = random64() % (mixed.size() - 256);
    switch (edit % 3) {
      case 0:
        mixed.replace(at, 48, RandomBytes(48, static_cast<unsigned>(edit)));
        break;
      case 1:
        mixed.insert(at, Text(120, static_cast<unsigned>(edit)));
        break;
      default:
        mixed.erase(at, 100);
        break;
    }
  }
  WriteFile(next, mixed);
}

void PrintChild(const char* what, const ChildRun& run, double mappedBytes) {
  std::printf("  %-34s %7.2f s   peak %7.1f MB", what, run.seconds,
              static_cast<double>(run.peak) / (1 << 20));
  if (mappedBytes > 0) {
    std::printf("   less the mapped files %6.1f MB",
                (static_cast<double>(run.peak) - mappedBytes) / (1 << 20));
  }
  std::printf("%s\n", run.peak < 0 ? "   FAILED" : "");
}

void DeltaOfALargeFile(const std::string& self, const fs::path& dir) {
  std::printf("\ndelta of a 500 MB file (300 edits spread over it), each step a child process\n");
  const fs::path old = dir / "data-1";
  const fs::path next = dir / "data-2";
  WriteDeltaPair(old, next);
  const double oldSize = static_cast<double>(fs::file_size(old));
  const double newSize = static_cast<double>(fs::file_size(next));
  const fs::path ours = dir / "ours.delta";
  const fs::path theirs = dir / "zstd.delta";
  const fs::path out = dir / "out";
  std::printf("  old %.1f MB, new %.1f MB\n", oldSize / (1 << 20), newSize / (1 << 20));

  const ChildRun make = RunChild({self, "--make", old.string(), next.string(), ours.string()});
  const ChildRun zstdMake = RunChild({"/bin/sh", "-c",
                                      "zstd -qq -f -3 --patch-from=" + Quoted(old) + " " +
                                          Quoted(next) + " -o " + Quoted(theirs)});
  std::printf("making the delta (the publisher)\n");
  PrintChild("MakeDelta", make, oldSize + newSize);
  PrintChild("zstd -3 --patch-from", zstdMake, 0);
  std::printf("  sizes: MakeDelta %.1f KB, zstd --patch-from %.1f KB\n",
              static_cast<double>(fs::file_size(ours)) / 1024,
              static_cast<double>(fs::file_size(theirs)) / 1024);

  std::printf("applying and checking it (the launcher)\n");
  const ChildRun apply = RunChild({self, "--apply", old.string(), ours.string(), out.string()});
  PrintChild("ApplyDelta + PackFile + MD5", apply, oldSize + newSize);
  const bool same = ReadFile(out) == ReadFile(next);
  fs::remove(out);
  const ChildRun zstdApply = RunChild(
      {"/bin/sh", "-c",
       "zstd -qq -f -d --long=31 --patch-from=" + Quoted(old) + " " + Quoted(ours) + " -o " +
           Quoted(out) + " && zstd -q -3 --no-check -c " + Quoted(out) + " | md5sum > /dev/null"});
  PrintChild("zstd -d --patch-from; zstd | md5sum", zstdApply, 0);
  std::printf(
      "  the result %s the new version; the peak less the mapped files is %s 64 MB\n",
      same ? "equals" : "DIFFERS FROM",
      static_cast<double>(apply.peak) - oldSize - newSize <= 64.0 * (1 << 20) ? "within" : "OVER");
  for (const fs::path& file : {old, next, ours, theirs, out}) {
    fs::remove(file);
  }
}

int Main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") {
    return PeakChild(argv[2]);
  }
  if (argc == 5 && std::string(argv[1]) == "--apply") {
    return ApplyChild(argv[2], argv[3], argv[4]);
  }
  if (argc == 5 && std::string(argv[1]) == "--make") {
    return MakeChild(argv[2], argv[3], argv[4]);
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
  DeltaOfALargeFile(self, dir);
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  return launcher::Main(argc, argv);
}
