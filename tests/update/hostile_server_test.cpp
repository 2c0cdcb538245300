// Servers that lie: packed files that match a (re-signed) list but do not
// unpack, redirects out of HTTP, answers coded in ways the launcher never
// asked for, and a server that drips a byte a second until the player closes
// the launcher. No wrong byte is ever installed, and every run ends.
#include <gmock/gmock.h>
#include <zstd.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "integrity/md5_digest.h"
#include "update/update_worker.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

class HostileServerTest : public EngineFixture {
 protected:
  // Installed 100 with a.txt at "old", server 105 listing a.txt with the
  // digest of `served` (the bytes the server answers with).
  void Release(const std::string& served) {
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
    WriteLive("a.txt", "old");
    WriteFileBytes(ServerFile(PackedPath().substr(1)), served);
    Md5Digest digest;
    digest.Update(served.data(), served.size());
    digest.Finish();
    ServeList("v-5.inc", "+" + digest.HexText() + " " + EncodedListPath("a.txt") + "\n");
  }
  static std::string PackedPath() { return "/patcher/patcher" + EncodedListPath("a.txt"); }
  // The packed form of `content`, as the server would serve it.
  std::string Packed(const std::string& content) {
    PublishPacked("scratch.txt", content);
    return ReadFileBytes(ServerFile("patcher/patcher" + EncodedListPath("scratch.txt")));
  }
  void ExpectNothingInstalled() {
    EXPECT_EQ(ReadFileBytes(Live("a.txt")), "old");
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  }
};

// A list signed over packed files that are broken in ways a digest cannot
// see: they match the list, and still never reach the live tree.
TEST_F(HostileServerTest, ResignedBrokenPackedFilesAreNeverInstalled) {
  const std::string good = Packed("new content for a.txt");
  std::string wrongSize = good;
  ASSERT_EQ(ZSTD_getFrameContentSize(good.data(), good.size()), 21u);
  wrongSize[5] = static_cast<char>(22);  // the single-segment frame's size byte
  ASSERT_EQ(ZSTD_getFrameContentSize(wrongSize.data(), wrongSize.size()), 22u);
  struct Case {
    const char* name;
    std::string served;
  };
  const Case cases[] = {
      {"a frame cut short", good.substr(0, good.size() - 4)},
      {"a frame that states another size", wrongSize},
      {"bytes after the frame", good + "trailing"},
      {"not a frame at all", "plain text, no frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Config(""));
    fs::create_directories(Config(""));
    display_.Clear();
    Release(c.served);
    NormalUpdateRun(*context_);
    EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpdateFailed)));
    EXPECT_THAT(LogLines(), Contains(E(Message::kUnpackFailed)));
    ExpectNothingInstalled();
    // Whole files the list vouched for that do not unpack: the list is
    // fetched again next time.
    EXPECT_FALSE(fs::exists(Config("inc.sw")));
  }
}

// A redirect out of HTTP is never followed, even to a copy of the right file.
TEST_F(HostileServerTest, RedirectsOutOfHttpAreRefused) {
  const std::string good = Packed("new content for a.txt");
  const fs::path local = serverRoot_.Path() / "local-copy";
  WriteFileBytes(local, good);
  for (const std::string& target : {"file://" + local.string(), std::string("ftp://127.0.0.1/a")}) {
    SCOPED_TRACE(target);
    fs::remove_all(Config(""));
    fs::create_directories(Config(""));
    display_.Clear();
    Release(good);
    HttpFault redirect;
    redirect.status = 302;
    redirect.location = target;
    server_.SetFault(PackedPath(), redirect);
    NormalUpdateRun(*context_);
    EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpdateFailed)));
    ExpectNothingInstalled();
  }
}

TEST_F(HostileServerTest, ChunkedAnswersAreTakenAndUnaskedCodingsAreNot) {
  const std::string good = Packed("new content for a.txt");
  // Chunked transfer coding is HTTP/1.1's own: the file arrives whole.
  Release(good);
  HttpFault chunked;
  chunked.chunked = true;
  server_.SetFault(PackedPath(), chunked);
  NormalUpdateRun(*context_);
  EXPECT_EQ(ReadFileBytes(Live("a.txt")), "new content for a.txt");

  // A gzip-coded answer nobody asked for is taken as the bytes it is: they
  // are not the listed file, so nothing is installed.
  fs::remove_all(Config(""));
  fs::create_directories(Config(""));
  display_.Clear();
  Release(good);
  const fs::path plain = serverRoot_.Path() / "plain";
  WriteFileBytes(plain, good);
  ASSERT_EQ(std::system(("gzip -n -f '" + plain.string() + "'").c_str()), 0);
  HttpFault gzipped;
  gzipped.body = ReadFileBytes(plain.string() + ".gz");
  gzipped.extraHeaders = "Content-Encoding: gzip\r\n";
  server_.SetFault(PackedPath(), gzipped);
  NormalUpdateRun(*context_);
  EXPECT_THAT(StatusTexts(), Contains(E(Message::kUpdateFailed)));
  ExpectNothingInstalled();
}

// A byte a second: the transfer would take hours. A close ends the run at
// once: the transfer gives up when the stop is requested, and no hand-over
// follows.
TEST_F(HostileServerTest, ADripEndsWithAStop) {
  Release(Packed(RandomBytes(50000, 3)));
  HttpFault drip;
  drip.pieceBytes = 1;
  drip.pieceDelayMilliseconds = 1000;
  server_.SetFault(PackedPath(), drip);
  SetConnections(1);
  std::packaged_task<void()> task([&] { UpdateWorker(*context_); });
  std::future<void> ended = task.get_future();
  std::thread worker(std::move(task));
  for (int step = 0; step < 500 && server_.RequestsFor(PackedPath()).empty(); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  busy_.RequestStop();
  const auto status = ended.wait_for(std::chrono::seconds(5));
  if (status != std::future_status::ready) {
    server_.Stop();  // let the worker go before failing
  }
  worker.join();
  EXPECT_EQ(status, std::future_status::ready) << "the run did not end with the stop";
  EXPECT_TRUE(host_.starts.empty());
  ExpectNothingInstalled();
}

}  // namespace
}  // namespace launcher::testing
