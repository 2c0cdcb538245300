// The paths under which an installation keeps what the update engine reads and writes.
#include "update/installation.h"

namespace launcher {

// Builds every path by plain concatenation, so the result depends only on `root`: with root "..",
// base is "../" and installedVersion becomes "../config/patcher/version.sw".
InstallationPaths InstallationPaths::FromRoot(std::u16string_view root) {
  InstallationPaths paths;
  paths.root = std::u16string(root);
  // An empty root gets no "/" prefix, so the paths stay relative to the working directory instead
  // of starting at the filesystem root.
  const std::u16string base = root.empty() ? u"" : paths.root + u"/";
  paths.patcherDirectory = base + u"patcher/";
  paths.serverTable = base + u"patcher/server/updateserver.txt";
  paths.pidIni = base + u"patcher/server/pid.ini";
  paths.localPidCopy = base + u"config/pid.sw";
  // Directory paths end with "/", so file names are appended with no separator.
  const std::u16string config = base + u"config/patcher/";
  paths.patcherConfigDirectory = config;
  paths.updateConfig = config + u"update.cfg";
  paths.installedVersion = config + u"version.sw";
  paths.serverVersionCopy = config + u"newver.sw";
  paths.incrementListCopy = config + u"inc.sw";
  paths.updateState = config + u"ustate.sw";
  paths.downloadScratch = config + u"tempfile.dat";
  paths.temporaryDirectory = config + u"temp/";
  paths.fullListCopy = config + u"FullList.sw";
  paths.fullListVersion = config + u"Listver.sw";
  paths.checkDirectory = config + u"Check/";
  paths.fetchAheadDirectory = config + u"ahead/";
  paths.transferIndexCopy = config + u"listidx.sw";
  return paths;
}

LogPaths InstallationPaths::Logs() const {
  // The logs go in the same config/patcher/ directory as the engine's state files.
  return LogPaths::In(patcherConfigDirectory);
}

}  // namespace launcher
