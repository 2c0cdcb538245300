// Everything one update run works with, and what it asks of the program around it.
#include "update/update_context.h"

#include "net/download_manager.h"
#include "text/text.h"

namespace launcher {

UpdateContext::UpdateContext(InstallationPaths paths_, StatusDisplay& display_, Clock& clock_,
                             const StringTable& strings_, LogFiles& logs_,
                             const SignatureVerifier& verifier_, WorkerHost& host_, RunMode mode_,
                             std::u16string defaultServerBase_)
    : paths(std::move(paths_)),
      display(display_),
      busy(display_.Busy()),
      clock(clock_),
      strings(strings_),
      logs(logs_),
      verifier(verifier_),
      host(host_),
      mode(mode_),
      defaultServerBase(std::move(defaultServerBase_)),
      urls(ServerUrls::FromBase(defaultServerBase)) {}

UpdateContext::~UpdateContext() {
  // Requests of servers that lost a race still use the download manager.
  servers.EndRequests();
}

void UpdateContext::CreateDownloadManager() {
  // Nothing of an earlier run may still use the manager that goes.
  servers.EndRequests();
  downloads_ = std::make_unique<DownloadManager>(clock, downloadOptions);
}

DownloadManager& UpdateContext::Downloads() {
  if (!downloads_) {
    CreateDownloadManager();
  }
  return *downloads_;
}

void UpdateContext::Log(Message message, bool rotate) {
  logs.WriteUpdateLog(Text(message), rotate);
  logs.WriteUpdateLog(std::nullopt);
}

void UpdateContext::LogWithPath(Message message, std::u16string_view path) {
  logs.WriteUpdateLog(Text(message));
  logs.WriteUpdateLog(path);
  logs.WriteUpdateLog(std::nullopt);
}

void UpdateContext::LogFailure(Message message) {
  logs.WriteUpdateLog(Text(message));
  if (!failureReason_.empty()) {
    logs.WriteUpdateLog(u" (" + Utf8ToUtf16(failureReason_) + u")");
  }
  logs.WriteUpdateLog(std::nullopt);
}

void UpdateContext::ShowAndLogFailure(Message message) {
  Show(message);
  LogFailure(message);
}

void UpdateContext::LogText(std::u16string_view text) {
  logs.WriteUpdateLog(text);
  logs.WriteUpdateLog(std::nullopt);
}

}  // namespace launcher
