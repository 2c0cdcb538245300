/*
 * Checks how a distance behind the current version rounds to a list step, and which steps are
 * published for a version. The first test pins ListStepCount on sample distances. The second
 * compares PublishedListSteps with explicit lists, then checks each version below 300: every
 * distance from 1 to version − 1 must map to a step in that version's list, and the list must end
 * with the step for version − 1.
 */
#include "protocol/list_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace launcher {
namespace {

// Distances up to 10 map to themselves. Larger ones round up to the step given in the cases, e.g.
// 11 → 12, 13 → 15, 25 → 30, 101 → 114, while exact steps such as 64 or 100 stay put. The largest
// int32 maps to itself.
TEST(ListStepCountTest, DistanceToListStep) {
  struct Case {
    std::int32_t distance;
    std::int32_t step;
  };
  const Case cases[] = {
      {1, 1},   {5, 5},   {10, 10}, {11, 12},   {12, 12},   {13, 15},
      {15, 15}, {16, 19}, {20, 24}, {24, 24},   {25, 30},   {31, 37},
      {55, 64}, {64, 64}, {65, 75}, {100, 100}, {101, 114}, {2147483647, 2147483647}};
  for (const Case& test : cases) {
    EXPECT_EQ(ListStepCount(test.distance), test.step) << "distance " << test.distance;
  }
}

TEST(PublishedListStepsTest, EveryStepAnOlderLauncherCanAskFor) {
  const std::vector<std::int32_t> firstTen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Builds an expected list as the first ten steps followed by `more`.
  auto with = [&](std::vector<std::int32_t> more) {
    std::vector<std::int32_t> steps = firstTen;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // Versions 0 and 1 publish nothing, since no launcher can be behind them.
  EXPECT_EQ(PublishedListSteps(0), std::vector<std::int32_t>{});
  EXPECT_EQ(PublishedListSteps(1), std::vector<std::int32_t>{});
  EXPECT_EQ(PublishedListSteps(2), std::vector<std::int32_t>{1});
  EXPECT_EQ(PublishedListSteps(4), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(PublishedListSteps(11), firstTen);
  // At version 12 a launcher is at most 11 behind, which rounds to 12. At version 13 the greatest
  // distance, 12, still needs no new step. At version 14 the distance 13 adds 15.
  EXPECT_EQ(PublishedListSteps(12), with({12}));
  EXPECT_EQ(PublishedListSteps(13), with({12}));
  EXPECT_EQ(PublishedListSteps(14), with({12, 15}));
  EXPECT_EQ(PublishedListSteps(25), with({12, 15, 19, 24}));
  EXPECT_EQ(PublishedListSteps(26), with({12, 15, 19, 24, 30}));
  // Every distance a launcher can be behind finds its list.
  for (std::int32_t version = 2; version < 300; ++version) {
    const auto steps = PublishedListSteps(version);
    for (std::int32_t distance = 1; distance < version; ++distance) {
      const auto step = static_cast<std::int32_t>(ListStepCount(distance));
      EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end())
          << "version " << version << " distance " << distance;
    }
    // The list ends with the step for the greatest possible distance, version − 1.
    EXPECT_EQ(steps.back(), ListStepCount(version - 1)) << "version " << version;
  }
}

}  // namespace
}  // namespace launcher
