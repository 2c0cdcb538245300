/*
 * Tests the pack module against the stock zstd command and against broken input. CalcCompressFile,
 * through the Pack helper, must give the same bytes as `zstd -3 --no-check` for each Contents case
 * and for a file over 64 MiB. DecompressFile must restore the content from our own frames and from
 * the command's checksummed frames. On any bad packed file or failed write it must leave the old
 * destination and no extra files, which Leftovers checks. UnpackedSize must report a size only
 * from a frame header that carries one.
 */
#include "pack/pack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "text/text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::RandomBytes;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Converts a path to the UTF-16 form the pack and platform functions take, going through the
// path's UTF-8 text.
std::u16string U16(const fs::path& path) {
  return Utf8ToUtf16(path.string());
}

// Wraps the command in a subshell so that stderr of the whole pipeline is dropped. It returns the
// raw std::system status, so callers treat only zero as success.
int RunShell(const std::string& command) {
  return std::system(("(" + command + ") 2>/dev/null").c_str());
}

// What the stock command makes of a file, as the independent reference.
std::string ZstdCommand(const fs::path& file, const std::string& options = "-3 --no-check") {
  // The reference output sits beside the input and is removed after reading, so later runs and the
  // temporary directory only see the test's own files.
  const fs::path out = file.string() + ".zst-reference";
  // The default options ask for level 3 with no content checksum, the form CalcCompressFile is
  // compared against. Paths are single-quoted for the shell, and -f lets the output replace an
  // earlier one.
  if (RunShell("zstd -q -f " + options + " -c '" + file.string() + "' > '" + out.string() + "'") !=
      0) {
    ADD_FAILURE() << "zstd failed on " << file;
    return {};
  }
  std::string bytes = ReadFileBytes(out);
  fs::remove(out);
  return bytes;
}

// The packed bytes, or nothing when CalcCompressFile gave no buffer.
std::optional<std::string> Pack(const fs::path& file) {
  // These start values must be overwritten by the call. A buffer left untouched would be non-null
  // and would contradict a false return in the check below, and an unchanged length of -5 would
  // not be 0.
  std::int32_t length = -5;
  std::uint8_t* buffer = reinterpret_cast<std::uint8_t*>(&length);
  const bool packed = CalcCompressFile(U16(file), length, buffer);
  // Taking ownership right after the call puts the buffer in PackBuffer's hands on both return
  // paths below.
  const PackBuffer owner(buffer);
  // The bool result and the buffer must agree, and a refusal must also report length 0.
  EXPECT_EQ(packed, buffer != nullptr);
  if (buffer == nullptr) {
    EXPECT_EQ(length, 0);
    return std::nullopt;
  }
  // Copies exactly `length` bytes, so zero bytes inside the packed data are kept.
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Builds numbered text lines up to exactly `size` bytes. The output is fixed for a given size, so
// the same call always gives the same content.
std::string Text(std::size_t size) {
  std::string data;
  for (std::size_t line = 0; data.size() < size; ++line) {
    data += "line " + std::to_string(line) + " of the patcher's text, value " +
            std::to_string(line * 7919 % 104729) + "\n";
  }
  // Cuts the last line mid-way, so for example Text(5000) is exactly 5000 bytes.
  data.resize(size);
  return data;
}

// Real binaries of the system, repeated up to `size`.
std::string Binaries(std::size_t size) {
  // Concatenates whichever of these files exist, so the content differs between machines. The
  // reference command reads the same file, so the comparison still holds.
  std::string data;
  for (const char* name : {"/usr/bin/cmake", "/usr/bin/zstd", "/usr/bin/openssl", "/bin/ls"}) {
    if (fs::exists(name)) {
      data += ReadFileBytes(name);
    }
  }
  // Without any of them, 1 MiB of seeded random bytes stands in. This keeps `data` non-empty, and
  // the loop below would never end on empty data.
  if (data.empty()) {
    data = RandomBytes(1 << 20, 9);
  }
  std::string out;
  // Repeats the whole set until at least `size` bytes are there, then trims to the exact size.
  while (out.size() < size) {
    out += data;
  }
  out.resize(size);
  return out;
}

// The name only labels failure messages.
struct ContentCase {
  const char* name;
  std::string content;
};

// Cases are shared by the compression and round-trip tests: zero and one byte, text, a run of
// zeros, incompressible random data, and 3 MiB + 1 MiB + 1 MiB of mixed kinds.
std::vector<ContentCase> Contents() {
  std::vector<ContentCase> cases;
  // Even empty input must yield a frame, because the test asserts that Pack has a value.
  cases.push_back({"empty", ""});
  cases.push_back({"one byte", "x"});
  cases.push_back({"small text", Text(5000)});
  cases.push_back({"zeros", std::string(300000, '\0')});
  // Just over the size from which libzstd works in jobs.
  cases.push_back({"random 600 KB", RandomBytes(600 * 1024, 1)});
  cases.push_back({"mixed 5 MB", Binaries(3 << 20) + RandomBytes(1 << 20, 2) + Text(1 << 20)});
  return cases;
}

// Each case overwrites the same file, so every comparison reads only that case's content.
TEST(CalcCompressFileTest, SameBytesAsTheZstdCommand) {
  TempDir dir;
  for (const ContentCase& test : Contents()) {
    const fs::path file = dir.Path() / "file";
    WriteFileBytes(file, test.content);
    const auto packed = Pack(file);
    ASSERT_TRUE(packed.has_value()) << test.name;
    // EXPECT_TRUE on == keeps multi-megabyte strings out of the failure message that EXPECT_EQ
    // would print.
    EXPECT_TRUE(*packed == ZstdCommand(file)) << test.name << ": bytes differ from zstd -3";
    // Deterministic: the same content packs to the same bytes again.
    EXPECT_TRUE(Pack(file) == packed) << test.name;
  }
}

// Above a few tens of megabytes the multi-threaded mode cuts the input into
// jobs, so only that mode gives the command's bytes.
TEST(CalcCompressFileTest, SameBytesAsTheZstdCommandOver64MB) {
  TempDir dir;
  const fs::path file = dir.Path() / "large";
  // 40 MiB + 8 MiB + 20 MiB gives 68 MiB, which the next line checks is over 64 MiB.
  WriteFileBytes(file, Binaries(40 << 20) + RandomBytes(8 << 20, 3) + Text(20 << 20));
  ASSERT_GT(fs::file_size(file), 64u << 20);
  const auto packed = Pack(file);
  ASSERT_TRUE(packed.has_value());
  const std::string reference = ZstdCommand(file);
  // The size check gives a short, readable failure before the full byte comparison.
  EXPECT_EQ(packed->size(), reference.size());
  EXPECT_TRUE(*packed == reference) << "bytes differ from zstd -3 --no-check";
  // The fixture is large enough to tell the modes apart.
  EXPECT_FALSE(*packed == ZstdCommand(file, "-3 --no-check --single-thread"));
}

// Looks for "v" followed by PackerVersion() in the command's version line.
TEST(CalcCompressFileTest, PackerVersionIsTheCommandsRelease) {
  // The reference comparisons above mean something only when the command and
  // the library are the same release.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("zstd --version", "r"), ::pclose);
  // popen gives null when the command could not be started.
  ASSERT_TRUE(pipe);
  // Zero-filled, and the read takes at most 255 bytes, so the text stays NUL-terminated for
  // std::string.
  char text[256] = {};
  ASSERT_GT(std::fread(text, 1, sizeof text - 1, pipe.get()), 0u);
  EXPECT_NE(std::string(text).find(std::string("v") + PackerVersion()), std::string::npos) << text;
}

// Covers a missing path, a directory, a FIFO, and a file too long for the 32-bit length.
TEST(CalcCompressFileTest, FilesThatCannotBePacked) {
  TempDir dir;
  fs::create_directory(dir.Path() / "directory");
  const fs::path fifo = dir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Larger than the 32-bit length can express: refused rather than wrapped.
  const fs::path huge = dir.Path() / "huge";
  WriteFileBytes(huge, "");
  // 2^31 + 1 bytes is past the largest std::int32_t (2^31 - 1). resize_file lengthens the empty
  // file without writing data.
  fs::resize_file(huge, (std::uintmax_t{1} << 31) + 1);
  for (const fs::path& path : {dir.Path() / "missing", dir.Path() / "directory", fifo, huge}) {
    // Pack also checks that each refusal gives a null buffer and length 0.
    EXPECT_FALSE(Pack(path).has_value()) << path;
  }
}

// Each case packs, reads the size from the header, and unpacks over a longer old file. It then
// unpacks a frame the command made at level 1, whose default adds a checksum.
TEST(DecompressFileTest, RoundTripAndCommandFrames) {
  TempDir dir;
  for (const ContentCase& test : Contents()) {
    const fs::path file = dir.Path() / "file";
    const fs::path packed = dir.Path() / "packed";
    const fs::path out = dir.Path() / "out";
    WriteFileBytes(file, test.content);
    WriteFileBytes(packed, *Pack(file));
    // The old content is longer than several cases, so any tail left from it would show in the
    // comparison.
    WriteFileBytes(out, "old content that is longer than some of the new ones");
    EXPECT_EQ(UnpackedSize(U16(packed)), test.content.size()) << test.name;
    // A non-zero return means success here; the failure tests expect 0.
    EXPECT_NE(DecompressFile(U16(packed), U16(out)), 0) << test.name;
    EXPECT_TRUE(ReadFileBytes(out) == test.content) << test.name;
    // The command's own frames with a checksum unpack as well.
    WriteFileBytes(packed, ZstdCommand(file, "-1"));
    // Removing the output first makes the second unpack also cover a destination that does not
    // exist yet.
    fs::remove(out);
    EXPECT_NE(DecompressFile(U16(packed), U16(out)), 0) << test.name;
    EXPECT_TRUE(ReadFileBytes(out) == test.content) << test.name;
  }
}

TEST(DecompressFileTest, ReplacesAReadOnlyDestination) {
  TempDir dir;
  const fs::path file = dir.Path() / "file";
  const fs::path packed = dir.Path() / "packed";
  const fs::path out = dir.Path() / "out";
  WriteFileBytes(file, Text(1000));
  WriteFileBytes(packed, *Pack(file));
  WriteFileBytes(out, "old");
  // Leaves only the owner read bit, so the unpack has to replace a file it cannot open for
  // writing.
  fs::permissions(out, fs::perms::owner_read);
  EXPECT_NE(DecompressFile(U16(packed), U16(out)), 0);
  EXPECT_EQ(ReadFileBytes(out), Text(1000));
}

// Files in `dir` other than the given ones: leftovers of a failed unpack.
std::vector<std::string> Leftovers(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> extra;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      extra.push_back(name);
    }
  }
  return extra;
}

TEST(DecompressFileTest, BadPackedFilesLeaveTheDestinationAlone) {
  TempDir dir;
  // At this length the header uses the 4-byte content-size field that the assertion below relies
  // on.
  const std::string content = Text(200000);
  const fs::path file = dir.Path() / "file";
  WriteFileBytes(file, content);
  const std::string good = *Pack(file);
  std::string wrongSize = good;
  // The frame header's last byte is the low byte of the content size here
  // (single segment, 4-byte size field for this length).
  ASSERT_EQ(static_cast<unsigned char>(wrongSize[4]) & 0xC0, 0x80);
  // Flipping bit 0 of the field's last byte changes the declared size. The frame stays well
  // formed, but its size no longer matches what decodes.
  wrongSize[5 + 3] = static_cast<char>(wrongSize[5 + 3] ^ 0x01);
  std::string flippedBlockType = good;
  // Offset 9 follows the 4 magic bytes, the descriptor and the 4-byte size, so it starts the first
  // block header. OR-ing 0x06 sets both block-type bits to 3.
  flippedBlockType[9] = static_cast<char>(flippedBlockType[9] | 0x06);  // reserved block type

  // The explicit length of 12 keeps the zero bytes that a C-string constructor would stop at.
  const std::string skippable(
      "\x50\x2a\x4d\x18\x04\x00\x00\x00"
      "abcd",
      12);
  const fs::path stdinFrame = dir.Path() / "stdin.zst";
  // When the command reads from stdin it does not know the size beforehand, so this frame has no
  // content size.
  ASSERT_EQ(RunShell("zstd -q -3 -c < '" + file.string() + "' > '" + stdinFrame.string() + "'"), 0);

  struct BadCase {
    const char* name;
    std::optional<std::string> packed;  // nothing: no packed file at all
  };
  // The cases cover truncation at several points, trailing data, extra or foreign frames, and
  // header fields that disagree with the content.
  const BadCase cases[] = {
      {"missing packed file", std::nullopt},
      {"empty packed file", std::string()},
      {"random bytes", RandomBytes(5000, 4)},
      {"only the magic number", good.substr(0, 4)},
      {"cut inside the frame header", good.substr(0, 7)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"bytes after the frame", good + "x"},
      {"two frames", good + good},
      {"a skippable frame", skippable},
      {"a skippable frame before ours", skippable + good},
      {"content size in the header changed", wrongSize},
      {"a reserved block type", flippedBlockType},
      {"a frame without content size", ReadFileBytes(stdinFrame)},
  };
  const fs::path packed = dir.Path() / "packed";
  const fs::path out = dir.Path() / "out";
  for (const BadCase& test : cases) {
    // Cleared first so that the missing-file case finds no file left by the previous case.
    fs::remove(packed);
    if (test.packed) {
      WriteFileBytes(packed, *test.packed);
    }
    // Reset on every pass, so each case starts from the same previous version.
    WriteFileBytes(out, "previous version");
    EXPECT_EQ(DecompressFile(U16(packed), U16(out)), 0) << test.name;
    EXPECT_EQ(ReadFileBytes(out), "previous version") << test.name;
    // A failed unpack must not leave any temporary file behind.
    EXPECT_EQ(Leftovers(dir.Path(), {"file", "packed", "out", "stdin.zst"}),
              std::vector<std::string>{})
        << test.name;
  }
}

// The size an unpack will write, read from the frame header alone: nothing
// for what is not a frame of ours with its content size.
TEST(UnpackedSizeTest, OnlyAFrameHeaderWithAContentSizeStatesOne) {
  TempDir dir;
  const fs::path file = dir.Path() / "file";
  WriteFileBytes(file, Text(300000));
  const std::string good = *Pack(file);
  const fs::path stdinFrame = dir.Path() / "stdin.zst";
  ASSERT_EQ(RunShell("zstd -q -3 -c < '" + file.string() + "' > '" + stdinFrame.string() + "'"), 0);
  struct Case {
    const char* name;
    std::optional<std::string> packed;  // nothing: no file at all
    std::optional<std::uint64_t> size;
  };
  // The first 9 bytes (magic, descriptor, 4-byte size) are the whole header here and are enough
  // for the size. Everything shorter, foreign or without the field gives nothing.
  const Case cases[] = {
      {"a whole frame", good, 300000},
      {"the frame header alone", good.substr(0, 9), 300000},
      {"missing", std::nullopt, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"only the magic number", good.substr(0, 4), std::nullopt},
      {"cut inside the frame header", good.substr(0, 7), std::nullopt},
      {"random bytes", RandomBytes(5000, 4), std::nullopt},
      {"a skippable frame",
       std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00"
                   "abcd",
                   12),
       std::nullopt},
      {"a frame without content size", ReadFileBytes(stdinFrame), std::nullopt},
  };
  const fs::path packed = dir.Path() / "packed";
  for (const Case& test : cases) {
    // Removed each pass so that the missing case really has no file.
    fs::remove(packed);
    if (test.packed) {
      WriteFileBytes(packed, *test.packed);
    }
    EXPECT_EQ(UnpackedSize(U16(packed)), test.size) << test.name;
  }
}

// Covers a parent directory that does not exist, a directory in the file's place, and an empty
// path. All must fail, and the directory must survive.
TEST(DecompressFileTest, DestinationThatCannotBeWritten) {
  TempDir dir;
  const fs::path file = dir.Path() / "file";
  const fs::path packed = dir.Path() / "packed";
  WriteFileBytes(file, Text(5000));
  WriteFileBytes(packed, *Pack(file));
  fs::create_directory(dir.Path() / "a directory");
  EXPECT_EQ(DecompressFile(U16(packed), U16(dir.Path() / "no such dir" / "out")), 0);
  EXPECT_EQ(DecompressFile(U16(packed), U16(dir.Path() / "a directory")), 0);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "a directory"));
  EXPECT_EQ(DecompressFile(U16(packed), u""), 0);
}

// A write that fails part-way (here the file-size limit; a full disk fails the
// same way) must not leave a half-written destination.
TEST(DecompressFileTest, WriteFailureKeepsThePreviousFile) {
  TempDir dir;
  const fs::path file = dir.Path() / "file";
  const fs::path packed = dir.Path() / "packed";
  const fs::path out = dir.Path() / "out";
  // 3 MiB of random bytes barely compresses, so unpacking must write past the 1 MiB limit set
  // below.
  WriteFileBytes(file, RandomBytes(3 << 20, 5));
  WriteFileBytes(packed, *Pack(file));
  WriteFileBytes(out, "previous version");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write crosses RLIMIT_FSIZE. Ignoring it makes the
  // write fail with an error instead.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The limit and the handler are put back before any check, so the rest of the test program runs
  // without them.
  const std::uint8_t result = DecompressFile(U16(packed), U16(out));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFileBytes(out), "previous version");
  // The failed write must leave neither a partial output nor a temporary file.
  EXPECT_EQ(Leftovers(dir.Path(), {"file", "packed", "out"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace launcher
