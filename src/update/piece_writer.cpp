// Writing the packed files a range of a bundle holds into their partial files.
#include "update/piece_writer.h"

#include <algorithm>
#include <vector>

#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "text/text.h"

namespace launcher {

PieceWriter::PieceWriter(PartialFiles& partials, std::vector<RangePiece> pieces, Room room,
                         Progress progress, Finished finished)
    : partials_(partials),
      pieces_(std::move(pieces)),
      room_(std::move(room)),
      progress_(std::move(progress)),
      finished_(std::move(finished)),
      position_(pieces_.empty() ? 0 : pieces_.front().resumeFrom) {}

bool PieceWriter::Open() {
  const RangePiece& piece = pieces_[current_];
  if (!room_(current_)) {
    lackedRoom_ = true;
    return false;
  }
  const std::u16string part = partials_.PartPath(piece.digest);
  digest_.emplace();
  position_ = piece.resumeFrom;
  if (position_ > 0) {
    // Continuing a partial file: its bytes so far count in its digest.
    file_ = platform::File::OpenForUpdate(part);
    std::vector<char> block(256 * 1024);
    for (std::int32_t read = 0; read < position_ && file_.IsOpen();) {
      const auto got = file_.ReadAt(
          static_cast<std::uint64_t>(read), block.data(),
          std::min<std::size_t>(block.size(), static_cast<std::size_t>(position_ - read)));
      if (!got || *got == 0) {
        file_.Close();
        break;
      }
      digest_->Update(block.data(), *got);
      read += static_cast<std::int32_t>(*got);
    }
  } else {
    platform::SetFileAttributesNormal(part);
    file_ = platform::File::CreateTruncated(part);
    // Pre-sized, as a transfer of its own would make it: a file that cannot
    // take its length fails here.
    const char zero = 0;
    if (file_.IsOpen() &&
        (piece.size == 0 ||
         file_.WriteAt(static_cast<std::uint64_t>(piece.size) - 1, &zero, 1) == 1)) {
      static_cast<void>(partials_.Record(piece.digest, ResumePoint{0, piece.size}));
    } else {
      file_.Close();
    }
  }
  if (!file_.IsOpen()) {
    fileError = platform::LastFileError();
    return false;
  }
  recorded_ = position_;
  open_ = true;
  return true;
}

bool PieceWriter::Write(const char* data, std::size_t size) {
  const RangePiece& piece = pieces_[current_];
  const std::size_t written = file_.WriteAt(static_cast<std::uint64_t>(position_), data, size);
  digest_->Update(data, written);
  position_ += static_cast<std::int32_t>(written);
  if (written < size) {
    fileError = platform::LastFileError();
    // What reached the disk is recorded: the next attempt continues there.
    static_cast<void>(partials_.Record(piece.digest, ResumePoint{position_, piece.size}));
    return false;
  }
  if (position_ - recorded_ >= kRecordStep && position_ < piece.size) {
    // A record that cannot be written costs only a longer resume.
    static_cast<void>(partials_.Record(piece.digest, ResumePoint{position_, piece.size}));
    recorded_ = position_;
    // Progress is told only as far as the record goes: whoever follows it (the
    // update's state file) never claims more than the partial file's record.
    progress_(current_, recorded_);
  }
  return true;
}

void PieceWriter::Close() {
  const RangePiece& piece = pieces_[current_];
  file_.Close();
  open_ = false;
  digest_->Finish();
  const std::u16string part = partials_.PartPath(piece.digest);
  const std::u16string whole = partials_.WholePath(piece.digest);
  // Only what the list's digest vouches for is kept whole.
  const bool good = digest_->HexText() == piece.digest && platform::MoveFileReplacing(part, whole);
  partials_.Remove(piece.digest);
  finished_(current_, good);
  ++current_;
  // Nothing of the next piece is on disk yet.
  position_ = 0;
}

bool PieceWriter::Take(const char* data, std::size_t size) {
  while (size > 0) {
    if (current_ >= pieces_.size()) {
      return false;  // more than the pieces hold: never from a checked answer
    }
    if (!open_ && !Open()) {
      return false;
    }
    const std::size_t take =
        std::min(size, static_cast<std::size_t>(pieces_[current_].size - position_));
    if (!Write(data, take)) {
      return false;
    }
    data += take;
    size -= take;
    if (position_ == pieces_[current_].size) {
      Close();
    }
  }
  return true;
}

}  // namespace launcher
