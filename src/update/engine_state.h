#pragma once

#include <cstdint>

namespace launcher {

// Per-run values of the update engine, shared by its steps through one object
// (never globals). All live for the whole program run and are touched only by
// the update worker thread, so they need no lock.
struct EngineState {
  // --- The current packed-file transfer (written by the transfer callbacks).

  // Size of the file being transferred: Content-Length from notice 1, or, for
  // a transfer resumed after a restart, the size read back from "ustate.sw".
  // 0 when unknown.
  std::int32_t fileSize = 0;
  // Offset the next attempt resumes from: the downloader's `position` at the
  // last progress notice. The retry loops reset it to 0 when they restart a
  // file from its beginning.
  std::int32_t resumeOffset = 0;
  // Set by notice 3 (no download error came), cleared by notice 4. The retry
  // loops clear it before each download and read it right after.
  bool transferComplete = false;

  // --- Read by OnUpdateTransfer for the update state file.

  // The server's version number (the version this run installs).
  std::int32_t serverVersion = 0;
  // Entries of the increment list finished by the download pass.
  std::int32_t entriesFinished = 0;

  // --- Set by the version check and the incremental update.

  // The installed version read from "version.sw".
  std::int32_t localVersion = 0;
  // Entries of the increment list, comments and the signature not counted.
  std::int32_t entryCount = 0;
};

}  // namespace launcher
