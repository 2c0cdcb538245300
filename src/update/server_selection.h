// The choice of the update server from "update.cfg" and "updateserver.txt".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/server_layout.h"

namespace launcher {

// Where the two tables of the server choice live.
struct ServerSelectionFiles {
  std::u16string_view updateConfig;  // "update.cfg": the chosen server's name
  std::u16string_view serverTable;   // "updateserver.txt": names and base URLs
};

// The server chosen by name in "update.cfg" ("UpdateServerSelect <name>", the
// last occurrence winning), looked up in the server table ("name" ... "url";
// the last matching line winning). Falls back to `defaultBase` whenever
// anything is missing. Both files are UTF-16LE behind a byte-order mark and
// only read.
ServerUrls SelectUpdateServer(std::u16string_view defaultBase, const ServerSelectionFiles& paths);

// The base URLs a run tries, in order: the chosen server's (as
// SelectUpdateServer gives it), then every other URL of the server table in
// table order, then `defaultBase`; each URL once, compared exactly. The table
// is read also when nothing is chosen.
std::vector<std::u16string> UpdateServerOrder(std::u16string_view defaultBase,
                                              const ServerSelectionFiles& paths);

// The number of the "MaxConnections <n>" line of "update.cfg" (the last one
// winning, read like the server choice); nothing when there is none or its
// value is not a number.
std::optional<std::int32_t> ReadMaxConnections(std::u16string_view updateConfig);

}  // namespace launcher
