// The partial and whole packed files fetched ahead, with the records of where each continues.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Where a transfer of a packed file continues: the offset up to which its
// local file holds received bytes, and the file's whole length as its
// transfer announced it (a resumed transfer announces none).
struct ResumePoint {
  std::int32_t offset = 0;
  std::int32_t fileSize = 0;

  bool operator==(const ResumePoint&) const = default;
};

// Packed files fetched in part, kept in the fetch-ahead folder from one run to
// the next so that an interrupted transfer resumes. "<digest>.part" holds the
// first bytes of the packed file whose digest names it; since every download
// pre-sizes its file to the announced length, its size says nothing of what
// arrived: "<digest>.resume" records that, as "<offset> <length>" (a spare
// beside it takes each rewrite, so a crash always leaves one whole record).
//
// A transfer rewrites the record at its progress notices, whose bytes are on
// disk before the notice speaks of them, so a record never claims more than
// the file holds, whenever the run ends. Only a power loss can leave unsynced
// bytes behind a record; the digest check of the whole file finds that, and
// the file is fetched again from its start.
//
// Each file has one writer at a time: the transfer that fetches it, or the
// engine once it took the file over.
class PartialFiles {
 public:
  // `directory` ends in "/".
  explicit PartialFiles(std::u16string directory);

  const std::u16string& Directory() const { return directory_; }
  std::u16string PartPath(std::string_view digest) const;
  // Where the whole packed file of `digest` is kept once it arrived.
  std::u16string WholePath(std::string_view digest) const;
  // The whole packed file of `digest`, when one is there and proves right
  // (its digest is its name); one that does not is removed.
  std::optional<std::u16string> Whole(std::string_view digest) const;

  // Where the part of `digest` stands: nothing when there is no part or no
  // readable record of it.
  std::optional<ResumePoint> Recorded(std::string_view digest) const;
  // False when the record could not be written; the last one then stays.
  [[nodiscard]] bool Record(std::string_view digest, ResumePoint point);
  // The part and its record go.
  void Remove(std::string_view digest);

  // Hands the part of `digest` over to a transfer that continues it in
  // `destination` when it holds at least `offset` bytes (the point that
  // transfer would otherwise resume from) and some; the point it continues
  // from then. A part that holds fewer is removed; nothing is returned then.
  std::optional<ResumePoint> TakeOver(std::string_view digest, std::u16string_view destination,
                                      std::int32_t offset);

  // Whether `name` is one the launcher gives the files of the folder: a
  // packed digest (32 hexadecimal digits) alone (a whole packed file) or
  // followed by ".part", ".resume", ".resume.new" (a partial file and its
  // record), ".unpacked", ".unpacked.part" (the content a delta gave) or
  // ".delta.part" (a delta). Nothing else in the folder is ever touched.
  static bool IsOwnName(std::u16string_view name);
  // Whether `digest` can name files of the folder.
  static bool IsDigest(std::string_view digest);

  // Removes what cannot be resumed: parts without a record, records without
  // a part, and the partial files of deltas and of unpacked content, which
  // are made afresh.
  void RemoveUnresumable();
  // Removes every file of the folder whose digest (its name up to the first
  // ".") `keep` refuses.
  void KeepOnly(const std::function<bool(std::string_view digest)>& keep);
  // Removes every file of the folder, and the folder when nothing else is in
  // it. A link (or a file) in the folder's place goes itself, never what it
  // points to.
  void RemoveAll();

 private:
  std::u16string RecordPath(std::string_view digest) const;

  std::u16string directory_;
};

}  // namespace launcher
