// The engine killed (SIGKILL, as a crash or a power cut would end it) at the
// K-th file-changing call of each kind below the installation, during the
// update from release A to B and during the full check. After each kill every
// file of the patcher tree is wholly A's or wholly B's; then one clean run
// converges to B and leaves no garbage in config/.
#include <signal.h>

#include "fault_sweep_fixture.h"

namespace launcher::fault {
namespace {

using KillSweep = SweepTest;

TEST_P(KillSweep, EveryFileWhollyOldOrNewAndTheNextRunConverges) {
  const auto counts = CountCalls();
  ASSERT_FALSE(counts.empty()) << "the counting run made no file-changing call";
  SweepSummary summary;
  summary.SetCounts(counts);
  for (const auto& [kind, count] : counts) {
    for (const std::uint64_t at : SweepPoints(kind, count)) {
      const PointRun point = RunPoint(Fault{Fault::Action::kKill, kind, at, ""});
      const auto& installation = point.installation;
      const TracedRun& run = point.run;
      PointResult result{kind, point.fault.at, point.fault.Variant(), run.firedAt, {}};
      result.movedBack = point.movedBack;
      if (run.firedAt.empty()) {
        // The call counts of a run vary a little (a download's writes follow
        // the network's deliveries): this run ended first, as a clean one.
        result.problems = HandoverProblems(run, "run not reaching the point");
      } else {
        TakeHandovers();
        result.problems = InterruptedStateProblems(*installation);
        if (run.exitCode != 128 + SIGKILL) {
          result.problems.push_back({"killed run ended otherwise", std::to_string(run.exitCode)});
        }
      }
      for (auto& problem : CleanRunProblems(*installation)) {
        result.problems.push_back(std::move(problem));
      }
      summary.Add(std::move(result));
    }
  }
  Report("kill-sweep", summary);
}

INSTANTIATE_TEST_SUITE_P(Modes, KillSweep, ::testing::Values(Mode::kIncremental, Mode::kFullCheck),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return ModeName(mode.param);
                         });

}  // namespace
}  // namespace launcher::fault
