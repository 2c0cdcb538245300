// The file-system operations on Windows, through the W calls they are.
#include "platform/file_ops.h"

#include <fcntl.h>
#include <io.h>

#include <random>

#include "platform/unique_handle.h"
#include "platform/win32/links.h"
#include "platform/win32/wide.h"

namespace launcher::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Keeps the error of the failing call over the clean-up after it.
class KeepError {
 public:
  KeepError() : error_(::GetLastError()) {}
  ~KeepError() { ::SetLastError(error_); }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  DWORD error_;
};

// Another program may hold a file or folder open for a moment (a virus
// scanner looking at a new file, the search indexer, a listing of the
// folder), and Windows refuses to remove what is open without leave to delete
// it (a sharing violation). Such a refusal is tried again for a short while;
// any other answer stands. `emptied`: the folder's files were just removed,
// and one that another handle still holds leaves it "not empty" until that
// handle closes.
constexpr int kRemoveAttempts = 20;
constexpr DWORD kRemovePauseMilliseconds = 10;

bool RemovedPatiently(BOOL(WINAPI* remove)(LPCWSTR), const std::wstring& path,
                      bool emptied = false) {
  for (int attempt = 1;; ++attempt) {
    if (remove(path.c_str()) != 0) {
      return true;
    }
    const DWORD error = ::GetLastError();
    const bool passing =
        error == ERROR_SHARING_VIOLATION || (emptied && error == ERROR_DIR_NOT_EMPTY);
    if (!passing || attempt == kRemoveAttempts) {
      return false;
    }
    ::Sleep(kRemovePauseMilliseconds);
    ::SetLastError(error);
  }
}

bool DeleteFilePatiently(const std::wstring& path) {
  return RemovedPatiently(&::DeleteFileW, path);
}

bool RemoveDirectoryPatiently(const std::wstring& path, bool emptied = false) {
  return RemovedPatiently(&::RemoveDirectoryW, path, emptied);
}

// Owns a directory search (FindFirstFileExW), closed with FindClose.
class DirectorySearch {
 public:
  DirectorySearch(const std::wstring& directory, WIN32_FIND_DATAW& entry)
      : search_(::FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0)) {}
  ~DirectorySearch() {
    if (search_ != INVALID_HANDLE_VALUE) {
      ::FindClose(search_);
    }
  }
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;

  bool Found() const { return search_ != INVALID_HANDLE_VALUE; }
  bool Next(WIN32_FIND_DATAW& entry) { return ::FindNextFileW(search_, &entry) != 0; }

 private:
  HANDLE search_;
};

UniqueHandle OpenFileHandle(const std::wstring& path, DWORD access, DWORD disposition) {
  return UniqueHandle(win32::FromHandle(::CreateFileW(
      path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

DWORD Attributes(const std::wstring& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path.c_str());
}

bool WriteAll(const UniqueHandle& handle, std::string_view bytes) {
  const HANDLE file = win32::ToHandle(handle.Get());
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (::WriteFile(file, bytes.data(), ask, &put, nullptr) == 0 || put == 0) {
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

bool RemoveTreeBelow(const std::wstring& directory) {
  WIN32_FIND_DATAW entry{};
  DirectorySearch search(directory, entry);
  if (!search.Found()) {
    return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  bool removed = true;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    const std::wstring path = directory + L"\\" + std::wstring(name);
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    const bool isDirectory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link to a directory is removed itself, never followed.
    const bool isLink = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (isDirectory) {
      if (!isLink) {
        removed = RemoveTreeBelow(path) && removed;
      }
      removed = RemoveDirectoryPatiently(path, !isLink) && removed;
    } else {
      removed = DeleteFilePatiently(path) && removed;
    }
  } while (search.Next(entry));
  return removed;
}

// Windows reports a move or copy onto a directory as ERROR_ACCESS_DENIED, as
// it does a folder the user may not write. A directory in the way is no
// matter of permission (POSIX says EISDIR): it is told apart here, so that
// only a real refusal reads as one (FileError::kDenied).
bool Moved(BOOL result, const std::wstring& destination) {
  if (result != 0) {
    return true;
  }
  if (::GetLastError() == ERROR_ACCESS_DENIED) {
    const DWORD attributes = Attributes(destination);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::SetLastError(ERROR_ALREADY_EXISTS);
    }
  }
  return false;
}

// Attributes to normal on the link at `itself` itself, opened as such: never
// on what it points to, whatever the name would reach.
bool ClearLinkAttributes(const std::wstring& itself) {
  const UniqueHandle link(win32::FromHandle(
      ::CreateFileW(itself.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  FILE_BASIC_INFO basic{};  // times of 0: left as they are
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return link.Valid() && ::SetFileInformationByHandle(win32::ToHandle(link.Get()), FileBasicInfo,
                                                      &basic, sizeof basic) != 0;
}

}  // namespace

namespace win32 {

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\') &&
         path[path.size() - 2] != L':') {
    path.pop_back();
  }
  return path;
}

bool IsLinkPath(const std::wstring& path) {
  const std::wstring itself = WithoutTrailingSeparators(path);
  const DWORD attributes = Attributes(itself);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  // The kind of reparse point is in the directory entry (dwReserved0).
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW(itself.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    return true;  // a reparse point that cannot be told: not followed either
  }
  ::FindClose(search);
  return entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
         entry.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

bool RemoveLinkInPlace(const std::wstring& path) {
  const std::wstring itself = WithoutTrailingSeparators(path);
  if (!IsLinkPath(itself)) {
    return true;
  }
  // On a link, both calls act on the link itself: a junction or a directory
  // link goes with RemoveDirectoryW (what it points to stays whole), a file
  // link with DeleteFileW.
  const bool toDirectory = (Attributes(itself) & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto remove = [&] {
    return toDirectory ? ::RemoveDirectoryW(itself.c_str()) != 0
                       : ::DeleteFileW(itself.c_str()) != 0;
  };
  if (remove()) {
    return true;
  }
  // The link's own read-only flag refuses that: it is cleared, and the
  // removal tried again.
  if (::GetLastError() == ERROR_ACCESS_DENIED && ClearLinkAttributes(itself) && remove()) {
    return true;
  }
  return Attributes(itself) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace win32

bool SetFileAttributesNormal(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  if (wide.empty() || Attributes(wide) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  // On a link, the link's own flags: what it points to is not the launcher's
  // to change.
  if (win32::IsLinkPath(wide)) {
    return ClearLinkAttributes(win32::WithoutTrailingSeparators(wide));
  }
  return ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
}

bool IsLink(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  return !wide.empty() && win32::IsLinkPath(wide);
}

bool MoveFileNoReplace(std::u16string_view source, std::u16string_view destination) {
  const std::wstring from = win32::WidePath(source);
  const std::wstring to = win32::WidePath(destination);
  // Across volumes the system copies and deletes; an existing destination
  // makes the move fail.
  return !from.empty() && !to.empty() &&
         Moved(::MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH),
               to);
}

bool MoveFileReplacing(std::u16string_view source, std::u16string_view destination) {
  const std::wstring from = win32::WidePath(source);
  const std::wstring to = win32::WidePath(destination);
  // One rename on the same volume: the destination is never missing.
  return !from.empty() && !to.empty() &&
         Moved(::MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
               to);
}

bool CopyFileTo(std::u16string_view source, std::u16string_view destination, bool failIfExists) {
  const std::wstring from = win32::WidePath(source);
  const std::wstring to = win32::WidePath(destination);
  if (from.empty() || to.empty()) {
    return false;
  }
  const DWORD attributes = Attributes(from);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      ::SetLastError(ERROR_ACCESS_DENIED);
    }
    return false;
  }
  // A link in the destination's place is an existing file to a copy that
  // must not replace one; otherwise it goes, the link itself, and the copy
  // takes its place (CopyFileW would write through it).
  if (win32::IsLinkPath(to)) {
    if (failIfExists) {
      ::SetLastError(ERROR_FILE_EXISTS);
      return false;
    }
    if (!win32::RemoveLinkInPlace(to)) {
      return false;
    }
  }
  // The system removes a copy that failed midway.
  return Moved(::CopyFileW(from.c_str(), to.c_str(), failIfExists ? TRUE : FALSE), to);
}

bool RemoveFile(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  return !wide.empty() && DeleteFilePatiently(wide);
}

bool MakeDirectory(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  return !wide.empty() && ::CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

bool RemoveEmptyDirectory(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  return !wide.empty() && RemoveDirectoryPatiently(wide);
}

bool RemoveUnlessDirectory(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  if (wide.empty()) {
    return false;
  }
  const std::wstring itself = win32::WithoutTrailingSeparators(wide);
  if (win32::IsLinkPath(itself)) {
    return win32::RemoveLinkInPlace(itself);
  }
  const DWORD attributes = Attributes(itself);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return true;
  }
  ::SetFileAttributesW(itself.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFilePatiently(itself);
}

bool MakeOwnDirectory(std::u16string_view path) {
  if (!RemoveUnlessDirectory(path)) {
    return false;
  }
  const std::wstring itself = win32::WithoutTrailingSeparators(win32::WidePath(path));
  if (::CreateDirectoryW(itself.c_str(), nullptr) != 0) {
    return true;
  }
  const DWORD attributes = Attributes(itself);
  return ::GetLastError() == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool FileExists(std::u16string_view path) {
  return Attributes(win32::WidePath(path)) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(std::u16string_view path) {
  const DWORD attributes = Attributes(win32::WidePath(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool RemoveTree(std::u16string_view path) {
  const std::wstring root = win32::WidePath(path);
  if (root.empty()) {
    return false;
  }
  const DWORD attributes = Attributes(root);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  ::SetFileAttributesW(root.c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFilePatiently(root);
  } else {
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link) {
      RemoveTreeBelow(root);
    }
    RemoveDirectoryPatiently(root, !link);
  }
  return Attributes(root) == INVALID_FILE_ATTRIBUTES;
}

std::vector<std::u16string> ListDirectory(std::u16string_view path) {
  std::vector<std::u16string> names;
  const std::wstring directory = win32::WidePath(path);
  if (directory.empty()) {
    return names;
  }
  WIN32_FIND_DATAW entry{};
  DirectorySearch search(directory, entry);
  if (!search.Found()) {
    return names;
  }
  do {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(win32::FromWide(name));
    }
  } while (search.Next(entry));
  return names;
}

bool IsRegularFile(std::u16string_view path) {
  const DWORD attributes = Attributes(win32::WidePath(path));
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

UniqueFile OpenFile(std::u16string_view path, const char* mode) {
  // Opened by CreateFileW and handed to the C library, so that the stream
  // shares as every other file does (rename and delete included) and is not
  // inherited; "x" (the file must be new) as C11 and glibc read it.
  const std::string_view wanted = mode;
  const bool plus = wanted.find('+') != std::string_view::npos;
  const bool exclusive = wanted.find('x') != std::string_view::npos;
  DWORD access = 0;
  DWORD disposition = 0;
  int flags = 0;
  std::string cMode;
  switch (wanted.empty() ? '\0' : wanted.front()) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags = plus ? 0 : _O_RDONLY;
      cMode = plus ? "r+b" : "rb";
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
      cMode = plus ? "w+b" : "wb";
      break;
    case 'a':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      flags = _O_APPEND;
      cMode = plus ? "a+b" : "ab";
      break;
    default:
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return UniqueFile();
  }
  const std::wstring wide = win32::WidePath(path);
  if (wide.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return UniqueFile();
  }
  // Writing never goes through a link in the file's place: one that would be
  // created or emptied replaces the link; one opened to change in place
  // fails, as on a missing file.
  if (access != GENERIC_READ && win32::IsLinkPath(wide)) {
    if (disposition == OPEN_EXISTING) {
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
      return UniqueFile();
    }
    if (!win32::RemoveLinkInPlace(wide)) {
      return UniqueFile();
    }
  }
  UniqueHandle file = OpenFileHandle(wide, access, disposition);
  if (!file.Valid()) {
    return UniqueFile();
  }
  const int descriptor = ::_open_osfhandle(file.Get(), flags);
  if (descriptor < 0) {
    return UniqueFile();
  }
  static_cast<void>(file.Release());  // the C library's descriptor owns it now
  UniqueFile stream(::_fdopen(descriptor, cMode.c_str()));
  if (!stream) {
    const KeepError keep;
    ::_close(descriptor);
  }
  return stream;
}

bool WriteFileAtomically(std::u16string_view path, std::string_view bytes, unsigned) {
  const std::wstring target = win32::WidePath(path);
  if (target.empty()) {
    return false;
  }
  std::random_device random;
  std::wstring temporary;
  UniqueHandle file;
  for (int attempt = 0; attempt < 16 && !file.Valid(); ++attempt) {
    temporary = target + L".tmp" + std::to_wstring(random());
    file = OpenFileHandle(temporary, GENERIC_WRITE, CREATE_NEW);
    if (!file.Valid() && ::GetLastError() != ERROR_FILE_EXISTS) {
      return false;
    }
  }
  if (!file.Valid()) {
    return false;
  }
  const bool written =
      WriteAll(file, bytes) && ::FlushFileBuffers(win32::ToHandle(file.Get())) != 0;
  file.Reset();  // the close keeps the error of a failed write
  if (!written || ::MoveFileExW(temporary.c_str(), target.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const KeepError keep;
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

bool SyncFile(std::u16string_view path) {
  const std::wstring wide = win32::WidePath(path);
  if (wide.empty()) {
    return false;
  }
  // FlushFileBuffers needs a handle that may write.
  const UniqueHandle file = OpenFileHandle(wide, GENERIC_WRITE, OPEN_EXISTING);
  return file.Valid() && ::FlushFileBuffers(win32::ToHandle(file.Get())) != 0;
}

}  // namespace launcher::platform
