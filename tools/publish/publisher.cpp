/*
 * Carries out the tool's three commands. Release loads the signing key, keeps the tree and the
 * server directory apart, locks the server and finds the last recorded version in the history. It
 * then scans and packs the tree into served packed files, records the version, and writes deltas,
 * bundles, transfer indexes and the signed increment and full lists. The pid and version files
 * come last, and then stale packed files are removed. Because the history is saved before anything
 * is listed and the version file is written last, a release cut short can be run again and
 * completes the same version. Verify reads the served tree back and counts every problem it finds,
 * and Keygen makes a new key pair.
 */
#include "publish/publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "protocol/digest_text.h"
#include "protocol/list_path.h"
#include "protocol/list_steps.h"
#include "protocol/server_layout.h"
#include "protocol/signed_list_format.h"
#include "protocol/transfer_index.h"
#include "publish/bundles.h"
#include "publish/deltas.h"
#include "publish/history.h"
#include "publish/list_body.h"
#include "publish/list_signer.h"
#include "publish/paths.h"
#include "support/line_readers.h"
#include "text/text.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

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
fs::path IncrementListFile(const fs::path& server, std::int32_t step) {
  return server / server_layout::kPatcher / server_layout::IncrementListName(step);
}

// A number file read as the launcher reads it ("%d"), except that a number
// beyond 32 bits is refused rather than wrapped.
std::optional<std::int32_t> ReadNumber(const fs::path& path) {
  const auto text = ReadWhole(path);
  if (!text) {
    return std::nullopt;
  }
  return ScanDecimalInRange(*text);
}

// Parent directories are made first. A failure to make them is not reported here; the atomic write
// then fails and reports it with errno's text.
bool WriteServed(const fs::path& path, std::string_view bytes, Console& console) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (!platform::WriteFileAtomically(Wide(path), bytes)) {
    console.Problem("cannot write " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Whether `inner` is `outer` or lies below it.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components rather than characters. With outer /srv/a, the inner path
  // /srv/a/b is within, but /srv/ab is not, because "a" and "ab" differ as components.
  const auto [end, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)rest;
  return end == outer.end();
}

// The server directory's lock for the tool's run.
platform::FileLock LockServer(const fs::path& server) {
  // The .publish directory must exist before its lock file can be made. Release keeps the returned
  // lock in a local for the rest of its run.
  std::error_code ec;
  fs::create_directories(server / ".publish", ec);
  return platform::FileLock(Wide(server / ".publish" / "lock"));
}

// The files of the tree as relative UTF-8 paths, or the reasons some of them
// cannot be published.
bool ScanTree(const fs::path& tree, std::vector<std::string>& paths, Console& console) {
  bool good = true;
  std::error_code ec;
  // With directory_options::none the walk does not descend through symbolic links to directories.
  // Each link is still reported below, because symlink_status judges the link itself.
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string relative = GenericUtf8Of(entry.path().lexically_relative(tree));
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      console.Problem("refused: " + relative + ": symbolic links are not published");
      good = false;
      continue;
    }
    if (fs::is_directory(status)) {
      continue;
    }
    if (!fs::is_regular_file(status)) {
      console.Problem("refused: " + relative + ": not a regular file");
      good = false;
      continue;
    }
    // After a refusal the loop goes on, so every unpublishable name is reported in one run before
    // the scan fails.
    if (const auto why = CheckPublishablePath(relative)) {
      console.Problem("refused: " + relative + ": " + *why);
      good = false;
      continue;
    }
    paths.push_back(relative);
  }
  if (ec) {
    console.Problem("cannot read the tree " + tree.string() + ": " + ec.message());
    return false;
  }
  // Sorted, so packing and its progress follow the byte order of the paths.
  std::sort(paths.begin(), paths.end());
  return good;
}

// Makes room for a packed file: a file where one of its directories must go,
// or a directory where it must go, is a stale copy of a path that is no longer
// in the tree.
void ClearWay(const fs::path& root, const std::string& encoded) {
  // Removal errors are ignored; a way left blocked makes the following write fail instead.
  std::error_code ec;
  fs::path at = root;
  const fs::path relative(encoded);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    const bool last = std::next(part) == relative.end();
    const fs::file_status status = fs::symlink_status(at, ec);
    // Suppose the encoded path is "a/b". If "a" is a stale packed file, it is removed so that the
    // directory "a" can be made. If "b" is a stale directory, it is removed whole so that the file
    // "b" can be written.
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
    console.Progress("packing " + std::to_string(i + 1) + "/" + std::to_string(paths.size()) +
                     " (" + std::to_string(bytes >> 20) + " MB): " + path);
    std::int32_t length = 0;
    std::uint8_t* buffer = nullptr;
    // CalcCompressFile hands back a buffer that the PackBuffer below owns and frees on every way
    // out of this iteration.
    if (!CalcCompressFile(Wide(tree / PathOfUtf8(path)), length, buffer)) {
      console.Problem("cannot pack " + path +
                      ": unreadable, or too large (files must stay below 2 GiB)");
      return std::nullopt;
    }
    const PackBuffer owner(buffer);
    std::error_code ec;
    bytes += fs::file_size(tree / PathOfUtf8(path), ec);
    // The digest is taken over the packed bytes, not the source file, and it is these digests that
    // the lists name.
    std::string digest = Md5OfBuffer(buffer, static_cast<std::size_t>(length));
    const std::string encoded = EncodedPath(path);
    const fs::path served = PackedRoot(server) / encoded;
    std::string servedDigest;
    // Only a regular file yields a served digest. A directory or link at that place leaves the
    // digest empty, so the file is always rewritten.
    if (fs::is_regular_file(fs::symlink_status(served, ec))) {
      servedDigest = Md5OfFile(Wide(served));
    }
    // A packed file whose served copy already has the same digest is not rewritten; `written`
    // counts only those that are.
    if (servedDigest != digest) {
      // The content served so far stays in the object store, for deltas.
      if (!servedDigest.empty()) {
        // Keeping the old content is done on a best-effort basis: a failure here does not stop the
        // release.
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
    // Every current digest is stored in the object store, whether it was rewritten or not. These
    // stored contents are what later deltas start from.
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
  // Every earlier record is loaded, so the work grows with the number of versions times the files
  // in each.
  for (std::int32_t k = version - 1; k >= 1; --k) {
    const auto files = history.Load(k, error);
    if (!files) {
      return std::nullopt;
    }
    for (const auto& [path, digest] : *files) {
      const auto now = current.find(path);
      if (now == current.end() || now->second != digest) {
        // The loop runs from the newest earlier version down, and emplace keeps the first value,
        // so each path ends with the latest version in which it differed. Example: for version 5,
        // a path that was the same in 4 and 3 but different in 2 gets 2.
        last.emplace(path, k);
      }
    }
    // A path present now but absent in version k counts as different in k. So a file new in this
    // version gets version - 1.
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
  const auto file = signer.SignedFile(body);
  if (!file) {
    console.Problem("cannot sign " + path.string());
    return false;
  }
  if (!WriteServed(path, *file, console)) {
    return false;
  }
  // The written file is read back from disk and checked with the public half of the same key. A
  // list that fails this check stops the release before the version file names it.
  if (!check.Verify(Wide(path))) {
    console.Problem("the list written to " + path.string() + " does not verify");
    return false;
  }
  return true;
}

// The digests of the files a list installs.
std::set<std::string> DigestsOf(const FileDigests& files) {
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
  // When the public key cannot be exported, the verifier gets empty key text.
  const SignatureVerifier check(publicPem ? *publicPem : std::string());
  const auto deltas = ServedDeltas(server);
  // Each list's transfer index goes first: a launcher that finds a new list
  // with the index of the version before ignores that index.
  const auto writeIndex = [&](const std::string& listName, const FileDigests& files) {
    return WriteServed(server / server_layout::kPatcher / server_layout::IndexName(listName),
                       FormatTransferIndex(layout.ForList(DigestsOf(files), deltas)), console);
  };
  const std::vector<std::int32_t> steps = PublishedListSteps(version);
  for (const std::int32_t step : steps) {
    console.Progress("writing " + server_layout::IncrementListName(step));
    // When the step exceeds the version, `from` is negative and every path in `last` is named.
    const std::int64_t from = std::int64_t{version} - step;
    FileDigests changed;
    std::set<std::string> deleted;
    // A path whose last difference came before `from` has been as it is now in every version from
    // `from` on, so it is left out. For version 7 and step 2, `from` is 5: a path last different
    // in 5 or 6 is named, one last different in 4 is not.
    for (const auto& [path, k] : last) {
      if (k < from) {
        continue;
      }
      const auto now = current.find(path);
      // A path in `last` but not in the current version is a deletion; any other is installed with
      // its current digest.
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
  // The full list is written after every increment list, again with its index first.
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
  // Anything under the packed root whose relative path is not a wanted encoded path is stale,
  // including leftovers of an interrupted write.
  std::set<std::string> wanted;
  for (const auto& [path, digest] : current) {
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
  // Removal errors are ignored; what is left is tried again by the next release.
  for (const fs::path& path : stale) {
    fs::remove(path, ec);
  }
  // Reverse order puts "a/b" before "a", so a child directory is removed first and its parent can
  // then be found empty.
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

// One line of a list's body, with the first two tokens a launcher scans.
struct ListEntryLine {
  // Counts each joined line once, from 1, including comment lines.
  std::size_t number = 0;
  std::string first;
  std::string second;
  std::size_t tokens = 0;
  // Longer than a launcher's line buffer, which reads it as several lines.
  bool tooLong = false;
};

// The body of the list at `path` as a launcher reads it (text mode, in
// pieces of at most kMaxListLine bytes, comments skipped, up to the marker
// line), except that a line read as several pieces is kept whole and marked;
// nothing when the file cannot be opened.
std::optional<std::vector<ListEntryLine>> ReadListBody(const fs::path& path) {
  // A buffer of kMaxListLine + 1 bytes makes the reader return lines in pieces of at most
  // kMaxListLine bytes.
  TextModeReader reader(Wide(path), kMaxListLine + 1);
  if (!reader.IsOpen()) {
    return std::nullopt;
  }
  std::vector<ListEntryLine> lines;
  for (std::size_t number = 1;; ++number) {
    auto piece = reader.ReadLine();
    if (!piece) {
      break;
    }
    std::string line = std::move(*piece);
    std::size_t pieces = 1;
    // A piece without a trailing line feed is the start of a longer line, or the file's last line.
    // Further pieces are appended until a line feed or the end of the file.
    while (line.back() != '\n') {
      const auto more = reader.ReadLine();
      if (!more) {
        break;
      }
      line += *more;
      ++pieces;
    }
    // Everything after the marker line is signature text and is not read as entries.
    if (line == kSignatureMarkerLine) {
      break;
    }
    if (line.front() == '#') {
      continue;
    }
    TwoTokens tokens = ScanTwoTokens(line);
    ListEntryLine entry;
    entry.number = number;
    entry.tooLong = pieces > 1;
    entry.tokens = static_cast<std::size_t>(tokens.count);
    entry.first = std::move(tokens.first);
    entry.second = std::move(tokens.second);
    lines.push_back(std::move(entry));
  }
  return lines;
}

// Checks lists one at a time. files.md5 has to be checked first, because its entries fill
// fullList_, and the increment lists are compared against that. Packed file digests are cached by
// encoded path, so each packed file is hashed only once however many lists name it.
class TreeChecker {
 public:
  TreeChecker(const fs::path& server, const SignatureVerifier& verifier, Console& console)
      : server_(server), verifier_(verifier), console_(console) {}

  std::size_t Problems() const { return problems_; }
  std::size_t PackedFilesChecked() const { return digests_.size(); }

  // Checks one list; `full` is true for files.md5, whose entries then become
  // the reference for the increment lists. The digests of the files it
  // installs.
  std::set<std::string> CheckList(const fs::path& path, bool full) {
    std::set<std::string> listed;
    const std::string name = path.filename().string();
    // A missing, unverifiable or unreadable list adds one problem and contributes no digests.
    if (!fs::exists(path)) {
      Report(name + ": missing");
      return listed;
    }
    if (!verifier_.Verify(Wide(path))) {
      Report(name + ": the signature does not verify with the given key");
      return listed;
    }
    const auto body = ReadListBody(path);
    if (!body) {
      Report(name + ": cannot be read");
      return listed;
    }
    ListPathDecoder decoder;
    bool first = true;
    for (const ListEntryLine& line : *body) {
      const std::string where = name + " line " + std::to_string(line.number) + ": ";
      if (line.tooLong) {
        Report(where + "longer than the " + std::to_string(kMaxListLine) +
               " characters a launcher reads as one line");
      }
      if (line.tokens < 2) {
        Report(where + "not an entry of a digest and a path");
        continue;
      }
      // Only the first entry needs a full path, beginning with "/". The entries after it may be
      // bare names in the directory remembered from the line before.
      if (first && line.second.front() != '/') {
        Report(where + "the first entry must be a full path");
      }
      first = false;
      // The decoder works on a copy, so line.second stays as written for the messages. The packed
      // file is looked up by `expanded` from its third character on.
      std::string expanded = line.second;
      std::u16string local;
      if (decoder.DecodeListPath(expanded, local) != ListPathStatus::kOk) {
        Report(where + "the path " + line.second + " does not decode to a path in the tree");
        continue;
      }
      const std::string decoded = Utf16ToUtf8(local);
      // An increment line whose first token starts with "-" deletes a path. This is a problem only
      // when files.md5 still installs that path.
      if (!full && line.first.front() == '-') {
        if (fullList_.count(decoded) != 0) {
          Report(where + "deletes " + decoded + ", which files.md5 lists");
        }
        continue;
      }
      // An increment line's first token carries a one-character prefix before the digest. A token
      // of one character, such as a bare "+", is refused by the size test.
      const std::string digest = full ? line.first : line.first.substr(1);
      if ((!full && line.first.size() < 2) || !IsDigestText(digest)) {
        Report(where + "\"" + line.first + "\" is not a digest of 32 lower-case hex digits");
        continue;
      }
      listed.insert(digest);
      // Full-list entries become the reference; each increment entry must carry the same digest as
      // files.md5 gives for that path.
      if (full) {
        fullList_[decoded] = digest;
      } else if (const auto it = fullList_.find(decoded);
                 it == fullList_.end() || it->second != digest) {
        Report(where + decoded + " is listed with another digest than in files.md5");
      }
      const std::string served = ServedDigest(expanded.substr(2));
      if (served.empty()) {
        Report(where + "the packed file of " + decoded + " is missing");
      } else if (served != digest) {
        Report(where + "the packed file of " + decoded + " has the digest " + served +
               ", not the listed one");
      }
    }
    return listed;
  }

 private:
  void Report(const std::string& problem) {
    console_.Problem(problem);
    ++problems_;
  }

  // A missing or non-regular packed file gives an empty digest, which is cached too and reported
  // as missing by the caller.
  std::string ServedDigest(const std::string& encoded) {
    const auto known = digests_.find(encoded);
    if (known != digests_.end()) {
      return known->second;
    }
    console_.Progress("checking packed file " + std::to_string(digests_.size() + 1));
    const fs::path file = PackedRoot(server_) / encoded;
    std::error_code ec;
    std::string digest;
    if (fs::is_regular_file(fs::symlink_status(file, ec))) {
      digest = Md5OfFile(Wide(file));
    }
    digests_.emplace(encoded, digest);
    return digest;
  }

  // Held by reference, so the checker must not outlive the path it was given; Verify's parameter
  // does outlive it.
  const fs::path& server_;
  const SignatureVerifier& verifier_;
  Console& console_;
  // Decoded path mapped to digest, filled only while files.md5 is checked.
  std::map<std::string, std::string> fullList_;
  std::map<std::string, std::string> digests_;
  std::size_t problems_ = 0;
};

}  // namespace

int Release(const ReleaseOptions& options, Console& console) {
  std::string error;
  // The key is loaded first, so a bad or unusable key stops the release before any file is
  // touched.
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
  // weakly_canonical resolves links and ".." as far as the paths exist, so two spellings of one
  // directory compare equal. Its errors are not reported here.
  const fs::path tree = fs::weakly_canonical(options.tree, ec);
  // Both directions are refused: the server inside the tree, and the tree inside the server.
  if (IsWithin(server, tree) || IsWithin(tree, server)) {
    console.Problem("release: the tree and the server directory must lie apart: " +
                    options.tree.string() + ", " + options.server.string());
    return 1;
  }
  // The server directory is made before locking, since the lock file lives inside it.
  fs::create_directories(options.server, ec);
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
  const auto servedVersion = ReadNumber(VersionFile(options.server));
  // A version file with no history means this server tree was not made by this tool, and it is
  // left as it is.
  if (*latest == 0 && servedVersion) {
    console.Problem("release: " + options.server.string() +
                    " already serves a version but holds no patch-publish history; "
                    "nothing was changed");
    return 1;
  }
  // The next version is latest + 1, which would overflow at the largest 32-bit number.
  if (*latest == std::numeric_limits<std::int32_t>::max()) {
    console.Problem("release: no version number is left after " + std::to_string(*latest));
    return 1;
  }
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
  // A refused name stops the release here, before any packed file is written.
  if (!ScanTree(options.tree, paths, console)) {
    console.Problem("release: nothing was published");
    return 1;
  }
  ObjectStore objects(options.server);
  // Packing already writes packed files; if it fails, they stay on disk but no list names them.
  const auto current = PackTree(options.tree, paths, options.server, objects, console);
  if (!current) {
    console.Problem("release: nothing was published (packed files written so far are not listed)");
    return 1;
  }

  std::int32_t version = *latest + 1;
  // An unchanged tree is refused only when the served version already equals the latest record.
  // Example: a run saved 5.json, then failed while writing lists, leaving the version file at 4.
  // Running again on the same tree completes version 5 without saving it again; a changed tree
  // would become version 6.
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
  // Computed after the save, but only versions before `version` are loaded.
  const auto last = LastDifferences(history, version, *current, error);
  if (!last) {
    console.Problem("release: " + error);
    return 1;
  }
  // Keyed by digest, so files with identical content share one entry, and the first path's packed
  // file stands for all of them.
  std::map<std::string, fs::path> packedFileOf;
  std::map<std::string, std::uint64_t> packedSize;
  for (const auto& [path, digest] : *current) {
    const fs::path served = PackedRoot(options.server) / EncodedPath(path);
    packedFileOf.emplace(digest, served);
    packedSize.emplace(digest, fs::file_size(served, ec));
  }
  const BundleLayout layout(version, *current, *last, packedSize, options.bundles);
  if (!WriteBundles(options.server, layout, packedFileOf,
                    BundlesNamedBy(options.server, std::string(server_layout::kFullListName)),
                    console) ||
      !WriteLists(options.server, version, *current, *last, layout, *signer, console)) {
    console.Problem("release: version " + std::to_string(version) +
                    " is recorded but not served; run the release again to complete it");
    return 1;
  }
  // The pid comes from --pid if it was given, otherwise from a served pid above 0, and otherwise
  // it is 1.
  const auto servedPid = ReadNumber(PidFile(options.server));
  const std::int32_t pid =
      options.pid ? *options.pid : (servedPid && *servedPid > 0 ? *servedPid : 1);
  // The version file is the last served file written. Until it is written, the served version
  // number stays the old one, and a failure here is completed by running the release again.
  if (!WriteServed(PidFile(options.server), std::to_string(pid) + "\n", console) ||
      !WriteServed(VersionFile(options.server), std::to_string(version) + "\n", console)) {
    console.Problem("release: version " + std::to_string(version) +
                    " is recorded but not served; run the release again to complete it");
    return 1;
  }
  // Packed files of paths no longer in the tree are removed only once the new version is served.
  RemoveStale(options.server, *current, console);
  // Counted against the previous record, which is empty for version 1, so in that case every file
  // counts as added.
  std::size_t changed = 0;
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

int Verify(const fs::path& server, const fs::path& publicKey, Console& console) {
  const auto pem = ReadWhole(publicKey);
  // An unreadable key file gives empty text, which leaves the verifier without a key and is
  // refused just below.
  const SignatureVerifier verifier(pem ? *pem : std::string());
  if (!verifier.HasKey()) {
    console.Problem("verify: " + publicKey.string() +
                    " is not a PEM RSA public key of at most 2048 bits");
    return 1;
  }
  TreeChecker checker(server, verifier, console);
  std::size_t problems = 0;
  const auto version = ReadNumber(VersionFile(server));
  // A missing or bad version is counted but the check goes on, so one run reports every problem it
  // can find.
  if (!version || *version < 1) {
    console.Problem("patcher/version: missing or not a version number of 1 or more");
    ++problems;
  }
  const auto pid = ReadNumber(PidFile(server));
  // Only 0 is refused; any other number read is accepted as a pid.
  if (!pid || *pid == 0) {
    console.Problem("info/pid: missing or not a pid number other than 0");
    ++problems;
  }
  // With no readable version, the index checker is given 0.
  IndexChecker indexes(server, version.value_or(0), console);
  // The full list is checked first, so that fullList_ is filled before any increment list is
  // compared with it.
  indexes.Check(std::string(server_layout::kFullListName),
                checker.CheckList(FullListFile(server), true));
  // Holds the steps the version should publish together with every increment list found on disk.
  // Expected lists that are missing get reported, and extra served lists are checked too.
  std::set<std::int32_t> steps;
  if (version) {
    for (const std::int32_t step : PublishedListSteps(*version)) {
      steps.insert(step);
    }
  }
  std::error_code ec;
  // An unreadable patcher directory just yields no entries here; its lists are still checked by
  // their expected names.
  for (const auto& entry : fs::directory_iterator(server / server_layout::kPatcher, ec)) {
    const std::string name = entry.path().filename().string();
    if (const auto step = server_layout::IncrementListStep(name)) {
      steps.insert(*step);
    }
  }
  for (const std::int32_t step : steps) {
    indexes.Check(server_layout::IncrementListName(step),
                  checker.CheckList(IncrementListFile(server, step), false));
  }
  problems += checker.Problems() + indexes.Problems();
  // Delta problems are added to the total, so any of them fails the verify.
  problems += VerifyDeltas(server, ObjectStore(server), console);
  if (problems > 0) {
    console.Problem("verify: " + std::to_string(problems) + " problems in " + server.string());
    return 1;
  }
  // This is reached only when no problem was counted, so the version and the pid were both read.
  console.Say("verify: " + server.string() + " is good: version " + std::to_string(*version) +
              ", pid " + std::to_string(*pid) + ", files.md5 and " + std::to_string(steps.size()) +
              " increment lists, " + std::to_string(checker.PackedFilesChecked()) +
              " packed files, " + std::to_string(indexes.Checked()) + " transfer indexes");
  return 0;
}

// The bit count is checked here as well as on the command line, before any directory is made.
int Keygen(const fs::path& dir, int bits, bool force, Console& console) {
  if (bits != 1024 && bits != 2048) {
    console.Problem("keygen: --bits must be 1024 or 2048");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path privatePath = dir / "private.pem";
  const fs::path publicPath = dir / "public.pem";
  // Both paths are checked before either is written, so without --force an existing key leaves
  // both files untouched.
  for (const fs::path& path : {privatePath, publicPath}) {
    if (!force && fs::exists(path, ec)) {
      console.Problem("keygen: " + path.string() + " exists; pass --force to replace it");
      return 1;
    }
  }
  std::string error;
  const auto signer = ListSigner::Generate(bits, error);
  // When Generate fails, both stay empty and `error` holds its reason. An empty `error` means only
  // the PEM export failed.
  const auto privatePem = signer ? signer->PrivateKeyPem() : std::nullopt;
  const auto publicPem = signer ? signer->PublicKeyPem() : std::nullopt;
  if (!privatePem || !publicPem) {
    console.Problem("keygen: " + (error.empty() ? std::string("cannot write the keys") : error));
    return 1;
  }
  // Readable by its owner only, from its first byte on disk.
  if (!platform::WriteFileAtomically(Wide(privatePath), *privatePem, 0600)) {
    console.Problem("keygen: cannot write " + privatePath.string());
    return 1;
  }
  // The private key is written first; if the public one then fails, the new private.pem stays on
  // disk.
  if (!platform::WriteFileAtomically(Wide(publicPath), *publicPem)) {
    console.Problem("keygen: cannot write " + publicPath.string());
    return 1;
  }
  console.Say("wrote " + privatePath.string() + " (" + std::to_string(bits) +
              "-bit RSA; keep it secret: it signs the lists)");
  console.Say("wrote " + publicPath.string() +
              " (build the launcher with -DLAUNCHER_PUBLIC_KEY_FILE=" + publicPath.string() + ")");
  return 0;
}

}  // namespace launcher::publish
