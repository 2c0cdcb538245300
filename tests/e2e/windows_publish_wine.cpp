// What only the Windows programs are asked, under Wine: patch-publish.exe
// publishes the very bytes the Linux tool does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e_support.h"
#include "support/signed_lists.h"
#include "support/test_support.h"

namespace launcher::e2e {
namespace {

namespace fs = std::filesystem;

// Runs one of the publishers on `tree` into `server`; the paths as it names
// them.
void Publish(const fs::path& program, const fs::path& tree, const fs::path& server, bool windows) {
  const auto path = [windows](const fs::path& p) { return windows ? ProgramPath(p) : p.string(); };
  std::string output;
  ASSERT_EQ(RunProgram({program.string(), "release", "--server", path(server), "--key",
                        path(testing::TestPrivateKeyPath()), "--tree", path(tree)},
                       &output, std::chrono::seconds(600)),
            0)
      << program << ": " << output;
}

TEST(WindowsPublishTest, ReleasesAreByteIdenticalToTheLinuxTools) {
  ASSERT_FALSE(WindowsPublishProgram().empty());
  const testing::TempDir work;
  // Large enough for several of libzstd's multi-threaded jobs, partly
  // compressible, and changed in a few places by the second release (a
  // delta); names in Chinese; an empty file.
  std::string big = testing::RandomBytes(9 * 1024 * 1024, 20);
  for (std::size_t i = 0; i < big.size(); i += 3) {
    big[i] = 'a';
  }
  std::map<std::string, std::string> release{
      {"patcher.dat", "core v1"},
      {"data/big.bin", big},
      {"文本/说明.txt", "说明 v1"},
      {"data/empty.txt", ""},
  };
  const auto writeTree = [&](const fs::path& tree) {
    for (const auto& [path, content] : release) {
      WriteFile(tree / path, content);
    }
  };
  writeTree(work.Path() / "tree1");
  release["data/big.bin"].replace(4 * 1024 * 1024, 5, "12345");
  release["文本/说明.txt"] = "说明 v2";
  release.erase("patcher.dat");
  writeTree(work.Path() / "tree2");

  for (const auto& tree : {"tree1", "tree2"}) {
    Publish(PublishProgram(), work.Path() / tree, work.Path() / "linux", false);
    Publish(WindowsPublishProgram(), work.Path() / tree, work.Path() / "windows", true);
  }
  auto fromLinux = TreeContents(work.Path() / "linux");
  auto fromWindows = TreeContents(work.Path() / "windows");
  ASSERT_GT(fromLinux.size(), 8u);
  std::size_t deltas = 0;
  for (const auto& [path, bytes] : fromLinux) {
    deltas += path.rfind("patcher/delta/", 0) == 0 ? 1u : 0u;
  }
  EXPECT_GE(deltas, 1u) << "the second release serves a delta";
  for (const auto& [path, bytes] : fromLinux) {
    const auto other = fromWindows.find(path);
    if (other == fromWindows.end()) {
      ADD_FAILURE() << path << " is missing from the Windows tool's release";
      continue;
    }
    EXPECT_TRUE(other->second == bytes) << path << " differs";
  }
  for (const auto& [path, bytes] : fromWindows) {
    EXPECT_EQ(fromLinux.count(path), 1u) << path << " only in the Windows tool's release";
  }

  // And the Windows tool checks the Linux tool's release, its deltas applied.
  std::string output;
  EXPECT_EQ(RunProgram({WindowsPublishProgram().string(), "verify", "--server",
                        ProgramPath(work.Path() / "linux"), "--key",
                        ProgramPath(fs::path(LAUNCHER_TEST_KEYS_DIR) / "test-only-public.pem")},
                       &output),
            0)
      << output;
}

}  // namespace
}  // namespace launcher::e2e
