#include "pack/delta.h"

#include <gtest/gtest.h>

#include <zstd.h>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "pack/pack.h"
#include "support/test_support.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::RandomBytes;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A data file of fixed-size records, and the next release of it: a few
// hundred records changed or inserted at scattered places.
std::string Records(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  for (std::size_t i = 0; i < count; ++i) {
    std::string record = "record " + std::to_string(i) + " ";
    while (record.size() < 128) {
      record.push_back(static_cast<char>('a' + random() % 26));
    }
    data += record;
  }
  return data;
}
std::string NextRelease(std::string data, unsigned seed) {
  std::mt19937 random(seed);
  for (int change = 0; change < 300; ++change) {
    const std::size_t at = random() % (data.size() / 128) * 128;
    const std::string record = "changed " + std::to_string(change) + std::string(110, 'z');
    if (change % 3 == 0) {
      data.insert(at, record.substr(0, 128));
    } else {
      data.replace(at, 20, record.substr(0, 20));
    }
  }
  return data;
}

#ifndef _WIN32
int RunShell(const std::string& command) {
  return std::system(("(" + command + ") 2>/dev/null").c_str());
}
#endif

class DeltaTest : public ::testing::Test {
 protected:
  std::u16string Path(const char* name) const { return (dir_.Path() / name).u16string(); }
  fs::path File(const char* name) const { return dir_.Path() / name; }
  TempDir dir_;
};

TEST_F(DeltaTest, AppliedToTheOldContentItGivesTheNewOne) {
  const std::string old = Records(40000, 1);  // 5 MB
  const std::string next = NextRelease(old, 2);
  const auto delta = MakeDelta(Bytes(old), Bytes(next));
  ASSERT_TRUE(delta);
  // A few hundred changed records cost a small part of the packed file.
  const fs::path source = File("next");
  WriteFileBytes(source, next);
  std::int32_t packedLength = 0;
  std::uint8_t* packed = nullptr;
  ASSERT_TRUE(CalcCompressFile(source.u16string(), packedLength, packed));
  ReleasePackBuf(packed);
  EXPECT_LT(delta->size(), static_cast<std::size_t>(packedLength) / 10);

  WriteFileBytes(File("old"), old);
  WriteFileBytes(File("delta"), *delta);
  EXPECT_EQ(ApplyDelta(Path("old"), Path("delta"), Path("out")), DeltaOutcome::kApplied);
  EXPECT_TRUE(ReadFileBytes(File("out")) == next);

#ifndef _WIN32
  // The stock tool reads our deltas, and we read its (a Linux command: the
  // Windows build runs under Wine, which starts no Linux program).
  ASSERT_EQ(RunShell("zstd -q -d -f --patch-from='" + File("old").string() + "' '" +
                     File("delta").string() + "' -o '" + File("by-zstd").string() + "'"),
            0);
  EXPECT_TRUE(ReadFileBytes(File("by-zstd")) == next);
  ASSERT_EQ(RunShell("zstd -q -f --patch-from='" + File("old").string() + "' '" + source.string() +
                     "' -o '" + File("zstd-delta").string() + "'"),
            0);
  EXPECT_EQ(ApplyDelta(Path("old"), Path("zstd-delta"), Path("out2")), DeltaOutcome::kApplied);
  EXPECT_TRUE(ReadFileBytes(File("out2")) == next);
#endif
}

TEST_F(DeltaTest, EmptyFilesOnEitherSide) {
  for (const auto& [old, next] :
       {std::pair<std::string, std::string>{"", "new"}, {"old", ""}, {"", ""}}) {
    const auto delta = MakeDelta(Bytes(old), Bytes(next));
    ASSERT_TRUE(delta);
    WriteFileBytes(File("old"), old);
    WriteFileBytes(File("delta"), *delta);
    EXPECT_EQ(ApplyDelta(Path("old"), Path("delta"), Path("out")), DeltaOutcome::kApplied);
    EXPECT_EQ(ReadFileBytes(File("out")), next);
  }
}

// Whatever is wrong with a delta or with what it is applied to, no result is
// left behind.
TEST_F(DeltaTest, RefusesWhatItCannotApply) {
  const std::string old = Records(2000, 3);
  const std::string next = NextRelease(old, 4);
  const std::string delta = *MakeDelta(Bytes(old), Bytes(next));
  WriteFileBytes(File("old"), old);
  WriteFileBytes(File("other"), Records(2000, 9));
  // A frame header that says the frame holds 3 GB: refused before anything
  // is written. (Magic number, a descriptor with an 8-byte content size, a
  // window byte, the size.)
  std::string huge("\x28\xB5\x2F\xFD\xC0\x58", 6);
  for (int shift = 0; shift < 64; shift += 8) {
    huge.push_back(static_cast<char>(((3ull << 30) >> shift) & 0xFF));
  }
  ASSERT_EQ(ZSTD_getFrameContentSize(huge.data(), huge.size()), 3ull << 30);
  struct Case {
    const char* name;
    std::string delta;
    const char* reference;
    DeltaOutcome outcome;
  };
  const Case cases[] = {
      {"missing reference", delta, "missing", DeltaOutcome::kNoReference},
      {"a delta for another base", delta, "other", DeltaOutcome::kCorrupt},
      {"cut short", delta.substr(0, delta.size() / 2), "old", DeltaOutcome::kNotADelta},
      {"bytes after the frame", delta + "junk", "old", DeltaOutcome::kNotADelta},
      {"not zstd at all", std::string(100, 'x'), "old", DeltaOutcome::kNotADelta},
      {"empty", "", "old", DeltaOutcome::kNotADelta},
      {"a result larger than the limit", huge, "old", DeltaOutcome::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(File("delta"), c.delta);
    EXPECT_EQ(ApplyDelta(Path(c.reference), Path("delta"), Path("out")), c.outcome);
    EXPECT_FALSE(fs::exists(File("out")));
  }
}

#ifndef _WIN32
// However long the result a delta makes, applying it takes little memory:
// the pages of the mapped result, of the delta and of the old content are let
// go as the decoding moves on. (Measured in a forked child: POSIX only.)
TEST_F(DeltaTest, ALongResultTakesLittleMemory) {
  constexpr std::uint64_t kSize = 96ull << 20;
  WriteFileBytes(File("old"), Records(4000, 8));
  WriteFileBytes(File("delta"), testing::RunLengthFrame(kSize, 'z'));
  const std::uint64_t growth = testing::PeakMemoryGrowth([&] {
    if (ApplyDelta(Path("old"), Path("delta"), Path("out")) != DeltaOutcome::kApplied) {
      fs::remove(File("out"));
    }
  });
  ASSERT_TRUE(fs::exists(File("out")));
  EXPECT_EQ(fs::file_size(File("out")), kSize);
  if (testing::kMemoryMeasurable) {
    EXPECT_LT(growth, 16u << 20) << "peak memory growth " << (growth >> 20) << " MiB";
  }
  const std::string out = ReadFileBytes(File("out"));
  EXPECT_EQ(out.find_first_not_of('z'), std::string::npos);
}
#endif

// The result's size is told from the header alone, before anything is made
// (room is found for it first), and refused above the limit.
TEST_F(DeltaTest, TheDeclaredResultSizeIsToldFromTheHeader) {
  struct Case {
    const char* name;
    std::string delta;
    DeltaOutcome outcome;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"a declared size", testing::RunLengthFrame(5u << 20, 'a', 0), DeltaOutcome::kApplied,
       5u << 20},
      {"at the limit", testing::RunLengthFrame(kMaxDeltaFileSize, 'a', 0), DeltaOutcome::kApplied,
       kMaxDeltaFileSize},
      {"above the limit", testing::RunLengthFrame(kMaxDeltaFileSize + 1, 'a', 0),
       DeltaOutcome::kTooLarge, 0},
      {"no frame", "plain text", DeltaOutcome::kNotADelta, 0},
      {"nothing", "", DeltaOutcome::kNotADelta, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(File("delta"), c.delta);
    std::uint64_t size = 0;
    EXPECT_EQ(DeclaredResultSize(Path("delta"), size), c.outcome);
    EXPECT_EQ(size, c.size);
  }
  // A delta that declares more than it holds is refused when applied, and
  // leaves nothing.
  WriteFileBytes(File("old"), "old");
  WriteFileBytes(File("delta"), testing::RunLengthFrame(5u << 20, 'a', 1u << 20));
  EXPECT_NE(ApplyDelta(Path("old"), Path("delta"), Path("out")), DeltaOutcome::kApplied);
  EXPECT_FALSE(fs::exists(File("out")));
}

TEST_F(DeltaTest, AResultThatCannotBeWrittenNamesWhy) {
  const std::string old = Records(500, 5);
  WriteFileBytes(File("old"), old);
  WriteFileBytes(File("delta"), *MakeDelta(Bytes(old), Bytes(NextRelease(old, 6))));
  platform::FileError error = platform::FileError::kNone;
  EXPECT_EQ(ApplyDelta(Path("old"), Path("delta"), u"/proc/no-such-dir/out", &error),
            DeltaOutcome::kWriteFailed);
  EXPECT_NE(error, platform::FileError::kNone);
}

// The streamed packed form is the very bytes of CalcCompressFile, whatever
// the size (several jobs of the packer's workers included).
TEST(PackFileTest, StreamsTheSameBytesAsCalcCompressFile) {
  TempDir dir;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{100000}, std::size_t{24} << 20}) {
    SCOPED_TRACE(size);
    const fs::path file = dir.Path() / "file";
    std::string content = Records(size / 128 + 1, 7).substr(0, size);
    for (std::size_t i = 0; i < content.size(); i += 4096) {
      content[i] = static_cast<char>(i / 4096);  // less regular than text
    }
    WriteFileBytes(file, content);
    std::int32_t length = 0;
    std::uint8_t* raw = nullptr;
    ASSERT_TRUE(CalcCompressFile(file.u16string(), length, raw));
    const PackBuffer owner(raw);
    std::string streamed;
    ASSERT_TRUE(PackFile(file.u16string(), [&](std::span<const std::uint8_t> piece) {
      streamed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    }));
    EXPECT_TRUE(streamed ==
                std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)));
  }
  EXPECT_FALSE(PackFile((dir.Path() / "missing").u16string(), [](auto) { return true; }));
  const fs::path file = dir.Path() / "file";
  EXPECT_FALSE(PackFile(file.u16string(), [](auto) { return false; })) << "the sink gave up";
}

}  // namespace
}  // namespace launcher
