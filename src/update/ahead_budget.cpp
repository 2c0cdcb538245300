// The room on disk that what is fetched ahead of the pass takes its bytes from.
#include "update/ahead_budget.h"

#include <algorithm>
#include <utility>

namespace launcher {

bool AheadBudget::Take(std::uint64_t bytes, bool pastLimit) {
  const std::lock_guard lock(mutex_);
  // held_ can exceed limit_ after a pastLimit take, so it is compared first, because limit_ -
  // held_ would wrap round: with limit 100 and 120 held, any request is refused.
  if (!pastLimit && (held_ > limit_ || bytes > limit_ - held_)) {
    return false;
  }
  held_ += bytes;
  return true;
}

bool AheadBudget::Fits(std::uint64_t bytes) const {
  const std::lock_guard lock(mutex_);
  // With held_ equal to limit_, even 0 bytes does not fit.
  return held_ < limit_ && bytes <= limit_ - held_;
}

void AheadBudget::Give(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  // Giving more than is held leaves zero rather than wrapping.
  held_ -= std::min(held_, bytes);
}

std::uint64_t AheadBudget::Held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

bool BudgetShare::Cover(Part part, std::uint64_t bytes, bool pastLimit) {
  const std::lock_guard lock(mutex_);
  // Only the difference is taken: a part holding 30 asked to cover 50 takes 20, while covering 20
  // takes nothing and keeps 30.
  if (bytes <= held_[part]) {
    return true;
  }
  if (!budget_.Take(bytes - held_[part], pastLimit)) {
    return false;
  }
  held_[part] = bytes;
  return true;
}

void BudgetShare::Give(Part part) {
  const std::lock_guard lock(mutex_);
  budget_.Give(std::exchange(held_[part], 0));
}

void BudgetShare::GiveAll() {
  const std::lock_guard lock(mutex_);
  for (auto& held : held_) {
    budget_.Give(std::exchange(held, 0));
  }
}

std::uint64_t BudgetShare::Held(Part part) const {
  const std::lock_guard lock(mutex_);
  return held_[part];
}

}  // namespace launcher
