// patch-publish's console: its results, its problems and its progress line.
#include "publish/console.h"

#include <cstdio>

#include "platform/output_stream.h"

namespace launcher::publish {

namespace {

// Clock ticks between shown progress lines: 100 on a terminal, 5000 otherwise.
constexpr std::uint32_t kTerminalInterval = 100;
constexpr std::uint32_t kLogInterval = 5000;

void WriteLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

Console::Console(std::FILE* out, std::FILE* err, Clock& clock)
    : out_(out),
      err_(err),
      clock_(clock),
      terminal_(platform::OutputStream::Of(err).IsTerminal()) {}

// Say and Problem first erase a shown progress line, so their output does not follow a partial
// line.
void Console::Say(std::string_view line) {
  EndProgress();
  WriteLine(out_, line);
}

void Console::Problem(std::string_view line) {
  EndProgress();
  WriteLine(err_, line);
}

void Console::Progress(std::string_view text) {
  const std::uint32_t now = clock_.TickCount();
  const std::uint32_t interval = terminal_ ? kTerminalInterval : kLogInterval;
  // The first progress call is always shown.
  if (anyProgress_ && TicksBetween(lastProgress_, now) < interval) {
    return;
  }
  anyProgress_ = true;
  lastProgress_ = now;
  if (terminal_) {
    // "\r\033[K" returns to the start of the line and erases it. The text is then written without
    // a newline, so the next call overwrites it.
    std::fputs("\r\033[K", err_);
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fflush(err_);
    progressShown_ = true;
  } else {
    // Off a terminal, each shown progress is a whole line. `progressShown_` stays false, so
    // EndProgress does nothing.
    WriteLine(err_, text);
  }
}

void Console::EndProgress() {
  if (progressShown_) {
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
    progressShown_ = false;
  }
}

}  // namespace launcher::publish
