#include "update/update_context.h"

#include "net/download_manager.h"

namespace launcher {

UpdateContext::UpdateContext(StatusDisplay& display_, Clock& clock_, const StringTable& strings_,
                             LogFiles& logs_, const SignatureVerifier& verifier_, WorkerHost& host_,
                             RunMode mode_, std::u16string defaultServerBase_)
    : display(display_),
      busy(display_.Busy()),
      clock(clock_),
      strings(strings_),
      logs(logs_),
      verifier(verifier_),
      host(host_),
      mode(mode_),
      defaultServerBase(std::move(defaultServerBase_)),
      urls(ServerUrls::FromBase(defaultServerBase)) {}

UpdateContext::~UpdateContext() = default;

void UpdateContext::CreateDownloadManager() {
  downloads_ = std::make_unique<DownloadManager>(clock, downloadOptions);
}

DownloadManager& UpdateContext::Downloads() {
  if (!downloads_) {
    CreateDownloadManager();
  }
  return *downloads_;
}

ListPathStatus UpdateContext::DecodeListPath(std::string& encoded, std::u16string& path) {
  const ListPathStatus status = decoder.DecodeListPath(encoded, path);
  if (!decoder.FileName().empty()) {
    display.SetSecondStatusText(decoder.FileName());
  }
  return status;
}

void UpdateContext::Log(int entry, bool rotate) {
  logs.WriteUpdateLog(Text(entry), rotate);
  logs.WriteUpdateLog(std::nullopt);
}

void UpdateContext::LogWithPath(int entry, std::u16string_view path) {
  logs.WriteUpdateLog(Text(entry));
  logs.WriteUpdateLog(path);
  logs.WriteUpdateLog(std::nullopt);
}

}  // namespace launcher
