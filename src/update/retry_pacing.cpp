// The pacing of packed-file transfers on the run's clock.
#include "update/retry_pacing.h"

namespace launcher {

std::uint32_t WaitForRetry(Clock& clock, BusySection& busy, std::uint32_t since) {
  std::uint32_t now = 0;
  do {
    clock.Sleep(kWaitStep);
    busy.LeaveBusySection();
    now = clock.TickCount();
  } while (TicksBetween(since, now) <= kRetrySpacing);
  return now;
}

}  // namespace launcher
