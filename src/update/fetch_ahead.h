// Packed files and deltas fetched in parallel ahead of the pass that needs them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/transfer_index.h"
#include "update/ahead_budget.h"
#include "update/packed_file_transfer.h"
#include "update/partial_files.h"
#include "update/signed_list.h"
#include "update/update_context.h"
#include "update/write_outcome.h"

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
// in list order: threads (one per core, two at most) pack and digest the live
// file of every entry to come, and up to `maxTransfers` threads download the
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
// With the list's transfer index, packed files that lie one after another
// in a bundle are fetched with one range request of the bundle (at most two
// such ranges at a time: on the links measured, one or two long transfers
// did better than the bytes shared out among all of them, which ramp up and
// lose packets together), each written into its own partial file and
// checked as it completes; a delta is asked for only when the index names
// it. A bundle the server does not serve as a range, or a packed file in it
// that does not match the list, is fetched from its own URL instead, without
// a word in the log. The packed files of a range take their room ahead as
// those of their own transfers do, each before its first byte is written;
// a range that stalls is given up as any transfer ahead is (the file it was
// in is left to the pass, the others of its bundle come from their own URLs).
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
  // files live in `partials`. `index` (none: the server has none) is the
  // list's transfer index.
  FetchAhead(UpdateContext& context, const SignedList& list, ListKind kind, std::int32_t firstIndex,
             std::optional<std::int32_t> directIndex, FetchAheadLimits limits,
             PackedFileSource& direct, PartialFiles& partials,
             const TransferIndex* index = nullptr);

  // While the checker is still on its way, a range waits until this many
  // bytes of packed files lie one after another for it (or the pass waits
  // for one of them), and takes no more: fewer, longer ranges, spread over
  // the connections.
  static constexpr std::uint64_t kEarlyRangeBytes = 4ull * 1024 * 1024;
  // Once the list is checked, a range takes a share of what is left to
  // fetch from bundles, but no less than this: every connection keeps busy
  // to the end, and each request's round trip of idle is spread over a long
  // range.
  static constexpr std::uint64_t kLeastRangeBytes = 1024ull * 1024;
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
    // The file is the content (a delta's result, or the packed file unpacked
    // ahead of the pass, which then stays until the pass takes the job).
    bool unpacked = false;
    bool unpacking = false;  // the unpacker is at it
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
    // A delta result it could not write for lack of space or permission
    // (guarded by the mutex): the pass that takes the job reports it as its
    // attempt's, which makes it the run's.
    WriteOutcome writes;
    // Where a bundle holds it (none: fetched from its own URL).
    const TransferIndex::Piece* piece = nullptr;
    bool partial = false;  // with a piece: a partial file of it waits
  };
  struct Check {
    std::optional<PackedForm> livePacked;
  };
  // One live file for the packers.
  struct Packing {
    std::int32_t index = 0;
    std::string expected;
    std::u16string livePath;
    std::u16string url;
    bool direct = false;  // the entry the pass fetches itself
  };

  // The checker reads the list and hands each entry's live file to the
  // packers (one per core, two at most), which pack and digest it and
  // schedule its packed file when it differs.
  void CheckEntries(SignedList list, std::int32_t firstIndex,
                    std::optional<std::int32_t> directIndex);
  void PackEntries();
  // Under the lock: entry `index` is checked.
  void Checked(std::int32_t index);
  void Schedule(const std::string& digest, std::u16string url, std::int32_t index,
                std::u16string livePath, std::optional<PackedForm> livePacked);
  void TransferJobs();
  // Under the lock: `job`'s packed file is whole and checked; the unpacker
  // makes its content ahead of the pass.
  void Unpackable(const Job& job);
  // Unpacks checked packed files, one at a time in list order, so that the
  // pass only moves their content into place: the pass, which must take the
  // files one by one in list order, is no longer behind the transfers when
  // the last of them ends. A file is unpacked only when there is room for its
  // content as well (the pass unpacks the others); the pass waits for the
  // file it takes, which is the first in the unpacker's queue.
  void UnpackJobs();
  // The queued jobs a transfer thread takes next: one, or a run of them
  // whose packed files lie one after another in a bundle (`range`). Nothing
  // when none may start now: jobs start in list order (the entry the pass
  // waits for first), each once there is room for what it is known to need.
  struct Work {
    std::vector<Job*> jobs;
    bool range = false;
  };
  std::optional<Work> NextStartable();
  // The queued jobs whose packed files follow `first`'s in its bundle, as
  // far as the room ahead allows (`first` included; none when even it does
  // not fit).
  // The run stops once it holds `most` bytes (its first file whatever its
  // size).
  std::vector<Job*> RunFrom(Job* first, bool urgent, std::uint64_t most);
  // Under the lock: `job` is queued, or no longer, as a piece of a bundle.
  void QueuePiece(Job& job);
  void UnqueuePiece(const Job& job);
  // Fetches a run of jobs with one range of their bundle; every job ends
  // done, failed, left to the pass, or queued again (fetched from its own
  // URL when the bundle is of no use). Each packed file takes its room
  // before its first byte is written; one without room ends the range
  // there, and it and those after it wait in the queue.
  void RunRange(const std::vector<Job*>& jobs);
  // Under the lock: puts `job` back in the queue, its room given back;
  // `ownUrl`: from its own URL from now on.
  void Requeue(Job& job, bool ownUrl);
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
  std::u16string FileFor(const std::string& digest) const;
  void Forget(const std::string& digest);
  // Waits a little for a change; the caller's lock is released meanwhile and
  // the wait ends at a stop point. When the pass waits for `job`, its notices
  // follow where the job's transfer stands (`followed`: what they last heard).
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
  // Every entry before this one is checked; so are those in checkedAhead_.
  std::int32_t checkedUpTo_ = 0;
  std::set<std::int32_t> checkedAhead_;
  std::deque<Packing> packing_;
  int packersBusy_ = 0;
  bool listRead_ = false;
  std::int32_t engineAt_ = 0;
  bool checkerDone_ = false;
  // Declared before the jobs, whose shares go back to it.
  AheadBudget budget_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  std::set<std::pair<std::int32_t, std::string>> queue_;
  // The list's transfer index (none: not served), and what it says of the
  // queued jobs: each by its place in a bundle.
  const TransferIndex* index_;
  std::map<std::pair<std::size_t, std::uint64_t>, Job*> queuedPieces_;
  std::uint64_t queuedPieceBytes_ = 0;
  // Not served as ranges (or stalled): own URLs from then on.
  std::set<std::size_t> uselessBundles_;
  bool checkerWaits_ = false;  // for the pass, which is too far behind
  std::string urgent_;         // the digest the pass is waiting for
  // Deltas are applied (and their results packed to check them) one at a
  // time: each takes memory, and the work is the processor's anyway.
  std::mutex deltaLane_;
  // The packed files the list needs, and those the pass fetches itself
  // (never ahead, so that no two transfers write one partial file).
  std::set<std::string> wanted_;
  std::set<std::string> fetchedByPass_;

  // Digests of whole, checked packed files for the unpacker, by entry; the
  // unpacker wakes only for them (and for the end).
  std::set<std::pair<std::int32_t, std::string>> unpackQueue_;
  std::condition_variable unpackReady_;

  std::thread checker_;
  std::thread unpacker_;
  std::vector<std::thread> packers_;
  std::vector<std::thread> transfers_;
};

}  // namespace launcher
