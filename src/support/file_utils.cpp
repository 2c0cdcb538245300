// The engine's file helpers: a file's size, forced deletion, and directory
// levels made and removed.
#include "support/file_utils.h"

#include <algorithm>

#include "platform/file.h"
#include "platform/file_ops.h"

namespace launcher {

namespace {

// Index of the last "/" or "\" in [1, length), or 0 when there is none.
std::size_t LastSeparator(std::u16string_view path, std::size_t length) {
  for (std::size_t i = length; i-- > 1;) {
    if (path[i] == u'/' || path[i] == u'\\') {
      return i;
    }
  }
  return 0;
}

}  // namespace

std::int32_t FileSizeOf(std::u16string_view path) {
  // Never blocks on a FIFO in the file's place.
  const platform::File file = platform::File::OpenRegularForReading(path);
  const auto size = file.Size();
  if (!size) {
    return -1;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*size));
}

bool DeleteFileForced(std::u16string_view path) {
  platform::SetFileAttributesNormal(path);
  return platform::RemoveFile(path);
}

void MakeDirectories(std::u16string_view path, std::size_t length) {
  length = std::min(length, path.size());
  const std::size_t separator = LastSeparator(path, length);
  if (separator == 0) {
    return;
  }
  MakeDirectories(path, separator);
  (void)platform::MakeDirectory(path.substr(0, separator));
}

void RemoveDirectories(std::u16string_view path, std::size_t length) {
  length = std::min(length, path.size());
  const std::size_t separator = LastSeparator(path, length);
  if (separator == 0) {
    return;
  }
  (void)platform::RemoveEmptyDirectory(path.substr(0, separator));
  RemoveDirectories(path, separator);
}

}  // namespace launcher
