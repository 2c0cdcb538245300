#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "publish/console.h"

// patch-publish's three commands (release, verify, keygen), and the server
// tree they write and check.
//
// The server tree that patch-publish writes and a launcher reads over HTTP,
// with DIR as the web server's document root:
//
//   DIR/info/pid                 the pid number, decimal, one line
//   DIR/patcher/version          the version number, decimal, one line
//   DIR/patcher/files.md5        the signed full list: every file of the version
//   DIR/patcher/v-N.inc          the signed increment lists, one per list step N
//   DIR/patcher/patcher/<path>   the packed files, at their encoded list paths
//   DIR/patcher/delta/<a>-<b>    binary deltas from the content with packed digest
//                                <a> to the one with <b>, for the changed files
//   DIR/patcher/<list>.idx       each list's transfer index: the deltas served
//                                for its files and where the bundles hold them
//   DIR/patcher/bundle/<name>    bundles: the version's packed files back to
//                                back, the most recently changed first
//   DIR/.publish/                patch-publish's own records (history, the packed
//                                contents deltas are made from, lock);
//                                never requested by a launcher
namespace launcher::publish {

struct ReleaseOptions {
  std::filesystem::path server;
  std::filesystem::path key;
  std::filesystem::path tree;
  // The pid number to serve; by default the one served so far, or 1.
  std::optional<std::int32_t> pid;
  // Deltas are made to every changed file from its contents in this many
  // versions before; 0 serves none.
  std::int32_t deltaHistory = 3;
  // The packed files are also served back to back in bundles, which the
  // transfer indexes name.
  bool bundles = true;
};

// Each returns the process exit status: 0 on success, 1 after reporting what
// went wrong on the console.

// Publishes the files of `tree` as the next version (1 for a new server tree):
// packs every file, writes the packed files that changed, records the version
// in the history, writes the deltas and the bundles, the full list and every
// increment list a launcher of an older version may ask for (each with its
// transfer index), then the version and the pid. Every file is
// written under a temporary name and renamed into place, and the version file
// last, so a launcher never sees a list of a version that is not complete. A
// tree unchanged since the last version is refused; so are names a launcher
// could not store safely, links and special files.
int Release(const ReleaseOptions& options, Console& console);

// Checks a server tree as a launcher would use it: every list's signature with
// `publicKey`, every entry's path, and that every listed packed file exists
// with the listed digest; the increment lists must agree with the full list.
int Verify(const std::filesystem::path& server, const std::filesystem::path& publicKey,
           Console& console);

// Makes a new RSA key pair: `dir`/private.pem (readable by its owner only) and
// `dir`/public.pem. Existing files are replaced only with `force`.
int Keygen(const std::filesystem::path& dir, int bits, bool force, Console& console);

}  // namespace launcher::publish
