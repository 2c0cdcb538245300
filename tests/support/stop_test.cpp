// Once the window has asked the worker to stop, the worker changes nothing
// more: no log line, no display change, no file change.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "protocol/list_path.h"
#include "support/logs.h"
#include "support/test_support.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Every file below `root` with its bytes, every directory as an entry of its own.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keys are generic UTF-8 paths relative to root, so comparing two snapshots catches added,
  // removed and rewritten files and directories alike.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = testing::GenericUtf8(fs::relative(entry.path(), root));
    files[name] = entry.is_directory() ? "<dir>" : testing::ReadFileBytes(entry.path());
  }
  return files;
}

// name only labels failure messages; action receives the objects a case may touch after the stop.
struct StopCase {
  const char* name;
  std::function<void(LogFiles&, StatusDisplay&, ListPathDecoder&)> action;
};

class AfterStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(AfterStopTest, NothingChangesAnyMore) {
  const testing::TempInstallation install;
  testing::FakeClock clock;
  BusySection busy(clock);
  StringTable strings;
  // Entries 0 and 1 give move and copy failure formats, so the failed move and failed copy cases
  // have text they could log.
  strings.SetEntry(0, u"move %s to %s failed");
  strings.SetEntry(1, u"copy %s to %s failed");
  LogFiles logs(busy, clock, strings, testing::InstallationLogs());
  testing::RecordingDisplay display(busy);
  ListPathDecoder decoder;

  // a run in progress: logs and generations exist, something is shown
  logs.PrepareErrorLog();
  logs.WriteUpdateLog(u"begin", true);
  logs.WriteUpdateLog(std::nullopt);
  // These five generations sit beside an oversized update.log, so a rotation would find existing
  // generations to act on.
  for (int n = 1; n <= 5; ++n) {
    testing::WriteFileBytes(install.Root() / "config/patcher" / ("update.00" + std::to_string(n)),
                            "generation");
  }
  testing::WriteFileBytes(install.Root() / "config/patcher/update.log",
                          std::string(300000, 'x'));  // due for rotation
  // A file named existing is placed in the launcher directory; the failed move case uses that name
  // as its destination.
  testing::WriteFileBytes(install.Launcher() / "existing", "e");
  display.SetStatusText(u"working");
  logs.WriteUpdateLog(u"half a line ");

  // The stop is requested before the snapshots are taken, so everything done during setup belongs
  // to the baseline and only the action itself is judged.
  busy.RequestStop();
  const auto filesBefore = Snapshot(install.Root());
  const auto eventsBefore = display.Events();

  // Each action must raise StopRequested. The checks that follow require that no file and no
  // display event changed and that busy was released.
  EXPECT_THROW(GetParam().action(logs, display, decoder), StopRequested) << GetParam().name;
  EXPECT_EQ(Snapshot(install.Root()), filesBefore) << GetParam().name;
  EXPECT_EQ(display.Events(), eventsBefore) << GetParam().name;
  EXPECT_FALSE(busy.IsBusy()) << GetParam().name;
}

// Test names are the case indexes, because the case names contain spaces, which gtest does not
// accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterStopTest,
    ::testing::Values(
        StopCase{"status text",
                 [](LogFiles&, StatusDisplay& d, ListPathDecoder&) { d.SetStatusText(u"x"); }},
        StopCase{"second status text", [](LogFiles&, StatusDisplay& d,
                                          ListPathDecoder&) { d.SetSecondStatusText(u"x"); }},
        StopCase{"upper bar",
                 [](LogFiles&, StatusDisplay& d, ListPathDecoder&) { d.SetUpperProgress(50); }},
        StopCase{"lower bar",
                 [](LogFiles&, StatusDisplay& d, ListPathDecoder&) { d.SetLowerProgress(50); }},
        StopCase{"update log line", [](LogFiles& l, StatusDisplay&,
                                       ListPathDecoder&) { l.WriteUpdateLog(std::nullopt); }},
        StopCase{"update log rotation", [](LogFiles& l, StatusDisplay&,
                                           ListPathDecoder&) { l.WriteUpdateLog(u"=", true); }},
        StopCase{"failed move",
                 [](LogFiles& l, StatusDisplay&, ListPathDecoder&) {
                   l.MoveFileLogged(u"missing", u"existing");
                 }},
        StopCase{"failed copy",
                 [](LogFiles& l, StatusDisplay&, ListPathDecoder&) {
                   l.CopyFileLogged(u"missing", u"other", false);
                 }},
        StopCase{"decoded list path shown",
                 [](LogFiles&, StatusDisplay& d, ListPathDecoder& p) {
                   // The whole lambda runs inside EXPECT_THROW, so the case passes whether
                   // DecodeListPath or SetSecondStatusText raises StopRequested; the decode result
                   // is ignored.
                   std::string path = "/YWJj";
                   std::u16string wide;
                   (void)p.DecodeListPath(path, wide);
                   d.SetSecondStatusText(p.FileName());
                 }}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::to_string(param.index); });

}  // namespace
}  // namespace launcher
