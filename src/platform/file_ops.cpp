/*
 * File operations on POSIX systems: each UTF-16 path is turned into UTF-8 by NativePath and handed
 * to the system calls. MoveFile first tries a rename that never replaces (renameat2 with
 * RENAME_NOREPLACE, else link and unlink); only a cross-device failure falls back to CopyFile,
 * which streams the bytes through CopyBytes, followed by an unlink of the source.
 * WriteFileAtomically writes into a temporary name beside the target, made by TemporaryBeside,
 * flushes it and then renames it over the target. The helpers leave errno from their failing call,
 * and MoveFile relies on that.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <linux/fs.h>
#include <string>

#include "support/text.h"

namespace launcher::platform {

namespace {

// Either `to` is a new name for the file and `from` is gone, or it returns false with errno set by
// the failing call; an existing `to` is never replaced.
bool RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return true;
  }
  // EINVAL means the file system lacks the flag and ENOSYS means the kernel lacks the call, so
  // both fall through to link; any other error (EEXIST, EXDEV) is final.
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
#endif
  // File systems without RENAME_NOREPLACE: link() never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

// Copies from `from`'s current position to its end through a 64 KiB stack buffer; true at end of
// file, with EINTR retried on both read and write.
bool CopyBytes(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    ssize_t done = 0;
    // Short writes loop: a read of 65536 bytes with a write taking 40000 goes on with 25536 bytes
    // from buffer + 40000.
    while (done < got) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      done += put;
    }
  }
}

// Unique per process and call: for "a.cfg" in process 4242 the first call gives "a.cfg.tmp4242-1".
// The atomic counter gives threads distinct numbers, and the name sits in the target's directory,
// so the later rename stays on one file system.
std::string TemporaryBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::string NativePath(std::u16string_view path) { return Utf16ToUtf8(path); }

bool SetFileAttributesNormal(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) {
    return false;
  }
  // An already writable file needs no chmod.
  if ((info.st_mode & S_IWUSR) != 0) {
    return true;
  }
  // Only the owner's write bit is added and the other mode bits are kept (07777 drops the
  // file-type bits), so 0444 becomes 0644.
  return ::chmod(native.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0;
}

bool MoveFile(std::u16string_view source, std::u16string_view destination) {
  const std::string from = NativePath(source);
  const std::string to = NativePath(destination);
  if (RenameNoReplace(from, to)) {
    return true;
  }
  // Only a cross-device failure leads to copying; failIfExists keeps the no-replace rule through
  // O_EXCL.
  if (errno != EXDEV) {
    return false;
  }
  if (!CopyFile(source, destination, true)) {
    return false;
  }
  // The source is removed only after the whole copy succeeded.
  return ::unlink(from.c_str()) == 0;
}

bool ReplaceFile(std::u16string_view source, std::u16string_view destination) {
  // rename(2) replaces an existing destination in one step.
  return ::rename(NativePath(source).c_str(), NativePath(destination).c_str()) == 0;
}

bool CopyFile(std::u16string_view source, std::u16string_view destination, bool failIfExists) {
  UniqueFd from(::open(NativePath(source).c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.Valid()) {
    return false;
  }
  struct stat info {};
  // Directories, FIFOs and devices are refused as sources.
  if (::fstat(from.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  // The source's permission bits apply only when the destination is created; an existing one is
  // emptied by O_TRUNC.
  UniqueFd to(::open(NativePath(destination).c_str(), flags, info.st_mode & 0777));
  if (!to.Valid()) {
    return false;
  }
  return CopyBytes(from.Get(), to.Get());
}

bool DeleteFile(std::u16string_view path) { return ::unlink(NativePath(path).c_str()) == 0; }

bool CreateDirectory(std::u16string_view path) {
  // The 0755 permissions are further reduced by the process umask.
  return ::mkdir(NativePath(path).c_str(), 0755) == 0;
}

bool RemoveDirectory(std::u16string_view path) { return ::rmdir(NativePath(path).c_str()) == 0; }

bool FileExists(std::u16string_view path) {
  struct stat info {};
  // stat follows symbolic links, so a link that points nowhere counts as missing.
  return ::stat(NativePath(path).c_str(), &info) == 0;
}

UniqueFile OpenFile(std::u16string_view path, const char* mode) {
  return UniqueFile(std::fopen(NativePath(path).c_str(), mode));
}

bool WriteFileAtomically(std::u16string_view path, std::string_view bytes) {
  const std::string target = NativePath(path);
  const std::string temporary = TemporaryBeside(target);
  {
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.Valid()) {
      return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(out.Get(), bytes.data() + done, bytes.size() - done);
      if (put < 0) {
        if (errno == EINTR) {
          continue;
        }
        ::unlink(temporary.c_str());
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    // The data reaches the disk before the rename makes it visible under `path`.
    if (::fdatasync(out.Get()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A read-only descriptor is enough for fdatasync; false when the file cannot be opened or flushed.
bool SyncFile(std::u16string_view path) {
  UniqueFd file(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  return file.Valid() && ::fdatasync(file.Get()) == 0;
}

}  // namespace launcher::platform
