// Packed files and deltas fetched in parallel ahead of the pass that needs them.
#include "update/fetch_ahead.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "integrity/md5_digest.h"
#include "net/download_manager.h"
#include "pack/delta.h"
#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "text/text.h"
#include "update/delta_fetch.h"
#include "update/engine_ops.h"
#include "update/piece_writer.h"
#include "update/transfer_notices.h"

namespace launcher {

namespace {

// The checker runs at most this many entries ahead of the pass.
constexpr std::int32_t kMaxCheckLead = 4096;
// Threads that pack live files, at most: one per core.
constexpr unsigned kMaxPackers = 2;
// How often a waiting pass looks for a stop request and shows progress.
constexpr std::chrono::milliseconds kEngineLook{50};

// The bounds of a transfer ahead: nothing optional holds the run longer than
// its stall bound.
DownloadBounds AheadBounds(const UpdateContext& context) {
  DownloadBounds bounds;
  bounds.stallMilliseconds = context.settings.optionalStallMilliseconds;
  return bounds;
}

}  // namespace

FetchAhead::FetchAhead(UpdateContext& context, const SignedList& list, ListKind kind,
                       std::int32_t firstIndex, std::optional<std::int32_t> directIndex,
                       FetchAheadLimits limits, PackedFileSource& direct, PartialFiles& partials,
                       const TransferIndex* index)
    : context_(context),
      kind_(kind),
      limits_(limits),
      direct_(direct),
      partials_(partials),
      directory_(partials.Directory()),
      budget_(limits.maxBytesAhead),
      index_(index) {
  // A link (or a file) in the folder's place is replaced, never written
  // through.
  MakeDirectoriesAlong(directory_);
  static_cast<void>(platform::MakeOwnDirectory(directory_));
  partials_.RemoveUnresumable();
  checkedUpTo_ = firstIndex;
  engineAt_ = firstIndex;
  checker_ = std::thread([this, copy = list.Copy(), firstIndex, directIndex]() mutable {
    CheckEntries(std::move(copy), firstIndex, directIndex);
  });
  const unsigned cores = std::thread::hardware_concurrency();
  for (unsigned i = 0; i < std::clamp(cores, 1u, kMaxPackers); ++i) {
    packers_.emplace_back([this] { PackEntries(); });
  }
  for (std::int32_t i = 0; i < limits_.maxTransfers; ++i) {
    transfers_.emplace_back([this] { TransferJobs(); });
  }
  unpacker_ = std::thread([this] { UnpackJobs(); });
}

FetchAhead::~FetchAhead() {
  {
    const std::lock_guard lock(mutex_);
    cancel_ = true;
    for (const auto& [digest, job] : jobs_) {
      job->stop = true;
    }
  }
  changed_.notify_all();
  unpackReady_.notify_all();
  checker_.join();
  for (auto& thread : packers_) {
    thread.join();
  }
  for (auto& thread : transfers_) {
    thread.join();
  }
  unpacker_.join();
  // Whole, checked files that no entry took yet, and partial files with
  // their records, serve a later run; the rest goes (content made ahead
  // too: a later run takes the packed file).
  for (const auto& [digest, job] : jobs_) {
    if (job->unpacked) {
      DeleteFileForced(job->file);
    }
  }
  partials_.RemoveUnresumable();
  RemoveDirectoriesAlong(directory_);
}

std::u16string FetchAhead::FileFor(const std::string& digest) const {
  return partials_.WholePath(digest);
}

void FetchAhead::CheckEntries(SignedList list, std::int32_t firstIndex,
                              std::optional<std::int32_t> directIndex) {
  ListPathDecoder decoder;
  list.BeginPass(decoder);
  for (std::int32_t skipped = 0; skipped < firstIndex && list.Next(decoder); ++skipped) {
  }
  while (!cancel_) {
    const auto entry = list.Next(decoder);
    if (!entry) {
      break;
    }
    std::unique_lock lock(mutex_);
    if (entry->index - engineAt_ >= kMaxCheckLead) {
      // Ranges waiting for the checker start with what is known.
      checkerWaits_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return cancel_ || entry->index - engineAt_ < kMaxCheckLead; });
      checkerWaits_ = false;
    }
    if (cancel_) {
      break;
    }
    const bool installs = entry->wellFormed && !entry->superseded &&
                          !(kind_ == ListKind::kIncrement && entry->IsDeletion());
    if (installs) {
      packing_.push_back(Packing{
          entry->index, kind_ == ListKind::kIncrement ? entry->first.substr(1) : entry->first,
          context_.paths.patcherDirectory + entry->path,
          context_.urls.PackedFile(entry->expandedPath), entry->index == directIndex});
    } else {
      Checked(entry->index);
    }
    lock.unlock();
    changed_.notify_all();
  }
  std::unique_lock lock(mutex_);
  listRead_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return cancel_ || (packing_.empty() && packersBusy_ == 0); });
  checkerDone_ = true;
  if (!cancel_ && !list.Broken()) {
    // The whole list is known: what it does not need goes.
    partials_.KeepOnly(
        [&](std::string_view digest) { return wanted_.contains(std::string(digest)); });
  }
  lock.unlock();
  changed_.notify_all();
}

void FetchAhead::PackEntries() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return cancel_ || !packing_.empty() || listRead_; });
    if (cancel_ || packing_.empty()) {
      return;
    }
    const Packing entry = std::move(packing_.front());
    packing_.pop_front();
    ++packersBusy_;
    lock.unlock();
    Check check;
    check.livePacked = StreamedPackedForm(entry.livePath);
    if (!check.livePacked || check.livePacked->digest != entry.expected) {
      // A digest that cannot name a file of the folder (no digest a packed
      // file can have) is left to the pass.
      if (entry.direct || !PartialFiles::IsDigest(entry.expected)) {
        const std::lock_guard directLock(mutex_);
        wanted_.insert(entry.expected);
        fetchedByPass_.insert(entry.expected);
      } else {
        Schedule(entry.expected, entry.url, entry.index, entry.livePath, check.livePacked);
      }
    }
    lock.lock();
    checks_[entry.index] = std::move(check);
    Checked(entry.index);
    --packersBusy_;
    changed_.notify_all();
  }
}

void FetchAhead::Checked(std::int32_t index) {
  checkedAhead_.insert(index);
  while (!checkedAhead_.empty() && *checkedAhead_.begin() == checkedUpTo_) {
    checkedAhead_.erase(checkedAhead_.begin());
    ++checkedUpTo_;
  }
}

void FetchAhead::Schedule(const std::string& digest, std::u16string url, std::int32_t index,
                          std::u16string livePath, std::optional<PackedForm> livePacked) {
  // Fetched with a range of its bundle, unless a delta the index names is to
  // be asked for first, or the file is whole already (an earlier run fetched
  // it): those go their own way.
  const TransferIndex::Piece* piece = index_ != nullptr ? index_->FindPiece(digest) : nullptr;
  if (piece != nullptr && platform::FileExists(FileFor(digest))) {
    piece = nullptr;
  }
  if (piece != nullptr && livePacked && index_->HasDelta(livePacked->digest, digest)) {
    PackedFileRequest request;
    request.expectedDigest = digest;
    request.livePath = livePath;
    request.livePacked = livePacked;
    if (DeltaWorthAsking(context_, request)) {
      piece = nullptr;
    }
  }
  // A partial file an earlier run left starts a range of its own; looked up
  // once here, not each time ranges are put together.
  const bool partial = piece != nullptr && partials_.Recorded(digest).has_value();
  {
    const std::lock_guard lock(mutex_);
    wanted_.insert(digest);
    if (fetchedByPass_.contains(digest)) {
      return;
    }
    auto& job = jobs_[digest];
    if (job && job->state != JobState::kFailed) {
      ++job->users;  // the same packed file for another entry
      return;
    }
    job = std::make_unique<Job>(budget_);
    job->digest = digest;
    job->url = std::move(url);
    job->firstIndex = index;
    job->users = 1;
    job->file = FileFor(digest);
    job->livePath = std::move(livePath);
    job->livePacked = std::move(livePacked);
    job->piece = piece;
    job->partial = partial;
    queue_.emplace(index, digest);
    QueuePiece(*job);
  }
  changed_.notify_all();
}

void FetchAhead::QueuePiece(Job& job) {
  if (job.piece != nullptr &&
      queuedPieces_.insert_or_assign({job.piece->bundle, job.piece->offset}, &job).second) {
    queuedPieceBytes_ += job.piece->size;
  }
}

void FetchAhead::UnqueuePiece(const Job& job) {
  if (job.piece != nullptr && queuedPieces_.erase({job.piece->bundle, job.piece->offset}) != 0) {
    queuedPieceBytes_ -= job.piece->size;
  }
}

std::vector<FetchAhead::Job*> FetchAhead::RunFrom(Job* first, bool urgent, std::uint64_t most) {
  // The file the pass waits for may go past the limit, by its own bytes;
  // the others need room.
  const std::uint64_t own = urgent ? first->piece->size : 0;
  const auto fits = [&](std::uint64_t bytes) { return budget_.Fits(bytes - own) || bytes == own; };
  std::uint64_t bytes = first->piece->size;
  if (!fits(bytes)) {
    return {};
  }
  std::vector<Job*> run{first};
  // A range is one transfer: its length stays within what one can count.
  constexpr std::uint64_t kMostBytes = std::numeric_limits<std::int32_t>::max();
  while (bytes < most) {
    const TransferIndex::Piece& last = *run.back()->piece;
    const auto next = queuedPieces_.find({last.bundle, last.offset + last.size});
    if (next == queuedPieces_.end()) {
      break;
    }
    Job* job = next->second;
    // A partial file of it starts a range of its own, where it stands.
    if (bytes + job->piece->size > kMostBytes || !fits(bytes + job->piece->size) || job->partial) {
      break;
    }
    run.push_back(job);
    bytes += job->piece->size;
  }
  return run;
}

std::optional<FetchAhead::Work> FetchAhead::NextStartable() {
  // The entry the pass waits for goes first, whatever is ahead of it; then the
  // queue in list order, as far as a look this long goes.
  constexpr int kLooks = 256;
  std::vector<std::set<std::pair<std::int32_t, std::string>>::iterator> order;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second == urgent_) {
      order.insert(order.begin(), it);
    } else if (static_cast<int>(order.size()) < kLooks) {
      order.push_back(it);
    }
  }
  const bool checked = checkerDone_ || checkerWaits_;
  // How long a range may be: early ones wait for kEarlyRangeBytes and take
  // that much; later ones take half of an even share of what is left, so
  // that the last ranges are short and the connections end together.
  const auto shares = 2 * static_cast<std::uint64_t>(std::max(limits_.maxTransfers, 1));
  const std::uint64_t most =
      checked ? std::max(kLeastRangeBytes, (queuedPieceBytes_ + shares - 1) / shares)
              : kEarlyRangeBytes;
  // Jobs in a run already looked at (and found too short) start none worth
  // a look.
  std::set<const Job*> looked;
  for (const auto& it : order) {
    Job* job = jobs_[it->second].get();
    const bool urgent = job->digest == urgent_;
    if (looked.contains(job)) {
      continue;
    }
    if (job->piece != nullptr && uselessBundles_.count(job->piece->bundle) != 0) {
      UnqueuePiece(*job);
      job->piece = nullptr;
    }
    if (job->piece != nullptr) {
      std::vector<Job*> run = RunFrom(job, urgent, most);
      if (run.empty()) {
        return std::nullopt;  // no room for it yet: those after it wait too
      }
      std::uint64_t bytes = 0;
      for (const Job* member : run) {
        bytes += member->piece->size;
      }
      // Even the file the pass waits for waits with the others while the
      // checker is on its way, so that they come with few long ranges: the
      // pass cannot end before the checker anyway.
      if (!checked && bytes < kEarlyRangeBytes) {
        looked.insert(run.begin(), run.end());
        continue;
      }
      for (Job* member : run) {
        queue_.erase({member->firstIndex, member->digest});
        UnqueuePiece(*member);
      }
      return Work{std::move(run), true};
    }
    // Room for what it is known to need (some room at all, while nothing
    // is known); those after it wait too.
    if (!urgent && !budget_.Fits(job->need)) {
      return std::nullopt;
    }
    queue_.erase(it);
    return Work{{job}, false};
  }
  return std::nullopt;
}

void FetchAhead::Requeue(Job& job, bool ownUrl) {
  job.share.Give(BudgetShare::kPacked);
  job.position = 0;
  job.length = 0;
  job.resumedFrom = 0;
  job.state = JobState::kQueued;
  if (ownUrl) {
    job.piece = nullptr;
  }
  queue_.emplace(job.firstIndex, job.digest);
  QueuePiece(job);
}

void FetchAhead::TransferJobs() {
  std::unique_lock lock(mutex_);
  while (!cancel_) {
    if (auto work = NextStartable()) {
      for (Job* job : work->jobs) {
        job->state = JobState::kRunning;
      }
      if (work->range) {
        lock.unlock();
        RunRange(work->jobs);
        lock.lock();
        changed_.notify_all();
        continue;
      }
      Job* job = work->jobs.front();
      job->stop = false;
      job->lacksRoom = false;
      lock.unlock();
      const JobEnd end = RunJob(*job);
      lock.lock();
      switch (end) {
        case JobEnd::kDone:
          job->state = JobState::kDone;
          Unpackable(*job);
          break;
        case JobEnd::kWaits:
          job->state = JobState::kQueued;
          queue_.emplace(job->firstIndex, job->digest);
          break;
        case JobEnd::kFailed:
        case JobEnd::kLeftToPass:
          // A partial file left for a later attempt stays counted until the
          // pass takes it.
          if (!partials_.Recorded(job->digest)) {
            job->share.GiveAll();
          }
          job->state = end == JobEnd::kFailed ? JobState::kFailed : JobState::kLeftToPass;
          if (end == JobEnd::kLeftToPass) {
            fetchedByPass_.insert(job->digest);
          }
          break;
      }
      changed_.notify_all();
      continue;
    }
    if (checkerDone_ && queue_.empty()) {
      break;
    }
    changed_.wait(lock);
  }
}

void FetchAhead::Unpackable(const Job& job) {
  if (!job.unpacked) {
    unpackQueue_.emplace(job.firstIndex, job.digest);
    unpackReady_.notify_one();
  }
}

void FetchAhead::UnpackJobs() {
  std::unique_lock lock(mutex_);
  for (;;) {
    unpackReady_.wait(lock, [&] { return cancel_ || !unpackQueue_.empty(); });
    if (cancel_) {
      return;
    }
    const std::string digest = unpackQueue_.begin()->second;
    unpackQueue_.erase(unpackQueue_.begin());
    const auto found = jobs_.find(digest);
    if (found == jobs_.end() || found->second->state != JobState::kDone ||
        found->second->unpacked) {
      continue;
    }
    Job& job = *found->second;
    job.unpacking = true;
    const std::u16string packed = job.file;
    lock.unlock();
    const std::u16string unpacked = packed + u".unpacked";
    const std::optional<std::uint64_t> size = UnpackedSize(packed);
    bool made = false;
    if (size && job.share.Cover(BudgetShare::kResult, *size, false)) {
      made = DecompressFile(packed, unpacked) != 0;
      if (!made) {
        job.share.Give(BudgetShare::kResult);
      }
    }
    lock.lock();
    job.unpacking = false;
    if (made) {
      job.file = unpacked;
      job.unpacked = true;
    }
    changed_.notify_all();
  }
}

void FetchAhead::RunRange(const std::vector<Job*>& jobs) {
  const Job& first = *jobs.front();
  // (A job whose packed file came may be gone once the range ends: the pass
  // took it.)
  const std::size_t bundleIndex = first.piece->bundle;
  const TransferIndex::Bundle& bundle = index_->bundles[bundleIndex];
  // The first packed file continues its partial file, if one waits.
  std::int32_t resumeFrom = 0;
  if (const auto recorded = partials_.Recorded(first.digest);
      recorded && recorded->offset > 0 &&
      static_cast<std::uint64_t>(recorded->fileSize) == first.piece->size &&
      static_cast<std::uint64_t>(recorded->offset) < first.piece->size) {
    resumeFrom = recorded->offset;
  }
  std::vector<RangePiece> pieces;
  {
    const std::lock_guard lock(mutex_);
    for (Job* job : jobs) {
      const auto size = static_cast<std::int32_t>(job->piece->size);
      const std::int32_t from = job == jobs.front() ? resumeFrom : 0;
      pieces.push_back({job->digest, size, from});
      job->position = from;
      job->length = size;
      job->resumedFrom = from;
    }
  }
  if (resumeFrom == 0) {
    partials_.Remove(first.digest);
  }
  PieceWriter writer(
      partials_, std::move(pieces),
      [&](std::size_t i) {
        // The whole packed file will be on disk: room for all of it before
        // its first byte.
        return Cover(*jobs[i], BudgetShare::kPacked, jobs[i]->piece->size);
      },
      [&](std::size_t i, std::int32_t position) {
        jobs[i]->position = position;
        changed_.notify_all();
      },
      [&](std::size_t i, bool good) {
        {
          const std::lock_guard lock(mutex_);
          if (good) {
            jobs[i]->state = JobState::kDone;
            Unpackable(*jobs[i]);
          } else {
            Requeue(*jobs[i], true);  // its own URL decides
          }
        }
        changed_.notify_all();
      });
  const ByteRange range{first.piece->offset + static_cast<std::uint64_t>(resumeFrom),
                        jobs.back()->piece->offset + jobs.back()->piece->size - 1};
  const DownloadResult result = context_.Downloads().StartRangeDownload(
      context_.urls.Bundle(bundle.name), range, writer, &cancel_, AheadBounds(context_));
  const std::size_t current = writer.Current();
  const std::int32_t position = writer.CurrentPosition();
  if (current >= jobs.size()) {
    return;  // every packed file came and was checked
  }
  if (writer.LackedRoom()) {
    // No byte of the packed file without room was written: it and those
    // after it wait in the queue (a partial file it continues stays).
    const std::lock_guard lock(mutex_);
    for (std::size_t i = current; i < jobs.size(); ++i) {
      Requeue(*jobs[i], false);
    }
    changed_.notify_all();
    return;
  }
  // Nothing came, and the server said why (it serves no such range, or not
  // this one): the bundle is of no use this run; its packed files come from
  // their own URLs, and nothing of it is a failure of theirs.
  const bool nothing = current == 0 && position == resumeFrom;
  const bool refused =
      (result.State() == kStateRefused && !result.TransportFailed()) ||
      (result.State() == kStateFailed && result.ErrorCode() == PATCH::kPastSizeLimit);
  if (nothing && refused && !cancel_) {
    const std::lock_guard lock(mutex_);
    uselessBundles_.insert(bundleIndex);
    for (Job* job : jobs) {
      Requeue(*job, true);
    }
    changed_.notify_all();
    return;
  }
  // The packed file being written failed as its own transfer would have: its
  // entry's first attempt, its partial file kept for the next one when the
  // transfer was cut off; those after it wait for another range. A range
  // that stalled is given up as a transfer ahead is: the pass fetches that
  // file itself (continuing what arrived), and the rest of the bundle comes
  // from the files' own URLs.
  Job& failed = *jobs[current];
  const bool resumable =
      position > 0 &&
      ((result.State() == kStateFailed && result.ErrorCode() != PATCH::kPastSizeLimit) ||
       result.TransportFailed());
  if (!resumable) {
    partials_.Remove(failed.digest);
  }
  const std::lock_guard lock(mutex_);
  failed.result = result.ForPart(position, static_cast<std::int32_t>(failed.piece->size));
  failed.endedAt = context_.clock.TickCount();
  // A partial file left for a later attempt stays counted until the pass
  // takes it.
  if (!partials_.Recorded(failed.digest)) {
    failed.share.GiveAll();
  }
  if (result.Stalled()) {
    failed.state = JobState::kLeftToPass;
    fetchedByPass_.insert(failed.digest);
    uselessBundles_.insert(bundleIndex);
  } else {
    failed.state = JobState::kFailed;
  }
  for (std::size_t i = current + 1; i < jobs.size(); ++i) {
    Requeue(*jobs[i], result.Stalled());
  }
  changed_.notify_all();
}

bool FetchAhead::Cover(Job& job, BudgetShare::Part part, std::uint64_t bytes) {
  bool urgent = false;
  {
    const std::lock_guard lock(mutex_);
    urgent = urgent_ == job.digest;
  }
  return job.share.Cover(part, bytes, urgent);
}

void FetchAhead::LackRoom(Job& job, std::uint64_t need) {
  job.need = need;
  job.lacksRoom = true;
  job.stop = true;
}

FetchAhead::JobEnd FetchAhead::RunJob(Job& job) {
  const auto ended = [&](DownloadResult result) {
    const std::lock_guard lock(mutex_);
    job.result = std::move(result);
    job.endedAt = context_.clock.TickCount();
    return JobEnd::kFailed;
  };
  // A whole file left by an interrupted run is taken once it proves right;
  // it is on disk already, room or not.
  if (job.delta != DeltaStep::kFetched && partials_.Whole(job.digest)) {
    static_cast<void>(job.share.Cover(
        BudgetShare::kPacked, static_cast<std::uint64_t>(std::max(FileSizeOf(job.file), 0)), true));
    return JobEnd::kDone;
  }
  // The notices move what the pass follows; those of the packed file also
  // record how far its partial file got, before the pass hears of it.
  const auto follow = [&](std::int32_t notice, const DownloadResult& download) {
    if (notice == kNoticeStarted) {
      job.length = download.ContentLength();
      job.position = 0;
    } else if (notice == kNoticeProgress) {
      job.position = download.Position();
      changed_.notify_all();
    }
  };
  const DownloadCallback deltaNotices = [&](std::int32_t notice, const DownloadResult& download) {
    follow(notice, download);
    return 0;
  };
  if (job.delta == DeltaStep::kFetched) {
    const JobEnd made = ApplyJobDelta(job);
    if (made != JobEnd::kFailed) {
      return made;
    }
  }
  const DownloadCallback packedNotices = [&](std::int32_t notice, const DownloadResult& download) {
    if (notice == kNoticeStarted) {
      // A fresh start: nothing of the file has arrived yet.
      static_cast<void>(partials_.Record(job.digest, ResumePoint{0, download.ContentLength()}));
      // Its whole length is room it needs before a byte is written.
      if (download.ContentLength() > 0 &&
          !Cover(job, BudgetShare::kPacked, static_cast<std::uint64_t>(download.ContentLength()))) {
        LackRoom(job, static_cast<std::uint64_t>(download.ContentLength()));
      }
    } else if (notice == kNoticeProgress) {
      // A record that cannot be written costs only a longer resume.
      static_cast<void>(
          partials_.Record(job.digest, ResumePoint{download.Position(), job.length.load()}));
      // Without a length, the bytes received are counted as they come.
      if (job.length <= 0 &&
          !Cover(job, BudgetShare::kPacked, static_cast<std::uint64_t>(download.Position()))) {
        LackRoom(job, static_cast<std::uint64_t>(download.Position()));
      }
    }
    follow(notice, download);
    return 0;
  };
  const auto recorded = partials_.Recorded(job.digest);
  std::int32_t from = 0;
  if (recorded && recorded->offset > 0) {
    // The whole file will be on disk: room for its length, or for what it
    // holds when no length was announced.
    const auto whole =
        static_cast<std::uint64_t>(recorded->fileSize > 0 ? recorded->fileSize : recorded->offset);
    if (!Cover(job, BudgetShare::kPacked, whole)) {
      job.need = whole;
      return JobEnd::kWaits;
    }
    from = recorded->offset;
    job.position = from;
    job.length = recorded->fileSize;
    job.resumedFrom = from;
  } else {
    partials_.Remove(job.digest);
    // A partial packed file is continued rather than replaced by a delta.
    if (job.delta == DeltaStep::kNotAsked) {
      const JobEnd delta = RunDelta(job, deltaNotices);
      if (delta != JobEnd::kFailed) {
        return delta;
      }
    }
  }
  const std::u16string part = partials_.PartPath(job.digest);
  const DownloadResult result = context_.Downloads().StartDownload(
      job.url, part, packedNotices, from, &job.stop, nullptr, AheadBounds(context_));
  // A resume at the very end of a whole file is refused with 416; the digest
  // decides then as after a whole transfer. Nothing unverified is ever handed
  // over: the file must end whole and match the list's digest.
  const bool whole = result.State() == kStateComplete || (result.HttpStatus() == 416 && from > 0);
  if (whole && !job.lacksRoom && Md5OfFile(part) == job.digest &&
      platform::MoveFileReplacing(part, job.file)) {
    partials_.Remove(job.digest);
    return JobEnd::kDone;
  }
  // A transfer cut off (a lost connection, a stop, a full disk, no room
  // ahead, a stall) leaves its partial file for the entry's next attempt or
  // the next run; one that ended without a usable file, or with an answer
  // that cannot continue it, leaves nothing.
  // (A file whose length was never announced is not continued when it was
  // given up for room: it starts again once there is room for what it had.)
  const bool resumable =
      !whole && result.Position() > 0 && !(job.lacksRoom && job.length <= 0) &&
      ((result.State() == kStateFailed && result.ErrorCode() != PATCH::kPastSizeLimit) ||
       result.TransportFailed());
  if (!resumable) {
    partials_.Remove(job.digest);
    if (job.lacksRoom) {
      job.share.Give(BudgetShare::kPacked);
    }
  }
  if (job.lacksRoom) {
    return JobEnd::kWaits;
  }
  if (result.Stalled()) {
    return JobEnd::kLeftToPass;
  }
  return ended(result);
}

PackedFileRequest FetchAhead::DeltaRequest(const Job& job) const {
  PackedFileRequest request;
  request.expectedDigest = job.digest;
  request.livePath = job.livePath;
  request.livePacked = job.livePacked;
  return request;
}

FetchAhead::JobEnd FetchAhead::RunDelta(Job& job, const DownloadCallback& notices) {
  const PackedFileRequest request = DeltaRequest(job);
  // With an index, only a delta it names is asked for: no request that would
  // find nothing.
  if (!DeltaWorthAsking(context_, request) ||
      (index_ != nullptr &&
       !index_->HasDelta(request.livePacked->digest, request.expectedDigest))) {
    job.delta = DeltaStep::kDone;
    return JobEnd::kFailed;
  }
  // The delta takes its announced length (or, without one, what arrived)
  // before it is written, as a packed file does.
  const DownloadCallback counted = [&](std::int32_t notice, const DownloadResult& download) {
    const bool announced = notice == kNoticeStarted && download.ContentLength() > 0;
    const bool unannounced = notice == kNoticeProgress && job.length <= 0;
    if (announced || unannounced) {
      const auto bytes =
          static_cast<std::uint64_t>(announced ? download.ContentLength() : download.Position());
      if (!Cover(job, BudgetShare::kDelta, bytes)) {
        LackRoom(job, bytes);
      }
    }
    return notices(notice, download);
  };
  const std::u16string deltaFile = job.file + u".delta.part";
  if (!FetchDeltaBody(context_, request, deltaFile, counted, &job.stop)) {
    job.share.Give(BudgetShare::kDelta);
    job.position = 0;
    job.length = 0;
    if (job.lacksRoom) {
      return JobEnd::kWaits;  // asked for again once there is room
    }
    job.delta = DeltaStep::kDone;
    return JobEnd::kFailed;
  }
  job.delta = DeltaStep::kFetched;
  return ApplyJobDelta(job);
}

FetchAhead::JobEnd FetchAhead::ApplyJobDelta(Job& job) {
  const PackedFileRequest request = DeltaRequest(job);
  const std::u16string deltaFile = job.file + u".delta.part";
  const auto giveUp = [&] {
    DeleteFileForced(deltaFile);
    job.share.Give(BudgetShare::kDelta);
    job.share.Give(BudgetShare::kResult);
    job.delta = DeltaStep::kDone;
    job.position = 0;
    job.length = 0;
    return JobEnd::kFailed;
  };
  // The result's size, as the delta's header declares it, is room it needs
  // before a byte of it is written; a size above the limit of deltas is
  // refused at once.
  std::uint64_t size = 0;
  if (DeclaredResultSize(deltaFile, size) != DeltaOutcome::kApplied) {
    return giveUp();
  }
  if (!Cover(job, BudgetShare::kResult, size)) {
    job.need = size;
    return JobEnd::kWaits;
  }
  const std::u16string unpacked = job.file + u".unpacked";
  const std::u16string part = unpacked + u".part";
  AppliedDelta applied;
  {
    const std::lock_guard lane(deltaLane_);
    if (!cancel_) {
      applied = ApplyFetchedDelta(request, deltaFile, part);
    }
  }
  if (applied.writes.Failed()) {
    const std::lock_guard lock(mutex_);
    job.writes.Add(applied.writes);
  }
  if (!applied.made || !platform::MoveFileReplacing(part, unpacked)) {
    DeleteFileForced(part);
    return giveUp();
  }
  DeleteFileForced(deltaFile);
  job.share.Give(BudgetShare::kDelta);
  job.delta = DeltaStep::kDone;
  const std::lock_guard lock(mutex_);
  job.file = unpacked;
  job.unpacked = true;
  return JobEnd::kDone;
}

void FetchAhead::WaitAsEngine(std::unique_lock<std::mutex>& lock, const Job* job,
                              TransferNotices* notices, ResumePoint* followed) {
  changed_.wait_for(lock, kEngineLook);
  const ResumePoint now =
      job != nullptr ? ResumePoint{job->position.load(), job->length.load()} : ResumePoint{};
  lock.unlock();
  context_.busy.LeaveBusySection();  // a stop point
  if (notices != nullptr && now != *followed && (now.offset > 0 || now.fileSize > 0)) {
    notices->Follow(now.offset, now.fileSize);
    *followed = now;
  }
  lock.lock();
}

std::optional<PackedForm> FetchAhead::LivePacked(std::int32_t index, std::u16string_view livePath) {
  std::unique_lock lock(mutex_);
  engineAt_ = index;
  changed_.notify_all();
  while (checkedUpTo_ <= index && !checkerDone_) {
    WaitAsEngine(lock, nullptr);
  }
  const auto found = checks_.find(index);
  if (found == checks_.end()) {
    // The checker never got there (the list ended early for it): pack here.
    lock.unlock();
    return PackedFormOfFile(context_, livePath);
  }
  std::optional<PackedForm> packed = std::move(found->second.livePacked);
  checks_.erase(found);
  return packed;
}

ResumePoint FetchAhead::FirstResume(const PackedFileRequest& request, ResumePoint stored) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = jobs_.find(request.expectedDigest);
    if (found != jobs_.end()) {
      // The job's transfer is the entry's: it resumes when that continued a
      // partial file, or will.
      const Job& job = *found->second;
      if (job.state == JobState::kQueued || job.state == JobState::kLeftToPass) {
        return partials_.Recorded(job.digest).value_or(ResumePoint{});
      }
      const std::int32_t from = job.resumedFrom;
      return from > 0 ? ResumePoint{from, job.length} : ResumePoint{};
    }
  }
  return direct_.FirstResume(request, stored);
}

PackedFileSource::Fetched FetchAhead::Fetch(const PackedFileRequest& request,
                                            std::int32_t resumeOffset, TransferNotices& notices) {
  std::unique_lock lock(mutex_);
  const auto found = jobs_.find(request.expectedDigest);
  if (found == jobs_.end()) {
    // Fetched by the pass itself from now on: no transfer ahead may write its
    // partial file too.
    fetchedByPass_.insert(request.expectedDigest);
    lock.unlock();
    return direct_.Fetch(request, resumeOffset, notices);
  }
  Job* job = found->second.get();
  urgent_ = job->digest;
  changed_.notify_all();
  ResumePoint followed{-1, -1};
  while (job->state == JobState::kQueued || job->state == JobState::kRunning) {
    WaitAsEngine(lock, job, &notices, &followed);
  }
  urgent_.clear();
  // Its content comes from the unpacker (the file is the first it takes: the
  // pass takes them in list order), whoever is first there, so that a run
  // makes the same calls on the same files whatever the timing.
  while (job->unpacking || unpackQueue_.contains({job->firstIndex, job->digest})) {
    WaitAsEngine(lock, job, &notices, &followed);
  }
  if (job->state == JobState::kLeftToPass) {
    // Given up ahead (it stalled): the pass fetches it itself, continuing
    // what it left, with the time and attempts of any entry.
    const WriteOutcome aheadWrites = job->writes;
    Forget(job->digest);
    lock.unlock();
    changed_.notify_all();
    Fetched fetched = direct_.Fetch(request, resumeOffset, notices);
    fetched.writes = WriteOutcome(aheadWrites).Add(fetched.writes);
    return fetched;
  }
  if (job->state == JobState::kDone) {
    Fetched fetched{DownloadResult::Complete(job->position.load(), job->length.load()), job->file};
    fetched.verified = true;
    fetched.unpacked = job->unpacked;
    fetched.shared = job->users > 1;
    fetched.writes = job->writes;
    lock.unlock();
    notices.Ended();
    return fetched;
  }
  // It failed: that was the entry's first attempt, reported now, in list
  // order, as the pass's own attempt would have been.
  Fetched fetched{job->result, u""};
  fetched.rejected = job->result.EndedWithoutDownloadError();
  fetched.endedAt = job->endedAt;
  fetched.writes = job->writes;
  const ResumePoint stood{job->position.load(), job->length.load()};
  fetchedByPass_.insert(job->digest);
  Forget(job->digest);
  lock.unlock();
  changed_.notify_all();
  if (stood != followed && (stood.offset > 0 || stood.fileSize > 0)) {
    notices.Follow(stood.offset, stood.fileSize);
  }
  if (fetched.rejected) {
    notices.Ended();
  } else {
    notices.Failed(fetched.result.ErrorCode());
  }
  return fetched;
}

void FetchAhead::Release(const Fetched& fetched) {
  std::unique_lock lock(mutex_);
  for (auto& [digest, job] : jobs_) {
    if (job->state == JobState::kDone && job->file == fetched.file) {
      if (--job->users <= 0) {
        DeleteFileForced(job->file);
        if (job->unpacked) {
          DeleteFileForced(FileFor(digest));  // the packed file it came from
        }
        Forget(digest);
        lock.unlock();
        changed_.notify_all();
      }
      return;
    }
  }
}

void FetchAhead::Forget(const std::string& digest) {
  // Its share of the budget goes back with it.
  jobs_.erase(digest);
}

}  // namespace launcher
