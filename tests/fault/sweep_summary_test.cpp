// The sweep's summary: a sweep whose runs reached too few of its points
// fails, and says how many it reached.
#include <gmock/gmock.h>

#include <sstream>

#include "fault_sweep_fixture.h"

namespace launcher::fault {
namespace {

using ::testing::HasSubstr;

struct ReachCase {
  std::size_t reached;
  std::size_t unreached;
  bool enough;
};

TEST(SweepSummaryTest, FailsWhenTooFewPointsWereReached) {
  const ReachCase cases[] = {
      {10, 0, true}, {9, 1, true}, {18, 2, true}, {8, 2, false}, {0, 5, false}, {17, 3, false},
  };
  for (const ReachCase& c : cases) {
    SweepSummary summary;
    summary.SetCounts({{"write", c.reached + c.unreached}});
    for (std::size_t i = 0; i < c.reached + c.unreached; ++i) {
      PointResult point{"write", i + 1, "kill", i < c.reached ? "write 3 config/x" : "", {}};
      summary.Add(std::move(point));
    }
    const std::string label =
        std::to_string(c.reached) + " of " + std::to_string(c.reached + c.unreached);
    EXPECT_EQ(summary.Reached(), c.reached) << label;
    EXPECT_EQ(summary.ReachedEnough(), c.enough) << label;
    // Points not reached count as passed: no failure hides the shortfall.
    EXPECT_EQ(summary.Failures(), 0u) << label;
    std::ostringstream printed;
    summary.Print(printed);
    EXPECT_THAT(printed.str(), HasSubstr("points reached: " + label)) << printed.str();
  }
}

TEST(SweepSummaryTest, CountsPointsMovedBack) {
  SweepSummary summary;
  PointResult moved{"write", 7, "kill", "write 5 config/x", {}};
  moved.movedBack = true;
  summary.Add(std::move(moved));
  summary.Add(PointResult{"write", 1, "kill", "write 1 config/x", {}});
  std::ostringstream printed;
  summary.Print(printed);
  EXPECT_THAT(printed.str(), HasSubstr("points reached: 2 of 2"));
  EXPECT_THAT(printed.str(), HasSubstr("1 moved back"));
}

}  // namespace
}  // namespace launcher::fault
