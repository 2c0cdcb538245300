// Everything one update run works with, and what it asks of the program around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "integrity/md5_digest.h"
#include "net/http_downloader.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "protocol/list_path.h"
#include "protocol/server_layout.h"
#include "support/busy_section.h"
#include "support/logs.h"
#include "support/messages.h"
#include "support/status_display.h"
#include "support/string_table.h"
#include "update/engine_state.h"
#include "update/installation.h"
#include "update/run_mode.h"
#include "update/server_fallback.h"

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
  // Starts the patcher program; false when it could not be started.
  virtual bool StartPatcher(const std::u16string& program, std::u16string_view parameters,
                            std::u16string_view directory) = 0;
  // The worker's last act: the launcher window closes and the program ends.
  virtual void CloseLauncherWindow() = 0;
};

// How a run uses the network.
struct RunSettings {
  // Transfers at once. With more than one, the packed files the passes will
  // need are fetched ahead of them, in parallel; 1 fetches one file after
  // another as the passes reach them.
  std::int32_t maxConnections = 6;
  static constexpr std::int32_t kMostConnections = 16;
  // Bytes fetched ahead and not yet used, at most: packed files, deltas and
  // their results, on disk or mapped (the entry being handled may go past it
  // by its own file).
  std::uint64_t maxBytesAhead = 256ull * 1024 * 1024;
  // A transfer the run can do without (a delta, a packed file fetched ahead
  // of need) that receives nothing for this long is given up, and its entry
  // fetches its packed file itself: a delta saves time only when it comes
  // quickly, and a stalled server must not hold the slots of the rest.
  std::uint32_t optionalStallMilliseconds = 3000;
};

// Everything one update run works with, for one installation. Created once at
// start-up and passed by reference; the version numbers, the URLs and the list
// decoder's remembered directory live for the whole program run.
class UpdateContext {
 public:
  UpdateContext(InstallationPaths paths, StatusDisplay& display, Clock& clock,
                const StringTable& strings, LogFiles& logs, const SignatureVerifier& verifier,
                WorkerHost& host, RunMode mode, std::u16string defaultServerBase);
  ~UpdateContext();
  UpdateContext(const UpdateContext&) = delete;
  UpdateContext& operator=(const UpdateContext&) = delete;

  const InstallationPaths paths;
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
  // The URLs of the server in use; `servers` moves them from one server to
  // the next.
  ServerUrls urls;
  UpdateServers servers;
  std::int32_t pidNumber = 1;
  RunSettings settings;
  // Set by the program (from its environment) over what "update.cfg" says.
  std::optional<std::int32_t> maxConnectionsOverride;
  // The downloader's fixed values; tests shorten the time-outs.
  DownloadOptions downloadOptions;
  // Set once a delta did not come within the stall bound: the server's
  // deltas would cost as much each time, so the run asks for no more.
  std::atomic<bool> deltasStalled{false};

  // The run's download manager, created by the normal update run or the full
  // check when it begins and kept until the program ends.
  DownloadManager& Downloads();
  void CreateDownloadManager();
  bool HasDownloadManager() const { return downloads_ != nullptr; }

  // Progress of a digest, shown on the lower bar.
  DigestProgress LowerBar() {
    return [this](std::int32_t percent) { display.SetLowerProgress(percent); };
  }
  // Shows a decoded list entry's file name on the second status line.
  void ShowFileName(std::u16string_view name) {
    if (!name.empty()) {
      display.SetSecondStatusText(name);
    }
  }

  // Why the engine's last request failed (UTF-8, in words): the transport's
  // reason, or a download error of a request that has no log line of its own
  // for it. Empty clears it, as a request that got an answer does. The line
  // that reports the failure carries it.
  void NoteFailureReason(std::string_view reason) { failureReason_ = reason; }
  const std::string& FailureReason() const { return failureReason_; }
  // The status of the answer that refused the engine's last request; 0 when
  // it was not refused. Only the lines naming a server the run leaves say it.
  void NoteRefusal(std::int32_t status) { refusal_ = status; }
  std::int32_t Refusal() const { return refusal_; }
  // Shows `message` and logs it followed by the noted reason, when there is
  // one: "<text> (<reason>)". The status line shows the text alone.
  void ShowAndLogFailure(Message message);
  void LogFailure(Message message);

  // Message helpers: every text is a string-table entry.
  const std::u16string& Text(Message message) const { return strings.Entry(message); }
  void Show(Message message) { display.SetStatusText(Text(message)); }
  void ShowSecond(Message message) { display.SetSecondStatusText(Text(message)); }
  void ClearSecond() { display.SetSecondStatusText(u""); }
  // One update-log line holding the entry's text.
  void Log(Message message, bool rotate = false);
  // One update-log line: the entry's text directly followed by `path`.
  void LogWithPath(Message message, std::u16string_view path);
  // One update-log line with a text that is not one of the installation's
  // messages (what an unexpected failure said).
  void LogText(std::u16string_view text);
  void ShowAndLog(Message message) {
    Show(message);
    Log(message);
  }

 private:
  std::unique_ptr<DownloadManager> downloads_;
  std::string failureReason_;
  std::int32_t refusal_ = 0;
};

}  // namespace launcher
