// The engine's file-changing calls below the installation failed one at a
// time (ENOSPC, EIO, EACCES, EPERM, EROFS; ENOSPC also from the K-th call on,
// a disk that stays full): the run still ends by itself with status 0 and
// hands over to the patcher, every file is old or new, "version.sw" says B
// only over the complete tree, and the next clean run converges.
#include "fault_sweep_fixture.h"

namespace launcher::fault {
namespace {

using DiskFaultSweep = SweepTest;

TEST_P(DiskFaultSweep, RunEndsHandsOverAndTheNextRunConverges) {
  const auto counts = CountCalls();
  ASSERT_FALSE(counts.empty()) << "the counting run made no file-changing call";
  SweepSummary summary;
  summary.SetCounts(counts);
  std::size_t rotation = 0;
  for (const auto& [kind, count] : counts) {
    std::size_t next = rotation++;
    for (const std::uint64_t at : SweepPoints(kind, count)) {
      std::vector<Fault> faults = FailureVariants(kind, at);
      if (!FullSweep()) {
        // One variant per point, turning from point to point and from kind
        // to kind, so that the sample meets every variant.
        faults = {faults[next++ % faults.size()]};
      }
      for (const Fault& fault : faults) {
        const PointRun point = RunPoint(fault);
        const auto& installation = point.installation;
        const TracedRun& run = point.run;
        PointResult result{kind, point.fault.at, point.fault.Variant(), run.firedAt,
                           HandoverProblems(run, "faulted run")};
        result.movedBack = point.movedBack;
        for (auto& problem : InterruptedStateProblems(*installation)) {
          result.problems.push_back(std::move(problem));
        }
        for (auto& problem : CleanRunProblems(*installation)) {
          result.problems.push_back(std::move(problem));
        }
        summary.Add(std::move(result));
      }
    }
  }
  Report("disk-fault-sweep", summary);
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskFaultSweep,
                         ::testing::Values(Mode::kIncremental, Mode::kFullCheck),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return ModeName(mode.param);
                         });

}  // namespace
}  // namespace launcher::fault
