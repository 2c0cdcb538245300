// The transfer of one entry's packed file, with a scripted source in place of
// the server: what each attempt resumes from, what it checks, what it logs and
// when it gives up.
#include "update/packed_file_transfer.h"

#include <gmock/gmock.h>

#include <deque>
#include <vector>

#include "engine_fixture.h"
#include "integrity/md5_digest.h"
#include "pack/pack.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// One scripted attempt: the notices it delivers and how it ends. The packed
// file it leaves is `content` packed, or `bytes` as they stand.
struct Script {
  Script(std::vector<std::int32_t> progress_ = {}, std::int32_t contentLength_ = 0,
         DownloadResult result_ = {}, std::optional<std::string> bytes_ = {},
         bool verified_ = false)
      : progress(std::move(progress_)),
        contentLength(contentLength_),
        result(result_),
        bytes(std::move(bytes_)),
        verified(verified_) {}

  std::vector<std::int32_t> progress;  // positions of progress notices
  std::int32_t contentLength;          // announced by notice 1 (0: none sent)
  DownloadResult result;
  std::optional<std::string> bytes;  // the scratch file afterwards
  bool verified;
};

class ScriptedSource final : public PackedFileSource {
 public:
  explicit ScriptedSource(std::u16string scratch) : scratch_(std::move(scratch)) {}
  std::deque<Script> scripts;
  std::vector<std::int32_t> resumeOffsets;

  Fetched Fetch(const PackedFileRequest&, std::int32_t resumeOffset,
                TransferNotices& transferNotices) override {
    const DownloadCallback notices = transferNotices.Callback();
    resumeOffsets.push_back(resumeOffset);
    Script script = scripts.empty() ? Script{} : scripts.front();
    if (!scripts.empty()) {
      scripts.pop_front();
    }
    if (script.contentLength > 0) {
      notices(kNoticeStarted, DownloadResult::Running(resumeOffset, script.contentLength));
    }
    for (const std::int32_t position : script.progress) {
      notices(kNoticeProgress, DownloadResult::Running(position, script.contentLength));
    }
    if (script.bytes) {
      WriteFileBytes(fs::path(Narrow(scratch_)), *script.bytes);
    }
    notices(script.result.EndedWithoutDownloadError() ? kNoticeEnded : kNoticeFailed,
            script.result);
    return Fetched{script.result, scratch_, script.verified};
  }

 private:
  std::u16string scratch_;
};

DownloadResult Ended(std::int32_t position) {
  return DownloadResult::Complete(position, 0);
}
DownloadResult Failed(std::int32_t code, std::int32_t position) {
  return DownloadResult::Failed(static_cast<PATCH::Error_code>(code), position, 0);
}

class PackedFileTransferTest : public EngineFixture {
 protected:
  PackedFileTransferTest() {
    fs::create_directories(Config("temp"));
    const fs::path source = Config("source.tmp");
    WriteFileBytes(source, content_);
    std::int32_t length = 0;
    std::uint8_t* raw = nullptr;
    CalcCompressFile(source.u16string(), length, raw);
    const PackBuffer owner(raw);
    packed_.assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
    fs::remove(source);
    request_ = PackedFileRequest{u"./a.bin",
                                 u"http://127.0.0.1:1/a.bin",
                                 Md5OfBuffer(raw, static_cast<std::size_t>(length)),
                                 Config("temp/a.bin").u16string(),
                                 Live("a.bin").u16string(),
                                 std::nullopt};
  }

  TransferResult Run(TransferStyle style, ResumePoint resume = {}) {
    PackedFileTransfer transfer(*context_, style, source_,
                                [this](std::int32_t offset, std::int32_t size) {
                                  checkpoints_.push_back({offset, size});
                                  return WriteOutcome{};
                                });
    return transfer.Run(request_, resume);
  }

  const std::string content_ = RandomBytes(30000, 5);
  std::string packed_;
  PackedFileRequest request_;
  ScriptedSource source_{paths_.downloadScratch};
  std::vector<std::pair<std::int32_t, std::int32_t>> checkpoints_;
};

TEST_F(PackedFileTransferTest, AGoodCopyIsStagedAtOnce) {
  source_.scripts = {Script{{12288}, 30000, Ended(30000), packed_}};
  EXPECT_EQ(Run(TransferStyle::kIncremental).outcome, TransferOutcome::kStaged);
  EXPECT_EQ(ReadFileBytes(Config("temp/a.bin")), content_);
  EXPECT_THAT(LogLines(), ElementsAre(E(Message::kTransferStartsFresh) + "./a.bin"));
  EXPECT_THAT(checkpoints_, ElementsAre(std::pair{12288, 30000}));
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// After a download error the next attempt resumes where the last progress
// notice was, unless the downloader says the file's data end earlier: then
// from there, and the checkpoint learns it at once. After an ending without a
// download error the digest decides, and the next attempt starts from 0.
TEST_F(PackedFileTransferTest, EachAttemptResumesWhereTheLastOneLeftTheFile) {
  struct Case {
    const char* name;
    std::int32_t resumeFrom;
    Script first;
    std::int32_t secondFrom;
    std::vector<std::pair<std::int32_t, std::int32_t>> checkpoints;
    // The first attempt ended whole with a file the list refused.
    bool rejectedWhole;
  };
  const Case cases[] = {
      {"a download error resumes at the last progress notice",
       0,
       Script{{12288, 24576}, 30000, Failed(PATCH::kOther, 28672)},
       24576,
       {{12288, 30000}, {24576, 30000}},
       false},
      {"an answer for another range restarts from 0, and says so",
       5000,
       Script{{}, 0, Failed(PATCH::kPastSizeLimit, 0)},
       0,
       {{0, 900}},
       false},
      {"a file the server restarted resumes where its data end",
       20000,
       Script{{}, 30000, Failed(PATCH::kLocalFile, 4096)},
       4096,
       {{4096, 30000}},
       false},
      {"a complete file with the wrong digest starts again from 0",
       0,
       Script{{12288}, 30000, Ended(30000), std::string("not the packed file")},
       0,
       {{12288, 30000}},
       true},
      {"a refused answer starts again from 0",
       8192,
       Script{{}, 0, DownloadResult::Refused(404, 8192, 0)},
       0,
       {},
       false},
      {"an unpackable copy with the right digest starts again from 0",
       0,
       Script{{}, 0, Ended(5), std::string("junk!"), true},
       0,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkpoints_.clear();
    source_.resumeOffsets.clear();
    fs::remove(Config("tempfile.dat"));
    source_.scripts = {c.first, Script{{}, 0, Ended(30000), packed_}};
    const TransferResult result = Run(TransferStyle::kIncremental, ResumePoint{c.resumeFrom, 900});
    EXPECT_EQ(result.outcome, TransferOutcome::kStaged);
    EXPECT_EQ(result.rejectedWholeFile, c.rejectedWhole);
    EXPECT_THAT(source_.resumeOffsets, ElementsAre(c.resumeFrom, c.secondFrom));
    EXPECT_EQ(checkpoints_, c.checkpoints);
    EXPECT_EQ(ReadFileBytes(Config("temp/a.bin")), content_);
  }
}

TEST_F(PackedFileTransferTest, IncrementalAttemptsAndTheirBudget) {
  // Every attempt fails: the second starts more than 10 s after the first,
  // and 20 s after the first the entry gives up.
  const Script refused{{}, 0, DownloadResult::Refused(404, 0, 0)};
  source_.scripts = {refused, refused, refused, refused};
  const TransferResult result = Run(TransferStyle::kIncremental, {4096, 30000});
  EXPECT_EQ(result.outcome, TransferOutcome::kOutOfTime);
  EXPECT_FALSE(result.rejectedWholeFile) << "no transfer ended whole";
  EXPECT_EQ(result.resumeAt.offset, 0) << "a refusal starts the file again";
  EXPECT_EQ(source_.resumeOffsets.size(), 2u);
  EXPECT_EQ(clock_.Sleeps().size(), 102u);
  // The entry resumed when it began: every attempt says so.
  EXPECT_THAT(LogLines(),
              ElementsAre(E(Message::kTransferResumes) + "./a.bin", E(Message::kFetchAttempt),
                          E(Message::kTransferResumes) + "./a.bin", E(Message::kFetchAttempt)));
  EXPECT_FALSE(fs::exists(Config("temp/a.bin")));
}

TEST_F(PackedFileTransferTest, FullCheckAttemptsAndTheirBudget) {
  const Script refused{{}, 0, DownloadResult::Refused(404, 0, 0)};
  source_.scripts = {refused, refused, refused, Script{{}, 0, Ended(30000), packed_}};
  EXPECT_EQ(Run(TransferStyle::kFullCheck).outcome, TransferOutcome::kOutOfTime);
  EXPECT_EQ(source_.resumeOffsets.size(), 2u);
  // Entry 15 before every attempt, the third one too, before giving up.
  EXPECT_THAT(LogLines(),
              ElementsAre(E(Message::kFetchAttempt), E(Message::kTransferStarts) + "./a.bin",
                          E(Message::kFetchAttempt), E(Message::kTransferStarts) + "./a.bin",
                          E(Message::kFetchAttempt)));
  EXPECT_EQ(clock_.Sleeps().size(), 102u);
}

TEST_F(PackedFileTransferTest, AnUnpackFailureIsShownAndLogged) {
  source_.scripts = {Script{{}, 0, Ended(5), std::string("junk!"), true},
                     Script{{}, 0, Ended(30000), packed_}};
  EXPECT_EQ(Run(TransferStyle::kFullCheck).outcome, TransferOutcome::kStaged);
  EXPECT_THAT(LogLines(),
              ElementsAre(E(Message::kFetchAttempt), E(Message::kTransferStarts) + "./a.bin",
                          E(Message::kUnpackFailed), E(Message::kFetchAttempt),
                          E(Message::kTransferStarts) + "./a.bin"));
  EXPECT_THAT(StatusTexts(), ::testing::Contains(E(Message::kUnpackFailed)));
}

}  // namespace
}  // namespace launcher::testing
