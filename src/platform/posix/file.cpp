// Files through POSIX descriptors: opened, read, written, committed whole and
// locked.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "text/text.h"

#include "platform/file_ops.h"
#include "platform/posix/native_path.h"
#include "platform/posix/open_no_follow.h"
#include "platform/unique_fd.h"

namespace launcher::platform {

namespace {

// A path holding a NUL becomes the empty native path, which fails here with ENOENT instead of
// opening the name before the NUL; close-on-exec is always added, and a failed open gives an
// invalid handle with errno left by open.
UniqueHandle OpenNative(std::u16string_view path, int flags, unsigned mode = 0) {
  const std::string native = NativePath(path);
  if (native.empty()) {
    errno = ENOENT;
    return UniqueHandle();
  }
  return UniqueHandle(::open(native.c_str(), flags | O_CLOEXEC, mode));
}

// A descriptor opened without following a link, as the handle a File owns.
UniqueHandle OpenedWithoutFollowing(std::u16string_view path, int flags) {
  return UniqueHandle(OpenWithoutFollowing(NativePath(path), flags).Release());
}

int Fd(const UniqueHandle& handle) {
  return static_cast<int>(handle.Get());
}

}  // namespace

void CloseNativeHandle(std::intptr_t handle) {
  ::close(static_cast<int>(handle));
}

// Reads the errno left by the last failing call, so it must come before any other call that can
// change errno; zero maps to kNone.
FileError LastFileError() {
  switch (errno) {
    case 0:
      return FileError::kNone;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileError::kNoSpace;
    case EROFS:
      return FileError::kReadOnly;
    case EACCES:
    case EPERM:
      return FileError::kDenied;
    default:
      return FileError::kOther;
  }
}

File File::OpenRegularForReading(std::u16string_view path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; fstat then turns away
  // anything that is not a regular file, and the descriptor closes as fd goes out of scope.
  UniqueHandle fd = OpenNative(path, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!fd.Valid() || ::fstat(Fd(fd), &info) != 0 || !S_ISREG(info.st_mode)) {
    return File();
  }
  return File(std::move(fd));
}

File File::CreateTruncated(std::u16string_view path) {
  return File(OpenedWithoutFollowing(path, O_WRONLY | O_CREAT | O_TRUNC));
}

File File::CreateTruncatedForUpdate(std::u16string_view path) {
  return File(OpenedWithoutFollowing(path, O_RDWR | O_CREAT | O_TRUNC));
}

File File::OpenForUpdate(std::u16string_view path) {
  return File(OpenedWithoutFollowing(path, O_RDWR));
}

// Unlike the other creators, this never replaces a link: O_EXCL with O_CREAT fails on any existing
// name, a link included, and mode gives the new file's permissions.
File File::CreateNew(std::u16string_view path, unsigned mode) {
  return File(OpenNative(path, O_WRONLY | O_CREAT | O_EXCL, mode));
}

// Without O_TRUNC the old bytes past those written stay until Truncate is called.
File File::OpenForOverwrite(std::u16string_view path) {
  return File(OpenedWithoutFollowing(path, O_WRONLY | O_CREAT));
}

std::optional<std::uint64_t> File::Size() const {
  struct stat info {};
  if (!handle_.Valid() || ::fstat(Fd(handle_), &info) != 0 || info.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// One read, retried only after EINTR: it may return fewer bytes than asked, and 0 means the end of
// the file.
std::optional<std::size_t> File::Read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(Fd(handle_), data, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> File::ReadAt(std::uint64_t offset, void* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::pread(Fd(handle_), data, size, static_cast<off_t>(offset));
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// A write that takes no bytes is reported as ENOSPC, so LastFileError gives kNoSpace instead of a
// loop that never ends.
bool File::WriteAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(Fd(handle_), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      if (put == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Returns the count written, so a short count is the failure: with size 100, a pwrite of 60 and
// then an error give 60, with errno set.
std::size_t File::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put =
        ::pwrite(Fd(handle_), bytes + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      if (put == 0) {
        errno = ENOSPC;
      }
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  return done;
}

bool File::Truncate(std::uint64_t length) {
  return ::ftruncate(Fd(handle_), static_cast<off_t>(length)) == 0;
}

bool File::SyncData() {
  return ::fdatasync(Fd(handle_)) == 0;
}

// Each name is the destination, the infix and two random numbers; O_EXCL makes a taken name fail,
// which is tried again up to 16 times, while any other error stops at once and leaves file_ closed
// and path_ empty.
TemporaryFile::TemporaryFile(std::u16string_view destination, std::string_view infix) {
  const std::string native = NativePath(destination);
  if (native.empty()) {
    return;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !file_.IsOpen(); ++attempt) {
    const std::string name =
        native + std::string(infix) + std::to_string(random()) + std::to_string(random());
    file_ = File(UniqueHandle(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)));
    if (file_.IsOpen()) {
      path_ = Utf8ToUtf16(name);
    } else if (errno != EEXIST) {
      break;
    }
  }
}

TemporaryFile::~TemporaryFile() {
  file_.Close();
  if (!committed_ && !path_.empty()) {
    // errno is kept so that the error a caller is about to read survives this cleanup.
    const int saved = errno;
    ::unlink(NativePath(path_).c_str());
    errno = saved;
  }
}

bool TemporaryFile::CommitAs(std::u16string_view destination) {
  file_.Close();
  // The file is closed before the rename; on failure the temporary stays in place, and the
  // destructor removes it.
  if (path_.empty() || ::rename(NativePath(path_).c_str(), NativePath(destination).c_str()) != 0) {
    return false;
  }
  committed_ = true;
  return true;
}

FileLock::FileLock(std::u16string_view path) : handle_(OpenNative(path, O_RDWR | O_CREAT, 0644)) {
  if (!handle_.Valid()) {
    return;
  }
  // A lock held elsewhere resets the handle, so the FileLock holds nothing; a granted lock lasts
  // as long as the descriptor.
  while (::flock(Fd(handle_), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      handle_.Reset();
      return;
    }
  }
}

bool RewriteThroughSpare(std::u16string_view path, std::u16string_view sparePath,
                         std::string_view bytes) {
  const std::string target = NativePath(path);
  const std::string spare = NativePath(sparePath);
  if (target.empty() || spare.empty()) {
    return false;
  }
  {
    File file = File::OpenForOverwrite(sparePath);
    if (!file.IsOpen()) {
      return false;
    }
    // Truncate cuts off what an earlier, longer content left in the spare: old 500 bytes and new
    // 300 leave no 200 stale ones.
    if (file.WriteAt(0, bytes.data(), bytes.size()) != bytes.size() ||
        !file.Truncate(bytes.size())) {
      const int saved = errno;
      ::unlink(spare.c_str());
      errno = saved;
      return false;
    }
  }
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return true;  // the spare now holds the previous content, ready for the next rewrite
  }
  // Where the exchange fails, a plain rename puts the new content in place, and nothing is kept as
  // the next spare.
  if (::rename(spare.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(spare.c_str());
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace launcher::platform
