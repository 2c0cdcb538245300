// Which increment lists exist: the list step a version distance asks for.
#include "protocol/list_steps.h"

#include <limits>

namespace launcher {

namespace {

// Held in 64 bits so that sums past the 32-bit range compare without overflow.
constexpr std::int64_t kMaxStep = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::int32_t ListStepCount(std::int32_t distance) {
  if (distance <= 10) {
    return distance;
  }
  std::int64_t step = 10;
  // Example: distance 13 goes from 10 to 12 to 15 and returns 15.
  for (std::int64_t growth = 2; step < distance; ++growth) {
    step += growth;
  }
  return static_cast<std::int32_t>(step > kMaxStep ? kMaxStep : step);
}

std::vector<std::int32_t> PublishedListSteps(std::int32_t version) {
  std::vector<std::int32_t> steps;
  if (version < 2) {
    return steps;
  }
  const std::int64_t last = ListStepCount(version - 1);
  std::int64_t step = 1;
  // The same sequence as ListStepCount. For example, version 14 gives last 15 and the steps 1 to
  // 10, 12 and 15.
  for (std::int64_t growth = 2; step <= last && step <= kMaxStep;) {
    steps.push_back(static_cast<std::int32_t>(step));
    if (step < 10) {
      ++step;
    } else {
      step += growth++;
    }
  }
  return steps;
}

}  // namespace launcher
