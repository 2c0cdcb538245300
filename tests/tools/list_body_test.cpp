/*
 * Checks the text that FullListBody and IncrementListBody write, by decoding it with the same
 * ListPathDecoder a launcher uses and comparing the paths and tokens that come back. Decode first
 * primes the decoder with a directory that an earlier list could have left behind, so each test
 * also shows that a body starts from full paths and does not depend on the decoder's state. The
 * other tests cover which names CheckPublishablePath accepts and how EncodedPath forms the served
 * location of a file.
 */
#include "publish/list_body.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "protocol/list_path.h"
#include "text/text.h"

namespace launcher::publish {
namespace {

// The paths a launcher decodes from a list body, in order, each with its
// first token; every list starts with a fresh remembered directory here, but
// the list must not rely on it.
std::vector<std::pair<std::string, std::string>> Decode(const std::string& body,
                                                        const std::string& carriedDirectory) {
  ListPathDecoder decoder;
  // Decoding this full path leaves its directory remembered in the decoder, so a body that began
  // with a bare name would resolve that name inside it and fail the comparisons below.
  std::string seed = "/" + carriedDirectory + "/x";
  std::u16string ignored;
  if (!carriedDirectory.empty()) {
    (void)decoder.DecodeListPath(seed, ignored);
  }
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(body);
  std::string line;
  // Each body line is "<token> <encoded path>" and is split on whitespace, so a name with spaces
  // still has to arrive as one encoded token.
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::string first;
    std::string path;
    tokens >> first >> path;
    std::u16string wide;
    EXPECT_EQ(decoder.DecodeListPath(path, wide), ListPathStatus::kOk) << line;
    out.emplace_back(first, Utf16ToUtf8(wide));
  }
  return out;
}

const std::string kDigestA = "0123456789abcdef0123456789abcdef";
const std::string kDigestB = "fedcba9876543210fedcba9876543210";

TEST(ListBodyTest, FullListWritesBareNamesWithinADirectory) {
  const FileDigests files = {
      {"abc", kDigestA},        {"sub/abc", kDigestB}, {"sub/x.txt", kDigestA},
      {"sub/deep/y", kDigestB}, {"zz", kDigestB},
  };
  // Files are grouped by directory, not sorted as whole paths: zz follows abc because both sit in
  // the top directory, and each new directory is opened with a full path.
  EXPECT_EQ(FullListBody(files),
            kDigestA + " /YWJj\n" +           // abc
                kDigestB + " eno=\n" +        // zz, same (top) directory
                kDigestB + " /c3Vi/YWJj\n" +  // sub/abc
                kDigestA + " eC50eHQ=\n" +    // sub/x.txt
                kDigestB + " /c3Vi/ZGVlcA==/eQ==\n");
  // Whatever directory an earlier list left behind.
  for (const std::string carried : {"", "c3Vi", "b3RoZXI="}) {
    const auto decoded = Decode(FullListBody(files), carried);
    ASSERT_EQ(decoded.size(), 5u);
    EXPECT_EQ(decoded[0], (std::pair<std::string, std::string>{kDigestA, "./abc"}));
    EXPECT_EQ(decoded[1], (std::pair<std::string, std::string>{kDigestB, "./zz"}));
    EXPECT_EQ(decoded[2], (std::pair<std::string, std::string>{kDigestB, "./sub/abc"}));
    EXPECT_EQ(decoded[3], (std::pair<std::string, std::string>{kDigestA, "./sub/x.txt"}));
    EXPECT_EQ(decoded[4], (std::pair<std::string, std::string>{kDigestB, "./sub/deep/y"}));
  }
}

TEST(ListBodyTest, IncrementListPutsDeletionsFirst) {
  const FileDigests changed = {{"a/x", kDigestA}, {"b", kDigestB}};
  const std::set<std::string> deleted = {"a", "c/d", "c/e"};
  // An empty carried directory skips the seed, so this decodes from a fresh decoder.
  const auto decoded = Decode(IncrementListBody(changed, deleted), "");
  // The same grouping as the full list applies: b, in the top directory, comes before a/x. A
  // deleted "a" and an added "a/x" can both appear because the deletions come first.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"-", "./a"},
      {"-", "./c/d"},
      {"-", "./c/e"},
      {"+" + kDigestB, "./b"},
      {"+" + kDigestA, "./a/x"},
  };
  EXPECT_EQ(decoded, expected);
  EXPECT_EQ(IncrementListBody({}, {}), "");
}

TEST(ListBodyTest, NamesOfEveryScriptRoundTrip) {
  const FileDigests files = {
      {"日本/語.txt", kDigestA},
      {"Ünïcödé name with spaces.dat", kDigestB},
      {"a+b=c-d/e", kDigestA},
      {"x/y/z/w/v/u", kDigestB},
  };
  // The substr(2) below drops the "./" that the decoder puts in front of every path before looking
  // the name up in the input map.
  const auto decoded = Decode(FullListBody(files), "");
  ASSERT_EQ(decoded.size(), files.size());
  for (const auto& [digest, path] : decoded) {
    ASSERT_TRUE(path.starts_with("./")) << path;
    const auto it = files.find(path.substr(2));
    ASSERT_NE(it, files.end()) << path;
    EXPECT_EQ(it->second, digest);
  }
}

TEST(ListBodyTest, WhichPathsCanBePublished) {
  struct Case {
    std::string path;
    bool publishable;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"dir/sub/file.bin", true},
      {"日本/語.txt", true},
      {std::string(250, 'n'), true},
      {"back\\slash", false},
      {"dir\\..\\up", false},
      {std::string("bad\xff utf8"), false},
      {std::string("\xc3"), false},
      // One component longer than the decoder's run limit.
      {std::string(300, 'n'), false},
      // A whole path longer than an expanded list path may be.
      {std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c'), false},
  };
  for (const Case& test : cases) {
    // The check returns an empty optional for a publishable path, so has_value() means refused.
    // 250 characters in one component pass and 300 do not; three 100-character components (302
    // characters with slashes) fail on total length.
    EXPECT_EQ(!CheckPublishablePath(test.path).has_value(), test.publishable) << test.path;
  }
}

TEST(ListBodyTest, EncodedPathIsTheServedLocation) {
  EXPECT_EQ(EncodedPath("abc"), "YWJj");
  EXPECT_EQ(EncodedPath("sub/deep/y"), "c3Vi/ZGVlcA==/eQ==");
  // Value 63 is "-", never "/".
  EXPECT_EQ(EncodedPath("\xff\xff\xff"), "----");
}

}  // namespace
}  // namespace launcher::publish
