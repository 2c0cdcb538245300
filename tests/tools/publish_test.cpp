// patch-publish end to end: the tool is run as a program, and what it writes is
// checked with independent tools (openssl, zstd, md5sum) and with the list-path
// decoder the launcher reads the lists with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/list_path.h"
#include "support/test_support.h"
#include "text/text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Both are compile definitions: the built tool that every test runs through the shell, and the
// directory holding the test keys.
const std::string kTool = LAUNCHER_PATCH_PUBLISH;
const std::string kKeys = LAUNCHER_TEST_KEYS_DIR;
// Everything before this line is the signed list body; the base64 signature follows it.
const std::string kMarkerLine = "-----BEGIN SORVANE SIGNATURE-----\n";

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together
};

Outcome Shell(const std::string& command) {
  Outcome outcome;
  // stderr is merged into the pipe so that failure messages can be searched in output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) {
    return outcome;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    outcome.output.append(buffer, got);
  }
  // release() hands the FILE to pclose here, so the unique_ptr deleter does not close it a second
  // time. A failed popen, or a child killed by a signal, leaves status at -1.
  const int status = ::pclose(pipe.release());
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string Quote(const fs::path& path) {
  // Single quotes keep names with spaces or non-ASCII bytes together as one shell word.
  return "'" + path.string() + "'";
}

Outcome Publish(const std::string& arguments) {
  return Shell(kTool + " " + arguments);
}

std::string FirstWord(const std::string& text) {
  // md5sum prints "<digest>  <name>", so the text up to the first space is the digest.
  return text.substr(0, text.find_first_of(" \n"));
}

// md5sum of what `zstd -3 --no-check` makes of a file: the packed digest an
// independent publisher would list.
std::string ReferencePackedDigest(const fs::path& file) {
  // Packing the file at level 3 without a frame checksum gives the bytes the tool is expected to
  // serve, so their md5 should equal the digest in the list.
  return FirstWord(Shell("zstd -q -3 --no-check -c " + Quote(file) + " | md5sum").output);
}

std::string Md5sum(const fs::path& file) {
  return FirstWord(Shell("md5sum " + Quote(file)).output);
}

// Splits a signed list and checks its signature with `openssl dgst -verify`.
bool OpensslVerifies(const fs::path& list, const std::string& publicKey, const TempDir& scratch) {
  const std::string bytes = ReadFileBytes(list);
  const auto marker = bytes.find(kMarkerLine);
  // The marker only counts at the start of the file or right after a newline; the body is then
  // every byte before it, including its final newline.
  if (marker == std::string::npos || (marker != 0 && bytes[marker - 1] != '\n')) {
    return false;
  }
  const fs::path body = scratch.Path() / "body";
  const fs::path text = scratch.Path() / "signature.b64";
  const fs::path signature = scratch.Path() / "signature.bin";
  WriteFileBytes(body, bytes.substr(0, marker));
  WriteFileBytes(text, bytes.substr(marker + kMarkerLine.size()));
  if (Shell("openssl base64 -d -in " + Quote(text) + " -out " + Quote(signature)).status != 0) {
    return false;
  }
  // openssl exits with status 0 only when the MD5 signature matches the body under the public key.
  return Shell("openssl dgst -md5 -verify " + Quote(publicKey) + " -signature " + Quote(signature) +
               " " + Quote(body))
             .status == 0;
}

// A list's entries as a launcher decodes them: first token -> local path.
std::map<std::string, std::string> ListEntries(const fs::path& list) {
  const std::string bytes = ReadFileBytes(list);
  // When there is no marker, find returns npos and substr keeps the whole file.
  std::istringstream lines(bytes.substr(0, bytes.find(kMarkerLine)));
  ListPathDecoder decoder;
  std::map<std::string, std::string> entries;
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::string token;
    std::string path;
    tokens >> token >> path;
    // Only the first line must be a full path; later lines may use bare names that are relative to
    // the directory remembered from earlier lines.
    EXPECT_TRUE(!first || path.front() == '/') << list << ": first path must be a full path";
    first = false;
    std::u16string wide;
    EXPECT_EQ(decoder.DecodeListPath(path, wide), ListPathStatus::kOk) << line;
    const std::string local = Utf16ToUtf8(wide);
    // Decoded paths start with "./", and emplace fails on a repeated path, which is how a double
    // listing shows up.
    EXPECT_TRUE(entries.emplace(local.substr(2), token).second) << "listed twice: " << local;
  }
  return entries;
}

class PublishTest : public ::testing::Test {
 protected:
  fs::path Server() const { return root_.Path() / "server"; }
  fs::path Tree() const { return root_.Path() / "tree"; }
  std::string PrivateKey() const { return kKeys + "/test-only-private.pem"; }
  std::string PublicKey() const { return kKeys + "/test-only-public.pem"; }

  // extra is appended verbatim, for example "--pid 7" or "--no-bundles".
  Outcome Release(const std::string& extra = "") {
    return Publish("release --server " + Quote(Server()) + " --key " + Quote(PrivateKey()) +
                   " --tree " + Quote(Tree()) + " " + extra);
  }
  Outcome Verify() {
    return Publish("verify --server " + Quote(Server()) + " --key " + Quote(PublicKey()));
  }

  void Put(const std::string& relative, const std::string& content) {
    fs::create_directories((Tree() / relative).parent_path());
    WriteFileBytes(Tree() / relative, content);
  }

  // Everything a launcher relies on for the version now served, checked with
  // the independent tools against the tree as it is.
  void CheckServed(std::int32_t version) {
    SCOPED_TRACE("version " + std::to_string(version));
    EXPECT_EQ(ReadFileBytes(Server() / "patcher" / "version"), std::to_string(version) + "\n");
    const fs::path full = Server() / "patcher" / "files.md5";
    EXPECT_TRUE(OpensslVerifies(full, PublicKey(), scratch_));
    const auto entries = ListEntries(full);
    std::set<std::string> treeFiles;
    for (const auto& entry : fs::recursive_directory_iterator(Tree())) {
      if (entry.is_regular_file()) {
        treeFiles.insert(entry.path().lexically_relative(Tree()).generic_string());
      }
    }
    std::set<std::string> listed;
    for (const auto& [path, digest] : entries) {
      listed.insert(path);
      EXPECT_EQ(digest, ReferencePackedDigest(Tree() / path)) << path;
      // Packed copies sit under patcher/patcher at the per-component encoded path built by
      // PackedName.
      EXPECT_EQ(Md5sum(Server() / "patcher" / "patcher" / PackedName(path)), digest) << path;
    }
    EXPECT_EQ(listed, treeFiles);
    EXPECT_EQ(Verify().status, 0);
  }

  static std::string PackedName(const std::string& path) {
    std::string out;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
      // Each component is encoded on its own and joined with "/", so the served layout mirrors the
      // directories of the tree.
      out += (out.empty() ? "" : "/") + ListPathDecoder::Base64VariantEncode(part);
    }
    return out;
  }

  std::map<std::string, std::string> Increment(int step) {
    // v-N.inc is the increment list for a launcher N versions behind the one served.
    const fs::path list = Server() / "patcher" / ("v-" + std::to_string(step) + ".inc");
    EXPECT_TRUE(OpensslVerifies(list, PublicKey(), scratch_)) << list;
    return ListEntries(list);
  }

  std::string Plus(const std::string& path) { return "+" + ReferencePackedDigest(Tree() / path); }

  // A list's transfer index, read with none of the launcher's code.
  struct ReadIndex {
    std::string version;
    std::vector<std::pair<std::string, std::uint64_t>> bundles;  // name, size
    struct Piece {
      std::string digest;
      std::size_t bundle = 0;
      std::uint64_t offset = 0;
      std::uint64_t size = 0;
    };
    std::vector<Piece> pieces;
    std::set<std::string> deltas;  // "<old>-<new>"
    bool ended = false;
  };
  // Lines read as "version V", "bundle NAME SIZE", "piece DIGEST SIZE", "delta OLD NEW" and "end".
  // A piece belongs to the last bundle line before it, and its offset is the sum of the earlier
  // piece sizes in that bundle; for example, pieces of 400 and 300 bytes get offsets 0 and 400.
  ReadIndex IndexOf(const std::string& listName) {
    ReadIndex index;
    std::istringstream lines(ReadFileBytes(Server() / "patcher" / (listName + ".idx")));
    std::string line;
    std::uint64_t offset = 0;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind, a, b;
      words >> kind >> a >> b;
      if (kind == "version") {
        index.version = a;
      } else if (kind == "bundle") {
        index.bundles.emplace_back(a, std::stoull(b));
        offset = 0;
      } else if (kind == "piece") {
        index.pieces.push_back({a, index.bundles.size() - 1, offset, std::stoull(b)});
        offset += std::stoull(b);
      } else if (kind == "delta") {
        index.deltas.insert(a + "-" + b);
      } else if (kind == "end") {
        // ended is only set by an "end" line, so an index that has been cut short reads as
        // unfinished.
        index.ended = true;
      }
    }
    return index;
  }
  // md5sum of `size` bytes at `offset` of a served bundle.
  std::string SliceMd5(const std::string& bundle, std::uint64_t offset, std::uint64_t size) {
    // tail -c +N counts from byte 1, hence offset + 1: a piece at offset 300 is read from position
    // 301.
    return FirstWord(Shell("tail -c +" + std::to_string(offset + 1) + " " +
                           Quote(Server() / "patcher" / "bundle" / bundle) + " | head -c " +
                           std::to_string(size) + " | md5sum")
                         .output);
  }
  // The install digests of a list.
  static std::set<std::string> Installs(const std::map<std::string, std::string>& entries) {
    std::set<std::string> digests;
    for (const auto& [path, token] : entries) {
      if (token != "-") {
        // Deletions ("-") install nothing; increment tokens carry a leading "+" while full-list
        // tokens are bare digests.
        digests.insert(token.front() == '+' ? token.substr(1) : token);
      }
    }
    return digests;
  }
  // Checks that the index of `listName` belongs to `version`, holds exactly
  // the list's files as the first pieces of the bundles, each piece the bytes
  // of its packed file, and names the deltas `deltas`.
  void CheckIndex(const std::string& listName, int version, const std::set<std::string>& deltas) {
    SCOPED_TRACE(listName);
    const ReadIndex index = IndexOf(listName);
    EXPECT_TRUE(index.ended);
    EXPECT_EQ(index.version, std::to_string(version));
    const auto listed = Installs(ListEntries(Server() / "patcher" / listName));
    std::set<std::string> pieces;
    for (const auto& piece : index.pieces) {
      pieces.insert(piece.digest);
      EXPECT_EQ(SliceMd5(index.bundles[piece.bundle].first, piece.offset, piece.size),
                piece.digest);
    }
    EXPECT_EQ(pieces, listed);
    // Comparing the count as well as the set catches a content that was placed in two pieces.
    EXPECT_EQ(index.pieces.size(), listed.size()) << "each content once";
    for (const auto& [name, size] : index.bundles) {
      // Each declared bundle size must match the file actually served.
      EXPECT_EQ(fs::file_size(Server() / "patcher" / "bundle" / name), size);
    }
    EXPECT_EQ(index.deltas, deltas);
  }
  std::set<std::string> ServedBundles() {
    std::set<std::string> names;
    // With no bundle directory at all, the result is an empty set rather than an error.
    if (fs::exists(Server() / "patcher" / "bundle")) {
      for (const auto& entry : fs::directory_iterator(Server() / "patcher" / "bundle")) {
        names.insert(entry.path().filename().string());
      }
    }
    return names;
  }

  // root_ holds both the tree and the server directory; scratch_ takes the split body and
  // signature files that the openssl checks use.
  TempDir root_;
  TempDir scratch_;
};

TEST_F(PublishTest, ThreeReleasesWithTheirIncrementLists) {
  // Version 1.
  Put("a.txt", "first a\n");
  Put("sub/b.txt", "first b\n");
  Put("sub/c.txt", "first c\n");
  // A real binary gives one larger, non-text content alongside the small text files.
  Put("bin/tool", ReadFileBytes("/usr/bin/zstd"));
  Put("日本/語.txt", "unicode\n");
  const Outcome first = Release();
  ASSERT_EQ(first.status, 0) << first.output;
  // Without --pid the release writes 1.
  EXPECT_EQ(ReadFileBytes(Server() / "info" / "pid"), "1\n");
  CheckServed(1);
  // The first version has no older one, so no increment list is written.
  EXPECT_FALSE(fs::exists(Server() / "patcher" / "v-1.inc"));

  // Version 2: a.txt changed, sub/c.txt deleted, new/d.txt added.
  Put("a.txt", "second a\n");
  fs::remove(Tree() / "sub/c.txt");
  Put("new/d.txt", "d\n");
  const Outcome second = Release();
  ASSERT_EQ(second.status, 0) << second.output;
  CheckServed(2);
  EXPECT_EQ(Increment(1),
            (std::map<std::string, std::string>{
                {"a.txt", Plus("a.txt")}, {"new/d.txt", Plus("new/d.txt")}, {"sub/c.txt", "-"}}));

  // Version 3: sub/b.txt changed, sub/c.txt back with other content, new/d.txt
  // deleted with its directory.
  Put("sub/b.txt", "third b\n");
  Put("sub/c.txt", "third c\n");
  fs::remove_all(Tree() / "new");
  // --pid replaces the value in info/pid, as checked below.
  const Outcome third = Release("--pid 7");
  ASSERT_EQ(third.status, 0) << third.output;
  CheckServed(3);
  EXPECT_EQ(ReadFileBytes(Server() / "info" / "pid"), "7\n");
  // From version 2.
  EXPECT_EQ(Increment(1), (std::map<std::string, std::string>{{"sub/b.txt", Plus("sub/b.txt")},
                                                              {"sub/c.txt", Plus("sub/c.txt")},
                                                              {"new/d.txt", "-"}}));
  // From version 1 (or 2): everything that differs in either.
  EXPECT_EQ(Increment(2), (std::map<std::string, std::string>{{"a.txt", Plus("a.txt")},
                                                              {"sub/b.txt", Plus("sub/b.txt")},
                                                              {"sub/c.txt", Plus("sub/c.txt")},
                                                              {"new/d.txt", "-"}}));
  // Version 3 has only two older versions, so its lists stop at v-2.inc.
  EXPECT_FALSE(fs::exists(Server() / "patcher" / "v-3.inc"));
  // The packed copy of the deleted file and its directory are gone.
  EXPECT_FALSE(fs::exists(Server() / "patcher" / "patcher" / PackedName("new")));

  // Every list's files are the first pieces of the bundles, the most
  // recently changed first; the bundles of version 2 stay for the launchers
  // still fetching them, those of version 1 are gone.
  CheckIndex("files.md5", 3, {});
  CheckIndex("v-1.inc", 3, {});
  CheckIndex("v-2.inc", 3, {});
  const ReadIndex all = IndexOf("files.md5");
  ASSERT_EQ(all.pieces.size(), 5u);
  // Pieces are ordered most recently changed first: sub/b.txt and sub/c.txt changed in version 3,
  // a.txt in version 2.
  EXPECT_EQ(all.pieces[0].digest, Plus("sub/b.txt").substr(1));
  EXPECT_EQ(all.pieces[1].digest, Plus("sub/c.txt").substr(1));
  EXPECT_EQ(all.pieces[2].digest, Plus("a.txt").substr(1));
  // Two bundle sets are served, and the first bundle named by the current index is one of them.
  EXPECT_EQ(ServedBundles().size(), 2u);
  EXPECT_EQ(ServedBundles().count(all.bundles[0].first), 1u);

  // Nothing changed: refused, and the served version stays.
  const Outcome unchanged = Release();
  // A tree identical to the served version is refused with status 1.
  EXPECT_EQ(unchanged.status, 1);
  EXPECT_NE(unchanged.output.find("unchanged"), std::string::npos) << unchanged.output;
  EXPECT_EQ(ReadFileBytes(Server() / "patcher" / "version"), "3\n");
}

// A data file of records, and its next version: records changed in place and
// inserted at scattered places.
std::string Records(std::size_t count, unsigned seed) {
  std::string data;
  // A fixed seed drives a linear congruential generator, so each call with the same arguments
  // yields the same data: 3000 records of 100 bytes give 300000 bytes.
  unsigned state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    std::string record = "record " + std::to_string(i) + " ";
    while (record.size() < 100) {
      state = state * 1103515245u + 12345u;
      record.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    data += record;
  }
  return data;
}
std::string Changed(std::string data, int version) {
  for (int change = 0; change < 40; ++change) {
    // This is (change*7919 + version*104729) % records, times 100, so each edit lands at a
    // record's start. For example, change 0 of version 2 over 3000 records gives 209458 % 3000 =
    // 2458, which is byte 245800.
    const std::size_t at =
        (static_cast<std::size_t>(change) * 7919 + static_cast<std::size_t>(version) * 104729) %
        (data.size() / 100) * 100;
    // The replacement is 11 bytes long for versions below 10 but replaces 12, so every edit also
    // shifts the rest of the file by a byte.
    data.replace(at, 12, "v" + std::to_string(version) + "-change-" + std::to_string(change % 10));
  }
  return data;
}

TEST_F(PublishTest, DeltasFromTheLastVersionsOfEveryChangedFile) {
  std::vector<std::string> data = {Records(3000, 1)};  // content of data.bin per version
  Put("data.bin", data[0]);
  // noise.bin gets fresh random bytes each version, so it changes beyond any useful delta.
  Put("noise.bin", testing::RandomBytes(100000, 1));
  ASSERT_EQ(Release().status, 0);
  std::vector<std::string> digests = {ReferencePackedDigest(Tree() / "data.bin")};
  const fs::path deltas = Server() / "patcher" / "delta";
  // Lists the served delta files, which are named "<old digest>-<new digest>".
  const auto served = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(deltas)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  for (int version = 2; version <= 5; ++version) {
    SCOPED_TRACE(version);
    data.push_back(Changed(data.back(), version));
    Put("data.bin", data.back());
    Put("noise.bin", testing::RandomBytes(100000, static_cast<unsigned>(version)));
    const Outcome release = Release();
    ASSERT_EQ(release.status, 0) << release.output;
    digests.push_back(ReferencePackedDigest(Tree() / "data.bin"));
    // From each of the (at most) three versions before to this one; none for
    // the file that changed beyond recognition.
    std::set<std::string> expected;
    // digests[i] belongs to version i + 1. For version 5 this expects deltas from digests[3], [2]
    // and [1] to digests[4]; for version 2 only one is expected.
    for (int back = 1; back <= 3 && version - back >= 1; ++back) {
      expected.insert(digests[static_cast<std::size_t>(version - back - 1)] + "-" + digests.back());
    }
    EXPECT_EQ(served(), expected);
    // The indexes name them: a launcher asks for no other delta.
    CheckIndex("files.md5", version, expected);
    CheckIndex("v-1.inc", version, expected);
    EXPECT_EQ(Verify().status, 0);
  }
  // Each delta is what `zstd --patch-from` reads: applied to the old file it
  // gives the new one.
  const fs::path old = scratch_.Path() / "old";
  WriteFileBytes(old, data[2]);
  const fs::path result = scratch_.Path() / "result";
  // data[2] is version 3's content, and the delta from it yields data[4], the content of version
  // 5.
  ASSERT_EQ(Shell("zstd -q -d -f --patch-from=" + Quote(old) + " " +
                  Quote(deltas / (digests[2] + "-" + digests[4])) + " -o " + Quote(result))
                .status,
            0);
  EXPECT_TRUE(ReadFileBytes(result) == data[4]);
  EXPECT_LT(fs::file_size(deltas / (digests[3] + "-" + digests[4])),
            fs::file_size(Server() / "patcher" / "patcher" / PackedName("data.bin")) / 10);

  // A delta that does not give its content is found by verify.
  const fs::path one = deltas / (digests[3] + "-" + digests[4]);
  // The 3-to-5 delta is a well-formed delta, but applied to version 4's content it does not give
  // version 5's content.
  WriteFileBytes(one, ReadFileBytes(deltas / (digests[2] + "-" + digests[4])));
  const Outcome checked = Verify();
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.output.find("patcher/delta/" + digests[3] + "-" + digests[4]),
            std::string::npos)
      << checked.output;

  // Version 6 changes only noise.bin: the deltas to data.bin's content stay
  // served, for launchers two versions behind, but the list one version
  // behind has no use for them.
  Put("noise.bin", testing::RandomBytes(100000, 6));
  ASSERT_EQ(Release().status, 0);
  EXPECT_FALSE(served().empty());
  CheckIndex("v-1.inc", 6, {});
  CheckIndex("v-2.inc", 6, served());
  CheckIndex("files.md5", 6, served());

  // None with a history of 0.
  Put("data.bin", Changed(data.back(), 7));
  // --delta-history 0 also removes the deltas that were already served.
  ASSERT_EQ(Release("--delta-history 0").status, 0);
  EXPECT_TRUE(served().empty());
  CheckIndex("v-1.inc", 7, {});
  EXPECT_EQ(Verify().status, 0);
}

TEST_F(PublishTest, WithoutBundlesTheIndexesNameOnlyDeltas) {
  Put("data.bin", Records(3000, 1));
  ASSERT_EQ(Release().status, 0);
  EXPECT_EQ(ServedBundles().size(), 1u);
  Put("data.bin", Changed(Records(3000, 1), 2));
  // With --no-bundles, v-1.inc's index lists no bundles or pieces and names only the single
  // data.bin delta.
  const Outcome release = Release("--no-bundles");
  ASSERT_EQ(release.status, 0) << release.output;
  const ReadIndex index = IndexOf("v-1.inc");
  EXPECT_TRUE(index.ended);
  EXPECT_TRUE(index.bundles.empty());
  EXPECT_TRUE(index.pieces.empty());
  EXPECT_EQ(index.deltas.size(), 1u);
  // The bundle of version 1, named by the index of version 1, stays; the
  // next release without bundles removes it.
  EXPECT_EQ(ServedBundles().size(), 1u);
  Put("data.bin", Changed(Records(3000, 1), 3));
  // The second release without bundles drops the bundle that only version 1's index named.
  ASSERT_EQ(Release("--no-bundles").status, 0);
  EXPECT_TRUE(ServedBundles().empty());
  EXPECT_EQ(Verify().status, 0);
}

TEST_F(PublishTest, ListsForEveryStepUpToTheOldestVersion) {
  for (int version = 1; version <= 13; ++version) {
    Put("counter.txt", std::to_string(version) + "\n");
    if (version == 5) {
      Put("extra.txt", "five\n");
    }
    ASSERT_EQ(Release().status, 0) << "version " << version;
  }
  // Version 13 serves launchers 1 to 12 versions behind: v-1 .. v-10 and v-12.
  for (int step = 1; step <= 12; ++step) {
    const bool wanted = step != 11;
    EXPECT_EQ(fs::exists(Server() / "patcher" / ("v-" + std::to_string(step) + ".inc")), wanted)
        << step;
  }
  // From version 12, only counter.txt differs.
  EXPECT_EQ(Increment(1).size(), 1u);
  EXPECT_EQ(Increment(8).count("extra.txt"), 0u) << "added in version 5, before 13 - 8";
  // v-9 starts at version 4, which did not yet have extra.txt, so it is listed; v-8 starts at
  // version 5, which already had it.
  EXPECT_EQ(Increment(9).count("extra.txt"), 1u) << "absent in version 4 = 13 - 9";
  EXPECT_EQ(Increment(12).size(), 2u);
  EXPECT_EQ(Verify().status, 0);
}

TEST_F(PublishTest, RefusedTreesPublishNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a backslash in a name",
       [](const fs::path& tree) { WriteFileBytes(tree / "a\\..\\b", "x"); }},
      {"a name that is not UTF-8",
       [](const fs::path& tree) { WriteFileBytes(tree / std::string("bad\xff"), "x"); }},
      {"a name longer than a list path",
       [](const fs::path& tree) {
         // 200 characters of directory plus 200 of name exceed the length allowed for a list path,
         // though each part alone does not.
         fs::create_directories(tree / std::string(200, 'd'));
         WriteFileBytes(tree / std::string(200, 'd') / std::string(200, 'n'), "x");
       }},
      {"a symbolic link",
       [](const fs::path& tree) { fs::create_symlink("/etc/hostname", tree / "link"); }},
      {"a FIFO",
       [](const fs::path& tree) { ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0); }},
  };
  // Each case starts from an empty tree and server with one good file beside the bad entry; the
  // release must report "refused" and write neither the version file nor the full list.
  for (const Case& test : cases) {
    fs::remove_all(Tree());
    fs::remove_all(Server());
    Put("good.txt", "good\n");
    test.make(Tree());
    const Outcome outcome = Release();
    EXPECT_EQ(outcome.status, 1) << test.name << "\n" << outcome.output;
    EXPECT_NE(outcome.output.find("refused"), std::string::npos) << test.name;
    EXPECT_FALSE(fs::exists(Server() / "patcher" / "version")) << test.name;
    EXPECT_FALSE(fs::exists(Server() / "patcher" / "files.md5")) << test.name;
  }
}

// Two releases give an increment list, its index and a bundle to damage.
TEST_F(PublishTest, VerifyFindsWhatIsWrong) {
  Put("a.txt", "a\n");
  Put("dir/b.txt", "b\n");
  ASSERT_EQ(Release().status, 0);
  Put("a.txt", "a2\n");
  ASSERT_EQ(Release().status, 0);
  ASSERT_EQ(Verify().status, 0);

  const fs::path packedA = Server() / "patcher" / "patcher" / PackedName("a.txt");
  const fs::path packedB = Server() / "patcher" / "patcher" / PackedName("dir/b.txt");
  const fs::path fullList = Server() / "patcher" / "files.md5";
  const fs::path increment = Server() / "patcher" / "v-1.inc";
  const fs::path index = Server() / "patcher" / "v-1.inc.idx";
  const fs::path bundle = Server() / "patcher" / "bundle" / IndexOf("v-1.inc").bundles.at(0).first;
  struct Case {
    const char* name;
    fs::path file;
    // A null damage function means the file is removed rather than rewritten.
    std::function<std::string(const std::string&)> damage;  // nullopt-like: empty removes
    const char* expected;
  };
  const Case cases[] = {
      {"a packed file with other bytes", packedA, [](const std::string& s) { return s + "x"; },
       "has the digest"},
      {"a packed file missing", packedB, nullptr, "is missing"},
      {"a list body changed", fullList,
       [](std::string s) {
         // Flipping the first byte of the body, a digest character, is enough to break the
         // signature.
         s[0] = s[0] == '0' ? '1' : '0';
         return s;
       },
       "signature does not verify"},
      {"an increment list missing", increment, nullptr, "v-1.inc: missing"},
      {"an index cut short", index, [](const std::string& s) { return s.substr(0, s.size() / 2); },
       "cut or malformed"},
      {"an index of another version", index,
       [](std::string s) { return s.replace(s.find("version 2"), 9, "version 1"); },
       "belongs to version 1"},
      {"an index naming a delta that is not served", index,
       [](std::string s) {
         return s.insert(s.find("end\n"),
                         "delta " + std::string(32, 'a') + " " + std::string(32, 'b') + "\n");
       },
       "deltas"},
      {"a bundle with other bytes", bundle,
       [](std::string s) {
         s[0] = static_cast<char>(s[0] ^ 1);
         return s;
       },
       "has other bytes"},
      {"a bundle missing", bundle, nullptr, "is missing or not"},
      // A launcher's scan would wrap it into version 2, which is served.
      {"a version beyond 32 bits", Server() / "patcher" / "version",
       [](const std::string&) { return std::string("4294967298\n"); },
       "patcher/version: missing or not a version number"},
  };
  for (const Case& test : cases) {
    const std::string saved = ReadFileBytes(test.file);
    if (test.damage) {
      WriteFileBytes(test.file, test.damage(saved));
    } else {
      fs::remove(test.file);
    }
    const Outcome outcome = Verify();
    EXPECT_EQ(outcome.status, 1) << test.name;
    EXPECT_NE(outcome.output.find(test.expected), std::string::npos) << test.name << "\n"
                                                                     << outcome.output;
    // Each case restores the file and requires verify to pass again, so no case sees damage left
    // by an earlier one.
    WriteFileBytes(test.file, saved);
    ASSERT_EQ(Verify().status, 0) << test.name;
  }
  // A different public key must fail on the signature alone.
  const Outcome otherKey = Publish("verify --server " + Quote(Server()) + " --key " +
                                   Quote(kKeys + "/test-only-2048-public.pem"));
  EXPECT_EQ(otherKey.status, 1);
  EXPECT_NE(otherKey.output.find("signature does not verify"), std::string::npos);
}

TEST_F(PublishTest, InterruptedReleaseIsCompletedByTheNextRun) {
  Put("a.txt", "a\n");
  ASSERT_EQ(Release().status, 0);
  Put("a.txt", "a2\n");
  ASSERT_EQ(Release().status, 0);
  // As if the second release had stopped after recording its version.
  WriteFileBytes(Server() / "patcher" / "version", "1\n");
  fs::remove(Server() / "patcher" / "v-1.inc");
  // The tree still matches version 2, yet this run completes that version instead of refusing it
  // as unchanged.
  const Outcome outcome = Release();
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("completing"), std::string::npos) << outcome.output;
  CheckServed(2);
  EXPECT_EQ(Increment(1), (std::map<std::string, std::string>{{"a.txt", Plus("a.txt")}}));
}

TEST_F(PublishTest, TreeAndServerMustLieApart) {
  Put("a.txt", "a\n");
  // The server directory may be the tree itself, a directory inside it, or a parent that contains
  // it; each is refused and nothing is created.
  for (const fs::path& server : {Tree(), Tree() / "served", root_.Path()}) {
    const Outcome outcome = Publish("release --server " + Quote(server) + " --key " +
                                    Quote(PrivateKey()) + " --tree " + Quote(Tree()));
    EXPECT_EQ(outcome.status, 1) << server;
    EXPECT_NE(outcome.output.find("apart"), std::string::npos) << outcome.output;
    EXPECT_FALSE(fs::exists(server / "patcher")) << server;
    EXPECT_FALSE(fs::exists(Tree() / "served"));
  }
}

TEST_F(PublishTest, ServerTreeWithoutHistoryIsLeftAlone) {
  Put("a.txt", "a\n");
  fs::create_directories(Server() / "patcher");
  // A version file with no history beside it makes the release fail and leaves the file as it was.
  WriteFileBytes(Server() / "patcher" / "version", "4\n");
  const Outcome outcome = Release();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(ReadFileBytes(Server() / "patcher" / "version"), "4\n");
}

struct KeygenCase {
  const char* bits;
  int expectedBits;
};

TEST(KeygenTest, KeyPairsTheLauncherVerifies) {
  // Without --bits the key is 2048 bits; the private key must be readable and writable only by its
  // owner.
  const KeygenCase cases[] = {{"", 2048}, {"--bits 1024", 1024}, {"--bits 2048", 2048}};
  for (const KeygenCase& test : cases) {
    TempDir dir;
    const fs::path keys = dir.Path() / "keys";
    const Outcome made = Publish("keygen " + Quote(keys) + " " + test.bits);
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path privateKey = keys / "private.pem";
    const fs::path publicKey = keys / "public.pem";
    EXPECT_EQ(fs::status(privateKey).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Shell("openssl rsa -in " + Quote(privateKey) + " -check -noout").status, 0);
    const Outcome text = Shell("openssl rsa -pubin -in " + Quote(publicKey) + " -noout -text");
    EXPECT_NE(text.output.find("Public-Key: (" + std::to_string(test.expectedBits) + " bit)"),
              std::string::npos)
        << text.output;
    // The pair publishes a tree that verifies.
    WriteFileBytes(dir.Path() / "tree-file", "x");
    fs::create_directories(dir.Path() / "tree");
    fs::rename(dir.Path() / "tree-file", dir.Path() / "tree" / "file");
    EXPECT_EQ(Publish("release --server " + Quote(dir.Path() / "srv") + " --key " +
                      Quote(privateKey) + " --tree " + Quote(dir.Path() / "tree"))
                  .status,
              0);
    TempDir scratch;
    EXPECT_TRUE(
        OpensslVerifies(dir.Path() / "srv" / "patcher" / "files.md5", publicKey.string(), scratch));
    // Existing keys are kept unless --force.
    const std::string saved = ReadFileBytes(privateKey);
    // A second keygen into the same directory fails and keeps the key; --force replaces it.
    EXPECT_EQ(Publish("keygen " + Quote(keys)).status, 1);
    EXPECT_EQ(ReadFileBytes(privateKey), saved);
    EXPECT_EQ(Publish("keygen --force " + Quote(keys) + " " + test.bits).status, 0);
    EXPECT_NE(ReadFileBytes(privateKey), saved);
  }
}

TEST(CommandLineTest, HelpAndUsageErrors) {
  for (const char* command : {"--help", "keygen --help", "release --help", "verify --help"}) {
    const Outcome help = Publish(command);
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.output.find("Usage"), std::string::npos) << command;
  }
  // Each usage error must exit nonzero and print something; 4096 is not among the accepted sizes.
  for (const char* arguments :
       {"", "frobnicate", "release --server /tmp", "keygen /tmp/x --bits 4096",
        "release --server /tmp/s --key /no/such/key --tree /tmp",
        "verify --server /no/such/dir --key /etc/hostname"}) {
    const Outcome outcome = Publish(arguments);
    EXPECT_NE(outcome.status, 0) << arguments;
    EXPECT_FALSE(outcome.output.empty()) << arguments;
  }
}

TEST(CommandLineTest, ReleaseRefusesAKeyItCannotSignWith) {
  TempDir dir;
  fs::create_directories(dir.Path() / "tree");
  WriteFileBytes(dir.Path() / "tree" / "f", "f");
  // A public key or a file that is not PEM is rejected before any patcher directory is created.
  for (const std::string& key : {kKeys + "/test-only-public.pem", std::string("/etc/hostname")}) {
    const Outcome outcome = Publish("release --server " + Quote(dir.Path() / "srv") + " --key " +
                                    Quote(key) + " --tree " + Quote(dir.Path() / "tree"));
    EXPECT_EQ(outcome.status, 1) << key;
    EXPECT_NE(outcome.output.find("not a PEM private key"), std::string::npos) << outcome.output;
    EXPECT_FALSE(fs::exists(dir.Path() / "srv" / "patcher"));
  }
}

}  // namespace
}  // namespace launcher
