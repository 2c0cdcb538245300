// Small files fetched from the server without progress notices, several at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/download_result.h"
#include "platform/file.h"
#include "protocol/server_layout.h"

namespace launcher {

class UpdateContext;

// The status of an answer that refused a request (above 206); 0 when the
// request did not end so.
std::int32_t RefusedStatus(const DownloadResult& result);

// Why a request failed, in words: `reason` (the transport's), or else the
// status of a refusing answer ("HTTP 503"); empty when neither says.
std::string FailureAccount(std::string_view reason, std::int32_t refusedStatus);

// A small file fetched without progress notices, and why its local copy
// could not be written (kNone when nothing failed).
struct SmallFile {
  std::u16string url;
  std::u16string localPath;
  platform::FileError writeError = platform::FileError::kNone;
  // Why the request failed, in words, when a transport failure ended it.
  std::string failureReason = {};
  // The status of an answer that refused the request (above 206); 0 otherwise.
  std::int32_t refusedStatus = 0;
  bool fetched = false;

  // Why the request failed, in words: the transport's reason, or the status
  // that refused it; empty when it did not fail.
  std::string Account() const { return FailureAccount(failureReason, refusedStatus); }
};

// What a caller watches of small files fetched on other threads.
struct FetchWatch {
  // Ends the transfers early once true; the stop request when none is given.
  const std::atomic<bool>* cancel = nullptr;
  // Turns true once a connection to the server is up.
  std::atomic<bool>* connected = nullptr;
};

// Fetches the files at once, each on a connection of its own, when the run
// may use more than one (one after another, in order, otherwise), and returns
// when every one has ended. Their write failures are left for the caller to
// note, in the order in which it reads the files.
void FetchAtOnce(UpdateContext& context, std::span<SmallFile> files, FetchWatch watch = {});

// The server's pid number and version number, fetched at once (they do not
// depend on each other) when the run may use more than one connection. With
// one, only the pid is fetched here, and the version when it is taken.
struct PidAndVersion {
  SmallFile pid;
  SmallFile version;
};
// From the server of `urls`, into the given local copies.
PidAndVersion FetchPidAndVersion(UpdateContext& context, const ServerUrls& urls,
                                 std::u16string pidCopy, std::u16string versionCopy,
                                 FetchWatch watch = {});

}  // namespace launcher
