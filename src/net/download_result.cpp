// The ways a download can stand or end, each with the numbers that belong to it.
#include "net/download_result.h"

#include <utility>

namespace launcher {

// The private constructor leaves every code at 0 and the reason empty; each factory below fills
// only the fields of its own ending.
DownloadResult DownloadResult::Running(std::int32_t position, std::int32_t contentLength) {
  return DownloadResult(kStateRunning, position, contentLength);
}

DownloadResult DownloadResult::Complete(std::int32_t position, std::int32_t contentLength) {
  return DownloadResult(kStateComplete, position, contentLength);
}

// Only a failure carries a download error code; its HTTP status and client error stay 0, so each
// number keeps one meaning.
DownloadResult DownloadResult::Failed(PATCH::Error_code code, std::int32_t position,
                                      std::int32_t contentLength, platform::FileError fileError,
                                      std::string reason) {
  DownloadResult result(kStateFailed, position, contentLength);
  result.errorCode_ = code;
  result.fileError_ = fileError;
  result.reason_ = std::move(reason);
  return result;
}

// A refusal keeps its reason empty and its client error 0: the status alone says why.
DownloadResult DownloadResult::Refused(std::int32_t httpStatus, std::int32_t position,
                                       std::int32_t contentLength) {
  DownloadResult result(kStateRefused, position, contentLength);
  result.httpStatus_ = httpStatus;
  return result;
}

DownloadResult DownloadResult::TransportFailure(std::int32_t clientError, std::string reason,
                                                std::int32_t position, std::int32_t contentLength,
                                                bool stalled) {
  // A transport failure ends in the same final state 5 as a refusal; TransportFailed() tells them
  // apart, and HttpStatus() stays 0 since no status arrived.
  DownloadResult result(kStateRefused, position, contentLength);
  result.clientError_ = clientError;
  result.transportFailed_ = true;
  result.reason_ = std::move(reason);
  result.stalled_ = stalled;
  return result;
}

}  // namespace launcher
