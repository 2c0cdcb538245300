#include "update/signed_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "integrity/signature_verifier.h"
#include "support/line_readers.h"
#include "support/signed_lists.h"
#include "support/test_support.h"

namespace launcher {
namespace {

using testing::EncodedListPath;
using testing::Narrow;
using testing::SignedListText;
using testing::TempDir;
using testing::WriteFileBytes;

std::string Bare(std::string_view name) {
  return ListPathDecoder::Base64VariantEncode(name);
}

class SignedListTest : public ::testing::Test {
 protected:
  std::u16string Write(const std::string& bytes) {
    WriteFileBytes(path_, bytes);
    return path_.u16string();
  }
  // Every entry of one pass: "<index>:<first>:<path>", "-" for a blank line,
  // "!" marking a superseded entry.
  std::vector<std::string> Pass(SignedList& list) {
    std::vector<std::string> seen;
    list.BeginPass(decoder_);
    while (const auto entry = list.Next(decoder_)) {
      if (!entry->wellFormed) {
        seen.push_back(std::to_string(entry->index) + ":-");
        continue;
      }
      seen.push_back(std::to_string(entry->index) + ":" + entry->first + ":" + Narrow(entry->path) +
                     (entry->superseded ? "!" : ""));
    }
    return seen;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_.Path() / "list";
  SignatureVerifier verifier_;
  ListPathDecoder decoder_;
};

TEST_F(SignedListTest, SkipsCommentsCountsBlankLinesAndStopsAtTheMarker) {
  // Written in text mode, as a list may arrive from a server on Windows.
  auto list = SignedList::Open(
      Write(TextModeBytes(SignedListText("# header\n+d1 /YQ==/Yg==\n#x\n\n-d2 Yw==\n"))), verifier_,
      decoder_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->EntryCount(), 3);
  auto list2 = std::move(*list);
  EXPECT_EQ(Pass(list2), (std::vector<std::string>{"0:+d1:./a/b", "1:-", "2:-d2:./a/c"}));
  EXPECT_FALSE(list2.Broken());
}

TEST_F(SignedListTest, RefusesWhatItCannotTrust) {
  const std::string good = "+d " + EncodedListPath("data/a") + "\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string tampered = SignedListText(good);
  tampered.replace(tampered.find("+d"), 2, "-d");
  const Case cases[] = {
      {"unsigned", good},
      {"tampered", tampered},
      {"a marker line with more on it is not the marker",
       SignedListText(good + "-----BEGIN SORVANE SIGNATURE----- \n")},
      {"a path that climbs out of the tree",
       SignedListText(good + "+d /" + Bare("..") + "/" + Bare("evil") + "\n")},
      {"an absolute path", SignedListText(good + "+d /" + Bare("/etc") + "\n")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SignedList::Open(Write(c.bytes), verifier_, decoder_)) << c.name;
  }
  EXPECT_FALSE(SignedList::Open((dir_.Path() / "missing").u16string(), verifier_, decoder_));
  // Checking a list leaves the decoder as it was.
  EXPECT_EQ(decoder_.RememberedDirectory(), "");
  EXPECT_TRUE(SignedList::Open(Write(SignedListText(good)), verifier_, decoder_));
  EXPECT_EQ(decoder_.RememberedDirectory(), "");
}

// A bare name before any full path gets the remembered directory the list
// began with; every pass starts from there again, so the download pass and
// the apply pass see every entry at the same path.
TEST_F(SignedListTest, EveryPassDecodesEachEntryToTheSamePath) {
  auto list = SignedList::Open(
      Write(SignedListText("+d1 " + Bare("b.txt") + "\n+d2 " + EncodedListPath("d/a.txt") +
                           "\n+d3 " + Bare("c.txt") + "\n")),
      verifier_, decoder_);
  ASSERT_TRUE(list);
  const std::vector<std::string> expected = {"0:+d1:b.txt", "1:+d2:./d/a.txt", "2:+d3:./d/c.txt"};
  EXPECT_EQ(Pass(*list), expected);
  EXPECT_EQ(decoder_.RememberedDirectory(), "./" + Bare("d") + "/");
  EXPECT_EQ(Pass(*list), expected);
}

// When a list names a file more than once, the last entry for it decides what
// it ends up holding; every earlier one is superseded.
TEST_F(SignedListTest, LaterEntriesForTheSameFileSupersedeEarlierOnes) {
  auto list = SignedList::Open(Write(SignedListText("+d1 " + Bare("x") +
                                                    "\n"  // x, named bare
                                                    "+d2 " +
                                                    EncodedListPath("x") +
                                                    "\n"  // x again, by full path
                                                    "-z " +
                                                    EncodedListPath("a/y") +
                                                    "\n"
                                                    "+d3 " +
                                                    Bare("y") +
                                                    "\n"  // a/y: deleted, then installed
                                                    "+d4 " +
                                                    EncodedListPath("a/z") +
                                                    "\n"
                                                    "-z " +
                                                    EncodedListPath("a/z") +
                                                    "\n"  // installed, then deleted
                                                    "+d5 " +
                                                    EncodedListPath("b/x") + "\n")),
                               verifier_, decoder_);
  ASSERT_TRUE(list);
  EXPECT_EQ(Pass(*list),
            (std::vector<std::string>{"0:+d1:x!", "1:+d2:./x", "2:-z:./a/y!", "3:+d3:./a/y",
                                      "4:+d4:./a/z!", "5:-z:./a/z", "6:+d5:./b/x"}));
}

TEST_F(SignedListTest, AListChangedAfterItsCheckEndsThePass) {
  const std::string safe = Bare("abc");
  const std::string unsafe = Bare("..");
  ASSERT_EQ(safe.size(), unsafe.size());
  // Longer than a read buffer, so that a pass reads the file again.
  std::string body = "+d1 /" + safe + "\n";
  for (int i = 0; i < 1000; ++i) {
    body += "+d /" + Bare("file" + std::to_string(i)) + "\n";
  }
  auto list = SignedList::Open(Write(SignedListText(body)), verifier_, decoder_);
  ASSERT_TRUE(list);
  // Someone rewrites the first path in place, to one that leaves the tree.
  std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(5);
  file.write(unsafe.data(), static_cast<std::streamsize>(unsafe.size()));
  file.close();
  list->BeginPass(decoder_);
  EXPECT_FALSE(list->Next(decoder_));
  EXPECT_TRUE(list->Broken());
}

}  // namespace
}  // namespace launcher
