// Changed files fetched as binary deltas against the installed ones: used
// only when the result packs to the list's digest; any other delta (missing,
// cut, corrupt, for another base, of the wrong content, too large, stalled)
// falls back to the packed file, and the run ends with the right file.
#include <gmock/gmock.h>

#ifndef _WIN32
#endif

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "engine_fixture.h"
#include "pack/delta.h"
#include "protocol/server_layout.h"
#include "protocol/transfer_index.h"
#include "support/packed_digest.h"
#include "update/delta_fetch.h"
#include "update/full_check.h"
#include "update/incremental_update.h"
#include "update/version_check.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Records(std::size_t count, char fill) {
  std::string data;
  for (std::size_t i = 0; i < count; ++i) {
    std::string record = "record " + std::to_string(i * 7919 % 100003) + " ";
    record.resize(100, fill);
    data += record;
  }
  return data;
}

class DeltaUpdateTest : public EngineFixture, public ::testing::WithParamInterface<std::int32_t> {
 protected:
  DeltaUpdateTest() {
    old_ = Records(3000, 'o');
    next_ = old_;
    for (std::size_t at = 777; at + 20 < next_.size(); at += 29000) {
      next_.replace(at, 20, "a changed record....");
    }
    SetConnections(GetParam());
  }
  // Installed 100 with data.bin at its old content, server 105 with the new.
  void Release() {
    ServePid(1);
    ServeVersion("105");
    SetInstalledVersion(100);
    WriteLive("data.bin", old_);
    newDigest_ = PublishPacked("data.bin", next_);
    oldDigest_ = PackedDigestOf(old_, Root() / "scratch");
    ServeList("v-5.inc", "+" + newDigest_ + " " + EncodedListPath("data.bin") + "\n");
  }
  std::string DeltaPath() const {
    return "/patcher/delta/" + server_layout::DeltaName(oldDigest_, newDigest_);
  }
  void ServeDelta(const std::string& bytes) {
    WriteFileBytes(ServerFile(DeltaPath().substr(1)), bytes);
  }
  // Another case in the same test: the installation and the server as
  // Release() leaves them, no delta served, no fault, no request seen.
  void StartAgain() {
    fs::remove_all(Root() / "patcher");
    fs::remove_all(Root() / "config/patcher");
    fs::create_directories(Root() / "config/patcher");
    fs::remove_all(ServerFile("patcher/delta"));
    server_.ClearFaults();
    server_.ClearRequests();
    Release();
  }
  std::string GoodDelta() const { return *MakeDelta(Bytes(old_), Bytes(next_)); }
  bool RunUpdate() {
    context_->CreateDownloadManager();
    EXPECT_EQ(VersionCheck(*context_), VersionCheckResult::kUpdateNeeded);
    return IncrementalUpdate(*context_).done;
  }

  std::string old_;
  std::string next_;
  std::string oldDigest_;
  std::string newDigest_;
};

TEST_P(DeltaUpdateTest, ADeltaReplacesThePackedFile) {
  Release();
  ServeDelta(GoodDelta());
  EXPECT_TRUE(RunUpdate());
  EXPECT_TRUE(ReadFileBytes(Live("data.bin")) == next_);
  EXPECT_TRUE(PackedRequests().empty()) << "the packed file was never fetched";
  EXPECT_EQ(server_.RequestsFor(DeltaPath()).size(), 1u);
  // What the logs show is the same as for a packed file.
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kTransferStartsFresh) + "./data.bin",
                                      E(Message::kInstalled) + "./data.bin"));
  EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
  EXPECT_FALSE(fs::exists(Config("delta.dat")));
  EXPECT_FALSE(fs::exists(Config("delta.out")));
}

TEST_P(DeltaUpdateTest, EveryBadDeltaFallsBackToThePackedFile) {
  struct Case {
    const char* name;
    std::function<void()> serve;
  };
  const Case cases[] = {
      {"no delta on the server", [] {}},
      {"cut short",
       [&] {
         const std::string delta = GoodDelta();
         ServeDelta(delta.substr(0, delta.size() / 2));
       }},
      {"corrupt bytes",
       [&] {
         std::string delta = GoodDelta();
         delta[delta.size() / 2] ^= 0x55;
         ServeDelta(delta);
       }},
      {"a delta for another base",
       [&] {
         // Made from a near copy of the new content: applied to the old one
         // it copies the old records where the new ones belong.
         std::string base = next_;
         for (std::size_t at = 50; at < base.size(); at += 100) {
           base[at] = '#';
         }
         ServeDelta(*MakeDelta(Bytes(base), Bytes(next_)));
       }},
      {"the wrong content under a valid name",
       [&] { ServeDelta(*MakeDelta(Bytes(old_), Bytes(old_ + "not the list's content"))); }},
      {"a result larger than the limit",
       [&] {
         std::string huge("\x28\xB5\x2F\xFD\xC0\x58", 6);
         for (int shift = 0; shift < 64; shift += 8) {
           huge.push_back(static_cast<char>(((5ull << 30) >> shift) & 0xFF));
         }
         ServeDelta(huge + std::string(100, '\0'));
       }},
      {"stalled",
       [&] {
         ServeDelta(GoodDelta());
         HttpFault stall;
         stall.stallAfterBytes = 10;
         stall.stallMilliseconds = 600;
         server_.SetFault(DeltaPath(), stall);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    c.serve();
    EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
    EXPECT_TRUE(ReadFileBytes(Live("data.bin")) == next_);
    EXPECT_EQ(PackedRequests().size(), 1u) << "fell back to the packed file once";
    EXPECT_THAT(LogLines(), ElementsAre(E(Message::kTransferStartsFresh) + "./data.bin",
                                        E(Message::kInstalled) + "./data.bin"));
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "105\r\n");
  }
}

// No delta is asked for a file that is missing (nothing to make it from) or
// too small to be worth a round trip; one just large enough is asked for.
TEST_P(DeltaUpdateTest, WhichLiveFilesADeltaIsAskedFor) {
  struct Case {
    const char* name;
    std::optional<std::size_t> liveSize;  // nothing: no live file
    bool asked;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"one byte under the least size", kMinDeltaLiveSize - 1, false},
      {"the least size", kMinDeltaLiveSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    if (c.liveSize) {
      old_.resize(*c.liveSize, 'o');  // the delta is made from the file as it is
      WriteLive("data.bin", old_);
      oldDigest_ = PackedDigestOf(old_, Root() / "scratch");
    } else {
      fs::remove(Live("data.bin"));
    }
    ServeDelta(GoodDelta());
    EXPECT_TRUE(RunUpdate());
    EXPECT_TRUE(ReadFileBytes(Live("data.bin")) == next_);
    EXPECT_EQ(server_.RequestsFor(DeltaPath()).size(), c.asked ? 1u : 0u);
    EXPECT_EQ(PackedRequests().size(), c.asked ? 0u : 1u);
  }
}

// A file restored from an old backup is repaired by a delta too.
TEST_P(DeltaUpdateTest, TheFullCheckRepairsWithADelta) {
  Release();
  ServeDelta(GoodDelta());
  ServeList("files.md5", newDigest_ + " " + EncodedListPath("data.bin") + "\n");
  RunFullCheck(*context_);
  EXPECT_EQ(display_.StatusText(), Widen(E(Message::kFullCheckSucceeded)));
  EXPECT_TRUE(ReadFileBytes(Live("data.bin")) == next_);
  EXPECT_TRUE(PackedRequests().empty());
  EXPECT_EQ(server_.RequestsFor(DeltaPath()).size(), 1u);
}

// With transfers in parallel the list's transfer index says which deltas the
// server holds: only those are asked for. It is not signed, so one that names
// a delta the server lacks costs a request that finds nothing, and one that
// leaves out a delta the server holds costs the packed file's bytes; either
// way the file ends right and the log is that of a packed file. Without an
// index, or with one transfer at a time (which reads none), a delta is asked
// for as before.
TEST_P(DeltaUpdateTest, AnIndexDecidesWhichDeltasAreAskedFor) {
  struct Case {
    const char* name;
    bool served;     // the delta is on the server
    bool indexed;    // the index names it
    bool withIndex;  // an index is served at all
  };
  const Case cases[] = {
      {"named and served", true, true, true},
      {"named but not served", false, true, true},
      {"served but not named", true, false, true},
      {"no index", true, false, false},
  };
  const bool readsIndex = GetParam() > 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    fs::remove(ServerFile("patcher/v-5.inc.idx"));
    if (c.served) {
      ServeDelta(GoodDelta());
    }
    if (c.withIndex) {
      TransferIndex index;
      index.version = 105;
      if (c.indexed) {
        index.deltas.emplace_back(oldDigest_, newDigest_);
      }
      WriteFileBytes(ServerFile("patcher/v-5.inc.idx"), FormatTransferIndex(index));
    }
    EXPECT_TRUE(RunUpdate()) << ::testing::PrintToString(LogLines());
    EXPECT_TRUE(ReadFileBytes(Live("data.bin")) == next_);
    const bool asked = readsIndex && c.withIndex ? c.indexed : true;
    EXPECT_EQ(server_.RequestsFor(DeltaPath()).size(), asked ? 1u : 0u);
    EXPECT_EQ(PackedRequests().size(), asked && c.served ? 0u : 1u);
    EXPECT_THAT(LogLines(), ElementsAre(E(Message::kTransferStartsFresh) + "./data.bin",
                                        E(Message::kInstalled) + "./data.bin"));
  }
}

#ifndef _WIN32
// A delta whose result cannot be written (the disk is full) is given up for
// the packed file; when that cannot be had either, the run names the
// installation that could not be written, not the server, in both modes and
// whether the delta was made by the pass or ahead of it.
TEST_P(DeltaUpdateTest, ADeltaResultThatCannotBeWrittenIsTheRunsLastWord) {
  if (!launcher::testing::kThreadsInForkedChildren) {
    GTEST_SKIP() << "the engine runs in a forked child here";
  }
  struct Case {
    const char* name;
    bool fullCheck;
    Message failure;  // what the run would say without the delta's failure
  };
  const Case cases[] = {
      {"update", false, Message::kUpdateFailed},
      {"full check", true, Message::kFullCheckFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    ServeDelta(GoodDelta());
    ServeList("files.md5", newDigest_ + " " + EncodedListPath("data.bin") + "\n");
    HttpFault missing;
    missing.status = 404;
    server_.SetFault("/patcher/patcher" + EncodedListPath("data.bin"), missing);
    // Files may not grow past a third of the new content: the delta's result
    // is the only write that needs more.
    const std::string last = RunInChildWithFileLimit(next_.size() / 3, [&] {
      RunUpdateOrFullCheck(c.fullCheck);
      return LastStatusText();
    });
    EXPECT_EQ(last, E(Message::kCannotWrite)) << "not " << E(c.failure);
    EXPECT_EQ(server_.RequestsFor(DeltaPath()).size(), 1u);
    EXPECT_FALSE(PackedRequests().empty()) << "the packed file was asked for";
    EXPECT_TRUE(ReadFileBytes(Live("data.bin")) == old_);
    EXPECT_EQ(ReadFileBytes(Config("version.sw")), "100\r\n");
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Connections, DeltaUpdateTest, ::testing::Values(1, 6),
                         [](const auto& param) {
                           return std::to_string(param.param) + "Connections";
                         });

}  // namespace
}  // namespace launcher::testing
