// How one download stands or ended, as a value its caller keeps.
#pragma once

#include <cstdint>
#include <string>

#include "net/download_error.h"
#include "platform/file.h"

namespace launcher {

// Final states of a download (DownloadResult::State()).
enum DownloadState : std::int32_t {
  kStateRunning = 0,
  kStateComplete = 3,  // the body was received to its end and written
  kStateFailed = 4,    // a PATCH::Error_code (or an unexpected failure, code 7) ended it
  kStateRefused = 5,   // the server refused (a status above 206) or the transport failed
};

// How a download stands: running, as notices 1 and 2 see it, or ended, as
// notices 3 and 4 see it and Run returns it. Every number has one meaning:
// the design's download error code is kept apart from the transport's own
// numbers (the HTTP status of a refusal, libcurl's error number of a
// transport failure), and each is 0 where it does not apply.
//
// `Position()` is where the local file's received data ends (what the last
// notice 2 reported can be up to 8192 bytes behind it); after a resume that
// cannot continue where it asked to (a 206 answer for another offset), it is
// 0, so that the next attempt starts from the beginning.
class DownloadResult {
 public:
  // Running, at byte 0 of a file of unknown length.
  DownloadResult() = default;

  // A download under way: received data end at `position`; `contentLength`
  // is the Content-Length of a fresh download (0 when absent or resumed).
  static DownloadResult Running(std::int32_t position, std::int32_t contentLength);
  // Final state 3: the body was received to its end and written.
  static DownloadResult Complete(std::int32_t position, std::int32_t contentLength);
  // Final state 4: the download error `code`; `fileError` says why the local
  // file could not be written (code 4 only), `reason` what the error means.
  static DownloadResult Failed(PATCH::Error_code code, std::int32_t position,
                               std::int32_t contentLength,
                               platform::FileError fileError = platform::FileError::kNone,
                               std::string reason = {});
  // Final state 5: the server answered with `httpStatus` (above 206).
  static DownloadResult Refused(std::int32_t httpStatus, std::int32_t position,
                                std::int32_t contentLength);
  // Final state 5: the server was not reached or its answer broke off;
  // `clientError` is libcurl's error number, `reason` its account in words
  // (UTF-8), `stalled` tells that nothing arrived for the time-out.
  static DownloadResult TransportFailure(std::int32_t clientError, std::string reason,
                                         std::int32_t position, std::int32_t contentLength,
                                         bool stalled = false);

  // The same ending, told of a part of the transfer: one file of a range
  // that carries several, which stands at `position` of its `contentLength`.
  DownloadResult ForPart(std::int32_t position, std::int32_t contentLength) const {
    DownloadResult part = *this;
    part.position_ = position;
    part.contentLength_ = contentLength;
    return part;
  }

  // kStateRunning, kStateComplete, kStateFailed or kStateRefused.
  std::int32_t State() const { return state_; }
  // The download error (a PATCH::Error_code value) of final state 4.
  std::int32_t ErrorCode() const { return errorCode_; }
  // The status of the answer that refused the download.
  std::int32_t HttpStatus() const { return httpStatus_; }
  // libcurl's error number (a CURLcode) of a transport failure.
  std::int32_t ClientError() const { return clientError_; }
  std::int32_t Position() const { return position_; }
  std::int32_t ContentLength() const { return contentLength_; }
  // Why the local file could not be written, with error code 4.
  platform::FileError FileError() const { return fileError_; }
  // Why the download failed, in words (UTF-8): libcurl's account of a
  // transport failure (a certificate it does not trust, a refused connection,
  // a name that does not resolve, a time-out) or what a download error means.
  // Empty when the body ended or the server refused (its status says why).
  const std::string& Reason() const { return reason_; }
  // Nothing arrived for the download's time-out: the server (or the way to
  // it) stalled.
  bool Stalled() const { return stalled_; }

  // No download error came (notice 3): the body ended, or the server refused,
  // or the connection failed. Only the local file's digest tells whether it
  // is whole.
  bool EndedWithoutDownloadError() const { return state_ != kStateFailed; }
  // The server was not reached, or its answer broke off: no status code
  // says why.
  bool TransportFailed() const { return transportFailed_; }

 private:
  DownloadResult(std::int32_t state, std::int32_t position, std::int32_t contentLength)
      : state_(state), position_(position), contentLength_(contentLength) {}

  std::int32_t state_ = kStateRunning;
  std::int32_t errorCode_ = 0;
  std::int32_t httpStatus_ = 0;
  std::int32_t clientError_ = 0;
  std::int32_t position_ = 0;
  std::int32_t contentLength_ = 0;
  platform::FileError fileError_ = platform::FileError::kNone;
  std::string reason_;
  bool stalled_ = false;
  bool transportFailed_ = false;
};

}  // namespace launcher
