// What the writes of a step came to: the first that failed for lack of space or permission.
#pragma once

#include "platform/file.h"

namespace launcher {

// The first write that failed for lack of space or permission, of a step or
// of everything a caller combined; none while every such write worked. Each
// operation that writes to the installation returns one, and its caller adds
// it to its own, up to where the run's last message is chosen. Other
// failures (kOther) say nothing of the installation and are not kept.
class WriteOutcome {
 public:
  WriteOutcome() = default;
  static WriteOutcome Of(platform::FileError error) {
    WriteOutcome outcome;
    outcome.Add(error);
    return outcome;
  }

  // The first failure stays the one named.
  WriteOutcome& Add(platform::FileError error) {
    if (error_ == platform::FileError::kNone && error != platform::FileError::kOther) {
      error_ = error;
    }
    return *this;
  }
  WriteOutcome& Add(WriteOutcome other) { return Add(other.error_); }

  bool Failed() const { return error_ != platform::FileError::kNone; }
  platform::FileError Error() const { return error_; }

 private:
  platform::FileError error_ = platform::FileError::kNone;
};

// How a stage of a run ended: whether it ran to its end, and what the run
// could not write up to then.
struct StageResult {
  bool done = false;
  WriteOutcome writes;
};

}  // namespace launcher
