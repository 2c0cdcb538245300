/*
 * Tests the launcher's logging: the time stamp format, the filling of two paths into a message,
 * and LogFiles. LogFiles collects pieces of an update log line and writes them as one time-stamped
 * UTF-16LE line. On request it rotates the update log into six numbered generations once it
 * reaches 300000 bytes. PrepareErrorLog restarts the error log once it grows past 1000000 bytes,
 * and failed moves and copies are logged there with string-table entries 0 and 1. The fixture
 * builds each LogFiles on a temporary installation with a fake clock, and a witness clock checks
 * that every stamp is taken inside a busy section.
 */
#include "support/logs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::Narrow;
using testing::ReadFileBytes;
using testing::Utf16Le;
using testing::WriteFileBytes;

// The UTF-16LE byte-order mark. A log that LogFiles starts itself begins with it; an error log
// first created by a failure begins without it.
const std::string kMark = "\xFF\xFE";
constexpr std::u16string_view kStamp = u"2007/3/5 09:04:07";  // FakeClock's local time

struct StampCase {
  LocalTime time;
  const char16_t* text;
};

class FormatTimeStampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(FormatTimeStampTest, YearMonthDayWithoutZerosTimeWithThem) {
  EXPECT_EQ(FormatTimeStamp(GetParam().time), GetParam().text);
}

// Only the date fields lose their zeros: month 3 and day 5 print as "3/5", while hour 9 prints as
// "09" and midnight as "00:00:00".
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTimeStampTest,
    ::testing::Values(StampCase{{2007, 3, 5, 9, 4, 7}, u"2007/3/5 09:04:07"},
                      StampCase{{2007, 10, 12, 23, 5, 9}, u"2007/10/12 23:05:09"},
                      StampCase{{2026, 12, 31, 0, 0, 0}, u"2026/12/31 00:00:00"},
                      StampCase{{2010, 1, 1, 12, 30, 59}, u"2010/1/1 12:30:59"}));

struct FillCase {
  const char16_t* format;
  const char16_t* expected;
};

class FillTwoPathsTest : public ::testing::TestWithParam<FillCase> {};

// Only %s, %ls and %S are placeholders, and only the first two are filled, in order. "%%" becomes
// "%". Forms with a width or flag such as "%5s", other conversions, and a trailing "%" or "%l"
// stay as text. For example, "%5s %s" gives "%5s SRC", because the width form is skipped and SRC
// goes to the first plain placeholder.
TEST_P(FillTwoPathsTest, FillsTheFirstTwoStringPlaceholdersOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(FillTwoPaths(c.format, u"SRC", u"DST"), c.expected) << Narrow(c.format);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillTwoPathsTest,
    ::testing::Values(FillCase{u"move %s to %s failed", u"move SRC to DST failed"},
                      FillCase{u"%ls -> %S", u"SRC -> DST"}, FillCase{u"%S%ls", u"SRCDST"},
                      FillCase{u"only %s", u"only SRC"},
                      FillCase{u"no placeholder", u"no placeholder"},
                      FillCase{u"%s %s %s", u"SRC DST %s"},
                      FillCase{u"%s %s %ls %S", u"SRC DST %ls %S"},
                      FillCase{u"100%% of %s", u"100% of SRC"}, FillCase{u"%%s %s", u"%s SRC"},
                      FillCase{u"%d %s %n %x", u"%d SRC %n %x"}, FillCase{u"%5s %s", u"%5s SRC"},
                      FillCase{u"%-10s|%s|%s", u"%-10s|SRC|DST"}, FillCase{u"end %", u"end %"},
                      FillCase{u"%", u"%"}, FillCase{u"%l", u"%l"}, FillCase{u"%%%s", u"%SRC"},
                      FillCase{u"", u""}));

// Substituted paths are not scanned again: "%s" and "%%" inside them stay as they are, and "%%" is
// not collapsed.
TEST(FillTwoPathsTest, PathsAreNeverReadAsFormats) {
  EXPECT_EQ(FillTwoPaths(u"%s|%s", u"a%sb%%", u"%n"), u"a%sb%%|%n");
}

// Entries 0 and 1 are the move and copy messages. At() resolves against the launcher directory, so
// the "../config/patcher" names land in the temporary installation.
class LogFilesTest : public ::testing::Test {
 protected:
  LogFilesTest() {
    strings_.SetEntry(0, u"move %s to %s failed");
    strings_.SetEntry(1, u"copy %s to %s failed");
  }
  fs::path At(const char* relative) const { return install_.Launcher() / relative; }
  std::string Bytes(const char* relative) const { return ReadFileBytes(At(relative)); }
  // Expected bytes of one logged line: stamp, message and CRLF directly joined, encoded without a
  // mark.
  static std::string Line(std::u16string_view message) {
    return Utf16Le(std::u16string(kStamp) + std::u16string(message) + u"\r\n");
  }
  static std::string CopyFailed(std::u16string_view from, std::u16string_view to) {
    return Line(u"copy " + std::u16string(from) + u" to " + std::u16string(to) + u" failed");
  }
  // Passing nothing writes the pending pieces as one line; `rotate` defaults to false.
  void Flush(bool rotate = false) { logs_.WriteUpdateLog(std::nullopt, rotate); }

  testing::TempInstallation install_;
  testing::FakeClock clock_;
  BusySection busy_{clock_};
  StringTable strings_;
  // Declared last, so the busy section, clock and string table it is built from already exist when
  // it is constructed.
  LogFiles logs_{busy_, clock_, strings_, testing::InstallationLogs()};
};

constexpr const char* kUpdateLog = "../config/patcher/update.log";
constexpr const char* kErrorLog = "../config/patcher/fileerr.log";
constexpr const char* kPreviousErrorLog = "../config/patcher/fileerr.001";

TEST_F(LogFilesTest, GenerationNamesUseThreeDigits) {
  EXPECT_EQ(logs_.Paths().UpdateLog(), u"../config/patcher/update.log");
  EXPECT_EQ(logs_.Paths().UpdateLogGeneration(1), u"../config/patcher/update.001");
  EXPECT_EQ(logs_.Paths().UpdateLogGeneration(6), u"../config/patcher/update.006");
}

// With no update log, the rotation tries all six copies, from the highest generation down, and
// each fails for lack of a source. For example, n = 6 expects "update.005 to update.006", and the
// last expected failure is "update.log to update.001". The update log itself still gets its mark
// and the line.
TEST_F(LogFilesTest, FirstRunRotatesAndRecordsTheSixFailedCopies) {
  logs_.WriteUpdateLog(std::u16string(69, u'='), true);
  Flush();
  EXPECT_EQ(Bytes(kUpdateLog), kMark + Line(std::u16string(69, u'=')));
  const std::u16string stem = u"../config/patcher/update.";
  std::string expected;  // created by the first failure: no byte-order mark
  for (int n = 6; n >= 2; --n) {
    expected +=
        CopyFailed(stem + u"00" + char16_t(u'0' + n - 1), stem + u"00" + char16_t(u'0' + n));
  }
  expected += CopyFailed(stem + u"log", stem + u"001");
  EXPECT_EQ(Bytes(kErrorLog), expected);
  for (int n = 1; n <= 6; ++n) {
    EXPECT_FALSE(fs::exists(At(("../config/patcher/update.00" + std::to_string(n)).c_str()))) << n;
  }
}

// Pieces only gather in PendingLine; the file appears at the flush, and the pending line is then
// empty.
TEST_F(LogFilesTest, PiecesMakeOneTimeStampedLine) {
  logs_.WriteUpdateLog(u"fetching ");
  logs_.WriteUpdateLog(u"patcher/\u5B8B\u4F53.dat");
  EXPECT_EQ(logs_.PendingLine(), u"fetching patcher/\u5B8B\u4F53.dat");
  EXPECT_FALSE(fs::exists(At(kUpdateLog)));  // pieces are not written yet
  Flush();
  EXPECT_TRUE(logs_.PendingLine().empty());
  clock_.SetLocalTime({2007, 10, 12, 23, 5, 9});
  logs_.WriteUpdateLog(u"done");
  Flush();
  EXPECT_EQ(Bytes(kUpdateLog), kMark + Line(u"fetching patcher/\u5B8B\u4F53.dat") +
                                   Utf16Le(u"2007/10/12 23:05:09done\r\n"));
}

TEST_F(LogFilesTest, EmptyPendingLineWritesTheTimeStampOnly) {
  Flush();
  EXPECT_EQ(Bytes(kUpdateLog), kMark + Line(u""));
}

// A log that already exists gets no mark, even one that was saved without any.
TEST_F(LogFilesTest, ExistingLogIsAppendedToWithoutASecondMark) {
  WriteFileBytes(At(kUpdateLog), Utf16Le(u"old\r\n"));  // saved without a mark
  logs_.WriteUpdateLog(u"new");
  Flush();
  EXPECT_EQ(Bytes(kUpdateLog), Utf16Le(u"old\r\n") + Line(u"new"));
}

// With a directory where the log should be, the line is dropped without throwing, and the busy
// section is closed again.
TEST_F(LogFilesTest, UnopenableUpdateLogLosesTheLineOnly) {
  fs::create_directory(At(kUpdateLog));
  logs_.WriteUpdateLog(u"lost");
  EXPECT_NO_THROW(Flush());
  EXPECT_TRUE(logs_.PendingLine().empty());
  EXPECT_FALSE(busy_.IsBusy());
}

// The logs are made write-only. Appending still works, but neither log may be emptied or
// restarted, since their contents cannot be read and saved.
TEST_F(LogFilesTest, UnreadableLogsAreNeverEmptied) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  WriteFileBytes(At(kUpdateLog), "kept");
  WriteFileBytes(At(kErrorLog), "kept too");
  fs::permissions(At(kUpdateLog), fs::perms::owner_write);
  fs::permissions(At(kErrorLog), fs::perms::owner_write);
  logs_.PrepareErrorLog();
  logs_.WriteUpdateLog(u"line");
  Flush();
  fs::permissions(At(kUpdateLog), fs::perms::owner_all);
  fs::permissions(At(kErrorLog), fs::perms::owner_all);
  EXPECT_EQ(Bytes(kUpdateLog), "kept" + Line(u"line"));
  EXPECT_EQ(Bytes(kErrorLog), "kept too");
}

struct RotationCase {
  std::size_t size;
  bool rotate;
  bool rotated;
};

class UpdateLogRotationTest : public LogFilesTest,
                              public ::testing::WithParamInterface<RotationCase> {};

// Rotating moves update.log into update.001 and each generation n into n + 1. Generation 6's old
// content is dropped, and a fresh log with a mark takes the new line.
TEST_P(UpdateLogRotationTest, RotatesAtThreeHundredThousandBytes) {
  const auto& c = GetParam();
  const std::string old(c.size, 'x');
  WriteFileBytes(At(kUpdateLog), old);
  for (int n = 1; n <= 6; ++n) {
    WriteFileBytes(At(("../config/patcher/update.00" + std::to_string(n)).c_str()),
                   "generation " + std::to_string(n));
  }
  logs_.WriteUpdateLog(u"run", c.rotate);
  Flush();
  if (!c.rotated) {
    EXPECT_EQ(Bytes(kUpdateLog), old + Line(u"run"));
    EXPECT_EQ(Bytes("../config/patcher/update.001"), "generation 1");
    return;
  }
  EXPECT_EQ(Bytes(kUpdateLog), kMark + Line(u"run"));
  EXPECT_EQ(Bytes("../config/patcher/update.001"), old);
  for (int n = 2; n <= 6; ++n) {
    EXPECT_EQ(Bytes(("../config/patcher/update.00" + std::to_string(n)).c_str()),
              "generation " + std::to_string(n - 1))
        << n;
  }
  EXPECT_FALSE(fs::exists(At(kErrorLog)));  // every copy succeeded
}

// 300000 is the first size that rotates. An empty log does not rotate, and without the flag even
// 500000 bytes do not.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateLogRotationTest,
                         ::testing::Values(RotationCase{299999, true, false},
                                           RotationCase{300000, true, true},
                                           RotationCase{300001, true, true},
                                           RotationCase{0, true, false},
                                           RotationCase{500000, false, false}));

// A read-only generation is still overwritten by the rotation.
TEST_F(LogFilesTest, RotationOverwritesReadOnlyGenerations) {
  WriteFileBytes(At(kUpdateLog), std::string(300000, 'y'));
  WriteFileBytes(At("../config/patcher/update.001"), "old generation");
  fs::permissions(At("../config/patcher/update.001"), fs::perms::owner_read);
  logs_.WriteUpdateLog(u"run", true);
  Flush();
  EXPECT_EQ(Bytes("../config/patcher/update.001"), std::string(300000, 'y'));
  EXPECT_EQ(Bytes("../config/patcher/update.002"), "old generation");
}

// A directory at update.001 blocks the copy, so the old log stays and is appended to, and the
// failure goes into the error log.
TEST_F(LogFilesTest, LogThatCannotBeSavedIsKeptNotLost) {
  const std::string old(300000, 'z');
  WriteFileBytes(At(kUpdateLog), old);
  fs::create_directory(At("../config/patcher/update.001"));  // the copy cannot land
  logs_.WriteUpdateLog(u"run", true);
  Flush();
  EXPECT_EQ(Bytes(kUpdateLog), old + Line(u"run"));
  const std::string errors = Bytes(kErrorLog);
  EXPECT_NE(
      errors.find(CopyFailed(u"../config/patcher/update.log", u"../config/patcher/update.001")),
      std::string::npos);
}

// A generation slot that cannot take a file: the rotation must leave every
// generation as it was, run after run, and keep the log whole.
class BlockedGenerationTest : public LogFilesTest, public ::testing::WithParamInterface<int> {};

// Each run leaves every generation untouched and logs exactly one failure: the copy into the
// blocked slot. For example, blocked = 4 gives "update.003 to update.004", and blocked = 1 gives
// "update.log to update.001". The log never rotates, so all five lines follow the old content.
TEST_P(BlockedGenerationTest, GenerationsStayAsTheyWereRunAfterRun) {
  const int blocked = GetParam();
  const auto generation = [](int n) { return "../config/patcher/update.00" + std::to_string(n); };
  const std::string old(300000, 'z');
  WriteFileBytes(At(kUpdateLog), old);
  for (int n = 1; n <= 6; ++n) {
    if (n == blocked) {
      fs::create_directory(At(generation(n).c_str()));
    } else {
      WriteFileBytes(At(generation(n).c_str()), "generation " + std::to_string(n));
    }
  }
  constexpr int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    logs_.WriteUpdateLog(u"run", true);
    Flush();
  }
  std::string lines;
  for (int run = 0; run < kRuns; ++run) {
    lines += Line(u"run");
  }
  EXPECT_EQ(Bytes(kUpdateLog), old + lines);
  for (int n = 1; n <= 6; ++n) {
    if (n == blocked) {
      EXPECT_TRUE(fs::is_directory(At(generation(n).c_str())));
    } else {
      EXPECT_EQ(Bytes(generation(n).c_str()), "generation " + std::to_string(n)) << n;
    }
  }
  // Every run says why it could not rotate.
  const std::u16string stem = u"../config/patcher/update.";
  const std::u16string into = stem + u"00" + char16_t(u'0' + blocked);
  const std::u16string from =
      blocked == 1 ? stem + u"log" : stem + u"00" + char16_t(u'0' + blocked - 1);
  std::string failures;
  for (int run = 0; run < kRuns; ++run) {
    failures += CopyFailed(from, into);
  }
  EXPECT_EQ(Bytes(kErrorLog), failures);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedGenerationTest, ::testing::Values(1, 2, 4, 6));

// Sets a file-size limit for the test's own process (as a full disk would
// stop a write) and lifts it again.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered; the hard limit stays as it was.
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The limit is restored before the handler. A write over the limit made while the default
  // handler was back would otherwise end the process. `lifted_` makes a second call do nothing.
  void Lift() {
    if (lifted_) {
      return;
    }
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool lifted_ = false;
};

// A 100000-byte limit stops only the 300000-byte copy. Neither the log's old content nor any
// generation may change, and the error log holds that one failure. Once the limit is lifted, the
// same state rotates normally.
TEST_F(LogFilesTest, RotationThatRunsOutOfSpaceChangesNothingAndSucceedsLater) {
  const std::string old(300000, 'w');
  WriteFileBytes(At(kUpdateLog), old);
  for (int n = 1; n <= 6; ++n) {
    WriteFileBytes(At(("../config/patcher/update.00" + std::to_string(n)).c_str()),
                   "generation " + std::to_string(n));
  }
  {
    FileSizeLimit full(100000);  // small files still fit, the log's copy does not
    logs_.WriteUpdateLog(u"run", true);
    Flush();
  }
  // Read after the limit is lifted. Only its prefix is checked, since whether the "run" line was
  // appended is not asserted, and the whole of it must become update.001.
  const std::string kept = Bytes(kUpdateLog);
  EXPECT_EQ(kept.substr(0, old.size()), old);
  for (int n = 1; n <= 6; ++n) {
    EXPECT_EQ(Bytes(("../config/patcher/update.00" + std::to_string(n)).c_str()),
              "generation " + std::to_string(n))
        << n;
  }
  EXPECT_EQ(Bytes(kErrorLog),
            CopyFailed(u"../config/patcher/update.log", u"../config/patcher/update.001"));

  // Space again: the next run rotates once, in order.
  logs_.WriteUpdateLog(u"later", true);
  Flush();
  EXPECT_EQ(Bytes(kUpdateLog), kMark + Line(u"later"));
  EXPECT_EQ(Bytes("../config/patcher/update.001"), kept);
  for (int n = 2; n <= 6; ++n) {
    EXPECT_EQ(Bytes(("../config/patcher/update.00" + std::to_string(n)).c_str()),
              "generation " + std::to_string(n - 1))
        << n;
  }
  // Nothing is left beside the generations.
  std::vector<std::string> names;
  // No temporary or partial files may remain from the failed attempt.
  for (const auto& entry : fs::directory_iterator(At("../config/patcher"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"fileerr.log", "update.001", "update.002", "update.003",
                                      "update.004", "update.005", "update.006", "update.log"}));
}

struct ErrorLogCase {
  const char* name;
  bool exists;
  std::size_t size;
  bool restarted;
};

class PrepareErrorLogTest : public LogFilesTest,
                            public ::testing::WithParamInterface<ErrorLogCase> {};

// The restart happens only above 1000000 bytes, strictly. A missing log is created holding only
// the mark, and fileerr.001 is kept. A restart copies the old log there and starts again with the
// mark. The fake clock must record no sleeps.
TEST_P(PrepareErrorLogTest, RestartsAboveOneMillionBytes) {
  const auto& c = GetParam();
  const std::string old(c.size, 'e');
  if (c.exists) {
    WriteFileBytes(At(kErrorLog), old);
  }
  WriteFileBytes(At(kPreviousErrorLog), "previous");
  logs_.PrepareErrorLog();
  if (!c.exists) {
    EXPECT_EQ(Bytes(kErrorLog), kMark) << c.name;
    EXPECT_EQ(Bytes(kPreviousErrorLog), "previous") << c.name;
  } else if (c.restarted) {
    EXPECT_EQ(Bytes(kErrorLog), kMark) << c.name;
    EXPECT_EQ(Bytes(kPreviousErrorLog), old) << c.name;
  } else {
    EXPECT_EQ(Bytes(kErrorLog), old) << c.name;
    EXPECT_EQ(Bytes(kPreviousErrorLog), "previous") << c.name;
  }
  EXPECT_TRUE(clock_.Sleeps().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepareErrorLogTest,
                         ::testing::Values(ErrorLogCase{"missing", false, 0, false},
                                           ErrorLogCase{"empty", true, 0, false},
                                           ErrorLogCase{"below", true, 999999, false},
                                           ErrorLogCase{"exactly 1000000", true, 1000000, false},
                                           ErrorLogCase{"1000001", true, 1000001, true}));

// When fileerr.001 cannot be written, the old log is kept, and the failure is appended to that
// same log.
TEST_F(LogFilesTest, ErrorLogIsNotRestartedWhenItsCopyFails) {
  const std::string old(1000001, 'e');
  WriteFileBytes(At(kErrorLog), old);
  fs::create_directory(At(kPreviousErrorLog));
  logs_.PrepareErrorLog();
  EXPECT_EQ(Bytes(kErrorLog),
            old + CopyFailed(u"../config/patcher/fileerr.log", u"../config/patcher/fileerr.001"));
}

// The first failure creates the error log without a mark. PrepareErrorLog then leaves that small
// log as it is, so the second line follows directly.
TEST_F(LogFilesTest, FailedMoveIsLoggedWithEntryZero) {
  WriteFileBytes(At("a"), "a");
  WriteFileBytes(At("b"), "b");
  logs_.MoveFileLogged(u"a", u"b");  // never over an existing destination
  EXPECT_EQ(Bytes("b"), "b");
  logs_.PrepareErrorLog();  // an existing log is left as it is: no mark added later
  logs_.MoveFileLogged(u"missing", u"c");
  EXPECT_EQ(Bytes(kErrorLog), Line(u"move a to b failed") + Line(u"move missing to c failed"));
}

// A read-only source still moves. With the flag false, copying onto an existing file logs nothing.
TEST_F(LogFilesTest, SuccessfulMoveAndCopyLogNothing) {
  WriteFileBytes(At("a"), "a");
  fs::permissions(At("a"), fs::perms::owner_read);
  logs_.MoveFileLogged(u"a", u"moved");
  EXPECT_EQ(Bytes("moved"), "a");
  EXPECT_FALSE(fs::exists(At("a")));
  logs_.CopyFileLogged(u"moved", u"copied", true);
  EXPECT_EQ(Bytes("copied"), "a");
  logs_.CopyFileLogged(u"moved", u"copied", false);
  EXPECT_FALSE(fs::exists(At(kErrorLog)));
}

// With the flag true, an existing destination makes the copy fail and stay as it was.
TEST_F(LogFilesTest, FailedCopyIsLoggedWithEntryOne) {
  WriteFileBytes(At("a"), "a");
  WriteFileBytes(At("b"), "b");
  logs_.CopyFileLogged(u"a", u"b", true);
  EXPECT_EQ(Bytes("b"), "b");
  EXPECT_EQ(Bytes(kErrorLog), Line(u"copy a to b failed"));
}

// The filled message is cut to 399 UTF-16 units, so 500 'u"s"' become 399.
TEST_F(LogFilesTest, ErrorMessageIsCutAtItsBuffer) {
  strings_.SetEntry(0, u"%s");
  const std::u16string source(500, u's');
  logs_.MoveFileLogged(source, u"d");
  EXPECT_EQ(Bytes(kErrorLog), Line(std::u16string(399, u's')));
}

// The pair would straddle the cut at 399 units, so its high half goes too, leaving 398.
TEST_F(LogFilesTest, CutNeverSplitsASurrogatePair) {
  strings_.SetEntry(0, u"%s");
  std::u16string source(398, u's');
  source += u"\xD83D\xDE00tail";
  logs_.MoveFileLogged(source, u"d");
  EXPECT_EQ(Bytes(kErrorLog), Line(std::u16string(398, u's')));
}

// Only the first two %s take the paths; "%n", "%x", "%p" and the third "%s" come out as text.
TEST_F(LogFilesTest, InstallationTextIsNeverAFormat) {
  strings_.SetEntry(1, u"%n%n%s%x%p%s%s");
  WriteFileBytes(At("b"), "b");
  WriteFileBytes(At("a"), "a");
  logs_.CopyFileLogged(u"a", u"b", true);
  EXPECT_EQ(Bytes(kErrorLog), Line(u"%n%na%x%pb%s"));
}

// With no entries the message is empty, but the line is still written with its stamp.
TEST_F(LogFilesTest, EmptyStringTableStillLogsTheTimeStamp) {
  const StringTable empty;
  LogFiles logs(busy_, clock_, empty, testing::InstallationLogs());
  logs.MoveFileLogged(u"missing", u"x");
  EXPECT_EQ(Bytes(kErrorLog), Line(u""));
}

TEST_F(LogFilesTest, UnopenableErrorLogIsSkipped) {
  fs::create_directory(At(kErrorLog));
  EXPECT_NO_THROW(logs_.MoveFileLogged(u"missing", u"x"));
  EXPECT_FALSE(busy_.IsBusy());
  EXPECT_NO_THROW(logs_.PrepareErrorLog());
  EXPECT_TRUE(fs::is_directory(At(kErrorLog)));
}

// A clock that notes, each time a time stamp is taken, whether a busy section
// is open at that moment.
class SectionWitnessClock final : public Clock {
 public:
  std::uint32_t TickCount() override { return 0; }
  void Sleep(std::uint32_t) override {}
  LocalTime Now() override {
    busyAtStamp.push_back(busy != nullptr && busy->IsBusy());
    return {2007, 3, 5, 9, 4, 7};
  }
  BusySection* busy = nullptr;
  std::vector<bool> busyAtStamp;
};

TEST(LogSectionsTest, EveryLineIsWrittenInsideABusySection) {
  const testing::TempInstallation install;
  SectionWitnessClock clock;
  BusySection busy(clock);
  clock.busy = &busy;
  StringTable strings;
  LogFiles logs(busy, clock, strings, testing::InstallationLogs());
  logs.WriteUpdateLog(u"first", true);  // rotation on a clean installation: six failed copies
  logs.WriteUpdateLog(std::nullopt);
  logs.MoveFileLogged(u"missing", u"x");
  logs.CopyFileLogged(u"missing", u"x", false);
  // Nine stamps: six failed rotation copies, the update line, and one line each for the failed
  // move and copy.
  ASSERT_EQ(clock.busyAtStamp.size(), 9u);
  for (std::size_t i = 0; i < clock.busyAtStamp.size(); ++i) {
    EXPECT_TRUE(clock.busyAtStamp[i]) << "line " << i;
  }
  EXPECT_FALSE(busy.IsBusy());
}

}  // namespace
}  // namespace launcher
