// The Windows program's icon group (resources/launcher.ico, compiled in by
// windres) holds the very pictures the Linux window's icons are made of.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string ReadResource(const char* name) {
  std::ifstream in(std::filesystem::path(LAUNCHER_SOURCE_DIR) / "resources" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t Le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  }
  return value;
}

TEST(IconResource, HoldsTheTwoIconPicturesPixelForPixel) {
  const std::string icon = ReadResource("launcher.ico");
  ASSERT_GE(icon.size(), 6u);
  EXPECT_EQ(Le(icon, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(Le(icon, 4, 2), 2u);
  const char* pictures[] = {"icon16.bmp", "icon32.bmp"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(pictures[i]);
    const std::string bmp = ReadResource(pictures[i]);
    ASSERT_GE(bmp.size(), 54u);
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t width = Le(bmp, 18, 4);
    const std::uint32_t height = Le(bmp, 22, 4);
    EXPECT_EQ(static_cast<std::uint32_t>(static_cast<unsigned char>(icon.at(entry))), width);
    EXPECT_EQ(static_cast<std::uint32_t>(static_cast<unsigned char>(icon.at(entry + 1))), height);
    EXPECT_EQ(Le(icon, entry + 6, 2), 24u);  // bits per pixel
    const std::uint32_t offset = Le(icon, entry + 12, 4);
    // The image: the picture's header with the height doubled (colour and
    // mask), its rows, then an all-zero mask (every pixel opaque).
    EXPECT_EQ(Le(icon, offset + 8, 4), height * 2);
    const std::size_t rowBytes = (width * 3 + 3) / 4 * 4;
    const std::string rows = bmp.substr(Le(bmp, 10, 4), rowBytes * height);
    EXPECT_EQ(icon.substr(offset + 40, rows.size()), rows);
    const std::size_t maskBytes = (width + 31) / 32 * 4 * height;
    EXPECT_EQ(icon.substr(offset + 40 + rows.size(), maskBytes), std::string(maskBytes, '\0'));
  }
}

}  // namespace
