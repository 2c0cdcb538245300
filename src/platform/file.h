#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_handle.h"

// Files held through the system's own handles: opened, read, written, committed
// whole and locked.
namespace launcher::platform {

// Why a file operation failed, as far as the caller can act on it.
enum class FileError : std::uint8_t {
  kNone,
  kNoSpace,   // the disk (or a quota) is full
  kReadOnly,  // a read-only file system
  kDenied,    // no permission
  kOther,
};

// The FileError of the last failed system call on this thread.
FileError LastFileError();

// One open file, closed with the object. Paths are UTF-16, relative to the
// working directory or absolute. No way of opening lets a program the
// launcher starts inherit the file (close-on-exec; not inheritable on Windows).
// On Windows every file is opened with all sharing allowed (read, write,
// delete), as a POSIX file is.
class File {
 public:
  File() = default;

  // A regular file for reading. Never blocks on a FIFO in the file's place:
  // anything but a regular file gives a closed object.
  static File OpenRegularForReading(std::u16string_view path);
  // Creates the file or empties an existing one, for writing. A symbolic link
  // in its place is replaced by the new file, never written through.
  static File CreateTruncated(std::u16string_view path);
  // The same, for reading and writing (what a writable mapping needs).
  static File CreateTruncatedForUpdate(std::u16string_view path);
  // An existing file for reading and writing, not truncated; never through a
  // symbolic link (the open fails then).
  static File OpenForUpdate(std::u16string_view path);
  // A new file that must not exist yet, for writing, with `mode` permissions
  // (POSIX; Windows files have none).
  static File CreateNew(std::u16string_view path, unsigned mode = 0644);
  // For writing in place: created when missing, never truncated, and never
  // through a symbolic link (one in its place is replaced by the new file).
  static File OpenForOverwrite(std::u16string_view path);

  bool IsOpen() const { return handle_.Valid(); }
  void Close() { handle_.Reset(); }

  // The file's length; nothing when it cannot be told.
  std::optional<std::uint64_t> Size() const;

  // Reads until `size` bytes came or the end of the file; the count read, or
  // nothing on a read error.
  std::optional<std::size_t> ReadFull(void* data, std::size_t size);
  // Reads up to `size` bytes (one system call's worth); 0 at the end of the
  // file, nothing on a read error.
  std::optional<std::size_t> Read(void* data, std::size_t size);
  // Reads up to `size` bytes at `offset` (one system call's worth); nothing on
  // an error.
  std::optional<std::size_t> ReadAt(std::uint64_t offset, void* data, std::size_t size);

  // Writes all of `bytes` at the current position; false on any failure.
  [[nodiscard]] bool WriteAll(std::string_view bytes);
  // Writes all of `bytes` at `offset`. Returns how many bytes reached the file
  // (all of them on success, fewer when a write failed).
  [[nodiscard]] std::size_t WriteAt(std::uint64_t offset, const void* data, std::size_t size);

  [[nodiscard]] bool Truncate(std::uint64_t length);
  [[nodiscard]] bool SyncData();

 private:
  friend class TemporaryFile;
  friend class MappedOutput;
  explicit File(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

// A new file beside `destination`, named `destination` + `infix` + a random
// suffix, removed again with the object unless it was committed in the
// destination's place.
class TemporaryFile {
 public:
  TemporaryFile(std::u16string_view destination, std::string_view infix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool IsOpen() const { return file_.IsOpen(); }
  File& Get() { return file_; }

  // Closes the file and renames it over the destination.
  [[nodiscard]] bool CommitAs(std::u16string_view destination);

 private:
  std::u16string path_;
  File file_;
  bool committed_ = false;
};

// An exclusive lock on a file (created when missing), taken without waiting
// and held for the object's lifetime; it dies with its process.
class FileLock {
 public:
  explicit FileLock(std::u16string_view path);
  // False when another holder has it, or the file cannot be made.
  bool Locked() const { return handle_.Valid(); }

 private:
  UniqueHandle handle_;
};

// Puts `bytes` into `path` through a spare file beside it (`sparePath`): the
// spare is written over in place, then the two names are exchanged, so
// `path` always holds a whole previous or a whole new content and no new
// inode is made per write (cheap enough for thousands of rewrites). Without
// the exchange on the file system, or when `path` does not exist yet, the
// spare is renamed over it. Not flushed: after a power cut either name may
// hold an earlier whole content. False when it cannot be written; `path` then
// stays as it was.
[[nodiscard]] bool RewriteThroughSpare(std::u16string_view path, std::u16string_view sparePath,
                                       std::string_view bytes);

}  // namespace launcher::platform
