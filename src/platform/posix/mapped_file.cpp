// Files mapped into memory on POSIX systems, with mmap.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/file_ops.h"
#include "platform/posix/native_path.h"
#include "platform/unique_fd.h"

namespace launcher::platform {

MappedFile MappedFile::Open(std::u16string_view path) {
  MappedFile mapped;
  File file = File::OpenRegularForReading(path);
  const auto size = file.Size();
  if (!size) {
    return mapped;
  }
  mapped.size_ = static_cast<std::size_t>(*size);
  mapped.open_ = true;
  if (mapped.size_ == 0) {
    return mapped;
  }
  const UniqueFd fd(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  void* data =
      fd.Valid() ? ::mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, fd.Get(), 0) : MAP_FAILED;
  if (data == MAP_FAILED) {
    return MappedFile();
  }
  ::madvise(data, mapped.size_, MADV_SEQUENTIAL);
  mapped.data_ = static_cast<const std::uint8_t*>(data);
  return mapped;
}

void MappedFile::DropPages() const {
  if (data_ != nullptr) {
    ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_DONTNEED);
  }
}

void MappedFile::Unmap() {
  if (data_ != nullptr) {
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
  }
}

MappedOutput MappedOutput::Create(std::u16string_view path, std::size_t size) {
  MappedOutput output;
  output.file_ = File::CreateTruncatedForUpdate(path);
  if (!output.file_.IsOpen()) {
    return MappedOutput();
  }
  output.size_ = size;
  if (size == 0) {
    return output;
  }
  const int fd = static_cast<int>(output.file_.handle_.Get());
  // Blocks reserved now: a full disk shows here, not as a fault in the middle
  // of a write into the mapping.
  const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (reserved != 0) {
    errno = reserved;
    return MappedOutput();
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    return MappedOutput();
  }
  output.data_ = static_cast<std::uint8_t*>(data);
  return output;
}

void MappedOutput::DropPages(std::size_t length) {
  // Whole pages only: the page the output goes on writing stays.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t whole = std::min(length, size_) / page * page;
  if (data_ != nullptr && whole > 0) {
    // The written pages of a shared mapping stay in the file: dropping them
    // only unmaps them from this program.
    ::madvise(data_, whole, MADV_DONTNEED);
  }
}

void MappedOutput::Unmap() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    data_ = nullptr;
  }
}

bool MappedOutput::Finish() {
  // Unmapped first: the dirty pages stay in the page cache and the sync below
  // writes them (and reports its errors) without cleaning this process's page
  // table entries one by one, which would interrupt every other core for each
  // page while other threads run.
  Unmap();
  const bool flushed = file_.IsOpen() && file_.SyncData();
  file_.Close();
  return flushed;
}

}  // namespace launcher::platform
