#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "update/ahead_budget.h"
#include "update/packed_file_transfer.h"
#include "update/partial_files.h"
#include "update/signed_list.h"
#include "update/update_context.h"

namespace launcher {

// How far a run may fetch ahead of the entry it is handling.
struct FetchAheadLimits {
  std::int32_t maxTransfers = 6;  // transfers at once
  // Bytes on disk (or mapped) ahead: packed files, deltas and their results.
  std::uint64_t maxBytesAhead = 256ull * 1024 * 1024;
};

// Which digest a list's entries carry.
enum class ListKind : std::uint8_t {
  kIncrement,  // "+<digest>" to install, "-" to delete
  kFull,       // "<digest>"
};

// Works ahead of a pass over a signed list while the pass handles its entries
// in list order: one thread packs and digests the live file of every entry to
// come (on the second core), and up to `maxTransfers` threads download the
// packed files of those that differ from the list into the fetch-ahead
// directory, each checked against the list's digest when it arrives. The
// pass takes each entry's live digest from here and, as the source of its
// transfer's first attempt, the packed file fetched ahead, waiting for it when
// it is still on its way; meanwhile the pass's notices follow that transfer
// (the lower bar, and the state file of the incremental update). A transfer
// that failed is reported as the entry's first attempt when the pass reaches
// the entry, and a packed file that did not match the list is never handed
// over: the entry then goes through its normal attempts.
//
// Every transfer ahead records how far it got (PartialFiles), and keeps its
// partial file when it is cut off, so that the entry's next attempt, or the
// next run, continues it with a range request. Once the checker has been
// through the whole list, the files of packed files the list does not need
// go.
//
// What runs ahead is bounded whatever the server sends. Every file a job
// writes takes its bytes from one budget (`maxBytesAhead`) before it is
// written: a packed file its announced length (or, without one, the bytes
// received), a delta the live file's packed length (a longer delta is
// refused: it would save nothing), a delta's result the size its header
// declares. A job that finds no room gives its transfer up and waits in the
// queue until there is room for what it now knows it needs; only the entry
// the pass waits for may go past the limit, by its own files. Deltas are
// applied, and their results checked, one at a time, so that memory stays
// small however many transfers run. A transfer that receives nothing for the
// run's stall bound is given up: the pass fetches that entry's packed file
// itself when it comes to it, as if nothing had been fetched ahead (resuming
// the partial file left).
//
// Nothing here touches the display or the live tree; the pass does all of
// that on its own thread. Destroying the object (a stop request unwinding the
// pass, or the pass's end) cancels the transfers still running and ends the
// threads; whole, checked files and partial files with their records stay for
// a later run.
class FetchAhead final : public PackedFileSource {
 public:
  // Works on `list`'s entries from index `firstIndex` on; the packed file of
  // entry `directIndex` (one whose transfer resumes from the state file) is
  // never fetched ahead. Attempts it cannot serve go to `direct`; partial
  // files live in `partials`.
  FetchAhead(UpdateContext& context, const SignedList& list, ListKind kind, std::int32_t firstIndex,
             std::optional<std::int32_t> directIndex, FetchAheadLimits limits,
             PackedFileSource& direct, PartialFiles& partials);
  ~FetchAhead() override;
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The packed form of entry `index`'s live file (nothing when it cannot be
  // packed), waiting for the checker when it is not that far yet. Each look
  // while waiting is a stop point.
  std::optional<PackedForm> LivePacked(std::int32_t index, std::u16string_view livePath);

  ResumePoint FirstResume(const PackedFileRequest& request, ResumePoint stored) override;
  Fetched Fetch(const PackedFileRequest& request, std::int32_t resumeOffset,
                TransferNotices& notices) override;
  void Release(const Fetched& fetched) override;

 private:
  // kLeftToPass: given up (it stalled); the pass fetches the file itself.
  enum class JobState : std::uint8_t { kQueued, kRunning, kDone, kFailed, kLeftToPass };
  // How one run of a job ended: kWaits when it found no room to go on (it
  // goes back to the queue and starts again once there is room for `need`).
  enum class JobEnd : std::uint8_t { kDone, kFailed, kWaits, kLeftToPass };
  // Where a job's delta stands: not asked for yet; fetched, its result still
  // to be made (when the job waits for room for it); done with (applied, or
  // given up for the packed file).
  enum class DeltaStep : std::uint8_t { kNotAsked, kFetched, kDone };
  struct Job {
    explicit Job(AheadBudget& budget) : share(budget) {}
    std::string digest;
    std::u16string url;
    // The live file and its packed form, when a delta may be asked for.
    std::u16string livePath;
    std::optional<PackedForm> livePacked;
    DeltaStep delta = DeltaStep::kNotAsked;
    bool unpacked = false;  // the file is the content a delta gave
    std::int32_t firstIndex = 0;
    JobState state = JobState::kQueued;
    int users = 0;  // entries still to take the file
    std::u16string file;
    // What its files hold of the budget, and what it needs to go on after
    // it found no room (0: some room at all).
    BudgetShare share;
    std::uint64_t need = 0;
    // Ends its transfer: set when the run ends, or when the job found no
    // room for what its transfer was about to write.
    std::atomic<bool> stop{false};
    bool lacksRoom = false;
    // Where its transfer stands, as its last notice said.
    std::atomic<std::int32_t> position{0};
    std::atomic<std::int32_t> length{0};
    // Where it continued a partial file an earlier transfer left (0: none).
    std::atomic<std::int32_t> resumedFrom{0};
    // How it ended, when it failed, and when (on the run's clock).
    DownloadResult result;
    std::uint32_t endedAt = 0;
  };
  struct Check {
    std::optional<PackedForm> livePacked;
  };

  void CheckEntries(SignedList list, std::int32_t firstIndex,
                    std::optional<std::int32_t> directIndex);
  void Schedule(const std::string& digest, std::u16string url, std::int32_t index,
                std::u16string livePath, std::optional<PackedForm> livePacked);
  void TransferJobs();
  // Fetches (or finds from an earlier run, whole or in part) one job's packed
  // file, or its content through a delta: kDone when it is whole and matches
  // its digest. When it failed, the job's result says how.
  JobEnd RunJob(Job& job);
  // Tries the job's delta: kDone when its content is made and checked;
  // kFailed when the packed file is to be fetched instead.
  JobEnd RunDelta(Job& job, const DownloadCallback& notices);
  // Makes the content from a fetched delta, once there is room for it.
  JobEnd ApplyJobDelta(Job& job);
  // Makes `part` of the job's share hold `bytes`, past the limit for the
  // entry the pass waits for; false when there is no room.
  bool Cover(Job& job, BudgetShare::Part part, std::uint64_t bytes);
  // The job found no room for `need` bytes: its transfer ends, and it waits.
  void LackRoom(Job& job, std::uint64_t need);
  PackedFileRequest DeltaRequest(const Job& job) const;
  Job* NextStartable();
  std::u16string FileFor(const std::string& digest) const;
  void Forget(const std::string& digest);
  void WaitAsEngine(std::unique_lock<std::mutex>& lock, const Job* job,
                    TransferNotices* notices = nullptr, ResumePoint* followed = nullptr);

  UpdateContext& context_;
  const ListKind kind_;
  const FetchAheadLimits limits_;
  PackedFileSource& direct_;
  PartialFiles& partials_;
  const std::u16string directory_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> cancel_{false};
  std::map<std::int32_t, Check> checks_;
  std::int32_t checkedUpTo_ = 0;
  std::int32_t engineAt_ = 0;
  bool checkerDone_ = false;
  // Declared before the jobs, whose shares go back to it.
  AheadBudget budget_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  std::set<std::pair<std::int32_t, std::string>> queue_;
  std::string urgent_;  // the digest the pass is waiting for
  // Deltas are applied (and their results packed to check them) one at a
  // time: each takes memory, and the work is the processor's anyway.
  std::mutex deltaLane_;
  // The packed files the list needs, and those the pass fetches itself
  // (never ahead, so that no two transfers write one partial file).
  std::set<std::string> wanted_;
  std::set<std::string> fetchedByPass_;

  std::thread checker_;
  std::vector<std::thread> transfers_;
};

}  // namespace launcher
