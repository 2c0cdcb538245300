#include "update/leftovers.h"

#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "support/text.h"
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
  static_cast<void>(platform::RemoveDirectory(directory));  // only when empty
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
    static_cast<void>(platform::RemoveDirectory(paths.fetchAheadDirectory));  // when empty
    if (resumable) {
      RemoveUnpackTemporaries(paths.temporaryDirectory);
    } else {
      static_cast<void>(platform::RemoveTree(paths.temporaryDirectory));
    }
  });
}

}  // namespace launcher
