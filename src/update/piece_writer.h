// Writing the packed files a range of a bundle holds into their partial files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "integrity/md5_digest.h"
#include "net/http_downloader.h"
#include "platform/file.h"
#include "update/partial_files.h"

namespace launcher {

// One packed file a range of a bundle holds.
struct RangePiece {
  std::string digest;
  std::int32_t size = 0;
  // Bytes of its partial file already there: the range starts after them
  // (only the first piece of a range continues a partial file).
  std::int32_t resumeFrom = 0;
};

// Takes the body of a range of a bundle and writes it into the partial files
// of the packed files it holds, one after another, as a transfer of each would:
// the partial file pre-sized to the packed file's length, and a record of how
// far it got (PartialFiles) rewritten as its bytes reach the disk, so that an
// interrupted range resumes from there. A packed file whose last byte came is
// checked against its digest: a good one is put at its whole file's place
// (`WholePath`) and its partial file goes; one that does not match is thrown
// away.
//
// Before a packed file's first byte is written, `room` must grant its room
// ahead; when it does not, nothing of that file is written and the body is
// refused there (LackedRoom).
class PieceWriter final : public BodySink {
 public:
  // Whether the piece `index` may be written (its room ahead is there).
  using Room = std::function<bool(std::size_t index)>;
  // How far the piece `index` got (bytes of its packed file on disk, as far
  // as its record says).
  using Progress = std::function<void(std::size_t index, std::int32_t position)>;
  // The piece `index` is complete: `good` when it matched its digest and is
  // in its place.
  using Finished = std::function<void(std::size_t index, bool good)>;

  // Records are rewritten at most once per this many bytes of a piece.
  static constexpr std::int32_t kRecordStep = 128 * 1024;

  PieceWriter(PartialFiles& partials, std::vector<RangePiece> pieces, Room room, Progress progress,
              Finished finished);

  bool Take(const char* data, std::size_t size) override;

  // The piece being written; the number of pieces once all are done.
  std::size_t Current() const { return current_; }
  // Bytes of the current piece on disk.
  std::int32_t CurrentPosition() const { return position_; }
  // The body was refused because the current piece had no room.
  bool LackedRoom() const { return lackedRoom_; }

 private:
  bool Open();
  bool Write(const char* data, std::size_t size);
  void Close();

  PartialFiles& partials_;
  const std::vector<RangePiece> pieces_;
  const Room room_;
  const Progress progress_;
  const Finished finished_;
  std::size_t current_ = 0;
  bool open_ = false;
  platform::File file_;
  std::optional<Md5Digest> digest_;
  std::int32_t position_ = 0;
  std::int32_t recorded_ = 0;
  bool lackedRoom_ = false;
};

}  // namespace launcher
