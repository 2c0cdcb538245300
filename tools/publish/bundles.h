#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/transfer_index.h"
#include "publish/console.h"
#include "publish/list_body.h"

// The bundles and the transfer indexes that lead into them: laid out, written
// and checked.
namespace launcher::publish {

// Bundles above this size are split (no packed file is: one larger than this
// has a bundle of its own).
inline constexpr std::uint64_t kMaxBundleBytes = 1024ull * 1024 * 1024;

// The packed files of one version as its bundles hold them: every content
// once, the most recently changed first, so that the files of each increment
// list are the first pieces of the first bundles (a launcher a few versions
// behind reads from their start), and the rest in list order.
class BundleLayout {
 public:
  // `lastDifference`: for each path, the last version before `version` in
  // which it was not as it is now (none: the same in every version).
  // `packedSize`: the size of each digest's packed file. `bundles`: false
  // for a release served without bundles (the layout is then empty).
  BundleLayout(std::int32_t version, const FileDigests& current,
               const std::map<std::string, std::int32_t>& lastDifference,
               const std::map<std::string, std::uint64_t>& packedSize, bool bundles,
               std::uint64_t maxBundleBytes = kMaxBundleBytes);

  // Every bundle and piece (no deltas).
  const TransferIndex& All() const { return all_; }

  // The index of a list whose files have the digests `listed`: the pieces up
  // to the last one it needs, and the deltas among `servedDeltas` to its
  // files.
  TransferIndex ForList(const std::set<std::string>& listed,
                        const std::set<std::pair<std::string, std::string>>& servedDeltas) const;

 private:
  TransferIndex all_;
};

// Writes every bundle of `layout` that is not served yet below
// patcher/bundle/, from the packed files at `packedFileOf[digest]`, and
// removes the bundles that neither `layout` nor `keep` names (the previous
// version's stay for the launchers still fetching them). False, with the
// problem reported, when a bundle cannot be written.
bool WriteBundles(const std::filesystem::path& server, const BundleLayout& layout,
                  const std::map<std::string, std::filesystem::path>& packedFileOf,
                  const std::set<std::string>& keep, Console& console);

// The deltas patcher/delta/ serves, as (old digest, new digest).
std::set<std::pair<std::string, std::string>> ServedDeltas(const std::filesystem::path& server);

// The names of the bundles the served index of `listName` names; none when
// there is no readable index.
std::set<std::string> BundlesNamedBy(const std::filesystem::path& server,
                                     const std::string& listName);

// Checks the transfer indexes beside the lists as a launcher would use them:
// each must read, belong to the served version, hold a piece for every
// digest its list names whose bytes in its bundle have that digest, and name
// exactly the served deltas to the list's files.
class IndexChecker {
 public:
  IndexChecker(const std::filesystem::path& server, std::int32_t version, Console& console);

  // The index beside the list `listName` (when there is one), whose files
  // have the digests `listed`.
  void Check(const std::string& listName, const std::set<std::string>& listed);
  std::size_t Problems() const { return problems_; }
  std::size_t Checked() const { return checked_; }

 private:
  void Report(const std::string& problem);
  // The digest of `size` bytes at `offset` of the served bundle `name`;
  // empty when they cannot be read.
  std::string SliceDigest(const std::string& name, std::uint64_t offset, std::uint64_t size);

  const std::filesystem::path server_;
  const std::int32_t version_;
  Console& console_;
  const std::set<std::pair<std::string, std::string>> servedDeltas_;
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, std::string> slices_;
  std::size_t problems_ = 0;
  std::size_t checked_ = 0;
};

}  // namespace launcher::publish
