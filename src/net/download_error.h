// The download errors a download can end with, and the exception that carries one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace launcher::PATCH {

// The download errors the downloader raises inside a download and turns into
// final state 4. The values travel to the transfer callbacks in `errorCode`
// and name their log messages; 5 and 6 are never raised by the downloader.
enum Error_code : std::int32_t {
  kBadUrl = 1,         // the URL cannot be split into server, port and object
  kNoLocation = 2,     // a redirect answer carries no Location header
  kPastSizeLimit = 3,  // the body would run past the local file's size limit
  kLocalFile = 4,      // the local file cannot be created, opened or written
  kOther = 7,          // any other failure inside the download
};

}  // namespace launcher::PATCH

namespace launcher {

// Thrown inside a download for a PATCH::Error_code; the download catches it
// and ends in final state 4 with the code.
class DownloadError : public std::runtime_error {
 public:
  explicit DownloadError(PATCH::Error_code code);
  PATCH::Error_code Code() const { return code_; }

 private:
  PATCH::Error_code code_;
};

// What a download error means, in words (UTF-8), for the log line of a
// request that has no message of its own for it.
std::string DownloadErrorReason(PATCH::Error_code code);

}  // namespace launcher
