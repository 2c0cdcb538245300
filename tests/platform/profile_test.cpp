/*
 * Tests reading an integer from ini-style text. A table of cases drives ProfileIntFromText through
 * section and key matching, blanks, comments, quotes, signs, 32-bit wraparound, byte-order marks
 * and junk. Then ReadProfileInt reads a file in a temporary installation, where the relative
 * "../patcher/..." path names a file under the installation root. It also covers missing, empty,
 * directory and oversized files.
 */
#include "platform/profile.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher::platform {
namespace {

struct ProfileCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::int32_t defaultValue;
  std::int32_t expected;
};

class ProfileIntTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileIntTest, ReadsLikeTheProfileApi) {
  const auto& c = GetParam();
  EXPECT_EQ(ProfileIntFromText(c.text, c.section, c.key, c.defaultValue), c.expected) << c.name;
}

// Little-endian UTF-16 from testing::Utf16Le, preceded by its byte-order mark.
std::string Utf16LeWithMark(std::u16string_view text) {
  return "\xFF\xFE" + testing::Utf16Le(text);
}

// Big-endian UTF-16 built by hand, high byte first: '[' (0x005B) becomes 0x00 then 0x5B.
std::string Utf16BeWithMark(std::u16string_view text) {
  std::string out = "\xFE\xFF";
  for (const char16_t unit : text) {
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xFF));
  }
  return out;
}

// A value present but without digits gives 0, while an empty or blank value gives the default. In
// the wrap case only the low 32 bits of 99999999999 survive: 99999999999 − 23 × 4294967296 =
// 1215752191.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileIntTest,
    ::testing::Values(
        ProfileCase{"plain", "[Server]\npid=5\n", "Server", "pid", 1, 5},
        ProfileCase{"case of section and key", "[SERVER]\nPID=7\n", "server", "Pid", 1, 7},
        ProfileCase{"blanks around everything", "  [ Server ]  \r\n \t pid  =  42  \r\n", "Server",
                    "pid", 1, 42},
        ProfileCase{"leading integer only", "[Server]\npid=12abc\n", "Server", "pid", 1, 12},
        ProfileCase{"negative", "[Server]\npid=-3\n", "Server", "pid", 1, -3},
        ProfileCase{"explicit plus", "[Server]\npid=+8\n", "Server", "pid", 1, 8},
        ProfileCase{"no digits give 0", "[Server]\npid=abc\n", "Server", "pid", 1, 0},
        ProfileCase{"sign without digits", "[Server]\npid=-x\n", "Server", "pid", 1, 0},
        ProfileCase{"empty value: default", "[Server]\npid=\n", "Server", "pid", 1, 1},
        ProfileCase{"blank value: default", "[Server]\npid=   \n", "Server", "pid", 9, 9},
        ProfileCase{"key without '=': default", "[Server]\npid\n", "Server", "pid", 1, 1},
        ProfileCase{"missing section", "[Other]\npid=5\n", "Server", "pid", 1, 1},
        ProfileCase{"missing key", "[Server]\nother=5\n", "Server", "pid", 1, 1},
        ProfileCase{"key outside any section", "pid=5\n[Server]\n", "Server", "pid", 1, 1},
        ProfileCase{"key of the next section", "[Server]\n[Next]\npid=5\n", "Server", "pid", 1, 1},
        ProfileCase{"first key wins", "[Server]\npid=5\npid=6\n", "Server", "pid", 1, 5},
        ProfileCase{"commented out", "[Server]\n;pid=5\n", "Server", "pid", 1, 1},
        ProfileCase{"no final line end", "[Server]\npid=31", "Server", "pid", 1, 31},
        ProfileCase{"quoted value", "[Server]\npid=\"15\"\n", "Server", "pid", 1, 15},
        ProfileCase{"single-quoted value", "[Server]\npid='16'\n", "Server", "pid", 1, 16},
        ProfileCase{"wraps like the platform", "[Server]\npid=99999999999\n", "Server", "pid", 1,
                    1215752191},
        ProfileCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF[Server]\npid=9\n", "Server", "pid", 1,
                    9},
        ProfileCase{"UTF-16LE with its mark", Utf16LeWithMark(u"[Server]\r\npid=10\r\n"), "Server",
                    "pid", 1, 10},
        ProfileCase{"UTF-16BE with its mark", Utf16BeWithMark(u"[Server]\r\npid=11\r\n"), "Server",
                    "pid", 1, 11},
        ProfileCase{"empty text", "", "Server", "pid", 4, 4},
        ProfileCase{"binary junk", std::string("\0\x01\xFF[\n=\n]\0pid=3", 14), "Server", "pid", 4,
                    4}),
    [](const ::testing::TestParamInfo<ProfileCase>& param) {
      // Same rule as gtest names need: every character but a letter or digit becomes '_'.
      std::string name;
      for (const char c : std::string(param.param.name)) {
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      }
      return name;
    });

TEST(GetPrivateProfileIntTest, ReadsTheFile) {
  const testing::TempInstallation install;
  testing::WriteFileBytes(install.Root() / "patcher/server/pid.ini", "[Server]\r\npid=77\r\n");
  // The relative path reaches the file written under the installation root.
  EXPECT_EQ(ReadProfileInt("Server", "pid", 1, u"../patcher/server/pid.ini"), 77);
}

TEST(GetPrivateProfileIntTest, MissingEmptyOrUnreadableFileGivesTheDefault) {
  const testing::TempInstallation install;
  EXPECT_EQ(ReadProfileInt("Server", "pid", 1, u"../patcher/server/pid.ini"), 1);
  testing::WriteFileBytes(install.Root() / "patcher/server/pid.ini", "");
  EXPECT_EQ(ReadProfileInt("Server", "pid", 3, u"../patcher/server/pid.ini"), 3);
  // a directory in the file's place
  EXPECT_EQ(ReadProfileInt("Server", "pid", 5, u"../patcher/server"), 5);
}

TEST(GetPrivateProfileIntTest, OversizedFileIsReadFromItsStart) {
  const testing::TempInstallation install;
  std::string text = "[Server]\npid=12\n";
  // 3 << 20 is 3145728 bytes of padding after the wanted key, so only the file's start needs
  // reading for 12 to be found.
  text += "[Padding]\n" + std::string(3 << 20, 'x') + "\n";
  testing::WriteFileBytes(install.Root() / "patcher/server/pid.ini", text);
  EXPECT_EQ(ReadProfileInt("Server", "pid", 1, u"../patcher/server/pid.ini"), 12);
}

}  // namespace
}  // namespace launcher::platform
