// The room on disk that what is fetched ahead of the pass takes its bytes from.
#pragma once

#include <cstdint>
#include <mutex>

namespace launcher {

// The room on disk (and in writable mappings) for what is fetched ahead of the
// pass: packed files, deltas and the results of deltas take their bytes from
// here before they write them, and give them back when their files go. Safe
// to use from several threads at once.
class AheadBudget {
 public:
  explicit AheadBudget(std::uint64_t limit) : limit_(limit) {}
  AheadBudget(const AheadBudget&) = delete;
  AheadBudget& operator=(const AheadBudget&) = delete;

  // Takes `bytes` when they fit under the limit beside what is held already,
  // or at once when `pastLimit` (the entry the pass waits for, which may go
  // past the limit by its own files). False, and nothing taken, otherwise.
  [[nodiscard]] bool Take(std::uint64_t bytes, bool pastLimit);
  // Whether `bytes` more would fit now; some room at all, for 0.
  bool Fits(std::uint64_t bytes) const;
  void Give(std::uint64_t bytes);

  std::uint64_t Held() const;
  std::uint64_t Limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
};

// What one piece of work holds of a budget, in parts (a packed file, a delta,
// a delta's result): each part grows to the size it needs before its file is
// written, goes back when its file goes, and whatever is held goes back with
// the object.
class BudgetShare {
 public:
  enum Part : std::uint8_t { kPacked, kDelta, kResult, kParts };

  explicit BudgetShare(AheadBudget& budget) : budget_(budget) {}
  ~BudgetShare() { GiveAll(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Makes `part` hold `bytes` in all (taking what it lacks; never less than
  // it holds). False, with nothing more taken, when that does not fit.
  [[nodiscard]] bool Cover(Part part, std::uint64_t bytes, bool pastLimit);
  void Give(Part part);
  void GiveAll();
  std::uint64_t Held(Part part) const;

 private:
  AheadBudget& budget_;
  mutable std::mutex mutex_;
  std::uint64_t held_[kParts] = {};
};

}  // namespace launcher
