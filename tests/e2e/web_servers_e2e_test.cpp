// The launcher program against real web servers: the README's configurations
// for nginx, Apache and lighttpd (plain HTTP and TLS with HTTP/2), busybox
// httpd, and squid on the way. Runs interrupted in the middle of their
// transfers resume each partial file with a range request, from where its
// record stands, and fetch no byte twice beyond it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "integrity/md5_digest.h"
#include "protocol/list_path.h"
#include "support/nginx_server.h"
#include "support/signed_lists.h"
#include "support/test_support.h"
#include "support/throttled_relay.h"
#include "support/web_servers.h"
#include "text/text.h"

namespace launcher::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RandomBytes;
using testing::ReadmeServer;
using testing::TestCertificates;
using testing::WebServer;

const std::map<std::string, std::string> kRelease1{
    {"patcher.dat", "core v1"},
    {"data/maps/one.map", "map one"},
    {"data/big.dat", RandomBytes(300000, 41)},
};

// Releases 1 and 2 published into a server tree of the test's own; the
// installation is at release 1.
class ServedReleaseTest : public ::testing::Test {
 protected:
  ServedReleaseTest() {
    fs::create_directories(work_ / "server");
    ::setenv("XDG_RUNTIME_DIR", installation_.RuntimeDir().c_str(), 1);
  }
  ~ServedReleaseTest() override { fs::remove_all(work_); }

  // Release 2 adds `count` files of `size` random bytes and changes a few
  // bytes of data/big.dat (so that it is served a delta).
  // `bundles`: also served back to back in bundles (patch-publish's default).
  // `leading`: the size of one more file, "a-first.bin", added before them
  // (0: none).
  void PublishReleases(int count, std::size_t size, bool bundles = true, std::size_t leading = 0) {
    bundles_ = bundles;
    Publish(kRelease1);
    release2_ = kRelease1;
    release2_["data/big.dat"][1000] ^= 0x5A;
    if (leading > 0) {
      added_.push_back("a-first.bin");
      release2_["a-first.bin"] = RandomBytes(leading, 99);
    }
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.bin", i);
      added_.push_back(name);
      release2_[name] = RandomBytes(size, static_cast<unsigned>(100 + i));
    }
    Publish(release2_);
    for (const auto& [path, content] : kRelease1) {
      WriteFile(installation_.Patcher() / path, content);
    }
    installation_.SetInstalledVersion(1);
    fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  void Publish(const std::map<std::string, std::string>& files) {
    std::string output;
    ASSERT_TRUE(PublishRelease(
        Server(), work_ / ("tree-" + std::to_string(++releases_)), files, &output,
        bundles_ ? std::vector<std::string>{} : std::vector<std::string>{"--no-bundles"}))
        << output;
  }

  fs::path Server() const { return work_ / "server"; }
  // The served path of a top-level file's packed form.
  static std::string PackedPath(const std::string& name) {
    return "/patcher/patcher/" + ListPathDecoder::Base64VariantEncode(name);
  }
  std::string PackedDigest(const std::string& name) const {
    return Md5OfFile((Server() / PackedPath(name).substr(1)).u16string());
  }
  std::int64_t PackedSize(const std::string& name) const {
    return static_cast<std::int64_t>(fs::file_size(Server() / PackedPath(name).substr(1)));
  }

  std::map<std::string, std::string> PatcherTree() const { return installation_.PatcherFiles(); }

  // Where the record of a packed file fetched ahead stands (-1: none).
  std::int32_t Recorded(const std::string& name) const {
    int offset = -1;
    int length = 0;
    const fs::path record = installation_.Config() / "ahead" / (PackedDigest(name) + ".resume");
    if (!fs::exists(record) ||
        std::sscanf(ReadFile(record).c_str(), "%d %d", &offset, &length) != 2) {
      return -1;
    }
    return offset;
  }
  // The state file's resume offset and finished entries (-1 without one).
  std::pair<int, int> StateOffset() const {
    int version = 0, finished = -1, offset = -1, size = 0;
    const fs::path state = installation_.Config() / "ustate.sw";
    if (!fs::exists(state) || std::sscanf(ReadFile(state).c_str(), "%d %d %d %d", &version,
                                          &finished, &offset, &size) != 4) {
      return {-1, -1};
    }
    return {offset, finished};
  }

  fs::path work_ = testing::MakeTempDirectory();
  Installation installation_;
  std::map<std::string, std::string> release2_;
  std::vector<std::string> added_;
  int releases_ = 0;
  bool bundles_ = true;
};

// --- Resuming through every common server.

enum class Through { kNginx, kApache, kLighttpd, kBusybox, kSquid };

struct ResumeCase {
  Through through;
  int connections;  // 0: the default (6)
  int signal;
};

std::string CaseName(const ::testing::TestParamInfo<ResumeCase>& info) {
  const char* names[] = {"Nginx", "Apache", "Lighttpd", "Busybox", "Squid"};
  return std::string(names[static_cast<int>(info.param.through)]) +
         (info.param.connections == 0 ? std::string("Default")
                                      : std::to_string(info.param.connections)) +
         "Transfers" + (info.param.signal == SIGKILL ? "Killed" : "Stopped");
}

std::string Describe(const std::vector<testing::RelayedExchange>& exchanges) {
  std::string text;
  for (const auto& exchange : exchanges) {
    text += "\n  #" + std::to_string(exchange.connection) + " " + exchange.requestLine + " [" +
            exchange.range + "] " + std::to_string(exchange.status) + " " +
            std::to_string(exchange.bodyBytes);
  }
  return text;
}

class InterruptedRunResumes : public ServedReleaseTest,
                              public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(InterruptedRunResumes, EveryPartialFileFromItsRecord) {
  const ResumeCase& c = GetParam();
  // Each packed file from its own URL, as a server without bundles serves
  // them (bundle ranges resume as BundleRangesResume shows).
  PublishReleases(16, 400000, false);
  const fs::path certificates = work_ / "certificates";
  fs::create_directories(certificates);
  std::unique_ptr<ReadmeServer> readme;
  std::unique_ptr<testing::BusyboxServer> busybox;
  std::unique_ptr<testing::NginxServer> origin;
  std::unique_ptr<testing::SquidProxy> squid;
  std::unique_ptr<testing::ThrottledRelay> relay;
  std::map<std::string, std::string> environment;
  std::string base;
  switch (c.through) {
    case Through::kNginx:
    case Through::kApache:
    case Through::kLighttpd: {
      const WebServer server = c.through == Through::kNginx    ? WebServer::kNginx
                               : c.through == Through::kApache ? WebServer::kApache
                                                               : WebServer::kLighttpd;
      readme =
          std::make_unique<ReadmeServer>(server, Server(), TestCertificates::Make(certificates));
      relay = std::make_unique<testing::ThrottledRelay>(readme->HttpPort());
      base = relay->Url();
      break;
    }
    case Through::kBusybox:
      busybox = std::make_unique<testing::BusyboxServer>(Server());
      relay = std::make_unique<testing::ThrottledRelay>(busybox->Port());
      base = relay->Url();
      break;
    case Through::kSquid:
      // The launcher asks the proxy (through the relay) for the origin's URLs.
      origin = std::make_unique<testing::NginxServer>(Server());
      squid = std::make_unique<testing::SquidProxy>();
      relay = std::make_unique<testing::ThrottledRelay>(squid->Port());
      environment["http_proxy"] = "http://127.0.0.1:" + std::to_string(relay->Port());
      environment["no_proxy"] = "";
      base = origin->BaseUrl();
      break;
  }
  if (c.connections > 0) {
    environment["LAUNCHER_MAX_CONNECTIONS"] = std::to_string(c.connections);
  }
  installation_.UseServer(base);
  relay->SetRate(200 * 1000);  // per connection: each file takes two seconds

  // The run is interrupted once several transfers are under way (with one
  // connection: once the first has recorded some progress).
  RunningProcess first = installation_.Start({}, environment);
  const int wanted = c.connections == 1 ? 1 : 4;
  bool underWay = false;
  for (int step = 0; step < 1500 && !underWay; ++step) {
    int recorded = 0;
    for (const auto& name : added_) {
      recorded += Recorded(name) > 64 * 1024 ? 1 : 0;
    }
    // With transfers ahead, the state file must also have followed the entry
    // being handled (a loaded machine may reach it late).
    underWay = c.connections == 1 ? StateOffset().first > 64 * 1024
                                  : recorded >= wanted && StateOffset().first > 0;
    if (!underWay) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(underWay) << first.Output();
  first.Signal(c.signal);
  EXPECT_EQ(first.Wait(std::chrono::seconds(20)), c.signal == SIGKILL ? 128 + SIGKILL : 0);
  ASSERT_TRUE(installation_.PatcherStarts().empty());

  // Where each packed file's bytes stand now.
  std::map<std::string, std::int32_t> from;
  const auto [stateOffset, finished] = StateOffset();
  ASSERT_GE(finished, 0);
  ASSERT_LT(static_cast<std::size_t>(finished), added_.size());
  for (const auto& name : added_) {
    from[name] = std::max(Recorded(name), 0);
  }
  if (c.connections == 1) {
    // One transfer at a time: the entry being handled, in the scratch file.
    ASSERT_GT(stateOffset, 0);
    from[added_[static_cast<std::size_t>(finished)]] = stateOffset;
  } else {
    // The state file follows the entry being handled, fetched ahead.
    EXPECT_GT(stateOffset, 0);
    EXPECT_LE(stateOffset, from[added_[static_cast<std::size_t>(finished)]]);
  }

  relay->SetRate(0);
  relay->ClearExchanges();
  std::string output;
  ASSERT_EQ(installation_.Run({}, &output, environment), 0) << output;
  EXPECT_EQ(PatcherTree(), release2_);
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "2\r\n");
  EXPECT_FALSE(fs::exists(installation_.Config() / "ahead"));

  std::int64_t expectedBytes = 0;
  std::int64_t fetchedBytes = 0;
  int resumed = 0;
  const auto exchanges = relay->Exchanges();
  for (const auto& name : added_) {
    SCOPED_TRACE(name);
    // The answered request (a request sent on a kept-alive connection that
    // the server had closed meanwhile goes again on a new one, unanswered
    // the first time).
    std::vector<testing::RelayedExchange> requests;
    for (const auto& exchange : exchanges) {
      if (exchange.requestLine.find(PackedPath(name) + " ") != std::string::npos) {
        EXPECT_TRUE(exchange.status != 0 || exchange.bodyBytes == 0);
        if (exchange.status != 0) {
          requests.push_back(exchange);
        }
      }
    }
    ASSERT_EQ(requests.size(), 1u) << Describe(requests);
    const std::int32_t offset = from[name];
    if (offset > 0) {
      ++resumed;
      EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(offset) + "-");
      EXPECT_EQ(requests[0].status, 206);
    } else {
      EXPECT_EQ(requests[0].range, "");
      EXPECT_EQ(requests[0].status, 200);
    }
    expectedBytes += PackedSize(name) - offset;
    fetchedBytes += static_cast<std::int64_t>(requests[0].bodyBytes);
  }
  EXPECT_GE(resumed, c.connections == 1 ? 1 : 4);
  // Not a byte fetched twice beyond where each record stood.
  EXPECT_EQ(fetchedBytes, expectedBytes);
  const auto lines = installation_.UpdateLogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.ends_with("E32./" + added_[static_cast<std::size_t>(finished)]);
  })) << "the entry being handled resumes";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, InterruptedRunResumes,
    ::testing::Values(
        ResumeCase{Through::kNginx, 1, SIGKILL}, ResumeCase{Through::kNginx, 16, SIGKILL},
        ResumeCase{Through::kNginx, 0, SIGKILL}, ResumeCase{Through::kNginx, 0, SIGTERM},
        ResumeCase{Through::kApache, 1, SIGKILL}, ResumeCase{Through::kApache, 16, SIGKILL},
        ResumeCase{Through::kLighttpd, 1, SIGKILL}, ResumeCase{Through::kLighttpd, 16, SIGKILL},
        ResumeCase{Through::kBusybox, 1, SIGKILL}, ResumeCase{Through::kBusybox, 16, SIGKILL},
        ResumeCase{Through::kSquid, 1, SIGKILL}, ResumeCase{Through::kSquid, 16, SIGKILL}),
    CaseName);

// --- Bundle ranges resume too.

// Where the served index of v-1.inc puts each packed file: the bundle's name,
// and each digest's offset and size in it (one bundle here).
struct BundleLayout {
  std::string name;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> pieces;
};

BundleLayout ReadBundleLayout(const fs::path& index) {
  BundleLayout layout;
  std::istringstream lines(ReadFile(index));
  std::int64_t offset = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, first;
    std::int64_t size = 0;
    words >> kind >> first >> size;
    if (kind == "bundle") {
      EXPECT_TRUE(layout.name.empty()) << "one bundle expected";
      layout.name = first;
    } else if (kind == "piece") {
      layout.pieces[first] = {offset, size};
      offset += size;
    }
  }
  return layout;
}

struct BundleResumeCase {
  Through through;
  int signal;
};

class BundleRangesResume : public ServedReleaseTest,
                           public ::testing::WithParamInterface<BundleResumeCase> {};

// A run interrupted in the middle of its bundle ranges: the next run asks
// for each packed file not whole yet from where its record stands (the range
// of a bundle beginning there, or the file's own URL for the entry being
// handled, which the state file follows), and for no byte twice beyond it.
TEST_P(BundleRangesResume, EveryPieceFromItsRecord) {
  const BundleResumeCase& c = GetParam();
  PublishReleases(8, 400000, true, 2000000);
  const fs::path index = Server() / "patcher/v-1.inc.idx";
  const BundleLayout layout = ReadBundleLayout(index);
  ASSERT_FALSE(layout.name.empty());
  // The first file (five times as large as the others) is left out of the
  // index (its piece line names another digest, so the places of the others
  // stay): it comes from its own URL, and the range runs ahead of the entry
  // being handled while it does.
  std::string text = ReadFile(index);
  const std::size_t pieceLine = text.find("piece " + PackedDigest(added_.front()));
  ASSERT_NE(pieceLine, std::string::npos);
  text.replace(pieceLine + 6, 32, std::string(32, '0'));
  WriteFile(index, text);
  const fs::path certificates = work_ / "certificates";
  fs::create_directories(certificates);
  std::unique_ptr<ReadmeServer> readme;
  std::unique_ptr<testing::BusyboxServer> busybox;
  std::unique_ptr<testing::NginxServer> origin;
  std::unique_ptr<testing::SquidProxy> squid;
  std::unique_ptr<testing::ThrottledRelay> relay;
  std::map<std::string, std::string> environment;
  std::string base;
  switch (c.through) {
    case Through::kNginx:
    case Through::kApache:
    case Through::kLighttpd: {
      const WebServer server = c.through == Through::kNginx    ? WebServer::kNginx
                               : c.through == Through::kApache ? WebServer::kApache
                                                               : WebServer::kLighttpd;
      readme =
          std::make_unique<ReadmeServer>(server, Server(), TestCertificates::Make(certificates));
      relay = std::make_unique<testing::ThrottledRelay>(readme->HttpPort());
      base = relay->Url();
      break;
    }
    case Through::kBusybox:
      busybox = std::make_unique<testing::BusyboxServer>(Server());
      relay = std::make_unique<testing::ThrottledRelay>(busybox->Port());
      base = relay->Url();
      break;
    case Through::kSquid:
      origin = std::make_unique<testing::NginxServer>(Server());
      squid = std::make_unique<testing::SquidProxy>();
      relay = std::make_unique<testing::ThrottledRelay>(squid->Port());
      environment["http_proxy"] = "http://127.0.0.1:" + std::to_string(relay->Port());
      environment["no_proxy"] = "";
      base = origin->BaseUrl();
      break;
  }
  installation_.UseServer(base);
  relay->SetRate(200 * 1000);

  // Interrupted once the range has completed a packed file and is in the
  // middle of the next (well clear of both its ends, so that it is still
  // there when the signal comes), while the first file's own transfer, which
  // the state file follows, is under way too.
  RunningProcess first = installation_.Start({}, environment);
  bool underWay = false;
  for (int step = 0; step < 1500 && !underWay; ++step) {
    int inTheMiddle = 0;
    int whole = 0;
    for (const auto& name : added_) {
      const bool isWhole = fs::exists(installation_.Config() / "ahead" / PackedDigest(name));
      const std::int64_t recorded = Recorded(name);
      whole += isWhole ? 1 : 0;
      inTheMiddle += name != added_.front() && !isWhole && recorded > 64 * 1024 &&
                             recorded + 128 * 1024 < PackedSize(name)
                         ? 1
                         : 0;
    }
    underWay = inTheMiddle >= 1 && whole >= 1 && StateOffset().first > 0;
    if (!underWay) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(underWay) << first.Output();
  first.Signal(c.signal);
  EXPECT_EQ(first.Wait(std::chrono::seconds(20)), c.signal == SIGKILL ? 128 + SIGKILL : 0);
  ASSERT_TRUE(installation_.PatcherStarts().empty());
  // The first run fetched them with ranges of the bundle.
  const auto firstExchanges = relay->Exchanges();
  EXPECT_TRUE(std::any_of(firstExchanges.begin(), firstExchanges.end(), [&](const auto& exchange) {
    return exchange.requestLine.find("/patcher/bundle/" + layout.name) != std::string::npos;
  }));

  // Where each packed file stands: done (its entry finished, its content
  // staged), whole, or from its record.
  const auto [stateOffset, finished] = StateOffset();
  EXPECT_EQ(finished, 0);
  std::map<std::string, std::int64_t> from;
  for (std::size_t i = 0; i < added_.size(); ++i) {
    const std::string& name = added_[i];
    const bool whole = i < static_cast<std::size_t>(finished) ||
                       fs::exists(installation_.Config() / "ahead" / PackedDigest(name));
    from[name] = whole ? PackedSize(name) : std::max(Recorded(name), 0);
  }
  ASSERT_GE(finished, 0);
  ASSERT_LT(static_cast<std::size_t>(finished), added_.size());
  EXPECT_GT(stateOffset, 0);
  EXPECT_LE(stateOffset, from[added_[static_cast<std::size_t>(finished)]]);

  relay->SetRate(0);
  relay->ClearExchanges();
  std::string output;
  ASSERT_EQ(installation_.Run({}, &output, environment), 0) << output;
  EXPECT_EQ(PatcherTree(), release2_);
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "2\r\n");
  EXPECT_FALSE(fs::exists(installation_.Config() / "ahead"));

  // The bytes of each packed file the second run fetched, by where they came
  // from: bundle ranges (each starting where a file's record stood) or its
  // own URL.
  std::map<std::string, std::int64_t> fetched;
  const auto exchanges = relay->Exchanges();
  for (const auto& exchange : exchanges) {
    if (exchange.status == 0) {
      continue;  // on a kept-alive connection the server had closed: sent again
    }
    if (exchange.requestLine.find("/patcher/bundle/") != std::string::npos) {
      std::int64_t firstByte = -1;
      std::int64_t lastByte = -1;
      ASSERT_EQ(std::sscanf(exchange.range.c_str(), "bytes=%ld-%ld", &firstByte, &lastByte), 2)
          << exchange.range;
      EXPECT_EQ(exchange.status, 206);
      EXPECT_EQ(static_cast<std::int64_t>(exchange.bodyBytes), lastByte - firstByte + 1);
      bool startsAtARecord = false;
      for (const auto& name : added_) {
        if (name == added_.front()) {
          continue;  // not in the index
        }
        const auto [offset, size] = layout.pieces.at(PackedDigest(name));
        const std::int64_t begin = std::max(firstByte, offset);
        const std::int64_t end = std::min(lastByte + 1, offset + size);
        if (begin < end) {
          fetched[name] += end - begin;
        }
        startsAtARecord = startsAtARecord || firstByte == offset + from[name];
      }
      EXPECT_TRUE(startsAtARecord) << exchange.range;
      continue;
    }
    for (const auto& name : added_) {
      if (exchange.requestLine.find(PackedPath(name) + " ") != std::string::npos) {
        // Only the entry being handled: the state file resumes it.
        EXPECT_EQ(name, added_[static_cast<std::size_t>(finished)]);
        EXPECT_EQ(exchange.range, "bytes=" + std::to_string(from[name]) + "-");
        fetched[name] += static_cast<std::int64_t>(exchange.bodyBytes);
      }
    }
  }
  int resumedInARange = 0;
  for (const auto& name : added_) {
    EXPECT_EQ(fetched[name], PackedSize(name) - from[name]) << name;
    resumedInARange += name != added_.front() && from[name] > 0 && from[name] < PackedSize(name);
  }
  EXPECT_GE(resumedInARange, 1);
  const auto lines = installation_.UpdateLogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.ends_with("E32./" + added_[static_cast<std::size_t>(finished)]);
  })) << "the entry being handled resumes";
}

std::string BundleCaseName(const ::testing::TestParamInfo<BundleResumeCase>& info) {
  const char* names[] = {"Nginx", "Apache", "Lighttpd", "Busybox", "Squid"};
  return std::string(names[static_cast<int>(info.param.through)]) +
         (info.param.signal == SIGKILL ? "Killed" : "Stopped");
}

INSTANTIATE_TEST_SUITE_P(Servers, BundleRangesResume,
                         ::testing::Values(BundleResumeCase{Through::kNginx, SIGKILL},
                                           BundleResumeCase{Through::kNginx, SIGTERM},
                                           BundleResumeCase{Through::kApache, SIGKILL},
                                           BundleResumeCase{Through::kLighttpd, SIGKILL},
                                           BundleResumeCase{Through::kBusybox, SIGKILL},
                                           BundleResumeCase{Through::kSquid, SIGKILL}),
                         BundleCaseName);

// --- The README's configurations, over TLS with HTTP/2.

// One answer's status and headers, fetched with curl as any client would,
// asking for compression.
struct Answer {
  int status = 0;
  std::string headers;  // lower-case names
};

Answer Fetch(const std::string& url, const TestCertificates& certificates,
             const std::string& range = "") {
  std::vector<std::string> argv{"/usr/bin/curl",
                                "-s",
                                "-o",
                                "/dev/null",
                                "-D",
                                "-",
                                "--cacert",
                                certificates.authority.string(),
                                "-H",
                                "Accept-Encoding: gzip, deflate, br"};
  if (!range.empty()) {
    argv.insert(argv.end(), {"-H", "Range: " + range});
  }
  argv.push_back(url);
  std::string output;
  EXPECT_EQ(RunProgram(argv, &output), 0) << url;
  Answer answer;
  std::sscanf(output.c_str(), "HTTP/%*s %d", &answer.status);
  for (char& ch : output) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  answer.headers = output;
  return answer;
}

class ReadmeConfiguration : public ServedReleaseTest,
                            public ::testing::WithParamInterface<WebServer> {};

TEST_P(ReadmeConfiguration, UpdatesAnInstallationOverHttp2) {
  PublishReleases(3, 100000);
  const fs::path directory = work_ / "certificates";
  fs::create_directories(directory);
  const TestCertificates certificates = TestCertificates::Make(directory);
  auto updating = std::make_unique<ReadmeServer>(GetParam(), Server(), certificates);
  installation_.UseServer(updating->HttpsUrl());
  SpawnOptions trusting;
  trusting.trustStore = certificates.trustStore;
  std::string output;
  ASSERT_EQ(installation_.Run({}, &output, {}, trusting), 0) << output;
  EXPECT_EQ(PatcherTree(), release2_);
  EXPECT_EQ(ReadFile(installation_.Config() / "version.sw"), "2\r\n");
  // Every request over HTTP/2, every one answered (a range of the bundle
  // with 206), the delta among them.
  updating->Stop();
  const auto log = updating->AccessLog();
  ASSERT_FALSE(log.empty());
  bool delta = false;
  bool bundle = false;
  for (const auto& line : log) {
    if (line.starts_with("PRI * HTTP/2.0|")) {
      continue;  // lighttpd logs each connection's HTTP/2 preface too
    }
    EXPECT_THAT(line, ::testing::EndsWith("|HTTP/2.0"));
    const bool range = line.starts_with("GET /patcher/bundle/");
    EXPECT_THAT(line, HasSubstr(range ? "|206|" : "|200|"));
    delta = delta || line.starts_with("GET /patcher/delta/");
    bundle = bundle || range;
  }
  EXPECT_TRUE(delta) << "the changed file came as a delta: " << ::testing::PrintToString(log);
  EXPECT_TRUE(bundle) << "the new files came from the bundle";
  if (GetParam() == WebServer::kNginx) {
    // The transfers in parallel were streams of the connection that the
    // version check opened: one handshake for the whole run.
    const auto connections = updating->ConnectionLog();
    ASSERT_EQ(connections.size(), log.size());
    EXPECT_EQ(std::set<std::string>(connections.begin(), connections.end()).size(), 1u)
        << ::testing::PrintToString(connections);
  }

  // What any client gets: lists and packed files as they are, revalidated;
  // deltas immutable; byte ranges; nothing of .publish/.
  const ReadmeServer server(GetParam(), Server(), certificates);
  const std::string base = server.HttpsUrl();
  std::string deltaName;
  for (const auto& entry : fs::directory_iterator(Server() / "patcher/delta")) {
    deltaName = entry.path().filename().string();
  }
  for (const std::string& path : std::vector<std::string>{
           "info/pid", "patcher/version", "patcher/files.md5", "patcher/v-1.inc",
           "patcher/v-1.inc.idx", PackedPath("f00.bin").substr(1)}) {
    SCOPED_TRACE(path);
    const Answer answer = Fetch(base + path, certificates);
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(answer.headers, HasSubstr("cache-control: no-cache"));
    EXPECT_THAT(answer.headers, Not(HasSubstr("content-encoding")));
  }
  const Answer deltaAnswer = Fetch(base + "patcher/delta/" + deltaName, certificates);
  EXPECT_EQ(deltaAnswer.status, 200);
  EXPECT_THAT(deltaAnswer.headers, HasSubstr("immutable"));
  EXPECT_THAT(deltaAnswer.headers, Not(HasSubstr("content-encoding")));
  const Answer ranged = Fetch(base + PackedPath("f01.bin").substr(1), certificates, "bytes=1000-");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_THAT(ranged.headers, HasSubstr("content-range: bytes 1000-"));
  // A bundle's name is the digest of what it holds: immutable too, and served
  // in ranges.
  std::string bundleName;
  for (const auto& entry : fs::directory_iterator(Server() / "patcher/bundle")) {
    bundleName = entry.path().filename().string();
  }
  const Answer bundleRange =
      Fetch(base + "patcher/bundle/" + bundleName, certificates, "bytes=100-199");
  EXPECT_EQ(bundleRange.status, 206);
  EXPECT_THAT(bundleRange.headers, HasSubstr("content-range: bytes 100-199/"));
  EXPECT_THAT(bundleRange.headers, HasSubstr("immutable"));
  EXPECT_THAT(bundleRange.headers, Not(HasSubstr("content-encoding")));
  ASSERT_TRUE(fs::exists(Server() / ".publish"));
  for (const char* path : {".publish/lock", ".publish/history/1.json", ".publish/"}) {
    SCOPED_TRACE(path);
    const int status = Fetch(base + std::string(path), certificates).status;
    EXPECT_TRUE(status == 403 || status == 404) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ReadmeConfiguration,
                         ::testing::Values(WebServer::kNginx, WebServer::kApache,
                                           WebServer::kLighttpd),
                         [](const ::testing::TestParamInfo<WebServer>& server) {
                           return testing::WebServerName(server.param);
                         });

// A certificate the system does not trust: the run cannot reach the server,
// and the log line that leaves it says why. (The compiled-in server, tried
// next, is not there either: its failure is the run's last line.)
TEST_F(ServedReleaseTest, AnUntrustedCertificateIsNamedInTheLog) {
  PublishReleases(1, 1000);
  const fs::path directory = work_ / "certificates";
  fs::create_directories(directory);
  ReadmeServer server(WebServer::kNginx, Server(), TestCertificates::Make(directory));
  installation_.UseServer(server.HttpsUrl());
  std::string output;
  ASSERT_EQ(installation_.Run({}, &output), 0);
  EXPECT_THAT(output, HasSubstr("status: E26\n"));
  const auto lines = installation_.UpdateLogLines();
  ASSERT_FALSE(lines.empty());
  const auto left = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(server.HttpsUrl()) != std::string::npos;
  });
  ASSERT_NE(left, lines.end());
  EXPECT_THAT(*left, HasSubstr("E26 ("));
  EXPECT_THAT(*left, HasSubstr("certificate"));
  EXPECT_THAT(lines.back(), HasSubstr("E26 ("));
  EXPECT_TRUE(server.AccessLog().empty());
  EXPECT_EQ(PatcherTree(), kRelease1);
}

}  // namespace
}  // namespace launcher::e2e
