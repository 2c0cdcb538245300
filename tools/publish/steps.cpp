/*
 * Works out which increment lists a version publishes: steps 1 to 10 one by one, then steps
 * growing by 2, 3, 4 and so on, up to the first step that reaches version − 1. For example, a
 * distance of 13 runs 10 → 12 → 15 and gives 15, so version 14 publishes steps 1 to 10, 12 and 15.
 */
#include "publish/steps.h"

#include <limits>

namespace launcher::publish {

std::int64_t ListStepCount(std::int64_t distance) {
  if (distance <= 10) {
    return distance;
  }
  std::int64_t step = 10;
  for (std::int64_t growth = 2; step < distance; ++growth) {
    step += growth;
  }
  return step;
}

std::vector<std::int32_t> PublishedListSteps(std::int32_t version) {
  std::vector<std::int32_t> steps;
  if (version < 2) {
    return steps;
  }
  const std::int64_t last = ListStepCount(std::int64_t{version} - 1);
  std::int64_t step = 1;
  // The int32 bound stops a step from overflowing the cast when the last step lies beyond it.
  for (std::int64_t growth = 2; step <= last && step <= std::numeric_limits<std::int32_t>::max();) {
    steps.push_back(static_cast<std::int32_t>(step));
    if (step < 10) {
      ++step;
    } else {
      step += growth++;
    }
  }
  return steps;
}

}  // namespace launcher::publish
