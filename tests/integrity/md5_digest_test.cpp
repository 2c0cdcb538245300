/*
 * Checks the MD5 digest class and its file and buffer helpers: known digests, split updates
 * matching a single update, how HexText guards its buffer, and the progress reports each helper
 * sends to the display. File digests are compared with md5sum's output. The exact event lists pin
 * down when each helper reports, so a change to its block size or percent rounding fails here.
 */
#include "integrity/md5_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "text/text.h"

namespace launcher {
namespace {

using testing::FakeClock;
using testing::RecordingDisplay;
using testing::TempDir;
using testing::WriteFileBytes;

// One Update over the whole string, the reference the split and buffer tests compare against.
std::string HexOf(std::string_view data) {
  Md5Digest digest;
  digest.Update(data.data(), data.size());
  digest.Finish();
  return digest.HexText();
}

// md5sum's answer for a file, as an independent reference.
std::string Md5sumOf(const std::filesystem::path& path) {
  // Only the first 32 characters are read, the hex digits before the file name; a short read
  // returns a text no digest can equal, so the comparison fails.
  const std::string command = "md5sum '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char text[33] = {};
  if (!pipe || std::fread(text, 1, 32, pipe.get()) != 32) {
    return "md5sum failed";
  }
  return std::string(text, 32);
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Byte i is (i*131 + i/7) mod 256; for example, i = 7 gives 917 + 1 = 918, which is byte 150.
    // The sequence repeats every 896 bytes, so consecutive 8192-byte blocks hold different bytes.
    data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  }
  return data;
}

struct Vector {
  const char* input;
  const char* text;
};

TEST(Md5DigestTest, KnownVectors) {
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // A digest whose first byte is 5 keeps its leading zero.
      {"digest 404", "058291663768500407bb6d8171d0c5e5"},
  };
  for (const Vector& vector : vectors) {
    EXPECT_EQ(HexOf(vector.input), vector.text) << "input \"" << vector.input << "\"";
  }
}

TEST(Md5DigestTest, SplitUpdatesGiveTheSameDigest) {
  const std::string data = Pattern(20000);
  // 63, 64 and 65 straddle MD5's 64-byte block, and 19999 leaves a 1-byte tail, so buffering
  // across block edges is exercised.
  for (const std::size_t piece : {1u, 63u, 64u, 65u, 8192u, 19999u}) {
    Md5Digest digest;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      digest.Update(data.data() + at, std::min(piece, data.size() - at));
    }
    digest.Finish();
    EXPECT_EQ(digest.HexText(), HexOf(data)) << "pieces of " << piece;
  }
}

TEST(Md5DigestTest, HexTextNeedsRoomForTheDigitsAndTheNul) {
  Md5Digest digest;
  digest.Update("abc", 3);
  digest.Finish();

  char out[40];
  std::fill(std::begin(out), std::end(out), 'x');
  // One short of 32 digits plus the NUL: refused with nullptr, capacity untouched, and the x fill
  // proves no byte was written.
  std::size_t capacity = 32;
  EXPECT_EQ(digest.HexText(out, capacity), nullptr);
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(std::string(out, 40), std::string(40, 'x')) << "nothing may be written";

  // Exactly enough room: out is returned, and capacity becomes the 32 digits written, not counting
  // the NUL at out[32].
  capacity = 33;
  EXPECT_EQ(digest.HexText(out, capacity), out);
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(std::string(out), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(out[33], 'x') << "only 33 bytes may be written";

  // A null buffer is refused whatever the capacity, which stays 50.
  capacity = 50;
  EXPECT_EQ(digest.HexText(nullptr, capacity), nullptr);
  EXPECT_EQ(capacity, 50u);
}

// Digest progress shown on the lower bar, as the engine shows it.
DigestProgress LowerBar(StatusDisplay& display) {
  // The lambda holds display by reference, so the display must outlive every digest call that uses
  // it.
  return [&display](std::int32_t percent) { display.SetLowerProgress(percent); };
}

struct FileCase {
  std::size_t size;
  std::vector<std::string> events;
};

TEST(Md5OfFileTest, DigestAndProgressPerBlock) {
  // The events start with 0, then come one per read of up to 8192 bytes with the share read so far
  // rounded down, stop after the first short read, and end with 100. For 16385 bytes: 8192 gives
  // 49, 16384 gives 99, the 1-byte read gives 100, then the closing 100.
  const FileCase cases[] = {
      // An empty file: one empty read; the whole of nothing is read.
      {0, {"lower: 0", "lower: 100", "lower: 100"}},
      {1, {"lower: 0", "lower: 100", "lower: 100"}},
      {8191, {"lower: 0", "lower: 100", "lower: 100"}},
      // Exactly one block: a full read, then an empty one.
      {8192, {"lower: 0", "lower: 100", "lower: 100", "lower: 100"}},
      {8193, {"lower: 0", "lower: 99", "lower: 100", "lower: 100"}},
      {16385, {"lower: 0", "lower: 49", "lower: 99", "lower: 100", "lower: 100"}},
      {40000,
       {"lower: 0", "lower: 20", "lower: 40", "lower: 61", "lower: 81", "lower: 100",
        "lower: 100"}},
  };
  TempDir dir;
  for (const FileCase& test : cases) {
    const auto path = dir.Path() / ("file" + std::to_string(test.size));
    WriteFileBytes(path, Pattern(test.size));
    FakeClock clock;
    BusySection busy(clock);
    RecordingDisplay display(busy);
    const std::string text = Md5OfFile(Utf8ToUtf16(path.string()), LowerBar(display));
    EXPECT_EQ(text, Md5sumOf(path)) << "size " << test.size;
    EXPECT_EQ(display.Events(), test.events) << "size " << test.size;
  }
}

TEST(Md5OfFileTest, LargeFileMatchesMd5sum) {
  TempDir dir;
  const auto path = dir.Path() / "large";
  // 3145745 bytes: 384 full blocks and a 17-byte tail, so 385 reads.
  WriteFileBytes(path, Pattern(3 * 1024 * 1024 + 17));
  FakeClock clock;
  BusySection busy(clock);
  RecordingDisplay display(busy);
  const std::string text = Md5OfFile(Utf8ToUtf16(path.string()), LowerBar(display));
  EXPECT_EQ(text, Md5sumOf(path));
  // Without anyone to report to, the same digest.
  EXPECT_EQ(Md5OfFile(Utf8ToUtf16(path.string())), text);
  EXPECT_EQ(display.LowerProgress(), 100);
  // One report per block: 385 blocks, the first and last reports around them.
  EXPECT_EQ(display.Events().size(), 385u + 2u);
}

TEST(Md5OfFileTest, UnreadablePathsGiveTheEmptyDigestAndLeaveTheBar) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "directory");
  const std::string fifo = (dir.Path() / "fifo").string();
  // Nothing writes to the FIFO, so a blocking open of it would wait forever; the helper must give
  // up on it without a single event.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {(dir.Path() / "missing").string(), (dir.Path() / "directory").string(), fifo}) {
    FakeClock clock;
    BusySection busy(clock);
    RecordingDisplay display(busy);
    const std::string text = Md5OfFile(Utf8ToUtf16(path), LowerBar(display));
    EXPECT_EQ(text, "d41d8cd98f00b204e9800998ecf8427e") << path;
    EXPECT_TRUE(display.Events().empty()) << path;
  }
}

TEST(Md5OfFileTest, StopRequestEndsTheDigestAtABarUpdate) {
  TempDir dir;
  const auto path = dir.Path() / "file";
  WriteFileBytes(path, Pattern(50000));
  FakeClock clock;
  BusySection busy(clock);
  RecordingDisplay display(busy);
  // The stop is requested before the call, so the throw must come before even the opening 0 is
  // recorded.
  busy.RequestStop();
  EXPECT_THROW((void)Md5OfFile(Utf8ToUtf16(path.string()), LowerBar(display)), StopRequested);
  EXPECT_TRUE(display.Events().empty());
}

struct BufferCase {
  std::size_t size;
  std::vector<std::string> events;
};

TEST(Md5OfBufferTest, DigestAndProgressPerBlock) {
  // Here a report follows each 8192-byte block except the last piece: 30000 bytes gives 27, 54 and
  // 81 after 8192, 16384 and 24576 bytes, then the 5424-byte rest and the closing 100.
  const BufferCase cases[] = {
      {0, {"lower: 0", "lower: 100"}},
      {100, {"lower: 0", "lower: 100"}},
      // A count of at most one block is fed in one piece, with no report.
      {8192, {"lower: 0", "lower: 100"}},
      {8193, {"lower: 0", "lower: 99", "lower: 100"}},
      {16384, {"lower: 0", "lower: 50", "lower: 100"}},
      {16385, {"lower: 0", "lower: 49", "lower: 99", "lower: 100"}},
      {30000, {"lower: 0", "lower: 27", "lower: 54", "lower: 81", "lower: 100"}},
  };
  for (const BufferCase& test : cases) {
    const std::string data = Pattern(test.size);
    FakeClock clock;
    BusySection busy(clock);
    RecordingDisplay display(busy);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::string text = Md5OfBuffer(bytes, data.size(), LowerBar(display));
    EXPECT_EQ(text, HexOf(data)) << "size " << test.size;
    EXPECT_EQ(Md5OfBuffer(bytes, data.size()), text) << "size " << test.size;
    EXPECT_EQ(display.Events(), test.events) << "size " << test.size;
  }
}

TEST(Md5OfBufferTest, EmptyBufferWithoutDataPointer) {
  FakeClock clock;
  BusySection busy(clock);
  RecordingDisplay display(busy);
  // A null data pointer with zero length is accepted and gives the empty-input digest.
  EXPECT_EQ(Md5OfBuffer(nullptr, 0, LowerBar(display)), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace launcher
