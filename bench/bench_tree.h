// The generated patcher trees the benchmarks publish: about `count` files of
// `totalBytes` in all (binaries, random data, text, nested directories,
// non-ASCII names) from a fixed seed, and the next release with 5 % of them
// changed. Used by engine_bench and by the link benchmark's bench-tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher::bench {

enum class Kind { kBinary, kRandom, kText };

struct TreeFile {
  std::string path;  // relative, UTF-8
  Kind kind;
  std::size_t size;
  std::uint64_t seed;
};

// The bytes of one planned file (a pure function of the plan entry).
std::string Content(const TreeFile& file);

// About `count` files of `totalBytes` in all: many small ones, fewer
// medium-sized ones and a few large ones, in nested directories.
std::vector<TreeFile> PlanTree(std::size_t count, std::size_t totalBytes);

// The next release: every 20th file (5 %) gets other contents and grows by
// about 3 %. Changes `plan` in place and returns the changed entries.
std::vector<TreeFile> ChangeForNextRelease(std::vector<TreeFile>& plan);

// Writes `bytes` to `path`, creating its directories; throws on failure.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Writes every file of `files` under `root`.
void WriteTree(const std::filesystem::path& root, const std::vector<TreeFile>& files);

}  // namespace launcher::bench
