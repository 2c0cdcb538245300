#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/packed_file_transfer.h"
#include "update/update_context.h"

namespace launcher {

// The packed digest of a file, streamed (memory stays small whatever its
// size), off any display: what CalcCompressFile and Md5OfBuffer give.
std::optional<std::string> StreamedPackedDigest(std::u16string_view path);

// Live files smaller than this are fetched whole without asking for a delta:
// the most a delta could save is less than what a round trip costs when the
// server has none (64 KiB take 5 ms at 100 Mbit/s; a round trip, 20 to 150).
inline constexpr std::int64_t kMinDeltaLiveSize = 64 * 1024;

// Whether the entry of `request` is worth asking a delta for: its live file
// is there, differs from the list, and its size is within the bounds above and
// the limit of deltas.
bool DeltaWorthAsking(const PackedFileRequest& request);

// Fetches the delta from the live file's content to the list's into
// `deltaFile`, applies it to the live file into `resultFile` and checks that
// the result packs to the list's digest. True only then; on any failure (no
// delta on the server, a cut, corrupt or foreign delta, a result too large or
// with another digest) neither file is left. `notices` follow the transfer.
bool FetchDelta(UpdateContext& context, const PackedFileRequest& request,
                std::u16string_view deltaFile, std::u16string_view resultFile,
                const DownloadCallback& notices, const std::atomic<bool>* cancel = nullptr);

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
