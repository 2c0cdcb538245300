#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/file.h"

// Files mapped into memory, for reading and for writing.
namespace launcher::platform {

// A file mapped into memory for reading: its pages are read in as they are
// touched and never copied into the program's own memory.
class MappedFile {
 public:
  MappedFile() = default;
  // A regular file; a closed object when it cannot be opened or mapped. An
  // empty file maps to an empty view.
  static MappedFile Open(std::u16string_view path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool IsOpen() const { return open_; }
  const std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

  // Lets the pages read so far go from the program's memory; they are read
  // in again (from the system's cache) when touched.
  void DropPages() const;

 private:
  // Unmaps the view (when there is one); the system's source does it.
  void Unmap();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool open_ = false;
};

// A new file of a given length mapped for writing, its blocks reserved on
// the disk first, so that no write into the mapping can meet a full disk.
class MappedOutput {
 public:
  MappedOutput() = default;
  // Creates (or empties) `path` with `size` bytes; a closed object, with
  // LastFileError() telling why, when the space cannot be had.
  static MappedOutput Create(std::u16string_view path, std::size_t size);
  ~MappedOutput();
  MappedOutput(MappedOutput&& other) noexcept;
  MappedOutput& operator=(MappedOutput&& other) noexcept;
  MappedOutput(const MappedOutput&) = delete;
  MappedOutput& operator=(const MappedOutput&) = delete;

  bool IsOpen() const { return file_.IsOpen(); }
  std::uint8_t* Data() { return data_; }
  std::size_t Size() const { return size_; }
  // Lets the pages of the first `length` bytes go from the program's memory:
  // what was written there stays in the file (and the system's cache) and is
  // read in again when touched. Keeps the memory a long output takes small.
  void DropPages(std::size_t length);
  // Writes the mapped pages to the disk and closes the file.
  [[nodiscard]] bool Finish();

 private:
  // Unmaps the view (when there is one); the system's source does it.
  void Unmap();

  File file_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace launcher::platform
