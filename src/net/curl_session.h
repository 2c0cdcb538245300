// The libcurl easy handle of one download, with the options every download sets on it.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/http_downloader.h"
#include "net/multiplexer.h"
#include "net/session_events.h"

namespace launcher {

// A failure of the HTTP layer: connection, request, send or read. Carries
// libcurl's error number, which a download that it ends reports as its client
// error.
class TransportFailure : public std::runtime_error {
 public:
  explicit TransportFailure(CURLcode code, const std::string& reason = {});
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// One download's session: a libcurl easy handle with the agent name, the
// time-outs, the connection supply and the callbacks into `events`. Every
// option is checked; the first that fails is kept and ends the next request.
class CurlSession {
 public:
  // `easy`, when given, is a handle lent for this download whose kept-alive
  // connection is reused (its options of the last download go); otherwise
  // the session makes one of its own.
  CurlSession(void* easy, const DownloadOptions& options, SessionEvents& events);
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // The first option that could not be set (CURLE_OK when all were).
  CURLcode SetupError() const { return setupError_; }

  // Requests `url` (canonical, absolute) with the extra header `lines`, through
  // the system's proxy for it when there is one, and runs the exchange to its
  // end. A failure one of the events raised is raised again here; otherwise
  // libcurl's result. Throws TransportFailure when the request cannot be set.
  CURLcode Perform(const std::string& url, const std::vector<const char*>& lines);

  // Why an exchange failed, in words: libcurl's account ("SSL certificate
  // problem: ...", "Could not resolve host: ..."), more telling than its
  // code, and the system's word for the error it met when libcurl does not
  // say it already.
  std::string Reason(CURLcode code) const;
  // The answer's status code (0 when unknown).
  long ResponseCode() const;
  // The body length the answer announced; -1 when it announced none.
  curl_off_t AnnouncedLength() const;
  // The connection the last exchange left open, if any.
  const KeptConnection& Kept() const { return kept_; }

 private:
  struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  using UniqueList = std::unique_ptr<curl_slist, ListDeleter>;

  // The plain functions libcurl calls; each hands the call to the events.
  friend struct CurlCallbacks;

  template <typename Value>
  void Set(CURLoption option, Value value) {
    if (setupError_ == CURLE_OK) {
      setupError_ = curl_easy_setopt(easy_, option, value);
    }
  }

  SocketSupply* const sockets_;
  SystemProxies* const proxies_;
  // Where HTTPS exchanges run (none: each on the calling thread).
  Multiplexer* const multiplexer_;
  SessionEvents& events_;
  // A handle of its own, or one lent by the download manager together with
  // the connection it keeps alive.
  std::unique_ptr<CURL, EasyDeleter> owned_;
  CURL* easy_ = nullptr;
  UniqueList headers_;
  CURLcode setupError_ = CURLE_OK;
  // The socket the supply gave for the connection being opened, if any.
  curl_socket_t suppliedSocket_ = CURL_SOCKET_BAD;
  // What an event raised, kept until libcurl has returned: nothing may
  // unwind through libcurl.
  std::exception_ptr failure_;
  char errorText_[CURL_ERROR_SIZE] = {};
  KeptConnection kept_;
};

}  // namespace launcher
