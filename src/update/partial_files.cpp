// The partial and whole packed files fetched ahead, with the records of where each continues.
#include "update/partial_files.h"

#include "integrity/md5_digest.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "support/line_readers.h"
#include "text/text.h"
#include "update/state_files.h"

namespace launcher {

namespace {

constexpr std::u16string_view kPartSuffix = u".part";
constexpr std::u16string_view kRecordSuffix = u".resume";
constexpr std::u16string_view kSpareSuffix = u".resume.new";
// What a packed digest is followed by in the names of the folder's files.
constexpr std::u16string_view kOwnSuffixes[] = {
    u"", kPartSuffix, kRecordSuffix, kSpareSuffix, u".unpacked", u".unpacked.part", u".delta.part"};
constexpr std::size_t kDigestLength = 32;
// What the unpack of a packed file of the folder writes first (its content
// under a temporary name): a kill may leave one, which nothing can continue.
constexpr std::u16string_view kUnpackingPrefix = u".unpacked.unpack-";

// The digest a file of the folder belongs to: its name up to the first ".".
std::u16string_view DigestOf(std::u16string_view name) {
  return name.substr(0, name.find(u'.'));
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

PartialFiles::PartialFiles(std::u16string directory) : directory_(std::move(directory)) {}

bool PartialFiles::IsDigest(std::string_view digest) {
  if (digest.size() != kDigestLength) {
    return false;
  }
  for (const char c : digest) {
    if (!IsHexDigit(c)) {
      return false;
    }
  }
  return true;
}

bool PartialFiles::IsOwnName(std::u16string_view name) {
  const std::u16string_view digest = DigestOf(name);
  if (!IsDigest(Utf16ToUtf8(digest))) {
    return false;
  }
  const std::u16string_view rest = name.substr(digest.size());
  for (const std::u16string_view suffix : kOwnSuffixes) {
    if (rest == suffix) {
      return true;
    }
  }
  return rest.starts_with(kUnpackingPrefix);
}

std::u16string PartialFiles::PartPath(std::string_view digest) const {
  return directory_ + Widen(digest) + std::u16string(kPartSuffix);
}

std::u16string PartialFiles::WholePath(std::string_view digest) const {
  return directory_ + Widen(digest);
}

std::optional<std::u16string> PartialFiles::Whole(std::string_view digest) const {
  if (!IsDigest(digest)) {
    return std::nullopt;
  }
  std::u16string path = WholePath(digest);
  const bool link = platform::IsLink(path);
  if (!link && !platform::FileExists(path)) {
    return std::nullopt;
  }
  // A link is no file the launcher fetched: it goes (the link itself).
  if (link || Md5OfFile(path) != digest) {
    DeleteFileForced(path);
    return std::nullopt;
  }
  return path;
}

std::u16string PartialFiles::RecordPath(std::string_view digest) const {
  return directory_ + Widen(digest) + std::u16string(kRecordSuffix);
}

std::optional<ResumePoint> PartialFiles::Recorded(std::string_view digest) const {
  const auto numbers = ReadStateNumbers(RecordPath(digest), 2);
  if (!numbers || numbers->size() != 2 || (*numbers)[0] < 0 ||
      !platform::FileExists(PartPath(digest))) {
    return std::nullopt;
  }
  return ResumePoint{(*numbers)[0], (*numbers)[1]};
}

bool PartialFiles::Record(std::string_view digest, ResumePoint point) {
  const std::u16string record = RecordPath(digest);
  return platform::RewriteThroughSpare(
      record, record + u".new", TextModeBytes(NumbersText({point.offset, point.fileSize}) + "\n"));
}

void PartialFiles::Remove(std::string_view digest) {
  // The record first: a part without one is never resumed.
  const std::u16string record = RecordPath(digest);
  DeleteFileForced(record);
  DeleteFileForced(record + u".new");
  DeleteFileForced(PartPath(digest));
}

std::optional<ResumePoint> PartialFiles::TakeOver(std::string_view digest,
                                                  std::u16string_view destination,
                                                  std::int32_t offset) {
  const auto recorded = Recorded(digest);
  if (!recorded) {
    return std::nullopt;
  }
  if (recorded->offset <= 0 || recorded->offset < offset ||
      !platform::MoveFileReplacing(PartPath(digest), destination)) {
    Remove(digest);
    return std::nullopt;
  }
  Remove(digest);  // its record; the part is in its new place
  return recorded;
}

void PartialFiles::RemoveUnresumable() {
  for (const std::u16string& name : platform::ListDirectory(directory_)) {
    if (!IsOwnName(name)) {
      continue;
    }
    const std::u16string_view digest = DigestOf(name);
    const std::u16string_view rest = std::u16string_view(name).substr(digest.size());
    const std::string narrow = Utf16ToUtf8(digest);
    const bool part = rest == kPartSuffix;
    const bool record = rest == kRecordSuffix || rest == kSpareSuffix;
    if ((part || record) && Recorded(narrow)) {
      continue;
    }
    if (part || record || name.ends_with(kPartSuffix) || rest.starts_with(kUnpackingPrefix)) {
      DeleteFileForced(directory_ + name);
    }
  }
}

void PartialFiles::KeepOnly(const std::function<bool(std::string_view digest)>& keep) {
  for (const std::u16string& name : platform::ListDirectory(directory_)) {
    if (IsOwnName(name) && !keep(Utf16ToUtf8(DigestOf(name)))) {
      DeleteFileForced(directory_ + name);
    }
  }
}

void PartialFiles::RemoveAll() {
  if (!platform::RemoveUnlessDirectory(directory_)) {
    return;
  }
  KeepOnly([](std::string_view) { return false; });
  static_cast<void>(platform::RemoveEmptyDirectory(directory_));  // only when empty
}

}  // namespace launcher
