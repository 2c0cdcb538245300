// The transfer of one entry's packed file, attempt by attempt, to a verified, unpacked staged copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/http_downloader.h"
#include "update/partial_files.h"
#include "update/transfer_notices.h"
#include "update/update_context.h"
#include "update/write_outcome.h"

namespace launcher {

// The packed form of an installed file as the engine compares it: its digest
// text and its length.
struct PackedForm {
  std::string digest;
  std::uint64_t length = 0;
};

// The packed file a list entry names.
struct PackedFileRequest {
  std::u16string listPath;     // the decoded list path, for the log lines
  std::u16string url;          // where the server serves the packed file
  std::string expectedDigest;  // the digest text of the packed file, from the list
  std::u16string stagedPath;   // where its unpacked content is staged
  // The installed file and its packed form (nothing when it is missing),
  // what a delta is made from.
  std::u16string livePath;
  std::optional<PackedForm> livePacked;
};

// Where an attempt gets the packed bytes from.
class PackedFileSource {
 public:
  struct Fetched {
    DownloadResult result;  // how the transfer ended
    std::u16string file;    // where the packed bytes are
    // The file's digest was already found equal to the expected one.
    bool verified = false;
    // The file is the content itself, checked against the list, not its
    // packed form: it goes to the staged path as it is.
    bool unpacked = false;
    // The file serves other entries too: it stays where it is.
    bool shared = false;
    // The source found already that the transfer brought no good file (it
    // ended without one, or the file's digest differed): nothing to check.
    bool rejected = false;
    // When the transfer ended, on the run's clock, for one that had ended
    // before the attempt took it (one started ahead): the spacing of the next
    // attempt counts from then.
    std::optional<std::uint32_t> endedAt = {};
    // A write on the way that failed for lack of space or permission (a delta
    // whose content could not be written, also one made ahead of the pass).
    WriteOutcome writes = {};
  };

  virtual ~PackedFileSource() = default;
  // Where the first attempt for `request` resumes, when the state file says
  // `stored`: there, or where a partial file of the same packed file that
  // the source keeps stands, when that holds more.
  virtual ResumePoint FirstResume(const PackedFileRequest& request, ResumePoint stored) {
    static_cast<void>(request);
    return stored;
  }
  // One attempt's transfer of the request's packed file, resuming at
  // `resumeOffset`, with its notices going to `notices`.
  virtual Fetched Fetch(const PackedFileRequest& request, std::int32_t resumeOffset,
                        TransferNotices& notices) = 0;
  // The attempt is over with what Fetch gave (staged from it or not).
  virtual void Release(const Fetched& fetched) { static_cast<void>(fetched); }
};

// How the attempts are reported: the incremental update and the full check
// write different log lines around them and wait at different points.
enum class TransferStyle : std::uint8_t { kIncremental, kFullCheck };

enum class TransferOutcome : std::uint8_t {
  kStaged,     // the verified content is unpacked at the staged path
  kOutOfTime,  // the entry's budget was spent before a good copy came
};

// How the transfer of one entry's packed file ended.
struct TransferResult {
  TransferOutcome outcome = TransferOutcome::kStaged;
  // A transfer ended whole with a file the list's digest refused (or that
  // would not unpack): the list may be wrong.
  bool rejectedWholeFile = false;
  // Where a next attempt would resume (0: from the beginning), and the
  // file's size as far as known.
  ResumePoint resumeAt = {};
  // The attempts' writes (and their sources') that failed for lack of space
  // or permission.
  WriteOutcome writes = {};
};

// The transfer of one entry's packed file, from its first attempt to a
// verified, unpacked staged copy or until the entry's time is used up: the
// attempts, the resume offset and its checkpoints, the digest check against
// the list, the unpack, and the retry spacing and budget on the run's clock.
//
// An attempt whose transfer ended without a download error is judged by the
// file's digest, and the next attempt starts from byte 0. One that ended with
// a download error resumes where the last progress notice was, or from where
// the downloader says the file's data really end when that is earlier. A
// transfer started ahead that failed counts as the entry's first attempt: it
// is logged as one when the entry comes, and the next attempt is spaced from
// the moment it ended.
class PackedFileTransfer {
 public:
  PackedFileTransfer(UpdateContext& context, TransferStyle style, PackedFileSource& source,
                     TransferNotices::Checkpoint checkpoint = {});

  [[nodiscard]] TransferResult Run(const PackedFileRequest& request, ResumePoint resume = {});

 private:
  enum class AttemptEnd : std::uint8_t {
    kStaged,         // the staged copy is in place
    kFailed,         // no good copy came
    kRejectedWhole,  // a whole transfer brought a file the list refused
  };
  // One attempt. Updates `resume_` and adds to `writes_`.
  AttemptEnd Attempt(const PackedFileRequest& request);
  void Checkpoint();

  UpdateContext& context_;
  const TransferStyle style_;
  PackedFileSource& source_;
  TransferNotices::Checkpoint checkpoint_;
  TransferNotices notices_;
  ResumePoint resume_;
  // When the last attempt's transfer had ended already before it (one
  // started ahead).
  std::optional<std::uint32_t> lastEndedAt_;
  // What the attempts of the current Run could not write.
  WriteOutcome writes_;
};

}  // namespace launcher
