#pragma once

#include <chrono>
#include <string>

#include "platform/output_stream.h"
#include "platform/unique_fd.h"

namespace launcher::testing {

// A pipe of two pages that the test reads at will; its writing end is the
// stream under test and can be filled first, so that every write waits.
class TestPipe {
 public:
  TestPipe();
  platform::OutputStream Stream() const { return platform::OutputStream(write_.Get()); }
  int WriteEnd() const { return write_.Get(); }
  // Fills the pipe; returns the number of bytes it took.
  std::size_t Fill();
  // Reads until the text read so far ends with `tail`, or gives up after
  // `limit` (a hang check); returns what was read.
  std::string ReadUntil(const std::string& tail,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads what is there now, without waiting.
  std::string ReadAvailable();
  void CloseReadEnd() { read_.Reset(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace launcher::testing
