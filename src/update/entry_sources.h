// Where a pass over a signed list gets each entry's live digest and its transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/delta_fetch.h"
#include "update/download_source.h"
#include "update/fetch_ahead.h"
#include "update/packed_file_transfer.h"
#include "update/partial_files.h"
#include "update/signed_list.h"
#include "update/update_context.h"

namespace launcher {

// Where a pass over a signed list gets each entry's live digest and the first
// attempt of its transfer: with one connection, the live file packed on the
// spot and a delta asked before the packed file is downloaded; with more, a
// FetchAhead working ahead of the pass (deltas included). Both passes that
// fetch files (the incremental update's download pass and the full check's
// compare pass) use one.
//
// It is itself the source of the pass's transfers, handing each attempt to
// the source of the moment, so that the work ahead can begin anew on another
// server in the middle of a pass.
class EntrySources final : public PackedFileSource {
 public:
  explicit EntrySources(UpdateContext& context);

  // Starts a pass over `list` from entry `firstIndex`; `directIndex` is an
  // entry whose transfer resumes in the scratch file (never fetched ahead).
  // The source for the pass's transfers (this), valid until Finish().
  // `index` is the list's transfer index (none: the server has none).
  PackedFileSource& Begin(const SignedList& list, ListKind kind, std::int32_t firstIndex,
                          std::optional<std::int32_t> directIndex = std::nullopt,
                          const TransferIndex* index = nullptr);
  // The run's server changed: the work ahead begins anew at entry `index` of
  // the pass's list, whose transfer resumes in the scratch file when `direct`
  // (with the list's transfer index: a server that does not serve its bundles
  // leaves their files to their own URLs).
  void Restart(std::int32_t index, bool direct);
  // The packed form of entry `index`'s live file; nothing when it cannot be
  // packed.
  std::optional<PackedForm> LivePacked(std::int32_t index, std::u16string_view livePath);
  // The pass is over (or unwinding), or its server is being left: work ahead
  // stops.
  void Finish();

  ResumePoint FirstResume(const PackedFileRequest& request, ResumePoint stored) override;
  Fetched Fetch(const PackedFileRequest& request, std::int32_t resumeOffset,
                TransferNotices& notices) override;
  void Release(const Fetched& fetched) override;

 private:
  PackedFileSource& Current();

  UpdateContext& context_;
  PartialFiles partials_;
  DownloadSource download_;
  DeltaFirstSource deltaFirst_;
  std::unique_ptr<FetchAhead> ahead_;
  const SignedList* list_ = nullptr;
  ListKind kind_ = ListKind::kIncrement;
  const TransferIndex* index_ = nullptr;
};

// The transfer of a list entry's packed file (entry `index`, at `expandedPath`
// on the servers) by `transfer`, whose source is `sources`: on the run's
// server, and when it runs out of time there, on the next servers that
// announce the run's version (MoveToNextServer with `failure`, the message
// the run would end with), continuing what was fetched. The result's
// `rejectedWholeFile` tells whether any server's transfer ended whole with a
// file the list refused, and its `writes` what the transfers on all servers
// could not write. `before`: what the run could not write before the entry.
[[nodiscard]] TransferResult TransferOnServers(UpdateContext& context, PackedFileTransfer& transfer,
                                               EntrySources& sources, std::int32_t index,
                                               PackedFileRequest request,
                                               std::string_view expandedPath, ResumePoint resume,
                                               Message failure, WriteOutcome before);

}  // namespace launcher
