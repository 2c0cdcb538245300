// Packed files fetched with ranges of a bundle, as the list's transfer index
// says where they lie: one request for many files, each still checked
// against the list, and every way the index or the bundle can be wrong ends
// with the right files, the same log lines, and no more than a fallback to
// the files' own URLs.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "integrity/md5_digest.h"
#include "protocol/transfer_index.h"
#include "update/fetch_ahead.h"
#include "update/incremental_update.h"
#include "update/piece_writer.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

const std::string kBundle = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kCutInto = 200000;

class BundleTest : public EngineFixture {
 public:
  BundleTest() {
    SetConnections(4);
    // The fake clock leaps over a retry's spacing at once, while other
    // transfers run: none of them may take that for a silent server, nor a
    // range that has had no byte yet on a busy machine for one that stalled.
    context_->downloadOptions.receiveTimeoutMilliseconds = 60000;
    context_->settings.optionalStallMilliseconds = 30000;
  }

  // Installed 100, server 105 with "v-5.inc": `count` changed files of
  // `size` bytes (the live ones older contents), one current file between
  // them; their packed files back to back in the bundle, in list order, and
  // the index beside the list.
  void Release(int count, std::size_t size = 20000) {
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
    std::string body;
    index_ = TransferIndex{};
    index_.version = 105;
    index_.bundles = {{kBundle, 0}};
    bundle_.clear();
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      names_.push_back(name);
      WriteLive(name, "old " + name + RandomBytes(size, static_cast<unsigned>(1000 + i)));
      contents_[name] = RandomBytes(size + static_cast<std::size_t>(i), static_cast<unsigned>(i));
      digests_[name] = PublishPacked(name, contents_[name]);
      body += "+" + digests_[name] + " " + EncodedListPath(name) + "\n";
      const std::string packed =
          ReadFileBytes(ServerFile("patcher/patcher" + EncodedListPath(name)));
      index_.pieces.push_back({digests_[name], 0, bundle_.size(), packed.size()});
      bundle_ += packed;
      if (i == count / 2) {
        WriteLive("same.txt", "same");
        contents_["same.txt"] = "same";
        body += "+" + PublishPacked("same.txt", "same") + " " + EncodedListPath("same.txt") + "\n";
      }
    }
    index_.bundles[0].size = bundle_.size();
    ServeList("v-5.inc", body);
  }
  fs::path Served(const std::string& path) const { return ServerFile(path); }
  // Serves the bundle and the index as they stand (after a test changed them).
  void Serve() {
    WriteFileBytes(ServerFile("patcher/bundle/" + kBundle), bundle_);
    WriteFileBytes(ServerFile("patcher/v-5.inc.idx"), FormatTransferIndex(index_));
  }
  bool RunUpdate() {
    context_->CreateDownloadManager();
    EXPECT_EQ(VersionCheck(*context_), VersionCheckResult::kUpdateNeeded);
    return IncrementalUpdate(*context_).done;
  }
  void ExpectReleaseInstalled() {
    for (const auto& [name, content] : contents_) {
      ASSERT_TRUE(fs::exists(Live(name))) << name;
      EXPECT_TRUE(ReadFileBytes(Live(name)) == content) << name;
    }
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
    EXPECT_FALSE(fs::exists(Config("ahead")));
  }
  // The requests for the bundle, as "<first>-<last>" of their ranges.
  std::vector<std::string> BundleRanges() const {
    std::vector<std::string> ranges;
    for (const auto& request : server_.RequestsFor("/patcher/bundle/" + kBundle)) {
      const auto range = request.Header("Range");
      ranges.push_back(range ? range->substr(std::string("bytes=").size()) : "none");
    }
    return ranges;
  }
  std::string PackedPath(const std::string& name) const {
    return "/patcher/patcher" + EncodedListPath(name);
  }
  // What a run logs and shows (but the lower bar's moves).
  struct Seen {
    std::vector<std::string> log;
    std::vector<std::string> shown;
  };
  // What the same update through the files' own URLs, one at a time, logs
  // and shows: what every run must log and show. `fault`: what goes wrong
  // in that run too.
  Seen PlainRun(int count, const std::function<void(BundleTest&, HttpTestServer&)>& fault = {},
                std::size_t size = 20000) {
    SetConnections(1);
    Release(count, size);
    if (fault) {
      fault(*this, server_);
    }
    EXPECT_TRUE(RunUpdate());
    const Seen seen{LogLines(), SeenWithoutLowerBar()};
    display_.Clear();
    fs::remove_all(Root() / "patcher");
    fs::remove_all(Root() / "config/patcher");
    fs::create_directories(Root() / "config/patcher");
    contents_.clear();
    names_.clear();
    server_.ClearRequests();
    server_.ClearFaults();
    SetConnections(4);
    return seen;
  }

  TransferIndex index_;
  std::string bundle_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> digests_;
};

TEST_F(BundleTest, FilesOneAfterAnotherComeWithOneRangeEachCheckedAsItArrives) {
  const Seen plain = PlainRun(8);
  Release(8);
  Serve();
  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  ExpectReleaseInstalled();
  // One range for all eight (the current file's packed file is not needed),
  // no request for a packed file's own URL, and not a byte more than the
  // files (the live files are small: no delta is asked for).
  EXPECT_THAT(BundleRanges(), ElementsAreArray({"0-" + std::to_string(bundle_.size() - 1)}));
  EXPECT_TRUE(PackedRequests().empty());
  EXPECT_THAT(LogLines(), ElementsAreArray(plain.log));
  EXPECT_THAT(SeenWithoutLowerBar(), ElementsAreArray(plain.shown));
}

// Many files of a bundle: the ranges share them out over the connections, none
// longer than an early range (or, once the list is checked, a share of what is
// left), so that no connection is left with the rest of the bundle while the
// others are idle; together they cover the bundle once, every file from it.
TEST_F(BundleTest, ABundleIsSharedOutInRangesThatCoverItOnce) {
  constexpr std::size_t kSize = 512 * 1024;
  Release(32, kSize);
  Serve();
  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  ExpectReleaseInstalled();
  EXPECT_TRUE(PackedRequests().empty());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& range : BundleRanges()) {
    const auto dash = range.find('-');
    ASSERT_NE(dash, std::string::npos) << range;
    ranges.emplace_back(std::stoull(range.substr(0, dash)), std::stoull(range.substr(dash + 1)));
  }
  std::sort(ranges.begin(), ranges.end());
  EXPECT_GE(ranges.size(), 4u) << ::testing::PrintToString(BundleRanges());
  std::uint64_t next = 0;
  for (const auto& [first, last] : ranges) {
    EXPECT_EQ(first, next) << ::testing::PrintToString(BundleRanges());
    EXPECT_LE(last + 1 - first, FetchAhead::kEarlyRangeBytes + kSize + 100)
        << ::testing::PrintToString(BundleRanges());
    next = last + 1;
  }
  EXPECT_EQ(next, bundle_.size());
}

// Every way the index or the bundle can be wrong: the run ends with the right
// files, and logs and shows what a run through the files' own URLs does, in
// the same order.
struct FallbackCase {
  const char* name;
  std::function<void(BundleTest&, HttpTestServer&)> spoil;
  // Packed files fetched from their own URLs (by index in the release).
  std::vector<int> ownUrls;
  // Requests for the bundle.
  std::size_t bundleRequests;
  // What goes wrong in the run through the files' own URLs too, for a log
  // that reports the same failed attempt.
  std::function<void(BundleTest&, HttpTestServer&)> plainFault = {};
  // The packed file whose own request resumes (-1: none): from its record,
  // which stands somewhere between kRecordStep and where it was cut off.
  int resumed = -1;
  // The files' sizes.
  std::size_t size = 20000;
};

class BundleFallbackTest : public BundleTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(BundleFallbackTest, EndsWithTheRightFilesAndTheSameLog) {
  const FallbackCase& c = GetParam();
  const Seen plain = PlainRun(6, c.plainFault, c.size);
  Release(6, c.size);
  c.spoil(*this, server_);
  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  ExpectReleaseInstalled();
  EXPECT_THAT(LogLines(), ElementsAreArray(plain.log));
  EXPECT_THAT(SeenWithoutLowerBar(), ElementsAreArray(plain.shown));
  std::vector<std::string> own;
  for (const int i : c.ownUrls) {
    own.push_back(PackedPath(names_[static_cast<std::size_t>(i)]));
  }
  auto requested = PackedRequests();
  std::sort(requested.begin(), requested.end());
  std::sort(own.begin(), own.end());
  EXPECT_EQ(requested, own);
  EXPECT_EQ(BundleRanges().size(), c.bundleRequests) << ::testing::PrintToString(BundleRanges());
  if (c.resumed >= 0) {
    const auto resumed =
        server_.RequestsFor(PackedPath(names_[static_cast<std::size_t>(c.resumed)]));
    ASSERT_EQ(resumed.size(), 1u);
    const std::string range = resumed[0].Header("Range").value_or("none");
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    const auto from = std::stoul(range.substr(6));
    EXPECT_GE(from, static_cast<unsigned long>(PieceWriter::kRecordStep)) << range;
    EXPECT_LE(from, kCutInto) << range;
  }
}

// A connection lost this far into a packed file, in the range of the bundle
// that begins at the bundle's start (or in the file's own transfer).
HttpFault CutInto(const TransferIndex::Piece& piece) {
  HttpFault cut;
  cut.cutAfterBytes = static_cast<std::size_t>(piece.offset) + kCutInto;
  cut.times = 1;
  if (piece.offset > 0) {
    cut.rangeFrom = 0;
  }
  return cut;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleFallbackTest,
    ::testing::Values(FallbackCase{"NoIndex",
                                   [](BundleTest& release, HttpTestServer&) {
                                     release.Serve();
                                     fs::remove(release.Served("patcher/v-5.inc.idx"));
                                   },
                                   {0, 1, 2, 3, 4, 5},
                                   0},
                      FallbackCase{"CutIndex",
                                   [](BundleTest& release, HttpTestServer&) {
                                     release.Serve();
                                     const std::string text = FormatTransferIndex(release.index_);
                                     WriteFileBytes(release.Served("patcher/v-5.inc.idx"),
                                                    text.substr(0, text.size() - 4));
                                   },
                                   {0, 1, 2, 3, 4, 5},
                                   0},
                      FallbackCase{"IndexOfAnotherRelease",
                                   [](BundleTest& release, HttpTestServer&) {
                                     release.index_.version = 104;
                                     release.Serve();
                                   },
                                   {0, 1, 2, 3, 4, 5},
                                   0},
                      FallbackCase{"BundleMissing",
                                   [](BundleTest& release, HttpTestServer&) {
                                     release.Serve();
                                     fs::remove(release.Served("patcher/bundle/" + kBundle));
                                   },
                                   {0, 1, 2, 3, 4, 5},
                                   1},
                      FallbackCase{"ServerIgnoresRanges",
                                   [](BundleTest& release, HttpTestServer& server) {
                                     release.Serve();
                                     HttpFault whole;
                                     whole.ignoreRange = true;
                                     server.SetFault("/patcher/bundle/" + kBundle, whole);
                                   },
                                   {0, 1, 2, 3, 4, 5},
                                   1},
                      // The third file's bytes in the bundle are another file's: it comes
                      // from its own URL; the others from the bundle.
                      FallbackCase{"APieceWithOtherBytes",
                                   [](BundleTest& release, HttpTestServer&) {
                                     auto& piece = release.index_.pieces[2];
                                     release.bundle_[static_cast<std::size_t>(piece.offset) + 10] ^=
                                         0x55;
                                     release.Serve();
                                   },
                                   {2},
                                   1},
                      // The bundle is shorter than the index says: the server cannot
                      // answer the range as asked, and every packed file comes from its
                      // own URL.
                      FallbackCase{"BundleCutShort",
                                   [](BundleTest& release, HttpTestServer&) {
                                     release.Serve();
                                     WriteFileBytes(
                                         release.Served("patcher/bundle/" + kBundle),
                                         release.bundle_.substr(0, release.bundle_.size() / 2));
                                   },
                                   {0, 1, 2, 3, 4, 5},
                                   1},
                      // The connection is lost in the middle of the third file: that was
                      // its entry's first attempt (logged as a plain run logs its own
                      // transfer cut off there), and its next attempt continues the
                      // partial file from its record with its own URL; the file after it
                      // in that range comes with another range. (The six files are
                      // longer than the least range: the first range holds four, a
                      // second one the last two.)
                      FallbackCase{"ConnectionLostInTheRange",
                                   [](BundleTest& release, HttpTestServer& server) {
                                     release.Serve();
                                     server.SetFault("/patcher/bundle/" + kBundle,
                                                     CutInto(release.index_.pieces[2]));
                                   },
                                   {2},
                                   3,
                                   [](BundleTest& release, HttpTestServer& server) {
                                     server.SetFault(release.PackedPath(release.names_[2]),
                                                     CutInto(TransferIndex::Piece{}));
                                   },
                                   2,
                                   300000},
                      // The index lies about sizes: every piece after the first is cut in
                      // the wrong place, and each of those comes from its own URL.
                      FallbackCase{"PiecesInTheWrongPlaces",
                                   [](BundleTest& release, HttpTestServer&) {
                                     release.index_.pieces[0].size -= 7;
                                     release.index_.pieces[1].size += 7;
                                     release.Serve();
                                   },
                                   {0, 1},
                                   1}),
    [](const auto& param) { return std::string(param.param.name); });

// The bytes a run holds in the fetch-ahead folder: the lengths of its packed
// files, whole or partial (partial files are pre-sized to their length).
std::uint64_t BytesAhead(const fs::path& folder) {
  std::uint64_t bytes = 0;
  std::error_code ignored;
  for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    // (A file may go between the listing and the look at its size.)
    std::error_code gone;
    const auto size = fs::file_size(it->path(), gone);
    if ((name.size() == 32 || name.ends_with(".part")) && !gone) {
      bytes += size;
    }
  }
  return bytes;
}

// With little room ahead, the files of a bundle come in several ranges, each
// no longer than the room, and still every one from the bundle. While the
// pass waits for a slow first file (from its own URL), the files the ranges
// brought keep their room: what lies ahead never passes the budget and that
// file.
TEST_F(BundleTest, RangesTakeNoMoreThanTheRoomAhead) {
  const auto slowFirst = [](BundleTest& release, HttpTestServer& server) {
    HttpFault slow;
    slow.pieceBytes = 2000;
    slow.pieceDelayMilliseconds = 60;
    server.SetFault(release.PackedPath(release.names_[0]), slow);
  };
  const Seen plain = PlainRun(8, slowFirst);
  Release(8);
  // The first file is in no piece: it comes from its own URL (its bytes stay
  // in the bundle, where the index's offsets count them).
  index_.pieces[0].digest = std::string(32, '0');
  Serve();
  slowFirst(*this, server_);
  const std::uint64_t budget = 3 * index_.pieces[1].size;
  context_->settings.maxBytesAhead = budget;
  std::atomic<bool> done{false};
  std::uint64_t most = 0;
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most, BytesAhead(Config("ahead")));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
  done = true;
  watcher.join();
  ExpectReleaseInstalled();
  EXPECT_EQ(PackedRequests(), std::vector<std::string>{PackedPath(names_[0])});
  // The pieces grow by a byte each: the last one is the longest.
  EXPECT_LE(most, budget + index_.pieces.back().size) << most << " bytes ahead";
  const auto ranges = BundleRanges();
  EXPECT_GT(ranges.size(), 2u) << ::testing::PrintToString(ranges);
  std::uint64_t end = 0;
  for (const auto& range : ranges) {
    const auto dash = range.find('-');
    ASSERT_NE(dash, std::string::npos) << range;
    const std::uint64_t first = std::stoull(range.substr(0, dash));
    const std::uint64_t last = std::stoull(range.substr(dash + 1));
    EXPECT_LE(last - first + 1, budget) << range;
    end = std::max(end, last + 1);
  }
  EXPECT_EQ(end, bundle_.size());
  EXPECT_THAT(LogLines(), ElementsAreArray(plain.log));
  EXPECT_THAT(SeenWithoutLowerBar(), ElementsAreArray(plain.shown));
}

// A range that stalls is given up after the stall bound of transfers ahead:
// the file it was in is fetched by its entry itself, continuing what arrived,
// as its first attempt; the files after it come from their own URLs; the run
// logs what a plain run logs.
TEST_F(BundleTest, ARangeThatStallsLeavesItsFileToThePass) {
  // Four files, all in one range (shorter than the least range), the third
  // longer than where the stall comes.
  constexpr std::size_t kSize = 250000;
  static_assert(4 * (kSize + 100) < FetchAhead::kLeastRangeBytes && kSize > kCutInto);
  const Seen plain = PlainRun(4, {}, kSize);
  Release(4, kSize);
  Serve();
  HttpFault stall;
  stall.stallAfterBytes = static_cast<std::size_t>(index_.pieces[2].offset) + kCutInto;
  stall.stallMilliseconds = 60000;
  stall.times = 1;
  server_.SetFault("/patcher/bundle/" + kBundle, stall);
  context_->downloadOptions.receiveTimeoutMilliseconds = 90000;
  std::packaged_task<bool()> task([&] { return RunUpdate(); });
  std::future<bool> done = task.get_future();
  std::thread worker(std::move(task));
  // Held while the run's clock stands still; given up once the bound passed.
  for (int step = 0; step < 2000 && BundleRanges().empty(); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.Advance(context_->settings.optionalStallMilliseconds);
  const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) {
    server_.Stop();  // let the worker go before failing
  }
  worker.join();
  ASSERT_TRUE(ended) << "the stalled range held the update";
  EXPECT_TRUE(done.get()) << ::testing::PrintToString(LogLines());
  ExpectReleaseInstalled();
  EXPECT_EQ(BundleRanges().size(), 1u) << ::testing::PrintToString(BundleRanges());
  auto requested = PackedRequests();
  std::sort(requested.begin(), requested.end());
  std::vector<std::string> own;
  for (std::size_t i = 2; i < names_.size(); ++i) {
    own.push_back(PackedPath(names_[i]));
  }
  std::sort(own.begin(), own.end());
  EXPECT_EQ(requested, own);
  const auto resumed = server_.RequestsFor(PackedPath(names_[2]));
  ASSERT_EQ(resumed.size(), 1u);
  const std::string range = resumed[0].Header("Range").value_or("none");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  const auto from = std::stoul(range.substr(6));
  EXPECT_GE(from, static_cast<unsigned long>(PieceWriter::kRecordStep)) << range;
  EXPECT_LE(from, kCutInto) << range;
  EXPECT_THAT(LogLines(), ElementsAreArray(plain.log));
  EXPECT_THAT(SeenWithoutLowerBar(), ElementsAreArray(plain.shown));
}

// The writer asks for each packed file's room before its first byte: one
// without room gets no byte and no file, and the body is refused there; the
// files before it are whole and in place.
TEST(PieceWriterTest, APieceWithoutRoomIsNeitherOpenedNorWritten) {
  const TempDir dir;
  PartialFiles partials((dir.Path() / "ahead/").u16string());
  fs::create_directories(dir.Path() / "ahead");
  const std::string first = RandomBytes(3000, 1);
  const std::string second = RandomBytes(2000, 2);
  const auto digestOf = [](const std::string& bytes) {
    return Md5OfBuffer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  const std::string firstDigest = digestOf(first);
  const std::string secondDigest = digestOf(second);
  std::vector<std::size_t> asked;
  std::vector<std::pair<std::size_t, bool>> finished;
  PieceWriter writer(
      partials,
      {{firstDigest, static_cast<std::int32_t>(first.size()), 0},
       {secondDigest, static_cast<std::int32_t>(second.size()), 0}},
      [&](std::size_t index) {
        asked.push_back(index);
        return index == 0;
      },
      [](std::size_t, std::int32_t) {},
      [&](std::size_t index, bool good) { finished.emplace_back(index, good); });
  const std::string body = first + second;
  EXPECT_FALSE(writer.Take(body.data(), body.size()));
  EXPECT_TRUE(writer.LackedRoom());
  EXPECT_EQ(writer.Current(), 1u);
  EXPECT_EQ(writer.CurrentPosition(), 0);
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(finished, (std::vector<std::pair<std::size_t, bool>>{{0, true}}));
  EXPECT_EQ(ReadFileBytes(fs::path(partials.WholePath(firstDigest))), first);
  EXPECT_FALSE(fs::exists(fs::path(partials.PartPath(secondDigest))));
  EXPECT_FALSE(partials.Recorded(secondDigest));
}

}  // namespace
}  // namespace launcher::testing
