#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// What an update server serves, relative to its base URL (the document root
// that patch-publish writes):
//
//   info/pid                 the pid number, decimal
//   patcher/version          the version number, decimal
//   patcher/files.md5        the signed full list: every file of the version
//   patcher/v-N.inc          the signed increment lists, one per list step N
//   patcher/patcher/<path>   the packed files, at their encoded list paths
//   patcher/delta/<old>-<new>  binary deltas: the content whose packed digest is
//                            <new>, made from the content whose packed digest is
//                            <old> (optional: a launcher asks, and falls back
//                            to the packed file when there is none)
//   patcher/<list>.idx       the transfer index of a list (optional; see
//                            transfer_index.h): the deltas served for its files,
//                            and where bundles hold its packed files
//   patcher/bundle/<name>    a bundle: packed files back to back, named by the
//                            digest of what it holds
namespace launcher::server_layout {

inline constexpr std::string_view kPid = "info/pid";
inline constexpr std::string_view kPatcher = "patcher/";
inline constexpr std::string_view kVersion = "patcher/version";
inline constexpr std::string_view kFullList = "patcher/files.md5";
inline constexpr std::string_view kPackedFiles = "patcher/patcher/";
inline constexpr std::string_view kDeltas = "patcher/delta/";
inline constexpr std::string_view kBundles = "patcher/bundle/";
inline constexpr std::string_view kFullListName = "files.md5";

// The name of a list's transfer index, below patcher/ beside the list.
std::string IndexName(std::string_view listName);

// The name of the delta between two contents, by their packed digests.
std::string DeltaName(std::string_view oldDigest, std::string_view newDigest);
// The two digests a delta's name holds; nothing for any other name.
std::optional<std::pair<std::string, std::string>> DeltaDigests(std::string_view name);

// The name of the increment list for `steps` list steps: "v-<steps>.inc",
// below patcher/.
std::string IncrementListName(std::int32_t steps);

// The list step of an increment list's file name; nothing for any other name.
std::optional<std::int32_t> IncrementListStep(std::string_view fileName);

}  // namespace launcher::server_layout

namespace launcher {

// The URLs a launcher fetches from one server. The derived URLs are copies
// made when the base is set; the server choice sets the base once per run.
struct ServerUrls {
  std::u16string serverBase;   // ends with "/"
  std::u16string pid;          // serverBase + "info/pid"
  std::u16string patcher;      // serverBase + "patcher/"
  std::u16string patcherFile;  // patcher + "patcher/"

  static ServerUrls FromBase(std::u16string_view base);

  std::u16string Version() const;
  std::u16string FullList() const;
  std::u16string IncrementList(std::int32_t steps) const;
  // The transfer indexes beside those lists, and a bundle they name.
  std::u16string FullListIndex() const;
  std::u16string IncrementListIndex(std::int32_t steps) const;
  std::u16string Bundle(std::string_view name) const;
  // A packed file: the patcher file URL and the expanded, still encoded list
  // path widened unit by unit.
  std::u16string PackedFile(std::string_view expandedPath) const;
  // The delta from the content with packed digest `oldDigest` to the one with
  // `newDigest`.
  std::u16string Delta(std::string_view oldDigest, std::string_view newDigest) const;
};

}  // namespace launcher
