#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

// The stream the text displays write to.
namespace launcher::platform {

// A stream the text displays write to: the program's standard output, or in
// tests any open descriptor (the writing end of a pipe; a HANDLE on Windows).
// Not owned: standard output is not the program's to close. On Windows a
// console gets the text as UTF-16 (WriteConsoleW), anything else the bytes.
class OutputStream {
 public:
  static OutputStream StandardOutput();
  // The stream under a C stdio stream (stderr, say).
  static OutputStream Of(std::FILE* stream);
  explicit OutputStream(std::intptr_t descriptor) : descriptor_(descriptor) {}

  bool IsTerminal() const;
  // The terminal's width in columns; nothing when the stream is no terminal
  // or the terminal does not tell.
  std::optional<int> TerminalColumns() const;

  // Writes all of `bytes`, waiting as long as the reader makes it wait. False
  // when the stream fails (its reader has gone); a broken pipe never ends the
  // program.
  [[nodiscard]] bool WriteAll(std::string_view bytes) const;

  // Writes what the stream takes within `timeout` and never waits longer;
  // the number of bytes written. Stops at an error.
  std::size_t WriteWithin(std::string_view bytes, std::chrono::milliseconds timeout) const;

 private:
  std::intptr_t descriptor_;
};

// Once the launcher window shows the run: a console window the system made for
// this program alone (a player started it from the desktop, not from a command
// prompt) is let go, so that only the launcher window is seen. A console shared
// with the program that started this one stays. Nothing on POSIX.
void ReleaseOwnConsole();

}  // namespace launcher::platform
