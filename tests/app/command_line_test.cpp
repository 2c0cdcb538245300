/*
 * Tests how a command line is split into words, how the run mode is decided from those words or
 * straight from argv, and how argv is joined back into a line. Quoting, separators, case and word
 * position are checked. Only words after word 0 count, and each mode flag is 0 or 1. The joined
 * line is checked by splitting it again, so joining and splitting must agree.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

using testing::Narrow;

// One split case: the raw line and the exact words expected.
struct SplitCase {
  const char16_t* line;
  std::vector<std::u16string> words;
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

// Narrow turns the UTF-16 line into text gtest can print with a failure.
TEST_P(SplitCommandLineTest, SplitsIntoWords) {
  const auto& c = GetParam();
  EXPECT_EQ(SplitCommandLine(c.line), c.words) << Narrow(c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(SplitCase{u"", {}}, SplitCase{u"    ", {}},
                      SplitCase{u"launcher", {u"launcher"}},
                      SplitCase{u"  launcher   a  b ", {u"launcher", u"a", u"b"}},
                      SplitCase{u"launcher \"FullCheck\"", {u"launcher", u"FullCheck"}},
                      // a closing quote ends the word even without a space after it
                      SplitCase{u"l \"FullCheck\"x", {u"l", u"FullCheck", u"x"}},
                      // two adjacent quotes: an empty word
                      SplitCase{u"l \"\" a", {u"l", u"", u"a"}},
                      // an unterminated quote takes the rest of the line
                      SplitCase{u"l \"a b  c", {u"l", u"a b  c"}},
                      // quotes inside an unquoted word are ordinary characters
                      SplitCase{u"l a\"b\"c", {u"l", u"a\"b\"c"}},
                      // only U+0020 separates
                      SplitCase{u"l a\tb", {u"l", u"a\tb"}},
                      // no escapes
                      SplitCase{u"l \"a\\\" b", {u"l", u"a\\", u"b"}},
                      SplitCase{u"\"C:/Program Files/launcher.exe\" /update",
                                {u"C:/Program Files/launcher.exe", u"/update"}}));

// 1 + 11 + 1 gives 13 words. This checks that splitting has no ten-word cap and that a mode word
// found last still sets fullCheck.
TEST(SplitCommandLineTest, StoresEveryWordPastTen) {
  std::u16string line = u"launcher";
  for (int i = 0; i < 11; ++i) {
    line += u" w";
  }
  line += u" FullCheck";
  const auto words = SplitCommandLine(line);
  ASSERT_EQ(words.size(), 13u);
  EXPECT_EQ(words.back(), u"FullCheck");
  EXPECT_EQ(DecideRunMode(words).fullCheck, 1);
}

struct ModeCase {
  const char16_t* line;
  std::int32_t fullCheck;
  std::int32_t handOff;
};

class RunModeTest : public ::testing::TestWithParam<ModeCase> {};

// Each line goes through SplitCommandLine first, so these cases test splitting and mode matching
// together.
TEST_P(RunModeTest, DecidesFromWordsAfterTheProgram) {
  const auto& c = GetParam();
  const RunMode mode = DecideRunMode(SplitCommandLine(c.line));
  EXPECT_EQ(mode.fullCheck, c.fullCheck) << Narrow(c.line);
  EXPECT_EQ(mode.handOff, c.handOff) << Narrow(c.line);
}

// Worked cases: "fullcheck" and "/UPDATE" fail because case matters. Repeated words still give 1.
// A tab joins "FullCheck\t/update" into one word that matches neither. "\"FullCheck\"x" splits
// into FullCheck and x. The unterminated "\"FullCheck " keeps its trailing space and so does not
// match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunModeTest,
    ::testing::Values(ModeCase{u"launcher", 0, 0}, ModeCase{u"launcher FullCheck", 1, 0},
                      ModeCase{u"launcher \"FullCheck\"", 1, 0},
                      ModeCase{u"launcher fullcheck", 0, 0},
                      ModeCase{u"launcher /update FullCheck", 1, 1},
                      ModeCase{u"launcher FullCheck FullCheck /update /update", 1, 1},
                      ModeCase{u"FullCheck", 0, 0},  // word 0 is never examined
                      ModeCase{u"/update", 0, 0},
                      ModeCase{u"launcher FullCheck\t/update", 0, 0},  // one tab-joined word
                      ModeCase{u"launcher \"FullCheck\"x", 1, 0}, ModeCase{u"launcher \"\"", 0, 0},
                      ModeCase{u"launcher /UPDATE", 0, 0},
                      ModeCase{u"launcher \"FullCheck ", 0, 0}));

struct ArgvCase {
  const char* name;
  std::vector<const char*> argv;
  std::int32_t fullCheck;
  std::int32_t handOff;
};

// Gives gtest the case's name to print in place of a byte dump of the struct.
void PrintTo(const ArgvCase& c, std::ostream* out) {
  *out << c.name;
}

class RunModeFromArgvTest : public ::testing::TestWithParam<ArgvCase> {};

// The words after the program are the mode words exactly as the program
// received them, whatever the program path holds.
TEST_P(RunModeFromArgvTest, ModeWordsAreExactlyTheArgumentsAfterTheProgram) {
  // argc is taken before the null pointer is appended, matching the argv[argc] == nullptr layout a
  // program receives. The empty case passes argc 0.
  const auto& c = GetParam();
  std::vector<const char*> argv = c.argv;
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  const RunMode mode = RunModeFromArgv(argc, argv.data());
  EXPECT_EQ(mode.fullCheck, c.fullCheck) << c.name;
  EXPECT_EQ(mode.handOff, c.handOff) << c.name;
}

// Here argv words are compared as given: a quote or space in argv[0] never affects later words,
// and literal quotes inside an argument stay part of it, so "\"FullCheck\"" does not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunModeFromArgvTest,
    ::testing::Values(
        ArgvCase{"no words", {"launcher"}, 0, 0},
        ArgvCase{"both words", {"launcher", "/update", "FullCheck"}, 1, 1},
        ArgvCase{"empty program path", {"", "FullCheck"}, 1, 0},
        ArgvCase{"empty program path, hand-off", {"", "/update"}, 0, 1},
        ArgvCase{"program path opening a quote", {"\"launcher", "FullCheck", "/update"}, 1, 1},
        ArgvCase{"program path with a space and a quote", {"/opt/a \"FullCheck", "/update"}, 0, 1},
        ArgvCase{"program path is the word", {"FullCheck"}, 0, 0},
        ArgvCase{"a lone quote before the word", {"launcher", "\"", "FullCheck"}, 1, 0},
        ArgvCase{"a word holding a space and a quote", {"launcher", "a \"b", "/update"}, 0, 1},
        ArgvCase{"quotes are part of the word", {"launcher", "\"FullCheck\""}, 0, 0},
        ArgvCase{"a word with a space is one word", {"launcher", "x FullCheck"}, 0, 0},
        ArgvCase{"trailing space", {"launcher", "FullCheck "}, 0, 0},
        ArgvCase{"case matters", {"launcher", "fullcheck", "/UPDATE"}, 0, 0},
        ArgvCase{"empty word", {"launcher", ""}, 0, 0}, ArgvCase{"no program at all", {}, 0, 0}));

// Worked example: "a b" is wrapped in quotes and the empty word becomes "\"\"", so splitting gives
// back all 5 words, including the empty one at index 3.
TEST(CommandLineFromArgvTest, JoinsWordsAndQuotesThoseWithSpaces) {
  const char* argv[] = {"/opt/game/launcher/launcher", "FullCheck", "a b", "", "/update"};
  const std::u16string line = CommandLineFromArgv(5, argv);
  EXPECT_EQ(line, u"/opt/game/launcher/launcher FullCheck \"a b\" \"\" /update");
  const auto words = SplitCommandLine(line);
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[2], u"a b");
  EXPECT_EQ(words[3], u"");
  const RunMode mode = DecideRunMode(words);
  EXPECT_EQ(mode.fullCheck, 1);
  EXPECT_EQ(mode.handOff, 1);
}

// Left unquoted, this path would split into "/opt/my", "game/run" and "FullCheck", and the last
// would set fullCheck.
TEST(CommandLineFromArgvTest, ProgramPathWithSpaceStaysWordZero) {
  // A program file named so that an unquoted path would yield the word
  // "FullCheck" of its own.
  const char* argv[] = {"/opt/my game/run FullCheck", "/update"};
  const auto words = SplitCommandLine(CommandLineFromArgv(2, argv));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], u"/opt/my game/run FullCheck");
  EXPECT_EQ(DecideRunMode(words).handOff, 1);
  EXPECT_EQ(DecideRunMode(words).fullCheck, 0);
}

// A multi-byte UTF-8 argument must come out as the two UTF-16 code units written here.
TEST(CommandLineFromArgvTest, NonAsciiWordsSurviveAsUtf16) {
  const char* argv[] = {"launcher", "\xE5\xAE\x8B\xE4\xBD\x93"};
  EXPECT_EQ(SplitCommandLine(CommandLineFromArgv(2, argv))[1], u"\u5B8B\u4F53");
}

}  // namespace
}  // namespace launcher
