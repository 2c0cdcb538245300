#include "update/fetch_ahead.h"

#include <chrono>

#include "integrity/md5_digest.h"
#include "net/download_manager.h"
#include "pack/delta.h"
#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "text/text.h"
#include "update/delta_fetch.h"
#include "update/engine_ops.h"
#include "update/transfer_notices.h"

namespace launcher {

namespace {

// The checker runs at most this many entries ahead of the pass.
constexpr std::int32_t kMaxCheckLead = 4096;
// How often a waiting pass looks for a stop request and shows progress.
constexpr std::chrono::milliseconds kEngineLook{50};

}  // namespace

FetchAhead::FetchAhead(UpdateContext& context, const SignedList& list, ListKind kind,
                       std::int32_t firstIndex, std::optional<std::int32_t> directIndex,
                       FetchAheadLimits limits, PackedFileSource& direct, PartialFiles& partials)
    : context_(context),
      kind_(kind),
      limits_(limits),
      direct_(direct),
      partials_(partials),
      directory_(partials.Directory()),
      budget_(limits.maxBytesAhead) {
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
  for (std::int32_t i = 0; i < limits_.maxTransfers; ++i) {
    transfers_.emplace_back([this] { TransferJobs(); });
  }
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
  checker_.join();
  for (auto& thread : transfers_) {
    thread.join();
  }
  // Whole, checked files that no entry took yet, and partial files with
  // their records, serve a later run; the rest goes.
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
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return cancel_ || entry->index - engineAt_ < kMaxCheckLead; });
      if (cancel_) {
        break;
      }
    }
    const bool installs = entry->wellFormed && !entry->superseded &&
                          !(kind_ == ListKind::kIncrement && entry->IsDeletion());
    Check check;
    if (installs) {
      const std::string expected =
          kind_ == ListKind::kIncrement ? entry->first.substr(1) : entry->first;
      // A digest that cannot name a file of the folder (no digest a packed
      // file can have) is left to the pass.
      const bool nameable = PartialFiles::IsDigest(expected);
      const std::u16string live = context_.paths.patcherDirectory + entry->path;
      check.livePacked = StreamedPackedForm(live);
      if (!check.livePacked || check.livePacked->digest != expected) {
        if (entry->index == directIndex || !nameable) {
          const std::lock_guard lock(mutex_);
          wanted_.insert(expected);
          fetchedByPass_.insert(expected);
        } else {
          Schedule(expected, context_.urls.PackedFile(entry->expandedPath), entry->index, live,
                   check.livePacked);
        }
      }
    }
    {
      const std::lock_guard lock(mutex_);
      if (installs) {
        checks_[entry->index] = std::move(check);
      }
      checkedUpTo_ = entry->index + 1;
    }
    changed_.notify_all();
  }
  {
    const std::lock_guard lock(mutex_);
    checkerDone_ = true;
    if (!cancel_ && !list.Broken()) {
      // The whole list is known: what it does not need goes.
      partials_.KeepOnly(
          [&](std::string_view digest) { return wanted_.contains(std::string(digest)); });
    }
  }
  changed_.notify_all();
}

void FetchAhead::Schedule(const std::string& digest, std::u16string url, std::int32_t index,
                          std::u16string livePath, std::optional<PackedForm> livePacked) {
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
    queue_.emplace(index, digest);
  }
  changed_.notify_all();
}

FetchAhead::Job* FetchAhead::NextStartable() {
  if (queue_.empty()) {
    return nullptr;
  }
  auto next = queue_.begin();
  // The entry the pass waits for goes first, whatever is ahead of it.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second == urgent_) {
      next = it;
      break;
    }
  }
  // Jobs start in list order, each once there is room for what it is known
  // to need (some room at all, while nothing is known).
  Job* job = jobs_[next->second].get();
  if (job->digest != urgent_ && !budget_.Fits(job->need)) {
    return nullptr;
  }
  queue_.erase(next);
  return job;
}

void FetchAhead::TransferJobs() {
  std::unique_lock lock(mutex_);
  while (!cancel_) {
    if (Job* job = NextStartable()) {
      job->state = JobState::kRunning;
      job->stop = false;
      job->lacksRoom = false;
      lock.unlock();
      const JobEnd end = RunJob(*job);
      lock.lock();
      switch (end) {
        case JobEnd::kDone:
          job->state = JobState::kDone;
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
  const auto follow = [&](std::int32_t notice, const HttpDownloader& downloader) {
    if (notice == kNoticeStarted) {
      job.length = downloader.contentLength;
      job.position = 0;
    } else if (notice == kNoticeProgress) {
      job.position = downloader.position;
      changed_.notify_all();
    }
  };
  const DownloadCallback deltaNotices = [&](std::int32_t notice, const HttpDownloader& downloader) {
    follow(notice, downloader);
    return 0;
  };
  if (job.delta == DeltaStep::kFetched) {
    const JobEnd made = ApplyJobDelta(job);
    if (made != JobEnd::kFailed) {
      return made;
    }
  }
  const DownloadCallback packedNotices = [&](std::int32_t notice,
                                             const HttpDownloader& downloader) {
    if (notice == kNoticeStarted) {
      // A fresh start: nothing of the file has arrived yet.
      static_cast<void>(partials_.Record(job.digest, ResumePoint{0, downloader.contentLength}));
      // Its whole length is room it needs before a byte is written.
      if (downloader.contentLength > 0 &&
          !Cover(job, BudgetShare::kPacked, static_cast<std::uint64_t>(downloader.contentLength))) {
        LackRoom(job, static_cast<std::uint64_t>(downloader.contentLength));
      }
    } else if (notice == kNoticeProgress) {
      // A record that cannot be written costs only a longer resume.
      static_cast<void>(
          partials_.Record(job.digest, ResumePoint{downloader.position, job.length.load()}));
      // Without a length, the bytes received are counted as they come.
      if (job.length <= 0 &&
          !Cover(job, BudgetShare::kPacked, static_cast<std::uint64_t>(downloader.position))) {
        LackRoom(job, static_cast<std::uint64_t>(downloader.position));
      }
    }
    follow(notice, downloader);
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
  DownloadBounds bounds;
  bounds.stallMilliseconds = context_.settings.optionalStallMilliseconds;
  const DownloadResult result = context_.Downloads().StartDownload(
      job.url, part, packedNotices, from, &job.stop, nullptr, bounds);
  // A resume at the very end of a whole file is refused with 416; the digest
  // decides then as after a whole transfer. Nothing unverified is ever handed
  // over: the file must end whole and match the list's digest.
  const bool whole = result.state == kStateComplete ||
                     (result.state == kStateRefused && result.errorCode == 416 && from > 0);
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
      !whole && result.position > 0 && !(job.lacksRoom && job.length <= 0) &&
      ((result.state == kStateFailed && result.errorCode != PATCH::kPastSizeLimit) ||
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
  if (result.stalled) {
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
  if (!DeltaWorthAsking(context_, request)) {
    job.delta = DeltaStep::kDone;
    return JobEnd::kFailed;
  }
  // The delta takes its announced length (or, without one, what arrived)
  // before it is written, as a packed file does.
  const DownloadCallback counted = [&](std::int32_t notice, const HttpDownloader& downloader) {
    const bool announced = notice == kNoticeStarted && downloader.contentLength > 0;
    const bool unannounced = notice == kNoticeProgress && job.length <= 0;
    if (announced || unannounced) {
      const auto bytes =
          static_cast<std::uint64_t>(announced ? downloader.contentLength : downloader.position);
      if (!Cover(job, BudgetShare::kDelta, bytes)) {
        LackRoom(job, bytes);
      }
    }
    return notices(notice, downloader);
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
  bool made = false;
  {
    const std::lock_guard lane(deltaLane_);
    made = !cancel_ && ApplyFetchedDelta(context_, request, deltaFile, part);
  }
  if (!made || !platform::MoveFileReplacing(part, unpacked)) {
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
  if (job->state == JobState::kLeftToPass) {
    // Given up ahead (it stalled): the pass fetches it itself, continuing
    // what it left, with the time and attempts of any entry.
    Forget(job->digest);
    lock.unlock();
    changed_.notify_all();
    return direct_.Fetch(request, resumeOffset, notices);
  }
  if (job->state == JobState::kDone) {
    Fetched fetched{DownloadResult{kStateComplete, 0, job->position.load(), job->length.load()},
                    job->file};
    fetched.verified = true;
    fetched.unpacked = job->unpacked;
    lock.unlock();
    notices.Ended();
    return fetched;
  }
  // It failed: that was the entry's first attempt, reported now, in list
  // order, as the pass's own attempt would have been.
  Fetched fetched{job->result, u""};
  fetched.rejected = job->result.EndedWithoutDownloadError();
  fetched.endedAt = job->endedAt;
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
    notices.Failed(fetched.result.errorCode);
  }
  return fetched;
}

void FetchAhead::Release(const Fetched& fetched) {
  std::unique_lock lock(mutex_);
  for (auto& [digest, job] : jobs_) {
    if (job->state == JobState::kDone && job->file == fetched.file) {
      if (--job->users <= 0) {
        DeleteFileForced(job->file);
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
