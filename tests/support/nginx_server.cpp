/*
 * Runs a real nginx for tests out of a private temporary directory. The constructor creates that
 * directory, then StartOn writes an nginx.conf that points the logs, pid file and temporary paths
 * into it, and launches nginx through a ServerProcess on a free loopback port, trying up to three
 * ports. Url, AccessLog and ErrorLog read the chosen port and the log files afterwards. The
 * destructor stops the process before it deletes the directory.
 */
#include "support/nginx_server.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/web_servers.h"
#include "text/text.h"

namespace launcher::testing {

std::string NginxServer::Program() {
  // An empty LAUNCHER_NGINX counts as unset, so the standard locations are tried next.
  if (const char* chosen = std::getenv("LAUNCHER_NGINX"); chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

NginxServer::NginxServer(std::filesystem::path root, NginxOptions options,
                         std::string serverDirectives)
    : root_(std::filesystem::absolute(root)),
      options_(std::move(options)),
      serverDirectives_(std::move(serverDirectives)) {
  if (Program().empty()) {
    throw std::runtime_error("nginx is not installed (scripts/setup-deps installs it)");
  }
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern names the directory it
  // created.
  std::string pattern = (std::filesystem::temp_directory_path() / "launcher-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("nginx: no temporary directory");
  }
  dir_ = pattern;
  std::filesystem::create_directories(dir_ / "tmp");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOn(FreeLoopbackPort())) {
      return;
    }
  }
  // The error log is read before the directory holding it is removed, so the exception can still
  // carry its text.
  const std::string log = ErrorLog();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  throw std::runtime_error("nginx did not start: " + log);
}

NginxServer::~NginxServer() {
  // Stopping nginx first keeps it from writing logs into the directory while that directory is
  // being removed.
  Halt();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool NginxServer::StartOn(std::uint16_t port) {
  const std::string d = dir_.string();
  {
    // The inner block closes the stream, which flushes nginx.conf to disk before nginx is launched
    // on it. daemon off and master_process off keep nginx a single foreground process that
    // ServerProcess can own and stop.
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << d << "/error.log warn;\npid " << d << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  log_format lines "
            "'$request|$status|$http_range|$connection|$body_bytes_sent';\n"
         << "  access_log " << d << "/access.log lines;\n"
         << "  default_type application/octet-stream;\n"
         << "  limit_rate " << options_.rateLimit << ";\n"
         << "  sendfile on;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root_.string() << ";\n"
         << serverDirectives_ << "\n  }\n}\n";
  }
  const std::string conf = (dir_ / "nginx.conf").string();
  try {
    // A std::runtime_error from the ServerProcess constructor counts as one failed attempt, and
    // the constructor then moves on to another port.
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{Program(), "-p", d, "-c", conf, "-e", d + "/error.log"},
        std::vector<std::uint16_t>{port}, dir_ / "output.log");
  } catch (const std::runtime_error&) {
    return false;  // the port was taken meanwhile, or nginx failed: see the error log
  }
  // port_ changes only after a successful start, so Url never names a port that nginx failed on.
  port_ = port;
  return true;
}

void NginxServer::Halt() {
  process_.reset();
}

std::string NginxServer::Url(std::string_view path) const {
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::u16string NginxServer::Url16(std::string_view path) const {
  return Utf8ToUtf16(Url(path));
}

std::vector<std::string> NginxServer::AccessLog() const {
  std::ifstream in(dir_ / "access.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string NginxServer::ErrorLog() const {
  std::ifstream in(dir_ / "error.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace launcher::testing
