// The sweeps run the engine driver, not the launcher program: its pauses
// would make hundreds of runs take hours. This holds the driver to the
// program: one update and one full check from release A to B make the same
// kinds of file-changing calls on the same files below config/ and patcher/.
// (Packed files are fetched ahead on threads of their own, so the order of
// the calls, and how many writes a download takes, differ from run to run.)
#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "fault_sweep_fixture.h"

namespace launcher::fault {
namespace {

// Each distinct "kind path..." of the counted calls below config/ or
// patcher/, random name parts folded, in sorted order.
std::vector<std::string> CallSequence(const fs::path& log) {
  std::vector<std::string> calls;
  std::istringstream lines(e2e::ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string tag, kind, number, path;
    std::getline(fields, tag, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, number, '\t');
    std::string paths;
    while (std::getline(fields, path, '\t')) {
      paths += " " + FoldRandomNames(path);
    }
    if (paths.rfind(" config/", 0) != 0 && paths.rfind(" patcher/", 0) != 0) {
      continue;
    }
    calls.push_back(kind + paths);
  }
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}

// Where two call sequences part, with a few calls of context.
std::string FirstDifference(const std::vector<std::string>& program,
                            const std::vector<std::string>& driver) {
  std::size_t at = 0;
  while (at < program.size() && at < driver.size() && program[at] == driver[at]) {
    ++at;
  }
  std::ostringstream text;
  text << "the calls part at call " << at << " of " << program.size() << " (program) and "
       << driver.size() << " (driver)\n";
  const std::size_t from = at >= 3 ? at - 3 : 0;
  for (const auto* calls : {&program, &driver}) {
    text << (calls == &program ? "program:" : "driver:") << "\n";
    for (std::size_t i = from; i < calls->size() && i < at + 4; ++i) {
      text << (i == at ? "  > " : "    ") << (*calls)[i] << "\n";
    }
  }
  return text.str();
}

using DriverFidelity = SweepTest;

TEST_P(DriverFidelity, MakesTheFileChangingCallsOfTheLauncherProgram) {
  const auto program = NewInstallation(e2e::Installation::Programs::kCopied);
  std::vector<std::string> command{(program->Launcher() / "launcher").string()};
  if (GetMode() == Mode::kFullCheck) {
    command.emplace_back("FullCheck");
  }
  const fs::path programLog = Work() / "program-calls.txt";
  const TracedRun programRun =
      RunTraced(*program, std::nullopt, programLog, command,
                {{"LAUNCHER_UI", "plain"},
                 {"XDG_RUNTIME_DIR", program->RuntimeDir().string()},
                 {"DEMO_PATCHER_RECORD", (program->Root() / "patcher-starts.txt").string()}});
  ASSERT_EQ(programRun.exitCode, 0) << programRun.output;
  Tree expected = ConvergedTree(GetMode());
  expected["patcher.exe"] = e2e::ReadFile(e2e::DemoPatcherProgram());
  EXPECT_THAT(TreeDifferences(*program, expected), ::testing::IsEmpty());
  EXPECT_THAT(program->PatcherStarts(), ::testing::SizeIs(1));

  const auto driven = NewInstallation();
  const fs::path driverLog = Work() / "driver-calls.txt";
  const TracedRun driverRun = RunTraced(*driven, std::nullopt, driverLog);
  ASSERT_EQ(driverRun.exitCode, 0) << driverRun.output;
  EXPECT_THAT(TreeDifferences(*driven, ConvergedTree(GetMode())), ::testing::IsEmpty());
  EXPECT_THAT(TakeHandovers(), ::testing::SizeIs(1));

  const auto programCalls = CallSequence(programLog);
  const auto driverCalls = CallSequence(driverLog);
  ASSERT_GT(programCalls.size(), 50u);
  EXPECT_TRUE(driverCalls == programCalls) << FirstDifference(programCalls, driverCalls);
}

INSTANTIATE_TEST_SUITE_P(Modes, DriverFidelity,
                         ::testing::Values(Mode::kIncremental, Mode::kFullCheck),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return ModeName(mode.param);
                         });

}  // namespace
}  // namespace launcher::fault
