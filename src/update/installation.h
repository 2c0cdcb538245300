// The paths under which an installation keeps what the update engine reads and writes.
#pragma once

#include <string>
#include <string_view>

#include "support/logs.h"

namespace launcher {

// Where an installation keeps what the update engine reads and writes, built
// from the installation's root (the directory that holds launcher/, config/
// and patcher/). The program passes "..", its own directory's parent as the
// working directory sees it, so its paths read "../config/patcher/...". The
// directories end with "/".
struct InstallationPaths {
  static InstallationPaths FromRoot(std::u16string_view root);

  std::u16string root;

  // The patcher's files, kept up to date; its program is started at the end.
  std::u16string patcherDirectory;  // patcher/
  std::u16string serverTable;       // patcher/server/updateserver.txt
  std::u16string pidIni;            // patcher/server/pid.ini

  std::u16string localPidCopy;            // config/pid.sw
  std::u16string patcherConfigDirectory;  // config/patcher/
  std::u16string updateConfig;            // update.cfg: the chosen server
  std::u16string installedVersion;        // version.sw
  std::u16string serverVersionCopy;       // newver.sw
  std::u16string incrementListCopy;       // inc.sw
  std::u16string updateState;             // ustate.sw
  std::u16string downloadScratch;         // tempfile.dat
  std::u16string temporaryDirectory;      // temp/: staging of the incremental update
  std::u16string fullListCopy;            // FullList.sw
  std::u16string fullListVersion;         // Listver.sw
  std::u16string checkDirectory;          // Check/: staging of the full check
  std::u16string fetchAheadDirectory;     // ahead/: packed files fetched ahead of the passes
  std::u16string transferIndexCopy;       // listidx.sw: a list's transfer index, until read

  // The update log and the error log.
  LogPaths Logs() const;
};

}  // namespace launcher
