// Removing what interrupted runs left under config/.
#include "update/leftovers.h"

#include <algorithm>

#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "text/text.h"
#include "update/partial_files.h"
#include "update/state_files.h"

namespace launcher {

namespace {

// What WriteFileAtomically leaves when it is cut short: "<name>.tmp" and six
// random characters.
bool IsStateTemporary(std::u16string_view name) {
  for (const std::u16string_view stateFile : {u"version.sw.tmp", u"Listver.sw.tmp"}) {
    if (name.size() == stateFile.size() + 6 && name.starts_with(stateFile)) {
      return true;
    }
  }
  return false;
}

// The copies "<path>.<number>" of the small file at `path` that requests to
// several servers at once leave when a run is cut short.
void RemoveNumberedCopies(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'/');
  const std::u16string directory(path.substr(0, slash + 1));
  const std::u16string_view name = path.substr(slash + 1);
  for (const std::u16string& entry : platform::ListDirectory(directory)) {
    if (entry.size() <= name.size() + 1 || !entry.starts_with(name) || entry[name.size()] != u'.') {
      continue;
    }
    const std::u16string_view number = std::u16string_view(entry).substr(name.size() + 1);
    if (std::all_of(number.begin(), number.end(),
                    [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
      DeleteFileForced(directory + entry);
    }
  }
}

// Removes unpack temporaries below `directory`, then the directories that
// are left empty (the directory itself included).
void RemoveUnpackTemporaries(const std::u16string& directory) {
  for (const std::u16string& name : platform::ListDirectory(directory)) {
    const std::u16string path = directory + name;
    if (platform::IsDirectory(path)) {
      RemoveUnpackTemporaries(path + u"/");
    } else if (name.find(Widen(kUnpackInfix)) != std::u16string::npos) {
      DeleteFileForced(path);
    }
  }
  static_cast<void>(platform::RemoveEmptyDirectory(directory));  // only when empty
}

}  // namespace

void CleanUpLeftovers(UpdateContext& context) {
  const InstallationPaths& paths = context.paths;
  context.busy.Run([&] {
    for (const std::u16string& name : platform::ListDirectory(paths.patcherConfigDirectory)) {
      // Deltas are fetched afresh each time, never resumed.
      if (IsStateTemporary(name) || name == u"delta.dat" || name == u"delta.out") {
        DeleteFileForced(paths.patcherConfigDirectory + name);
      }
    }
    DeleteFileForced(paths.transferIndexCopy);  // fetched afresh with its list
    RemoveNumberedCopies(paths.localPidCopy);
    RemoveNumberedCopies(paths.serverVersionCopy);
    UpdateStateFile stateFile(paths.updateState);
    const auto state = stateFile.Read();
    const NumberFile installed = ReadNumberFile(paths.installedVersion);
    if (!state || (installed.value && *installed.value == state->targetVersion)) {
      // Nothing to resume: the update is done, or there is no state at all.
      stateFile.Delete();
      DeleteFileForced(paths.incrementListCopy);
    }
    const bool resumable = state && platform::FileExists(paths.updateState) &&
                           platform::FileExists(paths.incrementListCopy);
    // A scratch folder that is a link (or a file) goes itself, never what
    // it points to: the run makes the folder anew where it needs it.
    for (const std::u16string* scratch :
         {&paths.checkDirectory, &paths.temporaryDirectory, &paths.fetchAheadDirectory}) {
      static_cast<void>(platform::RemoveUnlessDirectory(*scratch));
    }
    static_cast<void>(platform::RemoveTree(paths.checkDirectory));
    // Packed files fetched ahead, whole or in part, are kept by their digest
    // for whichever list needs them next; the run that completes, or finds
    // the installation up to date, removes them.
    PartialFiles(paths.fetchAheadDirectory).RemoveUnresumable();
    static_cast<void>(platform::RemoveEmptyDirectory(paths.fetchAheadDirectory));  // when empty
    if (resumable) {
      RemoveUnpackTemporaries(paths.temporaryDirectory);
    } else {
      static_cast<void>(platform::RemoveTree(paths.temporaryDirectory));
    }
  });
}

}  // namespace launcher
