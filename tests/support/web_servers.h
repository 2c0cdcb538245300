#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace launcher::testing {

// A loopback port that was free a moment ago (a server binds it next).
std::uint16_t FreeLoopbackPort();
// Whether something accepts connections on the loopback port.
bool AcceptsOnLoopback(std::uint16_t port);

// A server program a test runs: started by the constructor, its output going
// to `output`, which returns once every one of `ports` accepts connections;
// stopped (SIGTERM, then SIGKILL) by the destructor. Throws
// std::runtime_error, with the program's output, when it does not start.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, const std::vector<std::uint16_t>& ports,
                std::filesystem::path output);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The program, when it is installed: the first of `candidates` that exists.
  static std::string Find(const std::vector<std::string>& candidates);

 private:
  void Halt();

  pid_t pid_ = -1;
};

// A directory of its own for a server's configuration, logs and state,
// removed with the object; readable by servers that drop to another user.
class ServerDirectory {
 public:
  explicit ServerDirectory(const std::string& stem);
  ~ServerDirectory();
  ServerDirectory(const ServerDirectory&) = delete;
  ServerDirectory& operator=(const ServerDirectory&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A certificate authority made for one test, and a certificate for 127.0.0.1
// and localhost signed by it (openssl, at test time): no key is kept in the
// repository, and nothing outside the directory trusts it. `trustStore` is a
// directory holding the authority as "ca-certificates.crt", to stand in for
// the system's store for a program under test (SpawnOptions).
struct TestCertificates {
  std::filesystem::path authority;
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::filesystem::path trustStore;

  static TestCertificates Make(const std::filesystem::path& directory);
};

// The web servers the README gives a configuration for.
enum class WebServer { kNginx, kApache, kLighttpd };
std::string WebServerName(WebServer server);

// The README's configuration for `server`, as it stands: the fenced block
// whose first line is "# <name>: serving a release".
std::string ReadmeConfiguration(WebServer server);

// One of those servers serving `root` with the README's configuration, its
// paths and ports replaced by the test's (HTTP on one loopback port, HTTPS
// with HTTP/2 on another) and wrapped in what a server needs to run (logs,
// modules, the user it runs as). Its access log has one line per answer:
// "request line|status|Range header|body bytes|protocol".
class ReadmeServer {
 public:
  ReadmeServer(WebServer server, const std::filesystem::path& root,
               const TestCertificates& certificates);
  ~ReadmeServer();

  std::uint16_t HttpPort() const { return httpPort_; }
  std::uint16_t HttpsPort() const { return httpsPort_; }
  std::string HttpUrl() const;   // "http://127.0.0.1:<port>/"
  std::string HttpsUrl() const;  // "https://127.0.0.1:<port>/"
  std::vector<std::string> AccessLog() const;
  // nginx only (empty for the others): the number of the connection each
  // answer of the access log went out on, line for line.
  std::vector<std::string> ConnectionLog() const;
  // Ends the server; its logs are then complete (lighttpd writes its access
  // log in batches).
  void Stop() { process_.reset(); }

 private:
  ServerDirectory directory_;
  std::uint16_t httpPort_ = 0;
  std::uint16_t httpsPort_ = 0;
  static std::vector<std::string> ReadLines(const std::filesystem::path& file);
  std::filesystem::path accessLog_;
  std::unique_ptr<ServerProcess> process_;
};

// busybox httpd serving `root` over plain HTTP (no log of its own).
class BusyboxServer {
 public:
  explicit BusyboxServer(const std::filesystem::path& root);
  std::uint16_t Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>/"

 private:
  ServerDirectory directory_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// squid as a forward proxy on a loopback port, for loopback origins.
class SquidProxy {
 public:
  SquidProxy();
  std::uint16_t Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>"

 private:
  ServerDirectory directory_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace launcher::testing
