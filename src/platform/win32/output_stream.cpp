// The text displays' output stream on Windows.
#include "platform/output_stream.h"

#include <io.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32/wide.h"
#include "text/text.h"

namespace launcher::platform {

namespace {

HANDLE H(std::intptr_t handle) {
  return win32::ToHandle(handle);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

// A console shows UTF-16 text, whatever its code page, and takes the
// terminal view's escape sequences once asked to.
bool WriteConsoleText(HANDLE console, std::string_view bytes) {
  static std::once_flag sequencesOn;
  std::call_once(sequencesOn, [console] {
    DWORD mode = 0;
    if (::GetConsoleMode(console, &mode) != 0) {
      ::SetConsoleMode(console,
                       mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  });
  std::u16string text = Utf8ToUtf16(bytes);
  std::u16string_view left = text;
  while (!left.empty()) {
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(left.size(), 8192));
    if (::WriteConsoleW(console, left.data(), ask, &put, nullptr) == 0 || put == 0) {
      return false;
    }
    left.remove_prefix(put);
  }
  return true;
}

bool WriteBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (::WriteFile(handle, bytes.data(), ask, &put, nullptr) == 0) {
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

// One timed write: the bytes go to the stream on a thread of their own, in
// pieces, while the caller waits no longer than it may. A write the reader
// holds up stays with that thread, which ends with the process.
struct TimedWrite {
  std::mutex mutex;
  std::condition_variable progressed;
  std::size_t written = 0;
  bool done = false;
};

}  // namespace

OutputStream OutputStream::StandardOutput() {
  return OutputStream(reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE)));
}

OutputStream OutputStream::Of(std::FILE* stream) {
  return OutputStream(::_get_osfhandle(::_fileno(stream)));
}

bool OutputStream::IsTerminal() const {
  return IsConsole(H(descriptor_));
}

std::optional<int> OutputStream::TerminalColumns() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(H(descriptor_), &info) == 0) {
    return std::nullopt;
  }
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? std::optional<int>(columns) : std::nullopt;
}

bool OutputStream::WriteAll(std::string_view bytes) const {
  const HANDLE handle = H(descriptor_);
  return IsConsole(handle) ? WriteConsoleText(handle, bytes) : WriteBytes(handle, bytes);
}

std::size_t OutputStream::WriteWithin(std::string_view bytes,
                                      std::chrono::milliseconds timeout) const {
  if (bytes.empty()) {
    return 0;
  }
  constexpr std::size_t kPiece = 4096;
  auto shared = std::make_shared<TimedWrite>();
  const OutputStream stream = *this;
  try {
    std::thread([shared, stream, text = std::string(bytes)] {
      std::string_view left = text;
      while (!left.empty()) {
        const std::string_view piece = left.substr(0, kPiece);
        if (!stream.WriteAll(piece)) {
          break;
        }
        left.remove_prefix(piece.size());
        const std::lock_guard lock(shared->mutex);
        shared->written += piece.size();
        shared->progressed.notify_all();
      }
      const std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->progressed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return 0;  // no thread: nothing is written rather than waiting unbounded
  }
  std::unique_lock lock(shared->mutex);
  shared->progressed.wait_for(lock, timeout, [&] { return shared->done; });
  return shared->written;
}

void ReleaseOwnConsole() {
  DWORD processes[2] = {};
  if (::GetConsoleWindow() != nullptr && ::GetConsoleProcessList(processes, 2) == 1) {
    ::FreeConsole();
  }
}

}  // namespace launcher::platform
