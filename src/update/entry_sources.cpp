// Where a pass over a signed list gets each entry's live digest and its transfers.
#include "update/entry_sources.h"

#include "update/engine_ops.h"
#include "update/server_fallback.h"

namespace launcher {

// The members are declared partials_, download_, deltaFirst_, so the folder exists before the
// download source that points at it, and the download source exists before the delta-first source
// that wraps it.
EntrySources::EntrySources(UpdateContext& context)
    : context_(context),
      partials_(context.paths.fetchAheadDirectory),
      download_(context.Downloads(), context.paths.downloadScratch, &context.busy.StopFlag(),
                &partials_),
      deltaFirst_(context, download_) {}

PackedFileSource& EntrySources::Begin(const SignedList& list, ListKind kind,
                                      std::int32_t firstIndex,
                                      std::optional<std::int32_t> directIndex,
                                      const TransferIndex* index) {
  // The previous FetchAhead is destroyed, which joins its threads, before a new one is made, so
  // two never work the same folder at once.
  ahead_.reset();
  list_ = &list;
  kind_ = kind;
  index_ = index;
  const RunSettings& settings = context_.settings;
  // With one connection ahead_ stays empty, and Current() falls back to the delta-first source.
  if (settings.maxConnections > 1) {
    ahead_ = std::make_unique<FetchAhead>(
        context_, list, kind, firstIndex, directIndex,
        FetchAheadLimits{settings.maxConnections, settings.maxBytesAhead}, download_, partials_,
        index);
  }
  return *this;
}

void EntrySources::Restart(std::int32_t index, bool direct) {
  // Before the first Begin there is nothing to restart; afterwards the list, kind and index that
  // Begin stored are reused.
  if (list_ != nullptr) {
    Begin(*list_, kind_, index, direct ? std::optional(index) : std::nullopt, index_);
  }
}

PackedFileSource& EntrySources::Current() {
  // The choice is made on every call, so after Restart or Finish the next attempt goes to
  // whichever source is then in place.
  return ahead_ ? static_cast<PackedFileSource&>(*ahead_) : deltaFirst_;
}

ResumePoint EntrySources::FirstResume(const PackedFileRequest& request, ResumePoint stored) {
  return Current().FirstResume(request, stored);
}

PackedFileSource::Fetched EntrySources::Fetch(const PackedFileRequest& request,
                                              std::int32_t resumeOffset, TransferNotices& notices) {
  return Current().Fetch(request, resumeOffset, notices);
}

void EntrySources::Release(const Fetched& fetched) {
  Current().Release(fetched);
}

std::optional<PackedForm> EntrySources::LivePacked(std::int32_t index,
                                                   std::u16string_view livePath) {
  return ahead_ ? ahead_->LivePacked(index, livePath) : PackedFormOfFile(context_, livePath);
}

void EntrySources::Finish() {
  ahead_.reset();
}

TransferResult TransferOnServers(UpdateContext& context, PackedFileTransfer& transfer,
                                 EntrySources& sources, std::int32_t index,
                                 PackedFileRequest request, std::string_view expandedPath,
                                 ResumePoint resume, Message failure, WriteOutcome before) {
  // Once any server's transfer rejected the whole file, every later result reports it too.
  bool rejectedWhole = false;
  WriteOutcome writes;
  for (;;) {
    TransferResult result = transfer.Run(request, resume);
    rejectedWhole = rejectedWhole || result.rejectedWholeFile;
    result.rejectedWholeFile = rejectedWhole;
    writes.Add(result.writes);
    // Each result's writes is replaced by the running total, so the caller sees every server's
    // failed writes.
    result.writes = writes;
    if (result.outcome == TransferOutcome::kStaged) {
      return result;
    }
    // The bytes fetched so far (same file, same digest) are continued on the
    // next server; nothing may read the server's URLs while the run moves.
    resume = result.resumeAt;
    sources.Finish();
    // A false return means no further server is left, and the last result is returned as it
    // stands.
    if (!MoveToNextServer(context, failure, WriteOutcome(before).Add(writes))) {
      return result;
    }
    // Say a transfer was cut at offset 5000: direct is true, so the entry resumes in the scratch
    // file on the new server. At offset 0 it may be fetched ahead again.
    sources.Restart(index, resume.offset != 0);
    request.url = context.urls.PackedFile(expandedPath);
  }
}

}  // namespace launcher
