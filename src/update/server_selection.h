#pragma once

#include <string>
#include <string_view>

#include "app/working_files.h"

namespace launcher {

// Where the two tables of the server choice live.
struct ServerSelectionFiles {
  std::u16string_view updateConfig = files::kUpdateConfig;
  std::u16string_view serverTable = files::kServerTable;
};

// The server chosen by name in "update.cfg" ("UpdateServerSelect <name>", the
// last occurrence winning), looked up in the server table ("name" ... "url";
// the last matching line winning). Falls back to `defaultBase` whenever
// anything is missing. Both files are UTF-16LE behind a byte-order mark and
// only read.
ServerUrls SelectUpdateServer(std::u16string_view defaultBase,
                              const ServerSelectionFiles& paths = {});

}  // namespace launcher
