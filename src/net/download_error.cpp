// The download errors a download can end with, and the exception that carries one.
#include "net/download_error.h"

namespace launcher {

DownloadError::DownloadError(PATCH::Error_code code)
    : std::runtime_error("download error " + std::to_string(static_cast<int>(code))), code_(code) {}

std::string DownloadErrorReason(PATCH::Error_code code) {
  switch (code) {
    case PATCH::kBadUrl:
      return "the address cannot be split into server, port and path";
    case PATCH::kNoLocation:
      return "a redirect without a target";
    case PATCH::kPastSizeLimit:
      return "the answer does not fit the local file";
    case PATCH::kLocalFile:
      return "the local file cannot be written";
    case PATCH::kOther:
      break;
  }
  return "unexpected failure";
}

}  // namespace launcher
