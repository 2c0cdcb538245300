// Symbolic links in the launcher's folders, pointing out of them: every
// operation that changes the file system acts on the link itself, never on
// what it points to, so that nothing outside changes -- not a byte, not a
// mode, not a file's existence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/mapped_file.h"
#include "support/test_support.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::OutsideThings;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// What is at a path afterwards, without following a link there.
enum class Left { kLink, kFile, kDirectory, kNothing };

// Uses symlink_status so that a link, dangling or not, reads as kLink and is never judged by its
// target. Anything other than a link, regular file or directory, such as a FIFO, also reads as
// kNothing.
Left WhatIsAt(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) {
    return Left::kLink;
  }
  if (fs::is_regular_file(status)) {
    return Left::kFile;
  }
  if (fs::is_directory(status)) {
    return Left::kDirectory;
  }
  return Left::kNothing;
}

// One row of the parameterised test: how the link is aimed, what is done to it, what that call
// must return and what must stand at the link's path afterwards.
struct LinkCase {
  const char* name;
  bool toFolder;  // the link points to the outside folder (else to the file)
  // The operation on `link` (as given to the launcher, maybe with a "/" at
  // its end); `source` is a file of the launcher's own beside it.
  std::function<bool(const std::u16string& link, const std::u16string& source)> operation;
  // The return the operation must give; cases expecting false are those where refusing is the
  // right answer, such as a copy told not to replace.
  bool succeeds;
  Left left;
  // Null means the case leaves no file whose bytes are checked.
  const char* content = nullptr;  // of the file left, when one is
};

// gtest prints a failing parameter with this; the struct holds a std::function, so only its name
// is printed.
void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.name;
}

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTest, ActsOnTheLinkAndNeverOnWhatItPointsTo) {
  const LinkCase& c = GetParam();
  const OutsideThings outside;
  TempDir dir;
  const fs::path link = dir.Path() / "link";
  fs::create_symlink(c.toFolder ? outside.Folder() : outside.File(), link);
  WriteFileBytes(dir.Path() / "own", "own bytes");
  // The link sits in the launcher's own temporary folder, while its target lies outside it and is
  // watched by OutsideThings.
  EXPECT_EQ(c.operation(link.u16string(), (dir.Path() / "own").u16string()), c.succeeds);
  EXPECT_EQ(WhatIsAt(link), c.left);
  if (c.content != nullptr) {
    // Every case with content leaves a plain file at the path, so this reads what the operation
    // wrote there, not the outside file.
    EXPECT_EQ(ReadFileBytes(link), c.content);
  }
  // The central check of every case: the outside folder and file report no change of bytes, mode
  // or existence.
  EXPECT_EQ(outside.Changes(), std::vector<std::string>{});
}

// Takes the File by value, so the handle ends with this call; an unopened File counts as failure
// and no write is tried.
bool WriteThrough(File file) {
  return file.IsOpen() && file.WriteAll("new");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LinkTest,
    ::testing::Values(
        LinkCase{"attributes to normal of a link to a read-only file", false,
                 [](const auto& link, const auto&) { return SetFileAttributesNormal(link); }, true,
                 Left::kLink},
        LinkCase{
            "a file created in a link's place", false,
            [](const auto& link, const auto&) { return WriteThrough(File::CreateTruncated(link)); },
            true, Left::kFile, "new"},
        LinkCase{"a file created for a mapping in a link's place", false,
                 [](const auto& link, const auto&) {
                   // Opening for a later mapping must still put a fresh file in the link's place
                   // rather than truncate the file it points to.
                   return WriteThrough(File::CreateTruncatedForUpdate(link));
                 },
                 true, Left::kFile, "new"},
        LinkCase{"a file overwritten in place", false,
                 [](const auto& link, const auto&) {
                   return WriteThrough(File::OpenForOverwrite(link));
                 },
                 true, Left::kFile, "new"},
        LinkCase{"a file opened for update (a resume)", false,
                 [](const auto& link, const auto&) { return File::OpenForUpdate(link).IsOpen(); },
                 false, Left::kLink},
        LinkCase{"a mapped output", false,
                 [](const auto& link, const auto&) {
                   // Three bytes are mapped; Finish must succeed and leave a file of its own at
                   // the path.
                   MappedOutput output = MappedOutput::Create(link, 3);
                   if (!output.IsOpen()) {
                     return false;
                   }
                   // copy_n takes exactly the three letters, without the literal's closing NUL,
                   // filling the mapping.
                   std::copy_n("new", 3, output.Data());
                   return output.Finish();
                 },
                 true, Left::kFile, "new"},
        LinkCase{"a stream written", false,
                 [](const auto& link, const auto&) {
                   // A "wb" stream is expected to leave a new file at the path holding only "new".
                   const UniqueFile file = OpenFile(link, "wb");
                   return file && std::fputs("new", file.get()) >= 0;
                 },
                 true, Left::kFile, "new"},
        LinkCase{"a stream appended to (a log)", false,
                 [](const auto& link, const auto&) {
                   // Even appending, as a log does, must start a new file at the path instead of
                   // extending the outside file.
                   const UniqueFile file = OpenFile(link, "ab");
                   return file && std::fputs("new", file.get()) >= 0;
                 },
                 true, Left::kFile, "new"},
        LinkCase{"a copy over a link", false,
                 [](const auto& link, const auto& own) { return CopyFileTo(own, link, false); }, true,
                 Left::kFile, "own bytes"},
        LinkCase{"a copy that may not replace", false,
                 [](const auto& link, const auto& own) { return CopyFileTo(own, link, true); }, false,
                 Left::kLink},
        LinkCase{"a replace over a link", false,
                 [](const auto& link, const auto& own) { return MoveFileReplacing(own, link); }, true,
                 Left::kFile, "own bytes"},
        LinkCase{"a delete", false, [](const auto& link, const auto&) { return RemoveFile(link); },
                 true, Left::kNothing},
        LinkCase{"a tree removed, named with a separator at its end", true,
                 [](const auto& link, const auto&) { return RemoveTree(link + u"/"); }, true,
                 Left::kNothing},
        LinkCase{"the way cleared for a directory", true,
                 [](const auto& link, const auto&) { return RemoveUnlessDirectory(link + u"/"); },
                 true, Left::kNothing},
        LinkCase{"a directory of its own made in a link's place", true,
                 [](const auto& link, const auto&) { return MakeOwnDirectory(link + u"/"); }, true,
                 Left::kDirectory},
        LinkCase{"an empty directory removed", true,
                 [](const auto& link, const auto&) { return RemoveEmptyDirectory(link); }, false,
                 Left::kLink}),
    [](const ::testing::TestParamInfo<LinkCase>& param) {
      // gtest names allow only letters, digits and underscores, so every other character becomes
      // '_': "a delete" gives "a_delete".
      std::string name;
      for (const char c : std::string(param.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(LinkQueries, TellALinkFromWhatItPointsTo) {
  const OutsideThings outside;
  TempDir dir;
  fs::create_symlink(outside.Folder(), dir.Path() / "to-folder");
  fs::create_symlink(outside.File(), dir.Path() / "to-file");
  fs::create_symlink(dir.Path() / "missing", dir.Path() / "dangling");
  fs::create_directory(dir.Path() / "folder");
  for (const char* link : {"to-folder", "to-file", "dangling"}) {
    SCOPED_TRACE(link);
    const std::u16string path = (dir.Path() / link).u16string();
    EXPECT_TRUE(IsLink(path));
    // With a slash, lookup passes through a link to a folder, yet IsLink must still say link. For
    // the other two links the check is skipped, as the second operand is already true.
    EXPECT_TRUE(IsLink(path + u"/") || std::string(link) != "to-folder");
    // IsDirectory judges the path itself, so even the link to a folder is never a directory, slash
    // or not.
    EXPECT_FALSE(IsDirectory(path));
    EXPECT_FALSE(IsDirectory(path + u"/"));
  }
  EXPECT_FALSE(IsLink((dir.Path() / "folder").u16string()));
  EXPECT_TRUE(IsDirectory((dir.Path() / "folder/").u16string()));
  // A name with nothing there is not a link.
  EXPECT_FALSE(IsLink((dir.Path() / "missing").u16string()));
}

// What a scratch folder of the launcher may find in its place.
TEST(OwnDirectory, IsMadeWhateverStandsInItsPlace) {
  TempDir dir;
  const fs::path path = dir.Path() / "scratch";
  const std::u16string name = path.u16string() + u"/";
  // Nothing there.
  EXPECT_TRUE(MakeOwnDirectory(name));
  EXPECT_EQ(WhatIsAt(path), Left::kDirectory);
  // A directory with the launcher's files stays as it is.
  WriteFileBytes(path / "kept", "kept");
  // A real directory is kept with its contents, so calling again on every start costs nothing the
  // launcher put there.
  EXPECT_TRUE(MakeOwnDirectory(name));
  EXPECT_EQ(ReadFileBytes(path / "kept"), "kept");
  // A file in its place goes.
  fs::remove_all(path);
  WriteFileBytes(path, "a file");
  // A regular file in the way is removed, and the directory made in its place starts empty.
  EXPECT_TRUE(MakeOwnDirectory(name));
  EXPECT_EQ(WhatIsAt(path), Left::kDirectory);
  EXPECT_TRUE(fs::is_empty(path));
  // A dangling link goes.
  fs::remove_all(path);
  // The dangling link points inside the temporary folder, so only the link itself can be removed
  // here.
  fs::create_symlink(dir.Path() / "nowhere", path);
  EXPECT_TRUE(MakeOwnDirectory(name));
  EXPECT_EQ(WhatIsAt(path), Left::kDirectory);
  // No parent: nothing is made.
  EXPECT_FALSE(MakeOwnDirectory((dir.Path() / "missing/scratch/").u16string()));
}

}  // namespace
}  // namespace launcher::platform
