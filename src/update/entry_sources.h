#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/delta_fetch.h"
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
class EntrySources {
 public:
  explicit EntrySources(UpdateContext& context);

  // Starts a pass over `list` from entry `firstIndex`; `directIndex` is an
  // entry whose transfer resumes in the scratch file (never fetched ahead).
  // The source for the pass's transfers, valid until Finish().
  PackedFileSource& Begin(const SignedList& list, ListKind kind, std::int32_t firstIndex,
                          std::optional<std::int32_t> directIndex = std::nullopt);
  // The packed form of entry `index`'s live file; nothing when it cannot be
  // packed.
  std::optional<PackedForm> LivePacked(std::int32_t index, std::u16string_view livePath);
  // The pass is over (or unwinding): work ahead stops.
  void Finish();

 private:
  UpdateContext& context_;
  PartialFiles partials_;
  DownloadSource download_;
  DeltaFirstSource deltaFirst_;
  std::unique_ptr<FetchAhead> ahead_;
};

}  // namespace launcher
