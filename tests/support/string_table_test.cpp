/*
 * Checks how StringTable::LoadStringTable reads a UTF-16LE stringtab.txt from a temporary
 * installation's launcher directory, and how SetEntry and Entry treat numbers outside the table.
 * Parameterised cases pair file units with the entries they must set, and every entry not listed
 * has to stay empty. The loader drops the first unit whatever it is, then reads the rest in pieces
 * of at most 399 units and parses each piece as a line. Separate tests cover a missing file,
 * truncated files, a megabyte of random bytes and a directory in the file's place.
 */
#include "support/string_table.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

using testing::Narrow;
using testing::Utf16Le;
using testing::WriteFileBytes;

// U+FEFF is the byte-order mark; the loader skips the first unit without checking it, as the case
// that starts with X shows.
constexpr std::u16string_view kMark = u"\uFEFF";

struct TableCase {
  const char* name;
  std::u16string content;                  // the file's units, byte-order mark included
  std::map<int, std::u16string> expected;  // every other entry stays empty
};

class LoadStringTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(LoadStringTableTest, FillsTheEntries) {
  const auto& c = GetParam();
  const testing::TempInstallation install;
  WriteFileBytes(install.Launcher() / "stringtab.txt", Utf16Le(c.content));
  StringTable table;
  table.LoadStringTable(u"stringtab.txt");
  for (int n = 0; n < StringTable::kEntries; ++n) {
    const auto it = c.expected.find(n);
    // An entry absent from expected is compared with empty text, so any stray entry a case sets
    // makes that case fail.
    const std::u16string expected = it == c.expected.end() ? u"" : it->second;
    EXPECT_EQ(table.Entry(n), expected)
        << c.name << ": entry " << n << " is \"" << Narrow(table.Entry(n)) << "\"";
  }
}

std::u16string WithMark(std::u16string_view body) {
  return std::u16string(kMark) + std::u16string(body);
}

std::u16string Repeat(char16_t c, std::size_t n) {
  return std::u16string(n, c);
}

// A leading integer picks the entry: blanks and a sign may come before it, and it ends at the
// first non-digit. A line with no number sets entry 0, and numbers outside 0 to 199 are skipped.
// The text is what follows the first space, with line ends trimmed from its end. A line without a
// space changes nothing. In the long-line cases, "1 " plus 397 units fill one 399-unit piece, so
// the units that follow start a new piece that is parsed on its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadStringTableTest,
    ::testing::Values(
        TableCase{"number, space, text", WithMark(u"7 Hello\r\n"), {{7, u"Hello"}}},
        TableCase{"text keeps a second space", WithMark(u"7  Hello\r\n"), {{7, u" Hello"}}},
        TableCase{"text keeps inner spaces", WithMark(u"12 a b  c\r\n"), {{12, u"a b  c"}}},
        TableCase{"number and space only sets it empty", WithMark(u"7 x\r\n7 \r\n"), {{7, u""}}},
        TableCase{"number alone changes nothing", WithMark(u"7 x\r\n7\r\n"), {{7, u"x"}}},
        TableCase{"later line wins", WithMark(u"3 a\r\n3 b\r\n"), {{3, u"b"}}},
        TableCase{"line feed alone ends a line",
                  WithMark(u"5 five\n6 six\n"),
                  {{5, u"five"}, {6, u"six"}}},
        TableCase{"several line ends are all removed", WithMark(u"5 five\r\r\n"), {{5, u"five"}}},
        TableCase{"inner carriage return kept", WithMark(u"5 a\rb\r\n"), {{5, u"a\rb"}}},
        TableCase{"last line without line end", WithMark(u"4 end"), {{4, u"end"}}},
        TableCase{"first unit is never removed", WithMark(u"0 zero\r\n \r\n"), {{0, u""}}},
        TableCase{"without the mark the first unit is lost",
                  u"7 Hello\r\n8 World",
                  {{0, u"Hello"}, {8, u"World"}}},
        TableCase{"mark is discarded whatever it is", u"X1 one\r\n", {{1, u"one"}}},
        TableCase{"leading blank then number", WithMark(u"\t9 tab\r\n"), {{9, u"tab"}}},
        TableCase{"leading space: text starts after it", WithMark(u" 12 x\r\n"), {{12, u"12 x"}}},
        TableCase{"plus sign", WithMark(u"+4 plus\r\n"), {{4, u"plus"}}},
        TableCase{"leading zeros", WithMark(u"007 bond\r\n"), {{7, u"bond"}}},
        TableCase{
            "number ends at the first other character", WithMark(u"8x eight\r\n"), {{8, u"eight"}}},
        TableCase{"no number sets entry 0", WithMark(u"abc def\r\n"), {{0, u"def"}}},
        TableCase{"negative is skipped", WithMark(u"-1 neg\r\n"), {}},
        TableCase{"minus zero is entry 0", WithMark(u"-0 z\r\n"), {{0, u"z"}}},
        TableCase{"last entry", WithMark(u"199 last\r\n"), {{199, u"last"}}},
        TableCase{"past the table is skipped", WithMark(u"200 big\r\n1000 bigger\r\n"), {}},
        TableCase{"huge number is skipped", WithMark(u"99999999999999999999999 huge\r\n"), {}},
        TableCase{"huge negative is skipped", WithMark(u"-99999999999999999999999 huge\r\n"), {}},
        TableCase{"blank lines are skipped", WithMark(u"\r\n\r\n3 c\r\n"), {{3, u"c"}}},
        TableCase{"non-ASCII text",
                  WithMark(u"1 \u6B63\u5728\u66F4\u65B0\r\n"),
                  {{1, u"\u6B63\u5728\u66F4\u65B0"}}},
        TableCase{"empty file after the mark", WithMark(u""), {}},
        // 399-unit pieces
        TableCase{"exactly 399 units then the line end",
                  WithMark(u"1 " + Repeat(u'a', 397) + u"\r\n"),
                  {{1, Repeat(u'a', 397)}}},
        TableCase{"long line: rest without a space is skipped",
                  WithMark(u"1 " + Repeat(u'a', 500) + u"\r\n2 b\r\n"),
                  {{1, Repeat(u'a', 397)}, {2, u"b"}}},
        TableCase{"long line: rest read as a line of its own",
                  WithMark(u"1 " + Repeat(u'a', 397) + u"2 b c\r\n"),
                  {{1, Repeat(u'a', 397)}, {2, u"b c"}}},
        TableCase{"long line: rest without a number sets entry 0",
                  WithMark(u"1 " + Repeat(u'a', 397) + u"xx yy\r\n"),
                  {{0, u"yy"}, {1, Repeat(u'a', 397)}}},
        TableCase{"line end as the 400th unit is a piece of its own",
                  WithMark(u"1 " + Repeat(u'a', 397) + u"\n3 c\n"),
                  {{1, Repeat(u'a', 397)}, {3, u"c"}}}),
    [](const ::testing::TestParamInfo<TableCase>& param) {
      // Every character except a letter or digit becomes an underscore, and the index is appended
      // to keep names unique: "plus sign", case 15, becomes plus_sign_15.
      std::string name;
      for (const char c : std::string(param.param.name)) {
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      }
      return name + "_" + std::to_string(param.index);
    });

// A missing file raises nothing, and every entry stays empty.
TEST(LoadStringTableTest, MissingFileLeavesEveryEntryEmpty) {
  const testing::TempInstallation install;
  StringTable table;
  table.LoadStringTable(u"stringtab.txt");
  for (int n = 0; n < StringTable::kEntries; ++n) {
    EXPECT_TRUE(table.Entry(n).empty()) << n;
  }
}

TEST(LoadStringTableTest, TruncatedFilesKeepWhatWasWhole) {
  const testing::TempInstallation install;
  struct Case {
    std::string bytes;
    std::u16string entry5;
  };
  // Files no longer than the mark set nothing. full is the mark plus four units, ten bytes in all.
  // Without its last byte, the final unit is incomplete and dropped, which leaves "a"; an extra
  // odd byte is ignored.
  const std::string full = Utf16Le(u"\uFEFF5 ab");
  for (const Case& c : {Case{"", u""}, Case{"\xFF", u""}, Case{"\xFF\xFE", u""}, Case{full, u"ab"},
                        Case{full + "c", u"ab"},  // a half unit at the end
                        Case{full.substr(0, full.size() - 1), u"a"}}) {
    WriteFileBytes(install.Launcher() / "stringtab.txt", c.bytes);
    StringTable table;
    table.LoadStringTable(u"stringtab.txt");
    EXPECT_EQ(table.Entry(5), c.entry5) << c.bytes.size() << " bytes";
  }
}

TEST(LoadStringTableTest, BinaryAndOversizedFilesAreSurvived) {
  const testing::TempInstallation install;
  // The fixed seed 7 makes the megabyte of random bytes the same on every run, so a failure can be
  // reproduced.
  std::mt19937 random(7);
  std::string bytes(1 << 20, '\0');
  for (auto& b : bytes) {
    b = static_cast<char>(random() & 0xFF);
  }
  WriteFileBytes(install.Launcher() / "stringtab.txt", bytes);
  StringTable table;
  table.LoadStringTable(u"stringtab.txt");
  for (int n = 0; n < StringTable::kEntries; ++n) {
    // Text starts after a space, so at most 398 of a piece's units can reach an entry.
    EXPECT_LE(table.Entry(n).size(), 398u) << n;  // a piece holds at most 399 units
  }
}

// Opening a directory as the table must not throw, and entry 0, the entry that a line without a
// number sets, stays empty.
TEST(LoadStringTableTest, ADirectoryInThePlaceOfTheFileLeavesTheTableEmpty) {
  const testing::TempInstallation install;
  std::filesystem::create_directory(install.Launcher() / "stringtab.txt");
  StringTable table;
  table.LoadStringTable(u"stringtab.txt");
  EXPECT_TRUE(table.Entry(0).empty());
}

// SetEntry ignores numbers outside the table and Entry returns empty text for them, while entry 5
// shows that in-range writes still work.
TEST(StringTableTest, NumbersOutsideTheTableTouchNothing) {
  StringTable table;
  table.SetEntry(-1, u"x");
  table.SetEntry(200, u"x");
  table.SetEntry(5, u"five");
  EXPECT_EQ(table.Entry(-1), u"");
  EXPECT_EQ(table.Entry(200), u"");
  EXPECT_EQ(table.Entry(5), u"five");
  for (int n = 0; n < StringTable::kEntries; ++n) {
    if (n != 5) {
      EXPECT_TRUE(table.Entry(n).empty()) << n;
    }
  }
}

}  // namespace
}  // namespace launcher
