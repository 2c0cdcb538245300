#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/clock.h"

// patch-publish's console: its results, its problems and its progress line.
namespace launcher::publish {

// The tool's output: results on one stream, problems and a progress line on
// the other. On a terminal the progress line is rewritten in place at most ten
// times a second; elsewhere a progress line is printed at most every 5 s.
class Console {
 public:
  Console(std::FILE* out, std::FILE* err, Clock& clock);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Say(std::string_view line);
  void Problem(std::string_view line);
  void Progress(std::string_view text);
  // Clears the progress line (terminal) before other output.
  void EndProgress();

  Clock& GetClock() { return clock_; }

 private:
  std::FILE* out_;
  std::FILE* err_;
  Clock& clock_;
  bool terminal_;
  bool progressShown_ = false;
  bool anyProgress_ = false;
  std::uint32_t lastProgress_ = 0;
};

}  // namespace launcher::publish
