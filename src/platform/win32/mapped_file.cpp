// Files mapped into memory on Windows, with file mappings and views.
#include "platform/mapped_file.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/win32/wide.h"

namespace launcher::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

UniqueHandle OpenForMapping(std::u16string_view path, DWORD access, DWORD disposition) {
  const std::wstring wide = win32::WidePath(path);
  if (wide.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return UniqueHandle();
  }
  return UniqueHandle(win32::FromHandle(::CreateFileW(
      wide.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

// Maps `size` bytes of `file`; the view keeps the mapping alive after its
// handle is closed here.
void* MapView(const UniqueHandle& file, std::uint64_t size, bool writable) {
  const UniqueHandle mapping(win32::FromHandle(::CreateFileMappingW(
      win32::ToHandle(file.Get()), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
      static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr)));
  if (!mapping.Valid()) {
    return nullptr;
  }
  return ::MapViewOfFile(win32::ToHandle(mapping.Get()), writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                         0, 0, static_cast<SIZE_T>(size));
}

void Unview(const void* data) {
  if (data != nullptr) {
    ::UnmapViewOfFile(data);
  }
}

}  // namespace

MappedFile MappedFile::Open(std::u16string_view path) {
  MappedFile mapped;
  const UniqueHandle file = OpenForMapping(path, GENERIC_READ, OPEN_EXISTING);
  LARGE_INTEGER size{};
  if (!file.Valid() || ::GetFileType(win32::ToHandle(file.Get())) != FILE_TYPE_DISK ||
      ::GetFileSizeEx(win32::ToHandle(file.Get()), &size) == 0 || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > std::numeric_limits<std::size_t>::max()) {
    return mapped;
  }
  mapped.size_ = static_cast<std::size_t>(size.QuadPart);
  mapped.open_ = true;
  if (mapped.size_ == 0) {
    return mapped;  // nothing to map: a mapping of no bytes is refused
  }
  void* data = MapView(file, mapped.size_, false);
  if (data == nullptr) {
    return MappedFile();
  }
  mapped.data_ = static_cast<const std::uint8_t*>(data);
  return mapped;
}

void MappedFile::DropPages() const {
  // VirtualUnlock on pages that were never locked takes them out of the
  // program's working set (and fails, saying they were not locked); the
  // system keeps them in its cache.
  if (data_ != nullptr) {
    ::VirtualUnlock(const_cast<std::uint8_t*>(data_), size_);
  }
}

void MappedFile::Unmap() {
  Unview(data_);
  data_ = nullptr;
}

MappedOutput MappedOutput::Create(std::u16string_view path, std::size_t size) {
  MappedOutput output;
  // A link in the file's place is replaced, never written through.
  File created = File::CreateTruncatedForUpdate(path);
  if (!created.IsOpen()) {
    return MappedOutput();
  }
  const UniqueHandle& file = created.handle_;
  if (size > 0) {
    // The file's length set first: the system takes the disk space now, so
    // a full disk shows here, not as a fault in the middle of a write into
    // the mapping.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFilePointerEx(win32::ToHandle(file.Get()), end, nullptr, FILE_BEGIN) == 0 ||
        ::SetEndOfFile(win32::ToHandle(file.Get())) == 0) {
      return MappedOutput();
    }
    void* data = MapView(file, size, true);
    if (data == nullptr) {
      return MappedOutput();
    }
    output.data_ = static_cast<std::uint8_t*>(data);
  }
  output.size_ = size;
  output.file_ = std::move(created);
  return output;
}

void MappedOutput::DropPages(std::size_t length) {
  // As MappedFile::DropPages; written pages go to the system's list of pages
  // still to be written to the file, not lost.
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::size_t page = system.dwPageSize;
  const std::size_t whole = std::min(length, size_) / page * page;
  if (data_ != nullptr && whole > 0) {
    ::VirtualUnlock(data_, whole);
  }
}

void MappedOutput::Unmap() {
  if (data_ != nullptr) {
    ::UnmapViewOfFile(data_);
    data_ = nullptr;
  }
}

bool MappedOutput::Finish() {
  // The view's dirty pages are handed to the system before it goes; the
  // file's flush then writes them to the disk and reports its errors.
  bool flushed = data_ == nullptr || ::FlushViewOfFile(data_, 0) != 0;
  Unmap();
  flushed = file_.IsOpen() && file_.SyncData() && flushed;
  file_.Close();
  return flushed;
}

}  // namespace launcher::platform
