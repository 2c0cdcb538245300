// Asking the server for a delta from a live file's packed form and making the packed file from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/packed_file_transfer.h"
#include "update/update_context.h"
#include "update/write_outcome.h"

namespace launcher {

// The packed form of a file, streamed (memory stays small whatever its size),
// off any display: what CalcCompressFile and Md5OfBuffer give.
std::optional<PackedForm> StreamedPackedForm(std::u16string_view path);

// Live files smaller than this are fetched whole without asking for a delta:
// the most a delta could save is less than what a round trip costs when the
// server has none (64 KiB take 5 ms at 100 Mbit/s; a round trip, 20 to 150).
inline constexpr std::int64_t kMinDeltaLiveSize = 64 * 1024;

// The longest delta taken for the entry of `request`: one longer than the live
// file's packed form saves nothing (the packed file to come is seldom much
// longer), so what a server sends beyond that is refused; a little is always
// allowed, which costs less than a round trip.
std::uint64_t LongestUsefulDelta(const PackedFileRequest& request);

// Whether the entry of `request` is worth asking a delta for: its live file
// is there, differs from the list, and its size is within the bounds above and
// the limit of deltas; and no delta of the run stalled yet.
bool DeltaWorthAsking(const UpdateContext& context, const PackedFileRequest& request);

// Fetches the delta from the live file's content to the list's into
// `deltaFile`. An answer longer than LongestUsefulDelta is refused (at once
// when its length is announced, else where it passes that length); one that
// receives nothing for the run's stall bound of optional transfers is given
// up, and the run asks for no more deltas. True when it arrived whole;
// otherwise no file is left. `notices` follow the transfer.
bool FetchDeltaBody(UpdateContext& context, const PackedFileRequest& request,
                    std::u16string_view deltaFile, const DownloadCallback& notices,
                    const std::atomic<bool>* cancel = nullptr);

// How applying a fetched delta ended: a result the list vouches for, or not;
// and the write of the result that failed for lack of space or permission.
struct AppliedDelta {
  bool made = false;
  WriteOutcome writes;
};

// Applies the fetched delta at `deltaFile` to the live file into `resultFile`
// and checks that the result packs to the list's digest. Made only then; the
// delta file goes either way, and on any failure (a corrupt or foreign delta,
// a result too large or with another digest) the result too.
[[nodiscard]] AppliedDelta ApplyFetchedDelta(const PackedFileRequest& request,
                                             std::u16string_view deltaFile,
                                             std::u16string_view resultFile);

// Asks for a delta before the first attempt of each transfer, and hands the
// attempt to `packed` when there is none or it fails: what the player and the
// logs see is the same either way.
class DeltaFirstSource final : public PackedFileSource {
 public:
  DeltaFirstSource(UpdateContext& context, PackedFileSource& packed);

  ResumePoint FirstResume(const PackedFileRequest& request, ResumePoint stored) override {
    return packed_.FirstResume(request, stored);
  }
  Fetched Fetch(const PackedFileRequest& request, std::int32_t resumeOffset,
                TransferNotices& notices) override;
  void Release(const Fetched& fetched) override;

 private:
  UpdateContext& context_;
  PackedFileSource& packed_;
  const std::u16string deltaFile_;
  const std::u16string resultFile_;
  std::u16string lastAsked_;  // the staged path the last delta was asked for
};

}  // namespace launcher
