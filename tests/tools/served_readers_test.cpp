#include "publish/served_readers.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace launcher::publish {
namespace {

using testing::TempDir;
using testing::WriteFileBytes;

// A number beyond 32 bits is not a number here, where the launcher's scan
// would wrap it into another one.
TEST(ServedNumber, ReadAsTheLauncherScansButNeverWrapped) {
  struct Case {
    const char* bytes;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"12\n", 12},
      {" \r\n-3 trailing", -3},
      {"2147483647\n", 2147483647},
      {"2147483648\n", std::nullopt},
      {"4294967298\n", std::nullopt},
      {"x1\n", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  const auto path = dir.Path() / "version";
  for (const Case& c : cases) {
    WriteFileBytes(path, c.bytes);
    EXPECT_EQ(ReadServedNumber(path), c.value) << c.bytes;
  }
  EXPECT_EQ(ReadServedNumber(dir.Path() / "missing"), std::nullopt);
}

// Lines are numbered as a file's lines; one the launcher reads in two pieces
// (399 characters and its line feed, or more) is kept whole and marked.
TEST(ListBody, LinesAsTheLauncherReadsThemKeptWhole) {
  TempDir dir;
  const auto path = dir.Path() / "list";
  const std::string fits(396, 'f');  // "a " + 396 + "\r\n" reads as 399 bytes
  const std::string over(397, 'o');  // "b " + 397 + "\n" is 400 bytes
  WriteFileBytes(path, "# comment\n+d1  /YQ==\r\n\na " + fits + "\r\nb " + over +
                           "\nlonely\n-----BEGIN SORVANE SIGNATURE-----\nafter marker\n");
  const auto body = ReadListBody(path);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 5u);
  const ListEntryLine& entry = (*body)[0];
  EXPECT_EQ(entry.number, 2u);
  EXPECT_EQ(entry.tokens, 2u);
  EXPECT_EQ(entry.first, "+d1");
  EXPECT_EQ(entry.second, "/YQ==");
  EXPECT_FALSE(entry.tooLong);
  EXPECT_EQ((*body)[1].number, 3u);
  EXPECT_EQ((*body)[1].tokens, 0u);
  EXPECT_EQ((*body)[2].number, 4u);
  EXPECT_EQ((*body)[2].second, fits);
  EXPECT_FALSE((*body)[2].tooLong);
  EXPECT_EQ((*body)[3].number, 5u);
  EXPECT_EQ((*body)[3].second, over);
  EXPECT_TRUE((*body)[3].tooLong);
  EXPECT_EQ((*body)[4].number, 6u);
  EXPECT_EQ((*body)[4].tokens, 1u);
  EXPECT_FALSE(ReadListBody(dir.Path() / "missing").has_value());
}

}  // namespace
}  // namespace launcher::publish
