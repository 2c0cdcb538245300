// The pacing of packed-file transfers on the run's clock.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "support/busy_section.h"

namespace launcher {

// The pacing of packed-file transfers, measured on the run's clock.
inline constexpr std::uint32_t kRetrySpacing = 10000;  // ms from one attempt to the next
inline constexpr std::uint32_t kEntryBudget = 20000;   // ms per entry from its first attempt
inline constexpr std::uint32_t kWaitStep = 200;        // ms between two looks at the clock
inline constexpr std::uint32_t kListFailurePause = 300;

// Waits in steps (each a stop point) until more than the retry spacing has
// passed since `since`; returns the tick count it stopped at.
std::uint32_t WaitForRetry(Clock& clock, BusySection& busy, std::uint32_t since);

// Whether an entry whose first attempt began at `start` has used up its time.
constexpr bool BudgetSpent(std::uint32_t start, std::uint32_t now) {
  return TicksBetween(start, now) >= kEntryBudget;
}

}  // namespace launcher
