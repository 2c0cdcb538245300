#include "update/fetch_ahead.h"

#include <chrono>

#include "integrity/md5_digest.h"
#include "net/download_manager.h"
#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "support/text.h"
#include "update/delta_fetch.h"
#include "update/engine_ops.h"
#include "update/transfer_notices.h"

namespace launcher {

namespace {

// The checker runs at most this many entries ahead of the pass.
constexpr std::int32_t kMaxCheckLead = 4096;
// How often a waiting pass looks for a stop request and shows progress.
constexpr std::chrono::milliseconds kEngineLook{50};
constexpr std::u16string_view kPartSuffix = u".part";

}  // namespace

FetchAhead::FetchAhead(UpdateContext& context, const SignedList& list, ListKind kind,
                       std::int32_t firstIndex, std::optional<std::int32_t> directIndex,
                       FetchAheadLimits limits, PackedFileSource& direct)
    : context_(context),
      kind_(kind),
      limits_(limits),
      direct_(direct),
      directory_(context.paths.fetchAheadDirectory) {
  MakeDirectoriesAlong(directory_);
  // What an interrupted run left half fetched is of no use.
  for (const std::u16string& name : platform::ListDirectory(directory_)) {
    if (name.ends_with(kPartSuffix)) {
      DeleteFileForced(directory_ + name);
    }
  }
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
  // Whole, checked files that no entry took yet may serve a later run; every
  // other file goes, so the directory never holds more than one run's lead.
  std::set<std::u16string> keep;
  for (const auto& [digest, job] : jobs_) {
    if (job->state == JobState::kDone) {
      keep.insert(job->file);
    }
  }
  for (const std::u16string& name : platform::ListDirectory(directory_)) {
    if (keep.count(directory_ + name) == 0) {
      DeleteFileForced(directory_ + name);
    }
  }
  RemoveDirectoriesAlong(directory_);
}

void FetchAhead::Clear() {
  for (const std::u16string& name : platform::ListDirectory(directory_)) {
    DeleteFileForced(directory_ + name);
  }
  const std::lock_guard lock(mutex_);
  for (auto& [digest, job] : jobs_) {
    job->state = JobState::kFailed;
  }
}

std::u16string FetchAhead::FileFor(const std::string& digest) const {
  return directory_ + Widen(digest);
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
      if (check.liveDigest != expected && entry->index != directIndex) {
        Schedule(expected, context_.urls.PackedFile(entry->expandedPath), entry->index, live,
                 check.liveDigest);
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
  }
  changed_.notify_all();
}

void FetchAhead::Schedule(const std::string& digest, std::u16string url, std::int32_t index,
                          std::u16string livePath, std::optional<std::string> liveDigest) {
  {
    const std::lock_guard lock(mutex_);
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
  // A whole file left by an interrupted run is taken once it proves right.
  if (platform::FileExists(job.file)) {
    if (Md5OfFile(job.file) == job.digest) {
      reserve(static_cast<std::uint64_t>(std::max(FileSizeOf(job.file), 0)));
      return true;
    }
    DeleteFileForced(job.file);
  }
  const std::u16string part = job.file + std::u16string(kPartSuffix);
  const DownloadCallback notices = [&](std::int32_t notice, const HttpDownloader& downloader) {
    if (notice == kNoticeStarted) {
      job.length = downloader.contentLength;
      reserve(static_cast<std::uint64_t>(std::max(downloader.contentLength, 0)));
    } else if (notice == kNoticeProgress) {
      job.position = downloader.position;
    }
    return 0;
  };
  if (RunDelta(job, notices)) {
    return true;
  }
  const DownloadResult result =
      context_.Downloads().StartDownload(job.url, part, notices, 0, &cancel_);
  job.position = result.position;
  // Nothing unverified is ever handed over: the file must end whole and match
  // the list's digest.
  if (result.state != kStateComplete || Md5OfFile(part) != job.digest ||
      !platform::MoveFileReplacing(part, job.file)) {
    DeleteFileForced(part);
    return false;
  }
  return true;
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
  const std::u16string part = unpacked + std::u16string(kPartSuffix);
  if (!FetchDelta(context_, request, job.file + u".delta" + std::u16string(kPartSuffix), part,
                  notices, &cancel_) ||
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

void FetchAhead::WaitAsEngine(std::unique_lock<std::mutex>& lock, const Job* job) {
  changed_.wait_for(lock, kEngineLook);
  const std::int32_t position = job != nullptr ? job->position.load() : 0;
  const std::int32_t length = job != nullptr ? job->length.load() : 0;
  lock.unlock();
  context_.busy.LeaveBusySection();  // a stop point
  if (job != nullptr && length > 0) {
    context_.display.SetLowerProgress(TransferPercent(position, length));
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

PackedFileSource::Fetched FetchAhead::Fetch(const PackedFileRequest& request,
                                            std::int32_t resumeOffset,
                                            const DownloadCallback& notices) {
  std::unique_lock lock(mutex_);
  const auto found = jobs_.find(request.expectedDigest);
  if (resumeOffset != 0 || found == jobs_.end() || found->second->state == JobState::kFailed) {
    lock.unlock();
    return direct_.Fetch(request, resumeOffset, notices);
  }
  Job* job = found->second.get();
  urgent_ = job->digest;
  changed_.notify_all();
  while (job->state == JobState::kQueued || job->state == JobState::kRunning) {
    WaitAsEngine(lock, job);
  }
  urgent_.clear();
  if (job->state != JobState::kDone) {
    // Failed or did not match the list: the entry's normal attempts follow.
    Forget(job->digest);
    lock.unlock();
    return direct_.Fetch(request, resumeOffset, notices);
  }
  const Fetched fetched{DownloadResult{kStateComplete, 0, job->position.load(), job->length.load()},
                        job->file, true, job->unpacked};
  lock.unlock();
  context_.display.SetLowerProgress(100);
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
