#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

class ServerProcess;

// A real nginx serving `root` on a loopback port, for tests and benchmarks
// that compare against a production server. Started by the constructor (its
// configuration, logs and temporary files live in a directory of their own),
// stopped by the destructor. Throws std::runtime_error when nginx cannot be
// started or does not listen within a few seconds.
struct NginxOptions {
  // nginx's limit_rate for every answer: "0" for none, or "2m", "512k", ...
  std::string rateLimit = "0";
};

class NginxServer {
 public:
  // `serverDirectives` go into the server block as they stand ("location ...
  // { ... }").
  explicit NginxServer(std::filesystem::path root, NginxOptions options = {},
                       std::string serverDirectives = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>/" + `path` without its leading "/".
  std::string Url(std::string_view path) const;
  std::u16string Url16(std::string_view path) const;
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const { return Url(""); }
  // nginx's error log, for failure messages.
  std::string ErrorLog() const;
  // Every answered request so far, one line each:
  // "request|status|range|connection|bytes" ("GET /info/pid HTTP/1.1|200|-|1|2");
  // requests on one kept-alive connection share its number.
  std::vector<std::string> AccessLog() const;

  // The nginx program used: $LAUNCHER_NGINX, else the first of /usr/sbin/nginx
  // and /usr/bin/nginx that exists; empty when none does.
  static std::string Program();

 private:
  bool StartOn(std::uint16_t port);
  void Halt();

  std::filesystem::path root_;
  NginxOptions options_;
  std::string serverDirectives_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace launcher::testing
