/*
 * Generates a deterministic benchmark file tree. PlanTree draws paths, kinds, seeds and sizes from
 * one fixed-seed generator. Content turns a single plan entry back into bytes, using a generator
 * seeded from that entry. ChangeForNextRelease alters selected entries in place so they yield new
 * bytes. WriteTree and WriteFile then put the bytes on disk. Because content depends only on the
 * entry, a release can be rewritten or compared without storing its bytes.
 */
#include "bench_tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace launcher::bench {

namespace fs = std::filesystem;

namespace {

// Appends whole chunks until at least `size` bytes exist, then cuts the last chunk at `size`. Each
// chunk is chosen from random() % 8: 0 gives a zero run, 1 a name record, 2 a table of 32-bit
// values, and 3 to 7 (five chances in eight) the default mix.
std::string BinaryContent(std::size_t size, std::mt19937_64& random) {
  static constexpr std::array<std::uint8_t, 12> kOpcodes = {0x48, 0x89, 0x8b, 0xe8, 0xc3, 0x55,
                                                            0x5d, 0x83, 0x0f, 0x74, 0x75, 0xff};
  static constexpr std::array<const char*, 8> kSymbols = {
      "UpdateWorker",     "DownloadManager", "StartDownload", "Md5OfFile",
      "CalcCompressFile", "RenderFrame",     "LoadTexture",   "PlaySound"};
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    switch (random() % 8) {
      case 0:
        // Zero runs are 16 to 255 bytes long.
        bytes.append(16 + random() % 240, '\0');
        break;
      case 1:
        bytes += kSymbols[random() % kSymbols.size()];
        bytes += '@';
        bytes += std::to_string(random() % 4096);
        bytes += '\0';
        break;
      case 2:
        for (int i = 0; i < 16; ++i) {
          // Each value is stored in host byte order, four bytes at a time, so one case-2 chunk is
          // always 64 bytes.
          const std::uint32_t address =
              0x401000u + static_cast<std::uint32_t>(random() % 65536) * 8;
          bytes.append(reinterpret_cast<const char*>(&address), sizeof address);
        }
        break;
      default:
        for (int i = 0; i < 32; ++i) {
          // Each of the 32 table bytes may be followed by a random byte (one time in three) and by
          // a byte of 0 to 15 (one time in five).
          bytes += static_cast<char>(kOpcodes[random() % kOpcodes.size()]);
          if (random() % 3 == 0)
            bytes += static_cast<char>(random() % 256);
          if (random() % 5 == 0)
            bytes += static_cast<char>(random() % 16);
        }
    }
  }
  bytes.resize(size);
  return bytes;
}

std::string RandomContent(std::size_t size, std::mt19937_64& random) {
  // The eight spare bytes let the last memcpy write a whole word past `size`. For size 13, words
  // land at 0 and 8, ending at 16, inside the 21-byte buffer; the resize then drops the excess.
  std::string bytes(size + 8, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, sizeof word);
  }
  bytes.resize(size);
  return bytes;
}

// Builds numbered lines such as "[1] " followed by 4 to 15 words, ending in CRLF, with an
// occasional "key_N = 1" line. The final resize can fall inside a multi-byte UTF-8 word.
std::string TextContent(std::size_t size, std::mt19937_64& random) {
  static constexpr std::array<const char*, 24> kWords = {
      "the",    "patcher", "server",  "version", "update", "quest", "dragon", "sword",
      "shield", "potion",  "village", "castle",  "north",  "gold",  "silver", "level",
      "map",    "player",  "日本語",  "文本",    "карта",  "Größe", "über",   "señor"};
  std::string text;
  // The extra 128 bytes leave room for the last line, which overshoots `size` before the cut.
  text.reserve(size + 128);
  std::uint64_t line = 0;
  while (text.size() < size) {
    text += "[" + std::to_string(++line) + "] ";
    const std::uint64_t words = 4 + random() % 12;
    for (std::uint64_t w = 0; w < words; ++w) {
      text += kWords[random() % kWords.size()];
      text += w + 1 == words ? "\r\n" : " ";
    }
    if (random() % 7 == 0)
      text += "key_" + std::to_string(random() % 100000) + " = 1\r\n";
  }
  text.resize(size);
  return text;
}

}  // namespace

std::string Content(const TreeFile& file) {
  // The generator is seeded only from the entry, so the same entry always yields the same bytes,
  // whatever was generated before it.
  std::mt19937_64 random(file.seed);
  switch (file.kind) {
    case Kind::kBinary:
      return BinaryContent(file.size, random);
    case Kind::kRandom:
      return RandomContent(file.size, random);
    case Kind::kText:
      return TextContent(file.size, random);
  }
  // Reached only when `kind` holds a value outside the three enumerators.
  return {};
}

// Each file draws a weight, then a kind, stem, directory and seed, in that order. Changing any
// draw shifts every later file. Sizes are set afterwards, in proportion to the weights.
std::vector<TreeFile> PlanTree(std::size_t count, std::size_t totalBytes) {
  static constexpr std::array<const char*, 14> kDirectories = {"",
                                                               "bin/",
                                                               "data/",
                                                               "data/maps/",
                                                               "data/音声/効果音/",
                                                               "lib/x86/",
                                                               "textures/Größe/",
                                                               "текст/",
                                                               "文本/说明/",
                                                               "locale/zh-CN/界面/",
                                                               "data/maps/north/",
                                                               "scripts/",
                                                               "config/défaut/",
                                                               "media/video/clips/"};
  // A fixed seed, so every call with the same arguments plans the same tree.
  std::mt19937_64 random(20261210);
  std::vector<TreeFile> files;
  std::vector<double> weights;
  for (std::size_t i = 0; i < count; ++i) {
    TreeFile file;
    // Rolls 0 to 69 give small files, 70 to 94 medium ones (150 to 1049 units), and 95 to 99 large
    // ones (3000 to 6999 units).
    const std::uint64_t roll = random() % 100;
    double weight = 0;
    if (roll < 70) {
      weight = 1 + static_cast<double>(random() % 48);  // small: 1-48 units
    } else if (roll < 95) {
      weight = 150 + static_cast<double>(random() % 900);  // medium
    } else {
      weight = 3000 + static_cast<double>(random() % 4000);  // large
    }
    const std::uint64_t kind = random() % 20;
    // Draws 0 to 7 make binaries (40 %), 8 to 12 random data (25 %), and 13 to 19 text (35 %).
    file.kind = kind < 8 ? Kind::kBinary : kind < 13 ? Kind::kRandom : Kind::kText;
    static constexpr std::array<const char*, 3> kBinaryNames = {"module_", "engine_", "Überblick_"};
    static constexpr std::array<const char*, 3> kRandomNames = {"blob_", "archive_", "карта_"};
    static constexpr std::array<const char*, 3> kTextNames = {"notes_", "readme_", "説明_"};
    const char* stem = nullptr;
    const char* extension = nullptr;
    switch (file.kind) {
      case Kind::kBinary:
        stem = kBinaryNames[random() % 3];
        extension = ".dll";
        break;
      case Kind::kRandom:
        stem = kRandomNames[random() % 3];
        extension = ".pak";
        break;
      case Kind::kText:
        stem = kTextNames[random() % 3];
        extension = ".txt";
        break;
    }
    // The index `i` in the name keeps every path distinct, even when directory and stem repeat.
    file.path = std::string(kDirectories[random() % kDirectories.size()]) + stem +
                std::to_string(i) + extension;
    file.seed = random();
    files.push_back(file);
    weights.push_back(weight);
  }
  double sum = 0;
  for (const double w : weights)
    sum += w;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Each size is the weight's share of `totalBytes`, rounded down, and never below 1. For
    // example, weights 1 and 3 with 1000 bytes give 250 and 750. Rounding down can make the sum
    // fall slightly short of `totalBytes`.
    files[i].size = std::max<std::size_t>(
        1, static_cast<std::size_t>(weights[i] / sum * static_cast<double>(totalBytes)));
  }
  return files;
}

std::vector<TreeFile> ChangeForNextRelease(std::vector<TreeFile>& plan) {
  std::vector<TreeFile> changed;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Selects indices 3, 23, 43 and so on. A plan with fewer than four files changes nothing.
    if (i % 20 == 3) {
      plan[i].seed ^= 0x5eed;
      // Growth by about 3 %: size 330 becomes 330 + 10 + 1 = 341. The +1 makes even a 1-byte file
      // grow.
      plan[i].size += plan[i].size / 33 + 1;
      // Pushes a copy taken after the change, so the returned entries match the modified `plan`.
      changed.push_back(plan[i]);
    }
  }
  return changed;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // Creates any missing parent directories before opening, so nested planned paths can be written
  // directly.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Checks the stream after the write, so both a failed open and a failed write throw.
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

void WriteTree(const fs::path& root, const std::vector<TreeFile>& files) {
  // Each file's bytes are regenerated from its entry and written one file at a time. Only one
  // file's contents are held in memory at once.
  for (const auto& file : files)
    WriteFile(root / fs::path(file.path), Content(file));
}

}  // namespace launcher::bench
