// The file-system operations on POSIX systems, with the meanings of the Windows
// calls they stand in for.
#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/posix/open_no_follow.h"
#include "platform/unique_fd.h"
#include "text/text.h"

namespace launcher::platform {

namespace {

// lstat(2) of `path` without following a link at its final name, also when
// the path ends in a separator.
bool StatItself(std::u16string_view path, struct stat& info) {
  const std::string native = WithoutTrailingSeparators(NativePath(path));
  return !native.empty() && ::lstat(native.c_str(), &info) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return true;
  }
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

bool WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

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
    if (!WriteAll(to, std::string_view(buffer, static_cast<std::size_t>(got)))) {
      return false;
    }
  }
}

}  // namespace

UniqueFd OpenWithoutFollowing(const std::string& native, int flags, unsigned mode) {
  if (native.empty()) {
    errno = ENOENT;
    return UniqueFd();
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(native.c_str(), flags, mode));
  if (!fd.Valid() && errno == ELOOP && (flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    // A link in the file's place: the link goes, never what it points to.
    struct stat info {};
    if (::lstat(native.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
        ::unlink(native.c_str()) == 0) {
      fd.Reset(::open(native.c_str(), flags | O_EXCL, mode));
    } else {
      errno = ELOOP;
    }
  }
  return fd;
}

std::string WithoutTrailingSeparators(std::string native) {
  while (native.size() > 1 && native.back() == '/') {
    native.pop_back();
  }
  return native;
}

std::string NativePath(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) {
    return {};  // the system would read only up to the NUL: another file
  }
  return Utf16ToUtf8(path);
}

bool SetFileAttributesNormal(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat info {};
  if (native.empty() || ::lstat(native.c_str(), &info) != 0) {
    return false;
  }
  // A link has no attributes of its own here, and what it points to is not
  // the launcher's to change.
  if (S_ISLNK(info.st_mode) || (info.st_mode & S_IWUSR) != 0) {
    return true;
  }
  const mode_t mode = (info.st_mode & 07777) | S_IWUSR;
  if (::fchmodat(AT_FDCWD, native.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  // Without the system's help for that flag (no /proc), the name was no link
  // a moment ago.
  return (errno == EOPNOTSUPP || errno == ENOSYS) && ::chmod(native.c_str(), mode) == 0;
}

bool IsLink(std::u16string_view path) {
  struct stat info {};
  return StatItself(path, info) && S_ISLNK(info.st_mode);
}

bool MoveFileNoReplace(std::u16string_view source, std::u16string_view destination) {
  const std::string from = NativePath(source);
  const std::string to = NativePath(destination);
  if (RenameNoReplace(from, to)) {
    return true;
  }
  if (errno != EXDEV) {
    return false;
  }
  if (!CopyFileTo(source, destination, true)) {
    return false;
  }
  if (::unlink(from.c_str()) != 0) {
    // A move that fails leaves one file, not two.
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

bool MoveFileReplacing(std::u16string_view source, std::u16string_view destination) {
  return ::rename(NativePath(source).c_str(), NativePath(destination).c_str()) == 0;
}

bool CopyFileTo(std::u16string_view source, std::u16string_view destination, bool failIfExists) {
  UniqueFd from(::open(NativePath(source).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!from.Valid()) {
    return false;
  }
  struct stat info {};
  if (::fstat(from.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  const std::string to = NativePath(destination);
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (failIfExists ? O_EXCL : 0);
  UniqueFd out = OpenWithoutFollowing(to, flags, info.st_mode & 0777);
  if (!out.Valid()) {
    return false;
  }
  struct stat existing {};
  if (::fstat(out.Get(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
    return false;
  }
  // A copy onto the source itself would truncate it to nothing.
  if (existing.st_dev == info.st_dev && existing.st_ino == info.st_ino) {
    errno = EINVAL;
    return false;
  }
  if (::ftruncate(out.Get(), 0) != 0 || !CopyBytes(from.Get(), out.Get())) {
    // Never leave a partial copy that looks like a whole one.
    out.Reset();
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

bool RemoveFile(std::u16string_view path) {
  return ::unlink(NativePath(path).c_str()) == 0;
}

bool MakeDirectory(std::u16string_view path) {
  return ::mkdir(NativePath(path).c_str(), 0755) == 0;
}

bool RemoveEmptyDirectory(std::u16string_view path) {
  return ::rmdir(NativePath(path).c_str()) == 0;
}

bool RemoveUnlessDirectory(std::u16string_view path) {
  struct stat info {};
  if (!StatItself(path, info)) {
    return errno == ENOENT;
  }
  if (S_ISDIR(info.st_mode)) {
    return true;
  }
  return ::unlink(WithoutTrailingSeparators(NativePath(path)).c_str()) == 0 || errno == ENOENT;
}

bool MakeOwnDirectory(std::u16string_view path) {
  if (!RemoveUnlessDirectory(path)) {
    return false;
  }
  const std::string native = WithoutTrailingSeparators(NativePath(path));
  if (::mkdir(native.c_str(), 0755) == 0) {
    return true;
  }
  struct stat info {};
  return errno == EEXIST && ::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsDirectory(std::u16string_view path) {
  struct stat info {};
  return StatItself(path, info) && S_ISDIR(info.st_mode);
}

bool RemoveTree(std::u16string_view path) {
  // With a separator at its end the system would take a link there for the
  // directory it points to.
  const std::string root = WithoutTrailingSeparators(NativePath(path));
  if (root.empty()) {
    return false;
  }
  const auto remove = [](const char* name, const struct stat*, int kind, FTW*) {
    const int result = kind == FTW_DP ? ::rmdir(name) : ::unlink(name);
    return result == 0 || errno == ENOENT ? 0 : -1;
  };
  if (::nftw(root.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) {
    return false;
  }
  struct stat info {};
  return ::lstat(root.c_str(), &info) != 0;
}

std::vector<std::u16string> ListDirectory(std::u16string_view path) {
  std::vector<std::u16string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(NativePath(path).c_str()),
                                                      &::closedir);
  if (!directory) {
    return names;
  }
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(Utf8ToUtf16(name));
    }
  }
  return names;
}

bool FileExists(std::u16string_view path) {
  struct stat info {};
  return ::stat(NativePath(path).c_str(), &info) == 0;
}

bool IsRegularFile(std::u16string_view path) {
  struct stat info {};
  return ::stat(NativePath(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

UniqueFile OpenFile(std::u16string_view path, const char* mode) {
  const std::string_view asked = mode;
  if (asked.empty() || asked.front() == 'r') {
    // "e": the stream is not inherited by programs the launcher starts.
    const std::string withCloseOnExec = std::string(mode) + "e";
    return UniqueFile(std::fopen(NativePath(path).c_str(), withCloseOnExec.c_str()));
  }
  // Writing: opened here, so that a link in the file's place is never
  // written through.
  int flags = asked.find('+') != std::string_view::npos ? O_RDWR : O_WRONLY;
  flags |= O_CREAT | (asked.front() == 'a' ? O_APPEND : O_TRUNC);
  if (asked.find('x') != std::string_view::npos) {
    flags |= O_EXCL;
  }
  UniqueFd fd = OpenWithoutFollowing(NativePath(path), flags, 0666);
  if (!fd.Valid()) {
    return UniqueFile();
  }
  std::string streamMode;
  for (const char c : asked) {
    if (c != 'x' && c != 'e') {
      streamMode.push_back(c);
    }
  }
  std::FILE* stream = ::fdopen(fd.Get(), streamMode.c_str());
  if (stream != nullptr) {
    static_cast<void>(fd.Release());
  }
  return UniqueFile(stream);
}

bool WriteFileAtomically(std::u16string_view path, std::string_view bytes, unsigned mode) {
  const std::string target = NativePath(path);
  if (target.empty()) {
    return false;
  }
  std::string temporary = target + ".tmpXXXXXX";
  {
    UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.Valid()) {
      return false;
    }
    if (::fchmod(out.Get(), static_cast<mode_t>(mode)) != 0 || !WriteAll(out.Get(), bytes) ||
        ::fdatasync(out.Get()) != 0) {
      out.Reset();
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

bool SyncFile(std::u16string_view path) {
  UniqueFd file(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return file.Valid() && ::fdatasync(file.Get()) == 0;
}

}  // namespace launcher::platform
