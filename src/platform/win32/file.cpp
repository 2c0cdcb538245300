// Files through Windows handles: opened, read, written, committed whole and
// locked.
#include "platform/file.h"

#include <random>

#include "platform/file_ops.h"
#include "platform/win32/links.h"
#include "platform/win32/wide.h"

namespace launcher::platform {

namespace {

// Every file is shared as a POSIX file is: others may read, write, rename
// and delete it while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile is asked for.
constexpr std::size_t kMaxTransfer = 1u << 30;

UniqueHandle OpenNative(std::u16string_view path, DWORD access, DWORD disposition,
                        DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  const std::wstring wide = win32::WidePath(path);
  if (wide.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return UniqueHandle();
  }
  // No security attributes: the handle is not inherited by started programs.
  return UniqueHandle(win32::FromHandle(
      ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr)));
}

// Opens `path` for writing, never through a link in its place: a link there
// goes first (the link itself) when the open may create the file, and makes
// the open fail otherwise. The open itself takes a link that appeared
// meanwhile for the file it is (FILE_FLAG_OPEN_REPARSE_POINT), not for what it
// points to.
UniqueHandle OpenForWriting(std::u16string_view path, DWORD access, DWORD disposition) {
  const std::wstring wide = win32::WidePath(path);
  if (!wide.empty() && win32::IsLinkPath(wide)) {
    if (disposition == OPEN_EXISTING) {
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
      return UniqueHandle();
    }
    if (!win32::RemoveLinkInPlace(wide)) {
      return UniqueHandle();
    }
  }
  return OpenNative(path, access, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

HANDLE H(const UniqueHandle& handle) {
  return win32::ToHandle(handle.Get());
}

DWORD Chunk(std::size_t size) {
  return static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// A read or write at an offset moves the file pointer on Windows; a POSIX
// pread or pwrite does not. This keeps the pointer where it was.
class KeepPosition {
 public:
  explicit KeepPosition(HANDLE file) : file_(file) {
    kept_ = ::SetFilePointerEx(file_, LARGE_INTEGER{}, &position_, FILE_CURRENT) != 0;
  }
  ~KeepPosition() {
    if (kept_) {
      const DWORD error = ::GetLastError();
      ::SetFilePointerEx(file_, position_, nullptr, FILE_BEGIN);
      ::SetLastError(error);
    }
  }
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;

 private:
  HANDLE file_;
  LARGE_INTEGER position_{};
  bool kept_ = false;
};

}  // namespace

void CloseNativeHandle(std::intptr_t handle) {
  const DWORD error = ::GetLastError();  // a close must not hide why a call failed
  ::CloseHandle(win32::ToHandle(handle));
  ::SetLastError(error);
}

FileError LastFileError() {
  switch (::GetLastError()) {
    case ERROR_SUCCESS:
      return FileError::kNone;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return FileError::kNoSpace;
    case ERROR_WRITE_PROTECT:
      return FileError::kReadOnly;
    case ERROR_ACCESS_DENIED:
      return FileError::kDenied;
    default:
      return FileError::kOther;
  }
}

File File::OpenRegularForReading(std::u16string_view path) {
  UniqueHandle handle = OpenNative(path, GENERIC_READ, OPEN_EXISTING);
  if (!handle.Valid() || ::GetFileType(H(handle)) != FILE_TYPE_DISK) {
    return File();
  }
  return File(std::move(handle));
}

File File::CreateTruncated(std::u16string_view path) {
  return File(OpenForWriting(path, GENERIC_WRITE, CREATE_ALWAYS));
}

File File::CreateTruncatedForUpdate(std::u16string_view path) {
  return File(OpenForWriting(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS));
}

File File::OpenForUpdate(std::u16string_view path) {
  return File(OpenForWriting(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
}

File File::CreateNew(std::u16string_view path, unsigned) {
  return File(OpenNative(path, GENERIC_WRITE, CREATE_NEW));
}

File File::OpenForOverwrite(std::u16string_view path) {
  return File(OpenForWriting(path, GENERIC_WRITE, OPEN_ALWAYS));
}

std::optional<std::uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!handle_.Valid() || ::GetFileSizeEx(H(handle_), &size) == 0 || size.QuadPart < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::size_t> File::Read(void* data, std::size_t size) {
  DWORD got = 0;
  if (::ReadFile(H(handle_), data, Chunk(size), &got, nullptr) == 0) {
    return std::nullopt;
  }
  return got;
}

std::optional<std::size_t> File::ReadAt(std::uint64_t offset, void* data, std::size_t size) {
  const KeepPosition keep(H(handle_));
  OVERLAPPED at = At(offset);
  DWORD got = 0;
  if (::ReadFile(H(handle_), data, Chunk(size), &got, &at) == 0) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      return 0;
    }
    return std::nullopt;
  }
  return got;
}

bool File::WriteAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    if (::WriteFile(H(handle_), bytes.data() + done, Chunk(bytes.size() - done), &put, nullptr) ==
        0) {
      return false;
    }
    if (put == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      return false;
    }
    done += put;
  }
  return true;
}

std::size_t File::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  const KeepPosition keep(H(handle_));
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at = At(offset + done);
    DWORD put = 0;
    if (::WriteFile(H(handle_), bytes + done, Chunk(size - done), &put, &at) == 0) {
      break;
    }
    if (put == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      break;
    }
    done += put;
  }
  return done;
}

bool File::Truncate(std::uint64_t length) {
  const KeepPosition keep(H(handle_));
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(length);
  return ::SetFilePointerEx(H(handle_), end, nullptr, FILE_BEGIN) != 0 &&
         ::SetEndOfFile(H(handle_)) != 0;
}

bool File::SyncData() {
  return ::FlushFileBuffers(H(handle_)) != 0;
}

TemporaryFile::TemporaryFile(std::u16string_view destination, std::string_view infix) {
  if (win32::WidePath(destination).empty()) {
    return;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !file_.IsOpen(); ++attempt) {
    std::u16string name(destination);
    for (const char c : std::string(infix) + std::to_string(random()) + std::to_string(random())) {
      name.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    file_ = File::CreateNew(name);
    if (file_.IsOpen()) {
      path_ = name;
    } else if (::GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
}

TemporaryFile::~TemporaryFile() {
  file_.Close();
  if (!committed_ && !path_.empty()) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(win32::Wide(path_).c_str());
    ::SetLastError(error);
  }
}

bool TemporaryFile::CommitAs(std::u16string_view destination) {
  file_.Close();
  if (path_.empty() || !MoveFileReplacing(path_, destination)) {
    return false;
  }
  committed_ = true;
  return true;
}

FileLock::FileLock(std::u16string_view path)
    : handle_(OpenNative(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS)) {
  if (!handle_.Valid()) {
    return;
  }
  OVERLAPPED whole{};
  if (::LockFileEx(H(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole) == 0) {
    handle_.Reset();
  }
}

bool RewriteThroughSpare(std::u16string_view path, std::u16string_view sparePath,
                         std::string_view bytes) {
  if (win32::WidePath(path).empty() || win32::WidePath(sparePath).empty()) {
    return false;
  }
  {
    File file = File::OpenForOverwrite(sparePath);
    if (!file.IsOpen()) {
      return false;
    }
    if (file.WriteAt(0, bytes.data(), bytes.size()) != bytes.size() ||
        !file.Truncate(bytes.size())) {
      file.Close();
      const DWORD error = ::GetLastError();
      ::DeleteFileW(win32::Wide(sparePath).c_str());
      ::SetLastError(error);
      return false;
    }
  }
  // Windows has no exchange of two names: the spare is renamed over the
  // file, which is never missing meanwhile.
  if (::MoveFileExW(win32::Wide(sparePath).c_str(), win32::Wide(path).c_str(),
                    MOVEFILE_REPLACE_EXISTING) == 0) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(win32::Wide(sparePath).c_str());
    ::SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace launcher::platform
