// patch-publish's release command: the files of a tree packed, listed, signed
// and served as the next version.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integrity/md5_digest.h"
#include "integrity/signature_verifier.h"
#include "pack/pack.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "protocol/list_steps.h"
#include "protocol/server_layout.h"
#include "protocol/transfer_index.h"
#include "publish/bundles.h"
#include "publish/deltas.h"
#include "publish/history.h"
#include "publish/list_body.h"
#include "publish/list_signer.h"
#include "publish/paths.h"
#include "publish/publisher.h"
#include "publish/served_readers.h"
#include "publish/server_files.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
  // Compares path elements rather than characters, so /srv/a contains /srv/a/b but not /srv/ab.
  // When every element of `outer` matches the leading elements of `inner`, the mismatch point is
  // the end of `outer`.
  const auto [end, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)rest;
  return end == outer.end();
}

// The server directory's lock for the tool's run.
platform::FileLock LockServer(const fs::path& server) {
  std::error_code ec;
  // Errors are ignored here; if the directory cannot be made, the lock fails instead, and the
  // caller sees that through Locked().
  fs::create_directories(server / ".publish", ec);
  return platform::FileLock(Wide(server / ".publish" / "lock"));
}

// The files of the tree as relative UTF-8 paths, or the reasons some of them
// cannot be published.
bool ScanTree(const fs::path& tree, std::vector<std::string>& paths, Console& console) {
  bool good = true;
  std::error_code ec;
  // With no follow option, the iterator does not descend into symbolic links to directories, and
  // they are refused below like any other link.
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec);
  // The loop keeps going after a refusal, so one run reports every unpublishable file instead of
  // only the first.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string relative = GenericUtf8Of(entry.path().lexically_relative(tree));
    // symlink_status describes the link itself, not its target, so a link to a regular file is
    // still refused.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      console.Problem("refused: " + relative + ": symbolic links are not published");
      good = false;
      continue;
    }
    // Directories are not listed themselves, only the files under them, so an empty directory
    // publishes nothing.
    if (fs::is_directory(status)) {
      continue;
    }
    if (!fs::is_regular_file(status)) {
      console.Problem("refused: " + relative + ": not a regular file");
      good = false;
      continue;
    }
    if (const auto why = CheckPublishablePath(relative)) {
      console.Problem("refused: " + relative + ": " + *why);
      good = false;
      continue;
    }
    paths.push_back(relative);
  }
  // A read error fails the whole scan, even when some paths were gathered, because a partial list
  // would silently delete the unread files.
  if (ec) {
    console.Problem("cannot read the tree " + tree.string() + ": " + ec.message());
    return false;
  }
  // Sorting makes the packing order, and the progress numbering, follow path order.
  std::sort(paths.begin(), paths.end());
  return good;
}

// Makes room for a packed file: a file where one of its directories must go,
// or a directory where it must go, is a stale copy of a path that is no longer
// in the tree.
void ClearWay(const fs::path& root, const std::string& encoded) {
  // For example, with encoded "a/b.dat": a file at root/a is removed so that a directory can be
  // made there, and a directory at root/a/b.dat is removed with its contents so that the file can
  // be written.
  std::error_code ec;
  fs::path at = root;
  const fs::path relative(encoded);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    const bool last = std::next(part) == relative.end();
    const fs::file_status status = fs::symlink_status(at, ec);
    if (last ? fs::is_directory(status) : (fs::exists(status) && !fs::is_directory(status))) {
      fs::remove_all(at, ec);
    }
  }
}

// Packs every file, writes those whose served copy differs, and returns the
// digests of the version.
std::optional<FileDigests> PackTree(const fs::path& tree, const std::vector<std::string>& paths,
                                    const fs::path& server, ObjectStore& objects,
                                    Console& console) {
  FileDigests digests;
  std::size_t written = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // Progress is shown in MB by shifting the byte count right by 20; `bytes` counts the unpacked
    // sizes read so far.
    console.Progress("packing " + std::to_string(i + 1) + "/" + std::to_string(paths.size()) +
                     " (" + std::to_string(bytes >> 20) + " MB): " + path);
    std::int32_t length = 0;
    std::uint8_t* buffer = nullptr;
    if (!CalcCompressFile(Wide(tree / PathOfUtf8(path)), length, buffer)) {
      console.Problem("cannot pack " + path +
                      ": unreadable, or too large (files must stay below 2 GiB)");
      return std::nullopt;
    }
    const PackBuffer owner(buffer);
    std::error_code ec;
    bytes += fs::file_size(tree / PathOfUtf8(path), ec);
    std::string digest = Md5OfBuffer(buffer, static_cast<std::size_t>(length));
    const std::string encoded = EncodedPath(path);
    const fs::path served = PackedRoot(server) / encoded;
    // This stays empty when nothing is served at the path, so the comparison below always writes a
    // new file.
    std::string servedDigest;
    if (fs::is_regular_file(fs::symlink_status(served, ec))) {
      servedDigest = Md5OfFile(Wide(served));
    }
    // Digests are compared over the packed bytes, so a file whose packed form is unchanged is not
    // rewritten, and `written` counts only real writes.
    if (servedDigest != digest) {
      // The content served so far stays in the object store, for deltas.
      if (!servedDigest.empty()) {
        // The result is ignored: losing an old content only means no delta can be made from it.
        static_cast<void>(objects.Keep(servedDigest, served));
      }
      ClearWay(PackedRoot(server), encoded);
      if (!WriteServed(served,
                       std::string_view(reinterpret_cast<const char*>(buffer),
                                        static_cast<std::size_t>(length)),
                       console)) {
        return std::nullopt;
      }
      ++written;
    }
    // Runs for every file, changed or not, so the store holds the current content of every path
    // for later deltas. A failure here aborts the release.
    if (!objects.Keep(digest, served)) {
      console.Problem("cannot keep " + path + " in " + objects.PathOf(digest).string());
      return std::nullopt;
    }
    digests.emplace(path, std::move(digest));
  }
  console.Say("packed " + std::to_string(paths.size()) + " files (" + std::to_string(bytes >> 20) +
              " MB) with zstd " + PackerVersion() + ", " + std::to_string(written) +
              " packed files written");
  return digests;
}

// For every path of any version, the last version before `version` in which
// it was not as it is in `version` (absent or with another digest). Paths the
// same in every version have no entry.
std::optional<std::map<std::string, std::int32_t>> LastDifferences(const History& history,
                                                                   std::int32_t version,
                                                                   const FileDigests& current,
                                                                   std::string& error) {
  std::map<std::string, std::int32_t> last;
  // Versions are walked from newest to oldest, and emplace keeps the first entry for a path, so
  // each path keeps the highest such version. Example: version 5, a path equal to its current
  // digest in version 4 but different in version 3 gets 3.
  for (std::int32_t k = version - 1; k >= 1; --k) {
    const auto files = history.Load(k, error);
    if (!files) {
      return std::nullopt;
    }
    for (const auto& [path, digest] : *files) {
      const auto now = current.find(path);
      if (now == current.end() || now->second != digest) {
        last.emplace(path, k);
      }
    }
    // Paths that are new since version k also differ there. The loop above misses them because
    // they are absent from that version's files.
    for (const auto& [path, digest] : current) {
      if (files->find(path) == files->end()) {
        last.emplace(path, k);
      }
    }
  }
  return last;
}

bool WriteSignedList(const fs::path& path, const std::string& body, const ListSigner& signer,
                     const SignatureVerifier& check, Console& console) {
  // Each list is read back and checked with the signer's own public key after writing. A key pair
  // that does not match fails the release before the version file names the new version.
  const auto file = signer.SignedFile(body);
  if (!file) {
    console.Problem("cannot sign " + path.string());
    return false;
  }
  if (!WriteServed(path, *file, console)) {
    return false;
  }
  if (!check.Verify(Wide(path))) {
    console.Problem("the list written to " + path.string() + " does not verify");
    return false;
  }
  return true;
}

// The digests of the files a list installs.
std::set<std::string> DigestsOf(const FileDigests& files) {
  // A set, so several paths with the same content yield one digest.
  std::set<std::string> digests;
  for (const auto& [path, digest] : files) {
    digests.insert(digest);
  }
  return digests;
}

bool WriteLists(const fs::path& server, std::int32_t version, const FileDigests& current,
                const std::map<std::string, std::int32_t>& last, const BundleLayout& layout,
                const ListSigner& signer, Console& console) {
  const auto publicPem = signer.PublicKeyPem();
  const SignatureVerifier check(publicPem ? *publicPem : std::string());
  const auto deltas = ServedDeltas(server);
  // Each list's transfer index goes first: a launcher that finds a new list
  // with the index of the version before ignores that index.
  const auto writeIndex = [&](const std::string& listName, const FileDigests& files) {
    return WriteServed(IndexFile(server, listName),
                       FormatTransferIndex(layout.ForList(DigestsOf(files), deltas)), console);
  };
  const std::vector<std::int32_t> steps = PublishedListSteps(version);
  for (const std::int32_t step : steps) {
    console.Progress("writing " + server_layout::IncrementListName(step));
    // Computed in 64 bits so that the subtraction cannot overflow. Example: version 10 and step 3
    // give from = 7. A path whose last difference is 7, 8 or 9 goes in the list, because a
    // launcher at version 7 holds another content. A path last different in 6 or earlier was
    // already as now in versions 7 to 9, so it is skipped.
    const std::int64_t from = std::int64_t{version} - step;
    FileDigests changed;
    std::set<std::string> deleted;
    for (const auto& [path, k] : last) {
      if (k < from) {
        continue;
      }
      const auto now = current.find(path);
      // A path absent from the current version is listed as deleted, not changed.
      if (now == current.end()) {
        deleted.insert(path);
      } else {
        changed.emplace(path, now->second);
      }
    }
    if (!writeIndex(server_layout::IncrementListName(step), changed) ||
        !WriteSignedList(IncrementListFile(server, step), IncrementListBody(changed, deleted),
                         signer, check, console)) {
      return false;
    }
  }
  // The full list is written after every increment list.
  if (!writeIndex(std::string(server_layout::kFullListName), current) ||
      !WriteSignedList(FullListFile(server), FullListBody(current), signer, check, console)) {
    return false;
  }
  console.Say("wrote files.md5 and " + std::to_string(steps.size()) +
              " increment lists, each with its transfer index");
  return true;
}

// Removes packed files of paths no longer in the version (and leftovers of an
// interrupted write), then the directories that became empty.
void RemoveStale(const fs::path& server, const FileDigests& current, Console& console) {
  std::set<std::string> wanted;
  for (const auto& [path, digest] : current) {
    // Names are compared in their encoded form because that is how they lie under the packed root.
    // Anything else found there, including leftovers of a write that was cut short, is stale.
    wanted.insert(EncodedPath(path));
  }
  const fs::path root = PackedRoot(server);
  std::error_code ec;
  std::vector<fs::path> stale;
  std::vector<fs::path> directories;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) {
      directories.push_back(it->path());
    } else if (wanted.count(GenericUtf8Of(it->path().lexically_relative(root))) == 0) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& path : stale) {
    fs::remove(path, ec);
  }
  // Reverse order puts a directory's children before the directory itself, for example a/b before
  // a. A parent emptied by removing its children is therefore seen as empty and removed too.
  std::sort(directories.rbegin(), directories.rend());
  for (const fs::path& dir : directories) {
    if (fs::is_empty(dir, ec)) {
      fs::remove(dir, ec);
    }
  }
  if (!stale.empty()) {
    console.Say("removed " + std::to_string(stale.size()) + " packed files no longer served");
  }
}

}  // namespace

int Release(const ReleaseOptions& options, Console& console) {
  std::string error;
  // The key is loaded before anything else, so a bad key fails before the server tree is touched.
  const auto signer = ListSigner::FromFile(Utf8Of(options.key), error);
  if (!signer) {
    console.Problem("release: " + error);
    return 1;
  }
  std::error_code ec;
  if (!fs::is_directory(options.tree, ec)) {
    console.Problem("release: the tree " + options.tree.string() + " is not a directory");
    return 1;
  }
  if (options.pid && *options.pid < 1) {
    console.Problem("release: the pid number must be 1 or more");
    return 1;
  }
  // Publishing the server tree into itself (or the tree into the server tree)
  // would serve the tool's own output as patcher files.
  const fs::path server = fs::weakly_canonical(options.server, ec);
  const fs::path tree = fs::weakly_canonical(options.tree, ec);
  if (IsWithin(server, tree) || IsWithin(tree, server)) {
    console.Problem("release: the tree and the server directory must lie apart: " +
                    options.tree.string() + ", " + options.server.string());
    return 1;
  }
  fs::create_directories(options.server, ec);
  // The lock is kept in `lock` until Release returns, which covers every write below.
  const platform::FileLock lock = LockServer(options.server);
  if (!lock.Locked()) {
    console.Problem("release: another patch-publish is working on " + options.server.string() +
                    " (or its .publish/lock cannot be made)");
    return 1;
  }
  const History history(options.server);
  const auto latest = history.LatestVersion(error);
  if (!latest) {
    console.Problem("release: " + error);
    return 1;
  }
  const auto servedVersion = ReadServedNumber(VersionFile(options.server));
  // A history version of 0 means no history. A served version without history is refused rather
  // than restarting the numbering at 1.
  if (*latest == 0 && servedVersion) {
    console.Problem("release: " + options.server.string() +
                    " already serves a version but holds no patch-publish history; "
                    "nothing was changed");
    return 1;
  }
  // No number follows the largest int32, so the next version could not be numbered.
  if (*latest == std::numeric_limits<std::int32_t>::max()) {
    console.Problem("release: no version number is left after " + std::to_string(*latest));
    return 1;
  }
  // The previous version's digests serve two checks: whether the tree changed, and the added,
  // changed and deleted counts in the final summary.
  FileDigests previous;
  if (*latest > 0) {
    auto loaded = history.Load(*latest, error);
    if (!loaded) {
      console.Problem("release: " + error);
      return 1;
    }
    previous = std::move(*loaded);
  }

  std::vector<std::string> paths;
  if (!ScanTree(options.tree, paths, console)) {
    console.Problem("release: nothing was published");
    return 1;
  }
  ObjectStore objects(options.server);
  const auto current = PackTree(options.tree, paths, options.server, objects, console);
  if (!current) {
    console.Problem("release: nothing was published (packed files written so far are not listed)");
    return 1;
  }

  std::int32_t version = *latest + 1;
  // Example: the history holds version 4 and the version file says 3, with the tree as in version
  // 4. That is version 4 cut short, so it is completed under the same number and not saved again.
  // If the version file already says 4, nothing is published.
  if (*latest > 0 && *current == previous) {
    if (servedVersion == *latest) {
      console.Problem("release: the tree is unchanged since version " + std::to_string(*latest) +
                      "; nothing was published");
      return 1;
    }
    // The previous release was cut short after recording its version.
    version = *latest;
    console.Say("completing the interrupted release of version " + std::to_string(version));
  } else if (!history.Save(version, *current, error)) {
    console.Problem("release: " + error);
    return 1;
  }

  DeltaReport deltas;
  if (!WriteDeltas(options.server, history, version, *current, options.tree, objects,
                   options.deltaHistory, deltas, console)) {
    console.Problem("release: version " + std::to_string(version) +
                    " is recorded but not served; run the release again to complete it");
    return 1;
  }
  if (options.deltaHistory > 0) {
    console.Say("deltas: " + std::to_string(deltas.written) + " written, " +
                std::to_string(deltas.kept) + " kept, " + std::to_string(deltas.tooLarge) +
                " not worth serving, " + std::to_string(deltas.removed) + " removed (" +
                std::to_string(deltas.bytes >> 10) + " kB served)");
  }
  const auto last = LastDifferences(history, version, *current, error);
  if (!last) {
    console.Problem("release: " + error);
    return 1;
  }
  // Keyed by digest: several paths with one content share one entry, and emplace keeps the first
  // path's packed file, which holds the same bytes.
  std::map<std::string, fs::path> packedFileOf;
  std::map<std::string, std::uint64_t> packedSize;
  for (const auto& [path, digest] : *current) {
    const fs::path served = PackedRoot(options.server) / EncodedPath(path);
    packedFileOf.emplace(digest, served);
    packedSize.emplace(digest, fs::file_size(served, ec));
  }
  const BundleLayout layout(version, *current, *last, packedSize, options.bundles);
  // Bundles are written before the lists and their transfer indexes. BundlesNamedBy receives the
  // bundles the currently served full list names.
  if (!WriteBundles(options.server, layout, packedFileOf,
                    BundlesNamedBy(options.server, std::string(server_layout::kFullListName)),
                    console) ||
      !WriteLists(options.server, version, *current, *last, layout, *signer, console)) {
    console.Problem("release: version " + std::to_string(version) +
                    " is recorded but not served; run the release again to complete it");
    return 1;
  }
  const auto servedPid = ReadServedNumber(PidFile(options.server));
  // The pid is taken from the option if given, otherwise from the served pid when it is positive,
  // otherwise 1.
  const std::int32_t pid =
      options.pid ? *options.pid : (servedPid && *servedPid > 0 ? *servedPid : 1);
  // The version file is written after the pid and all the lists, so a launcher sees the new
  // version number only once everything it names is in place.
  if (!WriteServed(PidFile(options.server), std::to_string(pid) + "\n", console) ||
      !WriteServed(VersionFile(options.server), std::to_string(version) + "\n", console)) {
    console.Problem("release: version " + std::to_string(version) +
                    " is recorded but not served; run the release again to complete it");
    return 1;
  }
  // Stale packed files are removed only after the new version is served.
  RemoveStale(options.server, *current, console);
  std::size_t changed = 0;
  // When an interrupted release is completed, `previous` equals `current`, so both counts are 0.
  for (const auto& [path, digest] : *current) {
    const auto before = previous.find(path);
    changed += before == previous.end() || before->second != digest ? 1u : 0u;
  }
  std::size_t removed = 0;
  for (const auto& [path, digest] : previous) {
    removed += current->count(path) == 0 ? 1u : 0u;
  }
  console.Say("published version " + std::to_string(version) + " (pid " + std::to_string(pid) +
              "): " + std::to_string(current->size()) + " files, " + std::to_string(changed) +
              " added or changed, " + std::to_string(removed) + " deleted");
  return 0;
}

}  // namespace launcher::publish
