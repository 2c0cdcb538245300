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
#include "platform/unique_fd.h"
#include "text/text.h"

namespace launcher::platform {

namespace {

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

std::string NativePath(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) {
    return {};  // the system would read only up to the NUL: another file
  }
  return Utf16ToUtf8(path);
}

bool SetFileAttributesNormal(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) {
    return false;
  }
  if ((info.st_mode & S_IWUSR) != 0) {
    return true;
  }
  return ::chmod(native.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0;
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
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (failIfExists ? O_EXCL : 0);
  UniqueFd out(::open(to.c_str(), flags, info.st_mode & 0777));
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

bool IsDirectory(std::u16string_view path) {
  struct stat info {};
  return ::lstat(NativePath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool RemoveTree(std::u16string_view path) {
  const std::string root = NativePath(path);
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
  // "e": the stream is not inherited by programs the launcher starts.
  const std::string withCloseOnExec = std::string(mode) + "e";
  return UniqueFile(std::fopen(NativePath(path).c_str(), withCloseOnExec.c_str()));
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
  UniqueFd file(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  return file.Valid() && ::fdatasync(file.Get()) == 0;
}

}  // namespace launcher::platform
