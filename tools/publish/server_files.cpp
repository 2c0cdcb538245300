// Where the files a launcher requests lie in a server tree, and how patch-
// publish puts one there.
#include "publish/server_files.h"

#include <cerrno>
#include <cstring>

#include "platform/file_ops.h"
#include "protocol/server_layout.h"
#include "publish/paths.h"

namespace launcher::publish {

namespace fs = std::filesystem;

fs::path PackedRoot(const fs::path& server) {
  return server / server_layout::kPackedFiles;
}

fs::path VersionFile(const fs::path& server) {
  return server / server_layout::kVersion;
}

fs::path PidFile(const fs::path& server) {
  return server / server_layout::kPid;
}

fs::path FullListFile(const fs::path& server) {
  return server / server_layout::kFullList;
}

// Increment lists and transfer indexes both lie under kPatcher, named by server_layout.
fs::path IncrementListFile(const fs::path& server, std::int32_t step) {
  return server / server_layout::kPatcher / server_layout::IncrementListName(step);
}

fs::path IndexFile(const fs::path& server, std::string_view listName) {
  return server / server_layout::kPatcher / server_layout::IndexName(listName);
}

fs::path BundleDirectory(const fs::path& server) {
  return server / server_layout::kBundles;
}

fs::path DeltaDirectory(const fs::path& server) {
  return server / server_layout::kDeltas;
}

bool WriteServed(const fs::path& path, std::string_view bytes, Console& console) {
  std::error_code ec;
  // The error code keeps this from throwing and is not checked, so only the write's failure is
  // reported.
  fs::create_directories(path.parent_path(), ec);
  if (!platform::WriteFileAtomically(Wide(path), bytes)) {
    // The reason given is whatever errno the failed write left behind.
    console.Problem("cannot write " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace launcher::publish
