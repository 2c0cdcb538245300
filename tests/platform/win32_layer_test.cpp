// The Windows platform layer on its own terms: the W calls with UTF-16 paths,
// the file system's sharing and attributes, named mutexes, the invisible
// window that takes WM_CLOSE, pipes that take nothing, and the proxy of the
// user's Internet Settings. Built for Windows only (run under Wine).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/close_signals.h"
#include "platform/executable_dir.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/mapped_file.h"
#include "platform/output_stream.h"
#include "platform/process_marker.h"
#include "platform/profile.h"
#include "platform/system_proxy.h"
#include "platform/window_search.h"
#include "support/internet_settings.h"
#include "support/test_support.h"
#include "text/text.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// Gives each test a fresh temporary directory and builds paths in it two ways: as UTF-16 strings
// for the functions under test, and as filesystem paths for the checks made with the standard
// library and the test helpers.
class Win32FilesTest : public ::testing::Test {
 protected:
  // Joins with '/' rather than '\\', so the layer under test must accept forward slashes in the
  // paths it is given.
  std::u16string P(std::u16string_view name) const {
    return dir_.Path().u16string() + u"/" + std::u16string(name);
  }
  fs::path F(std::u16string_view name) const { return dir_.Path() / fs::path(name); }
  // A missing file reads as not read-only, because INVALID_FILE_ATTRIBUTES is ruled out before the
  // bit is tested.
  static bool ReadOnly(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  }
  static void MakeReadOnly(const fs::path& path) {
    // ASSERT in a void helper ends only this helper, not the calling test, so callers continue
    // even if the attribute was not set.
    ASSERT_NE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  }

  testing::TempDir dir_;
};

// Pins down the contracts callers depend on: MoveFileNoReplace leaves an existing target alone,
// MoveFileReplacing overwrites it and removes the source, and CopyFileTo's third argument set to
// true makes it refuse an existing target.
TEST_F(Win32FilesTest, MovesCopiesAndDeletesWithTheMeaningsTheEngineRelyOn) {
  WriteFileBytes(F(u"a"), "a");
  WriteFileBytes(F(u"b"), "b");
  EXPECT_FALSE(MoveFileNoReplace(P(u"a"), P(u"b")));  // never replaces
  EXPECT_EQ(ReadFileBytes(F(u"b")), "b");
  EXPECT_TRUE(MoveFileReplacing(P(u"a"), P(u"b")));
  EXPECT_EQ(ReadFileBytes(F(u"b")), "a");
  EXPECT_FALSE(fs::exists(F(u"a")));

  WriteFileBytes(F(u"c"), "c");
  EXPECT_FALSE(CopyFileTo(P(u"c"), P(u"b"), true));
  EXPECT_EQ(ReadFileBytes(F(u"b")), "a");
  EXPECT_TRUE(CopyFileTo(P(u"c"), P(u"b"), false));
  EXPECT_EQ(ReadFileBytes(F(u"b")), "c");

  // A read-only file stays until its attributes are made normal.
  MakeReadOnly(F(u"b"));
  EXPECT_FALSE(CopyFileTo(P(u"a2"), P(u"b"), false));
  // Removal fails while the read-only bit is set; only after SetFileAttributesNormal clears it
  // does RemoveFile succeed.
  EXPECT_FALSE(RemoveFile(P(u"b")));
  EXPECT_TRUE(fs::exists(F(u"b")));
  EXPECT_TRUE(SetFileAttributesNormal(P(u"b")));
  EXPECT_FALSE(ReadOnly(F(u"b")));
  EXPECT_TRUE(RemoveFile(P(u"b")));
  // Clearing the attributes of a file that is already gone reports failure.
  EXPECT_FALSE(SetFileAttributesNormal(P(u"b")));
}

TEST_F(Win32FilesTest, ADirectoryInTheWayIsNoRefusal) {
  WriteFileBytes(F(u"file"), "f");
  WriteFileBytes(F(u"dir/inner"), "x");
  ::SetLastError(ERROR_SUCCESS);
  // The last error is reset just before, so the code read afterwards comes from the failed move or
  // copy and not from earlier calls. A directory as the target must be reported as something other
  // than kDenied, and the source file is left intact.
  EXPECT_FALSE(MoveFileReplacing(P(u"file"), P(u"dir")));
  EXPECT_NE(LastFileError(), FileError::kDenied);
  EXPECT_FALSE(CopyFileTo(P(u"file"), P(u"dir"), false));
  EXPECT_NE(LastFileError(), FileError::kDenied);
  EXPECT_EQ(ReadFileBytes(F(u"file")), "f");
}

// Passes only if the handles that File and OpenFile open let other callers rename and delete the
// file while they stay open.
TEST_F(Win32FilesTest, AFileHeldOpenCanStillBeRenamedAndDeleted) {
  // As on POSIX systems: the launcher's own open files never block a move.
  WriteFileBytes(F(u"open"), "content");
  File file = File::OpenRegularForReading(P(u"open"));
  ASSERT_TRUE(file.IsOpen());
  const UniqueFile stream = OpenFile(P(u"open"), "rb");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(MoveFileNoReplace(P(u"open"), P(u"moved")));
  EXPECT_TRUE(RemoveFile(P(u"moved")));
}

// Another program that holds a file or folder open for a moment, without
// leave to delete it (a scanner, a listing of the folder), delays its
// removal but does not make it fail; one that keeps holding it does.
TEST_F(Win32FilesTest, WhatAnotherProgramHoldsForAMomentIsStillRemoved) {
  // Opens `path` as such a program would and lets it go after 30 ms, well
  // within the 200 ms a removal waits.
  const auto holdBriefly = [](const fs::path& path, bool listing) {
    // The promise is fulfilled once the handle is open, so the removal below starts only while the
    // file or folder is actually held.
    std::promise<void> held;
    std::future<void> holding = held.get_future();
    std::thread holder([path, listing, held = std::move(held)]() mutable {
      HANDLE handle = INVALID_HANDLE_VALUE;
      WIN32_FIND_DATAW entry{};
      if (listing) {
        handle = ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, 0);
      } else {
        // Sharing is read-only with no delete sharing, so any delete or rename tried while this
        // handle is open is refused until it is closed.
        handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      }
      held.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (handle != INVALID_HANDLE_VALUE) {
        // The handle type decides how it is closed: a search handle from FindFirstFileExW goes to
        // FindClose, a file handle to CloseHandle.
        listing ? ::FindClose(handle) : ::CloseHandle(handle);
      }
    });
    holding.wait();
    // The thread is returned still joinable; the caller must join it, since destroying a joinable
    // std::thread terminates the program.
    return holder;
  };
  struct Case {
    const char* name;
    bool listing;         // a listing of a folder, else an open file
    std::u16string held;  // what is held
    std::u16string made;  // the file made first
    std::function<bool()> remove;
    std::u16string gone;  // what must be gone after
  };
  const std::vector<Case> cases = {
      {"a file", false, u"f", u"f", [this] { return RemoveFile(P(u"f")); }, u"f"},
      {"an empty folder being listed", true, u"d", u"",
       [this] { return RemoveEmptyDirectory(P(u"d")); }, u"d"},
      {"a tree whose folder is being listed", true, u"t", u"t/a",
       [this] { return RemoveTree(P(u"t")); }, u"t"},
      {"a tree with a file held", false, u"t/a", u"t/a", [this] { return RemoveTree(P(u"t")); },
       u"t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty "made" means no file is written, which leaves the listed folder empty so that
    // RemoveEmptyDirectory can succeed.
    if (!c.made.empty()) {
      WriteFileBytes(F(c.made), "x");
    }
    // A listing needs the held path itself to be a folder; an open file only needs its parent,
    // which WriteFileBytes has already made.
    fs::create_directories(c.listing ? F(c.held) : F(c.held).parent_path());
    std::thread holder = holdBriefly(F(c.held), c.listing);
    // Called while the holder is still sleeping, so success here means the removal waited out the
    // brief hold.
    EXPECT_TRUE(c.remove());
    // Joined before the existence check so that the handle is surely closed, and so that the
    // thread is never destroyed while joinable.
    holder.join();
    EXPECT_FALSE(fs::exists(F(c.gone)));
  }
  // Held for good: the removal fails, and the file stays.
  WriteFileBytes(F(u"kept"), "x");
  HANDLE handle = ::CreateFileW(F(u"kept").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The handle stays open for the whole call, so the removal's wait runs out and it reports
  // failure.
  EXPECT_FALSE(RemoveFile(P(u"kept")));
  ::CloseHandle(handle);
  EXPECT_TRUE(fs::exists(F(u"kept")));
}

TEST_F(Win32FilesTest, ChineseNamesReachTheFileSystemAsUtf16) {
  const std::u16string name = u"\u5B8B\u4F53/\u8BF4\u660E.txt";
  ASSERT_TRUE(MakeDirectory(P(u"\u5B8B\u4F53")));
  ASSERT_TRUE(WriteFileAtomically(P(name), "zh"));
  EXPECT_EQ(ReadFileBytes(F(name)), "zh");
  EXPECT_TRUE(IsRegularFile(P(name)));
  EXPECT_TRUE(IsDirectory(P(u"\u5B8B\u4F53")));
  // The listing gives bare entry names, not full paths, and the directory holds only the one file
  // written.
  EXPECT_EQ(ListDirectory(P(u"\u5B8B\u4F53")), std::vector<std::u16string>{u"\u8BF4\u660E.txt"});
  EXPECT_TRUE(RemoveTree(P(u"\u5B8B\u4F53")));
  EXPECT_FALSE(fs::exists(F(u"\u5B8B\u4F53")));
}

TEST_F(Win32FilesTest, APathWithANulNamesNoFile) {
  WriteFileBytes(F(u"a"), "a");
  // The size argument keeps the NUL and the 'x' in the string. Were the path cut at the NUL it
  // would name "a", which exists, so each false result shows that the whole string is checked and
  // refused.
  const std::u16string cut = P(u"a") + std::u16string(u"\0x", 2);
  EXPECT_FALSE(FileExists(cut));
  EXPECT_FALSE(OpenFile(cut, "rb"));
  EXPECT_FALSE(RemoveFile(cut));
  EXPECT_FALSE(File::OpenRegularForReading(cut).IsOpen());
  EXPECT_TRUE(fs::exists(F(u"a")));
}

TEST_F(Win32FilesTest, StreamsOpenAsAskedAndAreNotInherited) {
  {
    // The 'x' flag creates the file exclusively. The stream closes at the end of this block, which
    // flushes "one" before the file is reopened.
    const UniqueFile created = OpenFile(P(u"log"), "wbx");
    ASSERT_TRUE(created);
    std::fputs("one", created.get());
  }
  EXPECT_FALSE(OpenFile(P(u"log"), "wbx"));  // it must be new
  // The order matters: "rb" reads the three bytes of "one", "ab" appends "two", and "wb" then
  // truncates the file to nothing.
  for (const char* mode : {"rb", "ab", "wb"}) {
    const UniqueFile stream = OpenFile(P(u"log"), mode);
    ASSERT_TRUE(stream) << mode;
    DWORD flags = 0;
    // The CRT stream is mapped to its file descriptor and then to its OS handle, so that the
    // inherit flag can be read from Windows.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream.get())));
    ASSERT_NE(::GetHandleInformation(handle, &flags), 0) << mode;
    // Every mode must give a handle that child processes do not inherit.
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << mode;
    if (mode[0] == 'a') {
      std::fputs("two", stream.get());
    }
    if (mode[0] == 'r') {
      char text[8] = {};
      EXPECT_EQ(std::fread(text, 1, sizeof text, stream.get()), 3u);
    }
  }
  EXPECT_EQ(ReadFileBytes(F(u"log")), "");  // "wb" emptied "onetwo"
  EXPECT_FALSE(OpenFile(P(u"missing"), "rb"));
}

TEST_F(Win32FilesTest, OffsetReadsAndWritesKeepTheFilePosition) {
  // Traced: WriteAll leaves the position at 10, WriteAt(2, "ab") overwrites bytes 2 and 3 without
  // moving it, Truncate(20) grows the file to 20 bytes, and the next WriteAll puts "X" at offset
  // 10.
  File file = File::CreateTruncated(P(u"f"));
  ASSERT_TRUE(file.IsOpen());
  ASSERT_TRUE(file.WriteAll("0123456789"));
  EXPECT_EQ(file.WriteAt(2, "ab", 2), 2u);
  ASSERT_TRUE(file.Truncate(20));
  ASSERT_TRUE(file.WriteAll("X"));  // still at 10
  file.Close();
  const std::string bytes = ReadFileBytes(F(u"f"));
  ASSERT_EQ(bytes.size(), 20u);
  // Only the first 11 bytes are checked, since the content of the part added by Truncate is not
  // part of this contract.
  EXPECT_EQ(bytes.substr(0, 11), "01ab456789X");

  File reader = File::OpenForUpdate(P(u"f"));
  char buffer[4] = {};
  EXPECT_EQ(reader.ReadAt(4, buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "45");
  EXPECT_EQ(reader.ReadAt(100, buffer, 2), 0u);  // past the end: nothing
  // ReadAt does not move the file position, so a plain Read still begins at offset 0.
  EXPECT_EQ(reader.Read(buffer, 2), 2u);         // from the start still
  EXPECT_EQ(std::string(buffer, 2), "01");
}

TEST_F(Win32FilesTest, TemporaryFilesLocksAndSpares) {
  WriteFileBytes(F(u"target"), "old");
  {
    // The temporary is created beside the target under the ".part-" name. CommitAs puts it in the
    // target's place, replacing the "old" content.
    TemporaryFile temporary(P(u"target"), ".part-");
    ASSERT_TRUE(temporary.IsOpen());
    ASSERT_TRUE(temporary.Get().WriteAll("new"));
    EXPECT_TRUE(temporary.CommitAs(P(u"target")));
  }
  EXPECT_EQ(ReadFileBytes(F(u"target")), "new");
  { TemporaryFile dropped(P(u"target"), ".part-"); }
  // A TemporaryFile dropped without a commit leaves nothing behind, so only "target" remains in
  // the directory.
  EXPECT_EQ(testing::TreeOf(dir_.Path()).size(), 1u);

  {
    const FileLock first(P(u"lock"));
    EXPECT_TRUE(first.Locked());
    // A second lock on the same file fails even within one process while the first is held. Once
    // both are destroyed, a new lock succeeds.
    const FileLock second(P(u"lock"));
    EXPECT_FALSE(second.Locked());
  }
  EXPECT_TRUE(FileLock(P(u"lock")).Locked());

  // The content goes through the spare file "state.new", which is gone after each call. The bytes,
  // "\r\r\n" included, must come back unchanged, with no line-end translation.
  ASSERT_TRUE(RewriteThroughSpare(P(u"state"), P(u"state.new"), "1 2 3 4\r\r\n"));
  ASSERT_TRUE(RewriteThroughSpare(P(u"state"), P(u"state.new"), "5\r\r\n"));
  EXPECT_EQ(ReadFileBytes(F(u"state")), "5\r\r\n");
  EXPECT_FALSE(fs::exists(F(u"state.new")));
}

TEST_F(Win32FilesTest, MappedFilesReadAndWriteTheirBytes) {
  const std::string content = testing::PatternBytes(100000);
  WriteFileBytes(F(u"in"), content);
  const MappedFile in = MappedFile::Open(P(u"in"));
  ASSERT_TRUE(in.IsOpen());
  ASSERT_EQ(in.Size(), content.size());
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(in.Data()), in.Size()) == content);
  WriteFileBytes(F(u"empty"), "");
  // An empty file still opens as a mapping of size 0, whereas a missing file does not open at all.
  const MappedFile empty = MappedFile::Open(P(u"empty"));
  EXPECT_TRUE(empty.IsOpen());
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_FALSE(MappedFile::Open(P(u"missing")).IsOpen());

  // The output is created at its final size up front. The caller writes through Data(), and Finish
  // must succeed before the file is read back.
  MappedOutput out = MappedOutput::Create(P(u"out"), content.size());
  ASSERT_TRUE(out.IsOpen());
  std::copy(content.begin(), content.end(), out.Data());
  EXPECT_TRUE(out.Finish());
  EXPECT_TRUE(ReadFileBytes(F(u"out")) == content);
}

TEST_F(Win32FilesTest, MappedPagesLetGoKeepTheirBytes) {
  // Three MiB, written as 2 MiB, then DropPages up to that offset, then the rest and a drop of
  // everything. Bytes written before a drop must still reach the file.
  const std::string content = testing::PatternBytes(3 << 20);
  MappedOutput out = MappedOutput::Create(P(u"out"), content.size());
  ASSERT_TRUE(out.IsOpen());
  std::copy(content.begin(), content.begin() + (2 << 20), out.Data());
  out.DropPages(2 << 20);
  std::copy(content.begin() + (2 << 20), content.end(), out.Data() + (2 << 20));
  out.DropPages(content.size());
  ASSERT_TRUE(out.Finish());
  const MappedFile in = MappedFile::Open(P(u"out"));
  ASSERT_TRUE(in.IsOpen());
  // Dropping the input mapping's pages must not change what Data() reads afterwards.
  in.DropPages();
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(in.Data()), in.Size()) == content);
}

// Links (symbolic links to a file and to a folder) in the places the launcher
// writes: every operation acts on the link itself, and nothing it points to
// changes.
class Win32LinksTest : public Win32FilesTest {
 protected:
  // Puts a read-only file and a folder holding a ".part" file outside the test directory, as the
  // targets links will point to. Outside() records their state so that any change shows up.
  void SetUp() override {
    WriteFileBytes(outside_.Path() / "precious.txt", "precious");
    ASSERT_NE(
        ::SetFileAttributesW((outside_.Path() / "precious.txt").c_str(), FILE_ATTRIBUTE_READONLY),
        0);
    WriteFileBytes(outside_.Path() / "folder" / "0123456789abcdef0123456789abcdef.part", "theirs");
  }
  // A link at `name` to `target`; skips the test where the system makes none
  // (no privilege for it, or a Wine without reparse points).
  bool Link(std::u16string_view name, const fs::path& target, bool folder) {
    // The second flag allows a link to be created without elevation where the system permits it.
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (::CreateSymbolicLinkW(F(name).c_str(), target.c_str(), flags) == 0) {
      why_ = "CreateSymbolicLinkW failed with " + std::to_string(::GetLastError());
      return false;
    }
    // A link that was created but does not read as a link under IsLink also skips the test, with
    // its attributes recorded in why_.
    if (!IsLink(P(name))) {
      why_ =
          "the link made has attributes " + std::to_string(::GetFileAttributesW(F(name).c_str()));
      return false;
    }
    return true;
  }
  // What the things outside hold: content and attributes.
  std::string Outside() const {
    // For each entry below outside_: its path, its read-only and directory bits and, for regular
    // files, its content. Two snapshots are equal only if nothing out there changed.
    std::string state;
    for (const auto& entry : fs::recursive_directory_iterator(outside_.Path())) {
      state += entry.path().string() + " " +
               std::to_string(::GetFileAttributesW(entry.path().c_str()) &
                              (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
      if (entry.is_regular_file()) {
        state += " " + ReadFileBytes(entry.path());
      }
      state += "\n";
    }
    return state;
  }

  testing::TempDir outside_;
  std::string why_;  // why no link could be made
};

// Each case acts on a fresh link to the read-only file. Nothing outside may change, and linkStays
// says whether the link itself must survive: refused operations and the attribute change leave it,
// while deletes, replacing copies and creations replace or remove it.
TEST_F(Win32LinksTest, OperationsOnALinkToAFileLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::u16string& link)> act;
    bool linkStays;
  };
  const fs::path own = F(u"own");
  WriteFileBytes(own, "own");
  const Case cases[] = {
      {"attributes to normal", [](const auto& link) { SetFileAttributesNormal(link); }, true},
      {"a delete", [](const auto& link) { EXPECT_TRUE(RemoveFile(link)); }, false},
      {"a copy over it",
       [&](const auto& link) { EXPECT_TRUE(CopyFileTo(own.u16string(), link, false)); }, false},
      {"a copy that must not replace",
       [&](const auto& link) { EXPECT_FALSE(CopyFileTo(own.u16string(), link, true)); }, true},
      {"a file created in its place",
       [](const auto& link) { EXPECT_TRUE(File::CreateTruncated(link).IsOpen()); }, false},
      {"a file opened to overwrite",
       [](const auto& link) { EXPECT_TRUE(File::OpenForOverwrite(link).IsOpen()); }, false},
      {"a file opened to change in place",
       [](const auto& link) { EXPECT_FALSE(File::OpenForUpdate(link).IsOpen()); }, true},
      {"a stream written", [](const auto& link) { EXPECT_TRUE(OpenFile(link, "wb") != nullptr); },
       false},
      {"a mapped output",
       [](const auto& link) { EXPECT_TRUE(MappedOutput::Create(link, 10).Finish()); }, false},
      {"a tree removed", [](const auto& link) { EXPECT_TRUE(RemoveTree(link)); }, false},
  };
  const std::string before = Outside();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link is made again in every iteration, because the previous case may have removed or
    // replaced it; the first failure skips the whole test.
    if (!Link(u"link", outside_.Path() / "precious.txt", false)) {
      GTEST_SKIP() << "no symbolic links here: " << why_;
    }
    c.act(P(u"link"));
    EXPECT_EQ(Outside(), before);
    EXPECT_EQ(IsLink(P(u"link")), c.linkStays);
    // Cleanup clears the attributes and removes whatever is at "link" now. The result is
    // discarded, since the link or file may already be gone.
    SetFileAttributesNormal(P(u"link"));
    static_cast<void>(RemoveFile(P(u"link")));
  }
}

TEST_F(Win32LinksTest, AScratchFolderThatIsALinkIsMadeAnewAndWhatItPointsToStays) {
  const std::string before = Outside();
  if (!Link(u"ahead", outside_.Path() / "folder", true)) {
    GTEST_SKIP() << "no symbolic links here: " << why_;
  }
  // With or without a trailing separator, a link to a folder counts as a link, and IsDirectory
  // reports false for it.
  EXPECT_TRUE(IsLink(P(u"ahead/")));
  EXPECT_FALSE(IsDirectory(P(u"ahead")));
  // MakeOwnDirectory replaces the link with a real, empty folder of its own; the folder it pointed
  // to keeps its ".part" file.
  ASSERT_TRUE(MakeOwnDirectory(P(u"ahead/")));
  EXPECT_FALSE(IsLink(P(u"ahead")));
  EXPECT_TRUE(IsDirectory(P(u"ahead")));
  EXPECT_TRUE(ListDirectory(P(u"ahead")).empty());
  EXPECT_EQ(Outside(), before);

  ASSERT_TRUE(RemoveEmptyDirectory(P(u"ahead")));
  ASSERT_TRUE(Link(u"ahead", outside_.Path() / "folder", true));
  // RemoveTree on a link to a folder removes only the link and does not descend into the target.
  EXPECT_TRUE(RemoveTree(P(u"ahead")));
  EXPECT_FALSE(FileExists(P(u"ahead")));
  EXPECT_EQ(Outside(), before);

  // A file in the folder's place goes too.
  WriteFileBytes(F(u"ahead"), "not a folder");
  // A regular file in the folder's place is replaced by a folder as well.
  ASSERT_TRUE(MakeOwnDirectory(P(u"ahead")));
  EXPECT_TRUE(IsDirectory(P(u"ahead")));
}

TEST(Win32MarkerTest, ANamedMutexHasOneHolder) {
  // The process id is part of the name, so test processes running at the same time use different
  // mutexes.
  const std::string name = "TarnholtTestMarker" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE(ProcessMarker::IsHeld(name));
  {
    const ProcessMarker first = ProcessMarker::Create(name);
    EXPECT_FALSE(first.AlreadyExists());
    EXPECT_TRUE(first.Holds());
    EXPECT_TRUE(ProcessMarker::IsHeld(name));
    // A second Create in the same process sees that the mutex exists but does not become its
    // holder. Once first is destroyed, the name is free again.
    const ProcessMarker second = ProcessMarker::Create(name);
    EXPECT_TRUE(second.AlreadyExists());
    EXPECT_FALSE(second.Holds());
  }
  EXPECT_FALSE(ProcessMarker::IsHeld(name));
  EXPECT_FALSE(ProcessMarker::Create(name).AlreadyExists());
}

TEST(Win32ProfileTest, ThePrivateProfileReaderFindsARelativeFile) {
  const testing::TempInstallation installation;  // working directory: root/launcher
  WriteFileBytes(installation.Root() / "patcher/server/pid.ini", "[Version]\r\npid=77\r\n");
  // The relative path resolves against the working directory that TempInstallation sets. Section
  // and key match without regard to case, and a missing key or missing file gives the default.
  EXPECT_EQ(ReadProfileInt("Version", "pid", 1, u"../patcher/server/pid.ini"), 77);
  EXPECT_EQ(ReadProfileInt("version", "PID", 1, u"../patcher/server/pid.ini"), 77);
  EXPECT_EQ(ReadProfileInt("Version", "other", 5, u"../patcher/server/pid.ini"), 5);
  EXPECT_EQ(ReadProfileInt("Version", "pid", 3, u"../patcher/server/missing.ini"), 3);
}

TEST(Win32PathsTest, TheExecutablesDirectoryAndAbsolutePaths) {
  const std::u16string executable = ExecutablePath();
  ASSERT_GT(executable.size(), 3u);
  // The path must be absolute with a drive letter, such as "C:\\...".
  EXPECT_EQ(executable[1], u':');
  EXPECT_TRUE(executable.ends_with(u"platform_tests.exe")) << testing::Narrow(executable);

  const fs::path saved = fs::current_path();
  const testing::TempDir elsewhere;
  // The working directory is moved elsewhere first, so that SetWorkingDirectoryToExecutable has to
  // change it. The original is restored at the end.
  fs::current_path(elsewhere.Path());
  EXPECT_TRUE(SetWorkingDirectoryToExecutable());
  EXPECT_EQ(WorkingDirectory(), DirectoryOfPath(executable));
  // A relative path is joined to the executable's directory with a backslash, with no normalizing
  // of "..". Drive paths and UNC paths come back unchanged.
  EXPECT_EQ(AbsolutePath(u"../patcher/patcher.exe"),
            DirectoryOfPath(executable) + u"\\../patcher/patcher.exe");
  EXPECT_EQ(AbsolutePath(u"C:\\game\\x"), u"C:\\game\\x");
  EXPECT_EQ(AbsolutePath(u"\\\\server\\share\\x"), u"\\\\server\\share\\x");
  fs::current_path(saved);
}

TEST(Win32OutputTest, APipeThatTakesNothingHoldsUpNoTimedWrite) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // The pipe's buffer is 4096 bytes, and nothing reads from it after the first check, so a large
  // write has to stall.
  ASSERT_NE(::CreatePipe(&read, &write, nullptr, 4096), 0);
  const OutputStream stream(reinterpret_cast<std::intptr_t>(write));
  EXPECT_FALSE(stream.IsTerminal());
  EXPECT_EQ(stream.TerminalColumns(), std::nullopt);
  ASSERT_TRUE(stream.WriteAll("line\n"));
  char got[8] = {};
  DWORD count = 0;
  ASSERT_NE(::ReadFile(read, got, 5, &count, nullptr), 0);
  EXPECT_EQ(std::string(got, count), "line\n");

  const std::string big(1 << 20, 'x');  // far more than the pipe holds
  const auto start = std::chrono::steady_clock::now();
  // Given 300 ms, WriteWithin returns how many bytes it got into the pipe, here fewer than all 1
  // MiB. The 3-second bound shows that it gave up instead of blocking.
  const std::size_t written = stream.WriteWithin(big, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(written, big.size());
  EXPECT_LT(took, std::chrono::seconds(3));
  ::CloseHandle(read);  // the writer left behind fails and ends
  ::CloseHandle(write);
}

TEST(Win32CloseTest, WmCloseToTheProgramsWindowIsACloseRequest) {
  const std::u16string windowClass =
      u"TarnholtTestWindow" + Utf8ToUtf16(std::to_string(::GetCurrentProcessId()));
  CloseSignalWatcher watcher;
  std::atomic<int> closes{0};
  // The watcher makes its window itself and runs the callback on each close request it accepts.
  watcher.Start([&] { ++closes; }, CloseWindowNames{windowClass, u"Test window"});
  HWND window = nullptr;
  // The window appears asynchronously, so the search polls up to 500 times at 10 ms, about 5
  // seconds, before giving up.
  for (int step = 0; step < 500 && window == nullptr; ++step) {
    window = ::FindWindowW(reinterpret_cast<const wchar_t*>(windowClass.c_str()), L"Test window");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));
  // RaiseWindow reports success for a window it finds even though it does not show it; an unknown
  // class gives false.
  EXPECT_TRUE(RaiseWindow(Utf16ToUtf8(windowClass), "Test window"));
  EXPECT_FALSE(::IsWindowVisible(window));  // found, never shown
  EXPECT_FALSE(RaiseWindow("NoSuchWindowClass", ""));

  ::SendMessageW(window, WM_CLOSE, 0, 0);
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  // Two WM_CLOSE messages run the callback once, and the window is not destroyed, so IsWindow
  // still reports it.
  EXPECT_EQ(closes.load(), 1);  // once, however often it is asked
  EXPECT_NE(::IsWindow(window), 0);
}

TEST(Win32ProxyTest, TheManualProxyOfTheInternetSettingsAndItsBypassList) {
  // Holds the turn for the whole test, so the settings read below are only the ones set here.
  const testing::InternetSettingsTurn turn;  // no other test's settings meanwhile
  // With no settings in place, every URL connects directly.
  EXPECT_EQ(SystemProxyFor("http://patch.example.com/"), std::nullopt);
  const testing::InternetSettings settings("127.0.0.1:3128", "<local>;*.example.org");
  EXPECT_EQ(SystemProxyFor("http://patch.example.com/patcher/version"),
            std::optional<std::string>("http://127.0.0.1:3128"));
  EXPECT_EQ(SystemProxyFor("https://patch.example.com/"),
            std::optional<std::string>("http://127.0.0.1:3128"));
  EXPECT_EQ(SystemProxyFor("http://cdn.example.org/"), std::nullopt);
  // A host name without a dot is bypassed by "<local>", and a host under the wildcard domain by
  // the "*." pattern.
  EXPECT_EQ(SystemProxyFor("http://patchserver/"), std::nullopt);
}

}  // namespace
}  // namespace launcher::platform
