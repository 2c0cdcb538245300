// The deltas patch-publish serves and the object store they are made from.
#include "publish/deltas.h"

#include <map>
#include <optional>
#include <vector>

#include "pack/delta.h"
#include "pack/pack.h"
#include "pack/packed_digest.h"
#include "platform/file_ops.h"
#include "platform/mapped_file.h"
#include "protocol/server_layout.h"
#include "publish/paths.h"
#include "publish/server_files.h"
#include "text/text.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

// A scratch directory below .publish, removed with the object.
class Scratch {
 public:
  // Clears whatever an earlier run left, then recreates the directory. Errors are ignored.
  explicit Scratch(const fs::path& server) : path_(server / ".publish" / "scratch") {
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::create_directories(path_, ec);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Callers reuse fixed names such as "old" for each delta, so each use replaces the previous
  // file.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace

// The directory is created only when Keep first needs it.
ObjectStore::ObjectStore(const fs::path& server) : directory_(server / ".publish" / "objects") {}

fs::path ObjectStore::PathOf(std::string_view digest) const {
  return directory_ / std::string(digest);
}

bool ObjectStore::Has(std::string_view digest) const {
  std::error_code ec;
  return fs::is_regular_file(PathOf(digest), ec);
}

bool ObjectStore::Keep(std::string_view digest, const fs::path& packedFile) {
  // An object already present under the digest is kept as it is.
  if (Has(digest)) {
    return true;
  }
  std::error_code ec;
  fs::create_directories(directory_, ec);
  const fs::path target = PathOf(digest);
  const fs::path temporary = target.string() + ".new";
  // A stale ".new" is removed first, because create_hard_link fails when its target exists. The
  // rename afterwards means the digest's name appears only once its file is complete.
  fs::remove(temporary, ec);
  ec.clear();
  fs::create_hard_link(packedFile, temporary, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(packedFile, temporary, ec);
  }
  if (!ec) {
    fs::rename(temporary, target, ec);
  }
  return !ec;
}

// Stale paths are collected first and removed afterwards, so the directory is not changed while it
// is being iterated.
void ObjectStore::KeepOnly(const std::set<std::string>& keep) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(directory_, ec)) {
    if (keep.count(entry.path().filename().string()) == 0) {
      stale.push_back(entry.path());
    }
  }
  for (const fs::path& path : stale) {
    fs::remove(path, ec);
  }
}

bool WriteDeltas(const fs::path& server, const History& historyRecords, std::int32_t version,
                 const FileDigests& current, const fs::path& tree, ObjectStore& objects,
                 std::int32_t history, DeltaReport& report, Console& console) {
  // The digests each path had in the versions deltas are made from, newest
  // first, each content once.
  std::map<std::string, std::vector<std::string>> older;
  std::set<std::string> recent;  // every digest of those versions and this one
  // `recent` includes this version's digests, so KeepOnly keeps its objects for later releases.
  for (const auto& [path, digest] : current) {
    recent.insert(digest);
  }
  // `back` runs from 1 to `history` but stops at version 1. Version 3 with a history of 5 loads
  // versions 2 and 1.
  for (std::int32_t back = 1; back <= history && version - back >= 1; ++back) {
    std::string error;
    const auto files = historyRecords.Load(version - back, error);
    // A missing record stops the release before any served delta is touched.
    if (!files) {
      console.Problem(error);
      return false;
    }
    for (const auto& [path, digest] : *files) {
      recent.insert(digest);
      const auto now = current.find(path);
      // Paths gone now or unchanged get no delta, but their digests stay in `recent`.
      if (now == current.end() || now->second == digest) {
        continue;
      }
      auto& list = older[path];
      // Versions are loaded newest first, so each path's list runs newest first, each content
      // once.
      if (std::find(list.begin(), list.end(), digest) == list.end()) {
        list.push_back(digest);
      }
    }
  }

  // The deltas this version serves: to a content of this version, from one of
  // the recent versions'.
  std::set<std::string> wanted;
  for (const auto& [path, digests] : older) {
    for (const std::string& from : digests) {
      wanted.insert(server_layout::DeltaName(from, current.at(path)));
    }
  }
  const fs::path directory = DeltaDirectory(server);
  std::error_code ec;
  fs::create_directories(directory, ec);
  std::set<std::string> served;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (wanted.count(name) != 0) {
      served.insert(name);
      ++report.kept;
      // `bytes` counts kept deltas here and written ones below.
      report.bytes += entry.file_size(ec);
    } else {
      fs::remove(entry.path(), ec);
      ++report.removed;
    }
  }

  // The scratch directory is removed when this function returns, early returns included.
  const Scratch scratch(server);
  std::size_t done = 0;
  for (const auto& [path, digests] : older) {
    const std::string& to = current.at(path);
    const fs::path newFile = tree / PathOfUtf8(path);
    console.Progress("deltas: " + std::to_string(++done) + "/" + std::to_string(older.size()) +
                     ": " + path);
    const platform::MappedFile target = platform::MappedFile::Open(Wide(newFile));
    if (!target.IsOpen() || target.Size() > kMaxDeltaFileSize) {
      continue;
    }
    // If the current content's object is missing, `ec` is set here. Every delta for this path is
    // then counted as too large below.
    const auto packedSize = fs::file_size(objects.PathOf(to), ec);
    for (const std::string& from : digests) {
      const std::string name = server_layout::DeltaName(from, to);
      // Deltas already served, and those whose old content the store lacks, are skipped.
      if (served.count(name) != 0 || !objects.Has(from)) {
        continue;
      }
      const fs::path oldFile = scratch / "old";
      if (DecompressFile(Wide(objects.PathOf(from)), Wide(oldFile)) == 0) {
        continue;
      }
      const platform::MappedFile reference = platform::MappedFile::Open(Wide(oldFile));
      if (!reference.IsOpen() || reference.Size() > kMaxDeltaFileSize) {
        continue;
      }
      const auto delta =
          MakeDelta({reference.Data(), reference.Size()}, {target.Data(), target.Size()});
      if (!delta) {
        continue;
      }
      // A delta must save at least half of the packed file to be worth the
      // request a launcher makes for it.
      if (ec || delta->size() > packedSize / 2) {
        ++report.tooLarge;
        continue;
      }
      if (!platform::WriteFileAtomically(Wide(directory / name), *delta)) {
        console.Problem("cannot write the delta " + name + " for " + path);
        return false;
      }
      ++report.written;
      report.bytes += delta->size();
    }
  }
  // Pruning waits until every delta is made, since making them needs the old objects. A failed
  // write returns before this point, so nothing is pruned then.
  objects.KeepOnly(recent);
  return true;
}

std::size_t VerifyDeltas(const fs::path& server, const ObjectStore& objects, Console& console) {
  std::size_t problems = 0;
  const auto report = [&](const std::string& problem) {
    console.Problem(problem);
    ++problems;
  };
  const fs::path directory = DeltaDirectory(server);
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    // With no delta directory there is nothing to check, and no problem.
    return 0;
  }
  const Scratch scratch(server);
  // Each delta is checked on its own. Its first problem skips the rest of its checks.
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    const auto digests = server_layout::DeltaDigests(name);
    const std::string where = "patcher/delta/" + name + ": ";
    if (!digests) {
      report(where + "not a delta's name (<old digest>-<new digest>)");
      continue;
    }
    console.Progress("checking delta " + name);
    if (!objects.Has(digests->first)) {
      report(where + "the content it starts from is not in .publish/objects");
      continue;
    }
    const fs::path oldFile = scratch / "old";
    const fs::path result = scratch / "result";
    if (DecompressFile(Wide(objects.PathOf(digests->first)), Wide(oldFile)) == 0) {
      report(where + "the stored content it starts from does not unpack");
      continue;
    }
    if (ApplyDelta(Wide(oldFile), Wide(entry.path()), Wide(result)) != DeltaOutcome::kApplied) {
      report(where + "does not apply to the content it names");
      continue;
    }
    // The applied result is packed-digested and must give the digest the name ends with.
    if (const auto packed = StreamPackedDigest(Wide(result));
        !packed || packed->digest != digests->second) {
      report(where + "gives a content whose packed digest is not " + digests->second);
    }
  }
  return problems;
}

}  // namespace launcher::publish
