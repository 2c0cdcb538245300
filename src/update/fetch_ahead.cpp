#include "update/fetch_ahead.h"

#include <chrono>

#include "integrity/md5_digest.h"
#include "net/download_manager.h"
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
      directory_(partials.Directory()) {
  MakeDirectoriesAlong(directory_);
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
      const std::u16string live = context_.paths.patcherDirectory + entry->path;
      check.liveDigest = StreamedPackedDigest(live);
      if (check.liveDigest != expected) {
        if (entry->index == directIndex) {
          const std::lock_guard lock(mutex_);
          wanted_.insert(expected);
          fetchedByPass_.insert(expected);
        } else {
          Schedule(expected, context_.urls.PackedFile(entry->expandedPath), entry->index, live,
                   check.liveDigest);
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
                          std::u16string livePath, std::optional<std::string> liveDigest) {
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
    job = std::make_unique<Job>();
    job->digest = digest;
    job->url = std::move(url);
    job->firstIndex = index;
    job->users = 1;
    job->file = FileFor(digest);
    job->livePath = std::move(livePath);
    job->liveDigest = std::move(liveDigest);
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
  Job* job = jobs_[next->second].get();
  if (job->digest != urgent_ && bytesAhead_ >= limits_.maxBytesAhead) {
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
      lock.unlock();
      const bool good = RunJob(*job);
      lock.lock();
      if (!good) {
        bytesAhead_ -= std::min(bytesAhead_, job->bytes);
        job->bytes = 0;
      }
      job->state = good ? JobState::kDone : JobState::kFailed;
      changed_.notify_all();
      continue;
    }
    if (checkerDone_ && queue_.empty()) {
      break;
    }
    changed_.wait(lock);
  }
}

bool FetchAhead::RunJob(Job& job) {
  const auto reserve = [&](std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    bytesAhead_ += bytes;
    job.bytes += bytes;
  };
  const auto ended = [&](DownloadResult result) {
    const std::lock_guard lock(mutex_);
    job.result = std::move(result);
    job.endedAt = context_.clock.TickCount();
    return false;
  };
  // A whole file left by an interrupted run is taken once it proves right.
  if (partials_.Whole(job.digest)) {
    reserve(static_cast<std::uint64_t>(std::max(FileSizeOf(job.file), 0)));
    return true;
  }
  // The notices move what the pass follows; those of the packed file also
  // record how far its partial file got, before the pass hears of it.
  const auto follow = [&](std::int32_t notice, const HttpDownloader& downloader) {
    if (notice == kNoticeStarted) {
      job.length = downloader.contentLength;
      job.position = 0;
      if (job.resumedFrom == 0) {  // a resumed file was counted when it began
        reserve(static_cast<std::uint64_t>(std::max(downloader.contentLength, 0)));
      }
    } else if (notice == kNoticeProgress) {
      job.position = downloader.position;
      changed_.notify_all();
    }
  };
  const DownloadCallback deltaNotices = [&](std::int32_t notice, const HttpDownloader& downloader) {
    follow(notice, downloader);
    return 0;
  };
  const DownloadCallback packedNotices = [&](std::int32_t notice,
                                             const HttpDownloader& downloader) {
    if (notice == kNoticeStarted) {
      // A fresh start: nothing of the file has arrived yet.
      static_cast<void>(partials_.Record(job.digest, ResumePoint{0, downloader.contentLength}));
    } else if (notice == kNoticeProgress) {
      // A record that cannot be written costs only a longer resume.
      static_cast<void>(
          partials_.Record(job.digest, ResumePoint{downloader.position, job.length.load()}));
    }
    follow(notice, downloader);
    return 0;
  };
  const auto recorded = partials_.Recorded(job.digest);
  std::int32_t from = 0;
  if (recorded && recorded->offset > 0) {
    from = recorded->offset;
    job.position = from;
    job.length = recorded->fileSize;
    job.resumedFrom = from;
    reserve(static_cast<std::uint64_t>(std::max(recorded->fileSize, 0)));
  } else {
    partials_.Remove(job.digest);
    // A partial packed file is continued rather than replaced by a delta.
    if (RunDelta(job, deltaNotices)) {
      return true;
    }
  }
  const std::u16string part = partials_.PartPath(job.digest);
  const DownloadResult result =
      context_.Downloads().StartDownload(job.url, part, packedNotices, from, &cancel_);
  // A resume at the very end of a whole file is refused with 416; the digest
  // decides then as after a whole transfer. Nothing unverified is ever handed
  // over: the file must end whole and match the list's digest.
  const bool whole = result.state == kStateComplete ||
                     (result.state == kStateRefused && result.errorCode == 416 && from > 0);
  if (whole && Md5OfFile(part) == job.digest && platform::MoveFileReplacing(part, job.file)) {
    partials_.Remove(job.digest);
    return true;
  }
  // A transfer cut off (a lost connection, a stop, a full disk) leaves its
  // partial file for the entry's next attempt or the next run; one that ended
  // without a usable file, or with an answer that cannot continue it, leaves
  // nothing.
  const bool resumable =
      !whole && result.position > 0 &&
      ((result.state == kStateFailed && result.errorCode != PATCH::kPastSizeLimit) ||
       result.TransportFailed());
  if (!resumable) {
    partials_.Remove(job.digest);
  }
  return ended(result);
}

bool FetchAhead::RunDelta(Job& job, const DownloadCallback& notices) {
  PackedFileRequest request;
  request.expectedDigest = job.digest;
  request.livePath = job.livePath;
  request.liveDigest = job.liveDigest;
  if (!DeltaWorthAsking(request)) {
    return false;
  }
  const std::u16string unpacked = job.file + u".unpacked";
  const std::u16string part = unpacked + u".part";
  if (!FetchDelta(context_, request, job.file + u".delta.part", part, notices, &cancel_) ||
      !platform::MoveFileReplacing(part, unpacked)) {
    DeleteFileForced(part);
    const std::lock_guard lock(mutex_);
    bytesAhead_ -= std::min(bytesAhead_, job.bytes);
    job.bytes = 0;
    job.position = 0;
    job.length = 0;
    return false;
  }
  const std::lock_guard lock(mutex_);
  job.file = unpacked;
  job.unpacked = true;
  return true;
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

std::optional<std::string> FetchAhead::LiveDigest(std::int32_t index,
                                                  std::u16string_view livePath) {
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
    return PackedDigestOfFile(context_, livePath);
  }
  std::optional<std::string> digest = std::move(found->second.liveDigest);
  checks_.erase(found);
  return digest;
}

ResumePoint FetchAhead::FirstResume(const PackedFileRequest& request, ResumePoint stored) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = jobs_.find(request.expectedDigest);
    if (found != jobs_.end()) {
      // The job's transfer is the entry's: it resumes when that continued a
      // partial file, or will.
      const Job& job = *found->second;
      if (job.state == JobState::kQueued) {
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
  const auto found = jobs_.find(digest);
  if (found == jobs_.end()) {
    return;
  }
  bytesAhead_ -= std::min(bytesAhead_, found->second->bytes);
  jobs_.erase(found);
}

}  // namespace launcher
