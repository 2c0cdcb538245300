#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/working_files.h"
#include "integrity/md5_digest.h"
#include "net/http_downloader.h"
#include "platform/clock.h"
#include "protocol/list_path.h"
#include "support/busy_section.h"
#include "support/logs.h"
#include "support/status_display.h"
#include "support/string_table.h"
#include "update/engine_state.h"

namespace launcher {

class DownloadManager;
class SignatureVerifier;

// What the worker asks of the program around it: the launcher window (or the
// terminal standing in for it) and the patcher program.
class WorkerHost {
 public:
  virtual ~WorkerHost() = default;
  // True while a patcher holds its process marker.
  virtual bool IsPatcherRunning() = 0;
  // Brings a running patcher's window to the front, when there is a display.
  virtual void RaisePatcherWindow() = 0;
  virtual void HideLauncherWindow() = 0;
  // Starts the patcher program; the result is not examined.
  virtual void StartPatcher(const std::u16string& program, std::u16string_view parameters,
                            std::u16string_view directory) = 0;
  // The worker's last act: the launcher window closes and the program ends.
  virtual void CloseLauncherWindow() = 0;
};

// Everything one update run works with. Created once at start-up and passed
// by reference; the values in `state`, the URLs and the list decoder's
// remembered directory live for the whole program run.
class UpdateContext {
 public:
  UpdateContext(StatusDisplay& display, Clock& clock, const StringTable& strings, LogFiles& logs,
                const SignatureVerifier& verifier, WorkerHost& host, RunMode mode,
                std::u16string defaultServerBase);
  ~UpdateContext();
  UpdateContext(const UpdateContext&) = delete;
  UpdateContext& operator=(const UpdateContext&) = delete;

  StatusDisplay& display;
  BusySection& busy;
  Clock& clock;
  const StringTable& strings;
  LogFiles& logs;
  const SignatureVerifier& verifier;
  WorkerHost& host;
  const RunMode mode;
  const std::u16string defaultServerBase;

  ListPathDecoder decoder;
  EngineState state;
  ServerUrls urls;
  std::int32_t pidNumber = 1;
  // The downloader's fixed values; tests shorten the time-outs.
  DownloadOptions downloadOptions;

  // The run's download manager, created by the normal update run or the full
  // check when it begins and kept until the program ends.
  DownloadManager& Downloads();
  void CreateDownloadManager();

  // Progress of a digest, shown on the lower bar.
  DigestProgress LowerBar() {
    return [this](std::int32_t percent) { display.SetLowerProgress(percent); };
  }

  // Decodes a list path and shows its file name on the second status line.
  ListPathStatus DecodeListPath(std::string& encoded, std::u16string& path);

  // Message helpers: every text is a string-table entry.
  const std::u16string& Text(int entry) const { return strings.Entry(entry); }
  void Show(int entry) { display.SetStatusText(Text(entry)); }
  void ShowSecond(int entry) { display.SetSecondStatusText(Text(entry)); }
  void ClearSecond() { display.SetSecondStatusText(u""); }
  // One update-log line holding the entry's text.
  void Log(int entry, bool rotate = false);
  // One update-log line: the entry's text directly followed by `path`.
  void LogWithPath(int entry, std::u16string_view path);
  void ShowAndLog(int entry) {
    Show(entry);
    Log(entry);
  }

 private:
  std::unique_ptr<DownloadManager> downloads_;
};

}  // namespace launcher
