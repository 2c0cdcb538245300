// The libcurl easy handle of one download, with the options every download sets on it.
#include "net/curl_session.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "net/system_proxies.h"

namespace launcher {

namespace {

constexpr std::string_view kAgentName = "LiveUpdate Application";
constexpr long kReceiveBufferBytes = 256 * 1024;

}  // namespace

TransportFailure::TransportFailure(CURLcode code, const std::string& reason)
    : std::runtime_error(reason.empty() ? curl_easy_strerror(code) : reason),
      code_(static_cast<std::int32_t>(code)) {}

// Plain functions for libcurl; each hands the call to the session's events.
// Nothing may unwind through libcurl: a failure is kept in `failure_`, the
// exchange is ended, and Perform raises it again once curl_easy_perform has
// returned.
struct CurlCallbacks {
  static std::size_t Header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* s = static_cast<CurlSession*>(self);
    try {
      return s->events_.OnHeaderLine(data, size * count);
    } catch (...) {
      s->failure_ = std::current_exception();
      return 0;
    }
  }
  static std::size_t Body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* s = static_cast<CurlSession*>(self);
    try {
      return s->events_.OnBodyData(data, size * count);
    } catch (...) {
      s->failure_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  static int Progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    auto* s = static_cast<CurlSession*>(self);
    try {
      return s->events_.OnProgress(downloaded);
    } catch (...) {
      s->failure_ = std::current_exception();
      return 1;
    }
  }
  // A new connection: a socket the supply has ready for that address, else a
  // new one. Nothing here may fail by exception.
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* s = static_cast<CurlSession*>(self);
    s->suppliedSocket_ = CURL_SOCKET_BAD;
    if (purpose == CURLSOCKTYPE_IPCXN && address->socktype == SOCK_STREAM) {
      if (const auto peer = platform::SocketAddress::From(&address->addr, address->addrlen)) {
        try {
          s->suppliedSocket_ = s->sockets_->Take(*peer);
        } catch (...) {
          s->suppliedSocket_ = CURL_SOCKET_BAD;
        }
        if (s->suppliedSocket_ != CURL_SOCKET_BAD) {
          return s->suppliedSocket_;
        }
      }
    }
    platform::UniqueSocket socket =
        platform::OpenSocket(address->family, address->socktype, address->protocol);
    return socket.Valid() ? socket.Release() : CURL_SOCKET_BAD;
  }
  // A supplied socket is connected already: libcurl skips its connect.
  static int SocketOptions(void* self, curl_socket_t socket, curlsocktype) {
    const auto* s = static_cast<const CurlSession*>(self);
    return socket == s->suppliedSocket_ ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
  }
  static int Prereq(void* self, char*, char*, int, int) {
    auto* s = static_cast<CurlSession*>(self);
    try {
      s->events_.OnConnected();
      return CURL_PREREQFUNC_OK;
    } catch (...) {
      s->failure_ = std::current_exception();
      return CURL_PREREQFUNC_ABORT;
    }
  }
};

CurlSession::CurlSession(void* easy, const DownloadOptions& options, SessionEvents& events)
    : sockets_(options.sockets),
      proxies_(options.proxies),
      multiplexer_(options.multiplexer != nullptr && options.multiplexer->Ready()
                       ? options.multiplexer
                       : nullptr),
      events_(events) {
  if (easy != nullptr) {
    // Every option of the last download goes; its connection stays.
    easy_ = static_cast<CURL*>(easy);
    curl_easy_reset(easy_);
  } else {
    owned_.reset(curl_easy_init());
    easy_ = owned_.get();
  }
  if (easy_ == nullptr) {
    setupError_ = CURLE_FAILED_INIT;
    return;
  }
  void* const self = this;
  Set(CURLOPT_USERAGENT, kAgentName.data());
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_ERRORBUFFER, errorText_);
  Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMilliseconds));
  // HTTP/1.1, so the connection outlives the request; HTTP/2 where a TLS
  // server offers it.
  Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  Set(CURLOPT_FOLLOWLOCATION, 0L);
  // Large deliveries let whole runs of reads reach the disk in one write.
  Set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  Set(CURLOPT_PROTOCOLS_STR, "http,https");
  Set(CURLOPT_HEADERFUNCTION, &CurlCallbacks::Header);
  Set(CURLOPT_HEADERDATA, self);
  Set(CURLOPT_WRITEFUNCTION, &CurlCallbacks::Body);
  Set(CURLOPT_WRITEDATA, self);
  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, &CurlCallbacks::Progress);
  Set(CURLOPT_XFERINFODATA, self);
  Set(CURLOPT_PREREQFUNCTION, &CurlCallbacks::Prereq);
  Set(CURLOPT_PREREQDATA, self);
  if (sockets_ != nullptr) {
    Set(CURLOPT_OPENSOCKETFUNCTION, &CurlCallbacks::OpenSocket);
    Set(CURLOPT_OPENSOCKETDATA, self);
    Set(CURLOPT_SOCKOPTFUNCTION, &CurlCallbacks::SocketOptions);
    Set(CURLOPT_SOCKOPTDATA, self);
  }
}

CurlSession::~CurlSession() = default;

CURLcode CurlSession::Perform(const std::string& url, const std::vector<const char*>& lines) {
  failure_ = nullptr;
  UniqueList headers;
  for (const char* line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) {
      throw TransportFailure(CURLE_OUT_OF_MEMORY);
    }
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  Set(CURLOPT_URL, url.c_str());
  if (proxies_ != nullptr) {
    if (const auto proxy = proxies_->ProxyFor(url)) {
      Set(CURLOPT_PROXY, proxy->c_str());
    }
  }
  Set(CURLOPT_HTTPHEADER, headers.get());
  if (setupError_ != CURLE_OK) {
    throw TransportFailure(setupError_);
  }
  headers_ = std::move(headers);

  errorText_[0] = '\0';
  kept_ = KeptConnection{};
  CURLcode result = CURLE_OK;
  // HTTPS exchanges share the run's connections: the ones in parallel wait
  // for the first connection's offer of HTTP/2 and then run as its streams.
  // (Only on a handle of the session's own: a lent one keeps its connection
  // itself.)
  if (multiplexer_ != nullptr && owned_ && url.starts_with("https://")) {
    Set(CURLOPT_PIPEWAIT, 1L);
    if (setupError_ != CURLE_OK) {
      throw TransportFailure(setupError_);
    }
    const Multiplexer::Outcome outcome = multiplexer_->Perform(easy_);
    result = outcome.result;
    kept_ = outcome.kept;
  } else {
    result = curl_easy_perform(easy_);
    kept_.peer = ConnectedPeer(easy_);
  }
  if (failure_) {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  return result;
}

std::string CurlSession::Reason(CURLcode code) const {
  std::string reason = errorText_[0] != '\0' ? std::string(errorText_) : curl_easy_strerror(code);
  long osError = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
    const std::string system = std::system_category().message(static_cast<int>(osError));
    if (reason.find(system) == std::string::npos) {
      reason += " (" + system + ")";
    }
  }
  return reason;
}

long CurlSession::ResponseCode() const {
  long status = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    status = 0;
  }
  return status;
}

curl_off_t CurlSession::AnnouncedLength() const {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) {
    announced = -1;
  }
  return announced;
}

}  // namespace launcher
