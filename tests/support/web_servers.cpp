/*
 * Starts real web servers and a proxy as child processes for tests, each in a temporary directory
 * of its own with a configuration written there. ServerDirectory makes and later deletes that
 * directory, and FreeLoopbackPort picks the ports. ServerProcess forks the program with its output
 * in a file, polls until every port accepts, and on destruction sends SIGTERM, then SIGKILL.
 * ReadmeServer takes the README's fenced configuration for nginx, Apache or lighttpd, swaps its
 * paths and ports for the test's, and wraps it in logging and runtime settings.
 * TestCertificates::Make runs openssl to make the authority and the server certificate that the
 * HTTPS ports use.
 */
#include "support/web_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.h"

#ifndef LAUNCHER_SOURCE_DIR
#error "LAUNCHER_SOURCE_DIR names the source tree (for the README)"
#endif

namespace launcher::testing {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes through a temporary stream, which is flushed and closed at the end of the statement, so
// the file is complete before the next line runs, for instance before a server reads it.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every occurrence of `from` in `text` replaced by `to`; `from` must occur.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The first search is separate so that a README that no longer contains an expected string fails
  // the test with this message, instead of leaving the default path or port in place.
  std::size_t at = text.find(from);
  if (at == std::string::npos) {
    throw std::runtime_error("the configuration has no \"" + from + "\" to replace");
  }
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // matched again: replacing "/srv/patch" with "/tmp/a/srv/patch" found at 0 resumes the search at
  // 16 and ends.
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Starts `argv` (found on PATH when it names no directory), its output going
// to `output` and its input from /dev/null.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, const fs::path& output) {
  // The parent gets the child's pid, or -1 when fork fails, which callers treat as a failed start.
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  // Both stdout and stderr go to the one file, truncated first, so a failure message shows
  // everything the program printed on this run.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, STDIN_FILENO);
  // execvp needs an array of non-const char pointers; the strings of `argv` stay alive in the
  // child until exec replaces it.
  std::vector<char*> words;
  for (const auto& word : argv) {
    words.push_back(const_cast<char*>(word.c_str()));
  }
  // The null pointer ends the list. When execvp returns it has failed, and the child leaves with
  // _exit(127), so it runs none of the parent's atexit handlers or stdio flushes.
  words.push_back(nullptr);
  ::execvp(words[0], words.data());
  ::_exit(127);
}

// Runs a program to its end (openssl); throws when it fails.
void RunQuietly(const std::vector<std::string>& argv, const fs::path& output) {
  // A failed fork, a failed wait, a death by signal or a nonzero exit each throws with what the
  // program wrote to `output`.
  const pid_t pid = SpawnWithOutput(argv, output);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + ReadText(output));
  }
}

// Each name N below is loaded as N_module from mod_N.so; ssl, socache_shmcb and http2 serve the
// HTTPS port, and filter and deflate serve the compression rule.
const char* const kApacheModules[] = {
    "mpm_event", "authz_core", "mime", "headers",       "env",
    "filter",    "deflate",    "ssl",  "socache_shmcb", "http2",
};

}  // namespace

std::uint16_t FreeLoopbackPort() {
  // Binding with port 0, which the initializer leaves zero, lets the kernel choose a free port,
  // and getsockname reads it back. The socket closes when `probe` goes out of scope, so the server
  // can then bind that port.
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!probe.Valid() ||
      ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  return ntohs(address.sin_port);
}

bool AcceptsOnLoopback(std::uint16_t port) {
  // A blocking connect: true only when a listener has the port, false when the socket cannot be
  // made or the connection is refused.
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return probe.Valid() &&
         ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv,
                             const std::vector<std::uint16_t>& ports, fs::path output) {
  // A pid of -1 from a failed fork is caught by the exit check in the loop.
  pid_ = SpawnWithOutput(argv, output);
  // Bounded wait until it listens on every port, or gives up.
  for (int step = 0; step < 500; ++step) {
    bool all = true;
    for (const std::uint16_t port : ports) {
      all = all && AcceptsOnLoopback(port);
    }
    if (all) {
      return;
    }
    int status = 0;
    // A child that has already exited is reaped here and marked -1, so Halt below sends no signal
    // to that pid, and the loop ends without waiting out the remaining steps.
    if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached on timeout or on an early exit; Halt does nothing when the child is already gone, and
  // the message carries the program's output.
  Halt();
  throw std::runtime_error(argv[0] + " did not start: " + ReadText(output));
}

ServerProcess::~ServerProcess() {
  Halt();
}

void ServerProcess::Halt() {
  // Also keeps kill from being called with 0 or -1, which would signal the process group or every
  // process the user may signal.
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  // Gives the program about 5 seconds (250 steps of 20 ms) to exit on SIGTERM before SIGKILL and a
  // blocking wait.
  for (int step = 0; step < 250; ++step) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Takes the first candidate this process may execute; an empty string means none, and each caller
// turns that into an error naming the program.
std::string ServerProcess::Find(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

ServerDirectory::ServerDirectory(const std::string& stem) {
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the directory,
  // so the string must be writable.
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("no temporary directory");
  }
  // mkdtemp creates the directory for its owner only, so the step below opens it to every user.
  path_ = pattern;
  // Servers that drop to another user write their logs and state here too.
  fs::permissions(path_, fs::perms::all);
}

ServerDirectory::~ServerDirectory() {
  // Removal errors go to `ignored`, so the destructor never throws even when removal fails.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

TestCertificates TestCertificates::Make(const fs::path& directory) {
  TestCertificates made{directory / "authority.pem", directory / "server.pem",
                        directory / "server.key", directory / "trust"};
  const fs::path log = directory / "openssl.log";
  // The authority's key is needed only for signing and is not returned.
  const std::string authorityKey = (directory / "authority.key").string();
  RunQuietly(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=Launcher test authority", "-keyout", authorityKey, "-out", made.authority.string()},
      log);
  const std::string request = (directory / "server.csr").string();
  RunQuietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
              "-keyout", made.key.string(), "-out", request},
             log);
  const fs::path extensions = directory / "server.ext";
  WriteText(extensions,
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  RunQuietly({"openssl", "x509", "-req", "-days", "2", "-in", request, "-CA",
              made.authority.string(), "-CAkey", authorityKey, "-CAcreateserial", "-extfile",
              extensions.string(), "-out", made.certificate.string()},
             log);
  // The trust store holds only this authority, so a program pointed at it trusts no other
  // certificate.
  fs::create_directories(made.trustStore);
  fs::copy_file(made.authority, made.trustStore / "ca-certificates.crt");
  // Servers that drop to another user read the key too.
  for (const auto& path : {made.certificate, made.key, made.authority}) {
    // Mode 0644: the owner reads and writes, everyone else reads.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  }
  return made;
}

std::string WebServerName(WebServer server) {
  switch (server) {
    case WebServer::kNginx:
      return "nginx";
    case WebServer::kApache:
      return "Apache";
    case WebServer::kLighttpd:
      return "lighttpd";
  }
  // A value outside the three enumerators falls through to "?".
  return "?";
}

std::string ReadmeConfiguration(WebServer server) {
  // The README is read from the source tree on each call, so a test checks the configuration as it
  // is currently written.
  const std::string readme = ReadText(fs::path(LAUNCHER_SOURCE_DIR) / "README.md");
  const std::string marker = "# " + WebServerName(server) + ": serving a release\n";
  // The block runs from the marker line, itself a comment in each server's syntax, to the newline
  // before the next fence. When start is npos the second find also gives npos, so one check covers
  // both.
  const std::size_t start = readme.find(marker);
  const std::size_t end = readme.find("\n```", start);
  if (start == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("the README has no configuration for " + WebServerName(server));
  }
  // The length end + 1 - start keeps the newline before the fence: with start at 100 and that
  // newline at 150, it takes 51 characters, 100 through 150.
  return readme.substr(start, end + 1 - start);
}

// Members are initialized in declaration order: the directory first, then both ports, then the log
// path, which depends on the directory.
ReadmeServer::ReadmeServer(WebServer server, const fs::path& root,
                           const TestCertificates& certificates)
    : directory_("launcher-" + WebServerName(server)),
      httpPort_(FreeLoopbackPort()),
      httpsPort_(FreeLoopbackPort()),
      accessLog_(directory_.Path() / "access.log") {
  const std::string d = directory_.Path().string();
  std::string block = ReadmeConfiguration(server);
  // The README's system paths are swapped for the test's; the root is made absolute so that it
  // names the same place for the server as for the test.
  block = ReplaceAll(block, "/srv/patch", fs::absolute(root).string());
  block = ReplaceAll(block, "/etc/ssl/patch/server.pem", certificates.certificate.string());
  block = ReplaceAll(block, "/etc/ssl/patch/server.key", certificates.key.string());
  std::string conf;
  std::vector<std::string> argv;
  switch (server) {
    case WebServer::kNginx:
      // nginx: 'listen 80;' and 'listen 443 ' become loopback addresses with the test's ports; the
      // trailing space keeps the rest of the HTTPS listen options.
      block = ReplaceAll(block, "listen 80;", "listen " + Loopback(httpPort_) + ";");
      block = ReplaceAll(block, "listen 443 ", "listen " + Loopback(httpsPort_) + " ");
      // daemon off and master_process off keep nginx in the foreground as the forked process, so
      // ServerProcess signals the server itself. The temp paths point into the directory, and the
      // README block goes inside http { }. Access log fields are joined by '|', and a second log
      // records $connection for each answer, line for line.
      conf = "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + d +
             "/error.log warn;\npid " + d + "/nginx.pid;\nevents { worker_connections 256; }\n" +
             "http {\n  log_format lines "
             "'$request|$status|$http_range|$body_bytes_sent|$server_protocol';\n" +
             "  access_log " + d + "/access.log lines;\n" +
             "  log_format connections '$connection';\n  access_log " + d +
             "/connections.log connections;\n" +
             "  default_type application/octet-stream;\n  client_body_temp_path " + d +
             ";\n  proxy_temp_path " + d + ";\n  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " +
             d + ";\n  scgi_temp_path " + d + ";\n" + block + "}\n";
      // -p sets the prefix for relative paths, -c the configuration, and -e the error log used
      // before the configuration is read.
      argv = {ServerProcess::Find({"/usr/sbin/nginx"}),
              "-p",
              d,
              "-c",
              d + "/server.conf",
              "-e",
              d + "/error.log"};
      break;
    case WebServer::kApache: {
      // Apache: the VirtualHost addresses '*:80>' and '*:443>' become the loopback ones.
      block = ReplaceAll(block, "*:80>", Loopback(httpPort_) + ">");
      block = ReplaceAll(block, "*:443>", Loopback(httpsPort_) + ">");
      conf = "ServerRoot " + d + "\nDefaultRuntimeDir " + d + "\nPidFile " + d +
             "/httpd.pid\nErrorLog " + d + "/error.log\nServerName 127.0.0.1\n";
      for (const char* module : kApacheModules) {
        conf += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" +
                module + ".so\n";
      }
      // As Debian sets a server up: text compressed for clients that ask.
      conf += "User nobody\nGroup nogroup\nListen " + Loopback(httpPort_) + "\nListen " +
              Loopback(httpsPort_) + " https\nTypesConfig /etc/mime.types\n" +
              "AddOutputFilterByType DEFLATE text/html text/plain text/xml "
              "application/octet-stream\n" +
              "LogFormat \"%r|%>s|%{Range}i|%B|%H\" lines\nCustomLog " + d + "/access.log lines\n" +
              block;
      // -DFOREGROUND keeps Apache from detaching, so the forked pid stays the server's.
      argv = {ServerProcess::Find({"/usr/sbin/apache2"}), "-f", d + "/server.conf", "-DFOREGROUND"};
      break;
    }
    case WebServer::kLighttpd:
      // lighttpd: the port becomes the test's HTTP port on the address bound below, and the ':443'
      // socket becomes the HTTPS loopback address.
      block = ReplaceAll(block, "server.port = 80", "server.port = " + std::to_string(httpPort_));
      block = ReplaceAll(block, "\":443\"", "\"" + Loopback(httpsPort_) + "\"");
      // server.bind keeps the HTTP port on loopback; the empty suffix in mimetype.assign matches
      // every file, so everything is served as application/octet-stream.
      conf = "server.bind = \"127.0.0.1\"\nserver.errorlog = \"" + d +
             "/error.log\"\nserver.modules += ( \"mod_accesslog\" )\naccesslog.filename = \"" + d +
             "/access.log\"\naccesslog.format = \"%r|%>s|%{Range}i|%b|%H\"\n" +
             "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n" + block;
      // -D runs lighttpd in the foreground.
      argv = {ServerProcess::Find({"/usr/sbin/lighttpd"}), "-D", "-f", d + "/server.conf"};
      break;
  }
  // Checked before anything is written or started; an empty path from Find means the program is
  // missing.
  if (argv[0].empty()) {
    throw std::runtime_error(WebServerName(server) +
                             " is not installed (scripts/setup-deps installs it)");
  }
  WriteText(directory_.Path() / "server.conf", conf);
  // Returns only once both ports accept connections, and otherwise throws with the output log.
  process_ = std::make_unique<ServerProcess>(
      argv, std::vector<std::uint16_t>{httpPort_, httpsPort_}, directory_.Path() / "output.log");
}

ReadmeServer::~ReadmeServer() {
  // Stops the server before `directory_`, which removes its files, is destroyed.
  process_.reset();
}

std::string ReadmeServer::HttpUrl() const {
  return "http://" + Loopback(httpPort_) + "/";
}

std::string ReadmeServer::HttpsUrl() const {
  return "https://" + Loopback(httpsPort_) + "/";
}

std::vector<std::string> ReadmeServer::AccessLog() const {
  return ReadLines(accessLog_);
}

std::vector<std::string> ReadmeServer::ConnectionLog() const {
  return ReadLines(directory_.Path() / "connections.log");
}

// A file that does not exist gives an empty vector; this is why ConnectionLog is empty for Apache
// and lighttpd, which write no connections.log.
std::vector<std::string> ReadmeServer::ReadLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

BusyboxServer::BusyboxServer(const fs::path& root)
    : directory_("launcher-busybox"), port_(FreeLoopbackPort()) {
  const std::string busybox = ServerProcess::Find({"/usr/bin/busybox", "/bin/busybox"});
  if (busybox.empty()) {
    throw std::runtime_error("busybox is not installed (scripts/setup-deps installs it)");
  }
  // busybox httpd: -f stays in the foreground, -p gives the address and port, and -h gives the
  // directory it serves.
  process_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{busybox, "httpd", "-f", "-p", Loopback(port_), "-h",
                               fs::absolute(root).string()},
      std::vector<std::uint16_t>{port_}, directory_.Path() / "output.log");
}

std::string BusyboxServer::Url() const {
  return "http://" + Loopback(port_) + "/";
}

SquidProxy::SquidProxy() : directory_("launcher-squid"), port_(FreeLoopbackPort()) {
  const std::string squid = ServerProcess::Find({"/usr/sbin/squid"});
  if (squid.empty()) {
    throw std::runtime_error("squid is not installed (scripts/setup-deps installs it)");
  }
  const std::string d = directory_.Path().string();
  // Only clients on localhost may use the proxy; shutdown_lifetime 0 lets squid end on SIGTERM
  // without waiting for open connections, and all its files stay in the directory.
  WriteText(directory_.Path() / "squid.conf",
            "http_port " + Loopback(port_) + "\npid_filename " + d + "/squid.pid\ncache_log " + d +
                "/cache.log\naccess_log stdio:" + d +
                "/access.log\nhttp_access allow localhost\nhttp_access deny all\n"
                "coredump_dir " +
                d + "\nshutdown_lifetime 0 seconds\nvisible_hostname launcher-test\n");
  // -N keeps squid from becoming a daemon, so the forked pid is the proxy's.
  process_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{squid, "-N", "-f", d + "/squid.conf"},
      std::vector<std::uint16_t>{port_}, directory_.Path() / "output.log");
}

std::string SquidProxy::Url() const {
  // No trailing slash: this is a proxy address, not a base URL.
  return "http://" + Loopback(port_);
}

}  // namespace launcher::testing
