// The executable's path and the working directory on POSIX systems.
#include "platform/executable_dir.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "platform/file_ops.h"
#include "platform/posix/native_path.h"
#include "text/text.h"

namespace launcher::platform {

std::u16string ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  // readlink adds no NUL and cuts a long target short without saying so, so a length that fills
  // the whole buffer counts as failure, like an error, and both give the empty path.
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return {};
  }
  buffer.resize(static_cast<std::size_t>(length));
  return Utf8ToUtf16(buffer);
}

bool ChangeWorkingDirectory(std::u16string_view path) {
  return ::chdir(NativePath(path).c_str()) == 0;
}

std::u16string WorkingDirectory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    return {};
  }
  // getcwd ends the path with a NUL inside the PATH_MAX buffer, so the zeros after it are cut off
  // here.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return Utf8ToUtf16(buffer);
}

std::u16string AbsolutePath(std::u16string_view path) {
  if (!path.empty() && path.front() == u'/') {
    return std::u16string(path);
  }
  // A relative path is joined to the working directory as it stands, without resolving "." or
  // "..": "a/../b" with "/home" gives "/home/a/../b".
  return WorkingDirectory() + u"/" + std::u16string(path);
}

bool SetWorkingDirectoryToExecutable() {
  const std::u16string executable = ExecutablePath();
  if (executable.empty()) {
    return false;
  }
  std::u16string directory = DirectoryOfPath(executable);
  if (directory.empty()) {
    directory.assign(1, u'/');  // the executable sits in the root directory
  }
  return ChangeWorkingDirectory(directory);
}

}  // namespace launcher::platform
